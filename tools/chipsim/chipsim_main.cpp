// chipsim: a simulated chip on a pseudo-terminal, for tests, demonstrations
// and station bring-up without hardware.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <openssl/sha.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "hex.h"
#include "pty_device.h"

namespace {

void take_stop_request(int) {}  // blocked; sigwait takes it

// A non-empty run of hex digits.
bool from_hex(const std::string& hex, chipsim::bytes& out) {
    std::string error;
    return parse_hex(hex, out, error) && !out.empty();
}

nlohmann::json holdings_json(const chipsim::holdings& held, const chipsim::bytes& serial_number) {
    nlohmann::json j;
    j["serial_number"] = to_hex(serial_number);
    j["keys"] = nlohmann::json::object();
    for (const auto& [type, key] : held.keys) j["keys"][std::to_string(type)] = to_hex(key);
    j["chunks"] = nlohmann::json::object();
    for (const auto& [type, chunk] : held.chunks) j["chunks"][std::to_string(type)] = to_hex(chunk);
    j["sn_block"] = held.sn_burned ? nlohmann::json(to_hex(held.sn_block)) : nlohmann::json(nullptr);
    j["sn_counts"] = held.sn_burned ? nlohmann::json(held.sn_counts) : nlohmann::json(nullptr);
    return j;
}

std::string sha256_hex(const chipsim::bytes& data) {
    chipsim::bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), digest.data());
    return to_hex(digest);
}

// Prints what a holdings file says the chip holds: each item's size and
// SHA-256, to set beside the inputs (for example with sha256sum).
int summarize(const std::string& path) {
    std::ifstream in(path);
    nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (!in || j.is_discarded()) {
        std::cerr << "chipsim: cannot read holdings from " << path << "\n";
        return 1;
    }
    auto item = [](const std::string& name, const std::string& hex) {
        chipsim::bytes data;
        from_hex(hex, data);
        std::printf("  %-20s %6zu bytes  sha256 %s\n", name.c_str(), data.size(), sha256_hex(data).c_str());
    };
    std::printf("The chip holds:\n");
    for (const auto& [type, hex] : j["keys"].items()) item("key " + type, hex.get<std::string>());
    for (const auto& [type, hex] : j["chunks"].items()) item("chunk " + type + " region", hex.get<std::string>());
    if (j["sn_block"].is_string()) {
        const auto counts = j["sn_counts"];
        std::printf("  %-20s %s (counts %u, %u, %u)\n", "serial-number block", j["sn_block"].get<std::string>().c_str(),
                    counts[0].get<unsigned>(), counts[1].get<unsigned>(), counts[2].get<unsigned>());
    }
    return 0;
}

// Readers never see a half-written file: write aside, then rename over.
void write_atomically(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text << '\n';
    }
    std::rename(temporary.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Simulated chip on a pseudo-terminal: answers getsn, burnkey, burnsn, burnok and burnchunk."};
    std::string sn_hex, noise_hex, link_path, wine_prefix, holdings_path, record_path, summarize_path;
    std::vector<std::string> reply_scripts;
    int com_number = 0;
    bool pace = false;
    app.add_option("--sn", sn_hex, "The chip's serial number, in hex (default 101112...1f)");
    app.add_option("--link", link_path, "Make this path a symbolic link to the device end");
    app.add_option("--wine-prefix", wine_prefix, "Map the device as COM<n> in this Wine prefix (with --com)");
    app.add_option("--com", com_number, "COM port number for --wine-prefix")->check(CLI::Range(1, 255));
    app.add_option("--reply", reply_scripts,
                   "CMD=ACTIONS: script the next replies to CMD (getsn, burnkey1-3, burnsn, burnok, burnchunk1-2); "
                   "ACTIONS is a comma list of ok, again, alt, status:0xNN, silent, short:N, wrong, blank00, "
                   "blankff, delay:MS, stall[:MS] (stop reading after the command line, for MS or until the host "
                   "closes), each optionally with @MS delay");
    app.add_option("--noise-on-open", noise_hex, "Send these bytes (hex) unasked 100 ms after each open by the host");
    app.add_flag("--pace", pace, "Read at the line rate of 115200 baud, 11 bits per byte");
    app.add_option("--holdings", holdings_path, "Keep what the chip holds in this JSON file");
    app.add_option("--record", record_path, "Append one JSON line per received frame to this file");
    app.add_option("--summarize", summarize_path, "Print what a --holdings file says the chip holds, then exit");
    CLI11_PARSE(app, argc, argv);
    if (!summarize_path.empty()) return summarize(summarize_path);

    chipsim::pty_device device;
    // Only a Wine host needs the line reset after it lets go.
    device.set_line_reset(!wine_prefix.empty());
    std::string error;
    chipsim::bytes serial_number = chipsim::chip_model::default_serial_number();
    if (!sn_hex.empty() && !from_hex(sn_hex, serial_number)) {
        std::cerr << "chipsim: --sn must be an even number of hex digits\n";
        return 2;
    }
    device.with_model([&](chipsim::chip_model& m) { m.set_serial_number(serial_number); });
    chipsim::bytes noise;
    if (!noise_hex.empty() && !from_hex(noise_hex, noise)) {
        std::cerr << "chipsim: --noise-on-open must be an even number of hex digits\n";
        return 2;
    }
    device.set_noise_on_open(noise);
    for (const auto& script : reply_scripts) {
        const auto eq = script.find('=');
        std::vector<chipsim::reply_action> actions;
        if (eq == std::string::npos || !chipsim::is_command_key(script.substr(0, eq)) ||
            !chipsim::parse_actions(script.substr(eq + 1), actions, error)) {
            std::cerr << "chipsim: bad --reply '" << script << "'" << (error.empty() ? "" : ": " + error) << "\n";
            return 2;
        }
        device.with_model([&](chipsim::chip_model& m) { m.script(script.substr(0, eq), actions); });
    }
    if (!wine_prefix.empty() && com_number == 0) {
        std::cerr << "chipsim: --wine-prefix needs --com\n";
        return 2;
    }

    size_t frames_recorded = 0;
    auto publish = [&] {
        if (!holdings_path.empty()) {
            const auto j = device.with_model(
                [&](chipsim::chip_model& m) { return holdings_json(m.held(), serial_number); });
            write_atomically(holdings_path, j.dump());
        }
    };
    device.on_change(publish);
    device.set_pacing(pace);
    // A stop request is taken by this thread alone, where it waits for one;
    // the device thread starts with these signals blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A shell starts background jobs with SIGINT ignored; a handler of our
    // own keeps the request.
    for (int signal_number : {SIGINT, SIGTERM}) std::signal(signal_number, take_stop_request);
    std::signal(SIGPIPE, SIG_IGN);
    if (!device.start(error)) {
        std::cerr << "chipsim: " << error << "\n";
        return 1;
    }
    if (!link_path.empty() && !device.link(link_path, error)) {
        std::cerr << "chipsim: " << error << "\n";
        return 1;
    }
    if (!wine_prefix.empty() &&
        !device.link(wine_prefix + "/dosdevices/com" + std::to_string(com_number), error)) {
        std::cerr << "chipsim: " << error << "\n";
        return 1;
    }
    publish();

    std::cout << device.path() << std::endl;

    if (record_path.empty()) {
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
    }
    // Recording: each frame as it comes, and a look for a stop request at
    // least every 100 ms.
    const timespec no_wait{0, 0};
    while (!record_path.empty() && sigtimedwait(&stop_signals, nullptr, &no_wait) < 0) {
        device.wait_for_frames(frames_recorded + 1, std::chrono::milliseconds(100));
        const auto frames = device.frames();
        if (frames.size() <= frames_recorded) continue;
        std::ofstream out(record_path, std::ios::app);
        for (; frames_recorded < frames.size(); ++frames_recorded) {
            const auto& f = frames[frames_recorded];
            out << nlohmann::json{{"command", f.command}, {"payload_bytes", f.payload.size()}}.dump() << '\n';
        }
    }
    device.stop();
    if (!link_path.empty()) ::unlink(link_path.c_str());
    return 0;
}
