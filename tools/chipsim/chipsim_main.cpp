// chipsim: a simulated chip on a pseudo-terminal, for tests, demonstrations
// and station bring-up without hardware.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <openssl/sha.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "fixture.h"
#include "hex.h"
#include "pty_device.h"

namespace {

void take_stop_request(int) {}  // blocked; sigwait takes it

// A non-empty run of hex digits.
bool from_hex(const std::string& hex, chipsim::bytes& out) {
    std::string error;
    return parse_hex(hex, out, error) && !out.empty();
}

// summarize() reads this layout back by the same field names, so the two change together. The
// serial number is passed in separately because holdings does not carry it.
nlohmann::json holdings_json(const chipsim::holdings& held, const chipsim::bytes& serial_number) {
    nlohmann::json j;
    j["serial_number"] = to_hex(serial_number);
    j["keys"] = nlohmann::json::object();
    for (const auto& [type, key] : held.keys) j["keys"][std::to_string(type)] = to_hex(key);
    j["chunks"] = nlohmann::json::object();
    for (const auto& [type, chunk] : held.chunks) j["chunks"][std::to_string(type)] = to_hex(chunk);
    // The flag decides, not the block's length: after "burnsn 0 0 0" the block is an empty string,
    // while null means that no burnsn was taken.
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
    // With exceptions turned off, broken JSON comes back as a discarded value. A file that cannot
    // be opened ends in the same message.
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
    // The block and its counts are null until a burnsn was taken, so the counts are read only when
    // the block is a string.
    if (j["sn_block"].is_string()) {
        const auto counts = j["sn_counts"];
        std::printf("  %-20s %s (counts %u, %u, %u)\n", "serial-number block", j["sn_block"].get<std::string>().c_str(),
                    counts[0].get<unsigned>(), counts[1].get<unsigned>(), counts[2].get<unsigned>());
    }
    return 0;
}

// Readers never see a half-written file: write aside, then rename over.
void write_atomically(const std::string& path, const std::string& text) {
    // The temporary file lies beside the target, so the rename stays within one file system, where
    // it replaces the old file in a single step.
    const std::string temporary = path + ".tmp";
    {
        // The inner block closes the stream, and so flushes it, before the rename. Without it the
        // new name could show a file whose text is still in the buffer.
        std::ofstream out(temporary, std::ios::trunc);
        out << text << '\n';
    }
    std::rename(temporary.c_str(), path.c_str());
}

// A whole number within [0, max], in decimal or, with allow_hex, as 0x... hex.
bool parse_whole(const std::string& text, uint64_t max, uint32_t& value, bool allow_hex = false) {
    // At least one character must follow the prefix. A bare "0x" is therefore read as decimal and
    // refused at the x.
    const bool hex = allow_hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // Eight hex or ten decimal digits cannot overflow the 64-bit sum, so the comparison with max
    // below sees the true value. With allow_hex, "0x1F" gives 1 * 16 + 15 = 31.
    if (digits.empty() || digits.size() > (hex ? 8u : 10u)) return false;
    uint64_t parsed = 0;
    for (char c : digits) {
        const int d = hex ? hex_digit_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0) return false;
        parsed = parsed * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    }
    if (parsed > max) return false;
    // Written only on success, so a refused text leaves the caller's value as it was. The callers'
    // limits all fit in 32 bits, so the cast loses nothing.
    value = static_cast<uint32_t>(parsed);
    return true;
}

// A share in [0, 1], kept to a millionth.
bool parse_share(const std::string& text, uint32_t& millionths) {
    char* end = nullptr;
    const double share = std::strtod(text.c_str(), &end);
    // Written as a negated range so that NaN, which strtod accepts as text, is refused too: each
    // comparison with it is false.
    if (text.empty() || *end != '\0' || !(share >= 0.0 && share <= 1.0)) return false;
    // 0.25 becomes 250000. Rounding instead of truncating keeps a share whose product falls just
    // under a whole number from losing a millionth.
    millionths = static_cast<uint32_t>(std::llround(share * 1000000.0));
    return true;
}

// The options of fixture mode, as given on the command line.
struct fixture_arguments {
    // Kept as text so that an option not given, which stays empty, can be told from a given 0; the
    // fixture's own default then stands.
    std::string slots, link_dir, chips, dwell_ms, empty_ms, stay_ms, fail_share, fail_step, identity, identity_base,
        events, brief_share, getsn_delay_ms, noise_ms, empty_jitter_ms;
    bool exit_when_done = false, line_reset = false;
};

// Checks the fixture's options; a message naming the fault when they are wrong.
bool fixture_options_from(const fixture_arguments& a, chipsim::fixture_options& o, std::string& error) {
    // One day, 86400000 ms, which fits the 32-bit option fields.
    constexpr uint64_t LONGEST_MS = 24ull * 3600 * 1000;
    // One row ties an option's text to the field it fills. Both are references, so parsing a row
    // writes straight into o, and o may be partly filled when the function returns false.
    struct whole {
        const char* name;
        const std::string& text;
        uint32_t& value;
        uint32_t min;
        uint64_t max;
    };
    const whole numbers[] = {{"--fixture", a.slots, o.slots, 1, 64},
                             {"--chips", a.chips, o.chips, 1, 1000000},
                             {"--dwell-ms", a.dwell_ms, o.dwell_ms, 0, LONGEST_MS},
                             {"--empty-ms", a.empty_ms, o.empty_ms, 0, LONGEST_MS},
                             {"--empty-jitter-ms", a.empty_jitter_ms, o.empty_jitter_ms, 0, LONGEST_MS},
                             {"--stay-ms", a.stay_ms, o.stay_ms, 0, LONGEST_MS},
                             {"--getsn-delay-ms", a.getsn_delay_ms, o.getsn_delay_ms, 0, 60000},
                             {"--noise-ms", a.noise_ms, o.noise_ms, 0, LONGEST_MS}};
    for (const whole& n : numbers) {
        // An empty text keeps the default, except for the slot count, which must be given. The
        // addresses are compared because that asks which option this is, not what its text says.
        if (n.text.empty() && &n.text != &a.slots) continue;  // the default
        // The parser knows only the upper limit, so the lower one is tested afterwards: "--chips
        // 0" parses but is refused because its minimum is 1.
        if (!parse_whole(n.text, n.max, n.value) || n.value < n.min) {
            error = std::string(n.name) + " must be a whole number from " + std::to_string(n.min) + " to " +
                    std::to_string(n.max) + ", not '" + n.text + "'";
            return false;
        }
    }
    if (a.link_dir.empty()) {
        error = "--fixture needs --link-dir DIR for the slots' links";
        return false;
    }
    o.link_dir = a.link_dir;
    o.line_reset = a.line_reset;
    if (!a.fail_share.empty() && !parse_share(a.fail_share, o.fail_millionths)) {
        error = "--fail-share must be a number from 0 to 1, not '" + a.fail_share + "'";
        return false;
    }
    if (!a.brief_share.empty() && !parse_share(a.brief_share, o.brief_millionths)) {
        error = "--brief-share must be a number from 0 to 1, not '" + a.brief_share + "'";
        return false;
    }
    if (!a.fail_step.empty()) {
        if (!chipsim::is_fail_step(a.fail_step)) {
            error = "--fail-step must be key1, key2, key3, chunk1, chunk2 or sn, not '" + a.fail_step + "'";
            return false;
        }
        o.fail_step = a.fail_step;
    }
    if (!a.identity.empty() && a.identity != "unique" && a.identity != "same") {
        error = "--identity must be unique or same, not '" + a.identity + "'";
        return false;
    }
    o.same_identity = a.identity == "same";
    if (!a.identity_base.empty() && !parse_whole(a.identity_base, 0xFFFFFFFFull, o.identity_base, true)) {
        error = "--identity-base must be a number from 0 to 0xffffffff, not '" + a.identity_base + "'";
        return false;
    }
    o.events_path = a.events;
    return true;
}

// A stop request is taken by the main thread alone, where it waits for one;
// the device threads start with these signals blocked.
sigset_t take_stop_signals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // New threads inherit the mask of the thread that creates them, so this must run before the
    // fixture or the device is started. A thread with these signals open could run the empty
    // handler, and the wait in the main thread would miss the request.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A shell starts background jobs with SIGINT ignored; a handler of our
    // own keeps the request.
    for (int signal_number : {SIGINT, SIGTERM}) std::signal(signal_number, take_stop_request);
    // Writing to a pipe whose reader has gone then fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    return stop_signals;
}

int run_fixture(const chipsim::fixture_options& options, bool exit_when_done, const sigset_t& stop_signals) {
    chipsim::fixture fixture(options);
    std::string error;
    if (!fixture.start(error)) {
        std::cerr << "chipsim: " << error << "\n";
        return 1;
    }
    // Printed only once the fixture has started, and flushed below, so a program reading this
    // output learns the devices while the fixture runs on. ordered_json keeps slot, device and
    // link in this order; the plain type would sort them by name.
    for (const auto& slot : fixture.slots())
        std::cout << nlohmann::ordered_json{{"slot", slot.slot}, {"device", slot.device}, {"link", slot.link}}.dump() << '\n';
    std::cout << std::flush;
    // Without --exit-when-done the main thread sleeps here until SIGINT or SIGTERM, and the loop
    // below is skipped by its first condition.
    if (!exit_when_done) {
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
    }
    // Waiting for the last chip: a look at least every 100 ms.
    const timespec look{0, 100 * 1000 * 1000};
    // sigtimedwait returns -1 when its 100 ms pass without a signal, which sends the loop round to
    // ask done() again. A stop request returns a positive number and ends the wait early.
    while (exit_when_done && !fixture.done() && sigtimedwait(&stop_signals, nullptr, &look) < 0) {
    }
    fixture.stop();
    return 0;
}

}  // namespace

// The mode is settled in order: --fixture first, then --summarize, otherwise a single chip. Wrong
// options found here return 2; an unreadable holdings file, a failed start or a failed link
// returns 1.
int main(int argc, char** argv) {
    CLI::App app{"Simulated chip on a pseudo-terminal: answers getsn, burnkey, burnsn, burnok and burnchunk."};
    std::string sn_hex, noise_hex, link_path, wine_prefix, holdings_path, record_path, summarize_path;
    std::vector<std::string> reply_scripts;
    // 0 means that --com was not given, since the range check admits only 1 to 255. The test for
    // --wine-prefix without --com relies on it.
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

    fixture_arguments fa;
    // The pointers are kept so that the loop after the fixture branch can refuse these options
    // when --fixture is missing. A new fixture option has to join this list, or it would be
    // silently ignored for a single chip.
    const std::vector<CLI::Option*> fixture_only = {
        app.add_option("--fixture", fa.slots, "Play a fixture of N slots (1-64) instead of one chip")->type_name("N"),
        app.add_option("--link-dir", fa.link_dir, "Fixture: make DIR/slot1..slotN links to the slots (DIR is created)")
            ->type_name("DIR"),
        app.add_option("--chips", fa.chips, "Fixture: chips placed in each slot, one after another (default 10)")
            ->type_name("C"),
        app.add_option("--dwell-ms", fa.dwell_ms, "Fixture: a chip leaves this long after its burn ended (default 1000)")
            ->type_name("MS"),
        app.add_option("--empty-ms", fa.empty_ms, "Fixture: a slot stays empty this long before a chip (default 500)")
            ->type_name("MS"),
        app.add_option("--empty-jitter-ms", fa.empty_jitter_ms,
                       "Fixture: each empty time is longer by 0 to MS, different for each chip, the same in every "
                       "run (default 0)")
            ->type_name("MS"),
        app.add_option("--stay-ms", fa.stay_ms,
                       "Fixture: a chip not burned leaves after this long, as does one whose burn stopped without "
                       "an end for this long (default 5000)")
            ->type_name("MS"),
        app.add_option("--fail-share", fa.fail_share, "Fixture: share of each slot's chips that fail, 0 to 1 (default 0)")
            ->type_name("F"),
        app.add_option("--fail-step", fa.fail_step,
                       "Fixture: where failing chips fail: key1, key2, key3, chunk1, chunk2 (status 0x00) or sn "
                       "(burnsn answered again three times, burnok silent); default chunk1")
            ->type_name("STEP"),
        app.add_option("--brief-share", fa.brief_share,
                       "Fixture: share of each slot's chips taken away again as soon as they answered their first "
                       "getsn, never burned, 0 to 1 (default 0)")
            ->type_name("F"),
        app.add_option("--getsn-delay-ms", fa.getsn_delay_ms, "Fixture: every chip answers getsn this much later (default 0)")
            ->type_name("MS"),
        app.add_option("--noise-ms", fa.noise_ms,
                       "Fixture: stray bytes (a late burn reply, a broken getsn reply) on each slot's line this "
                       "often, whenever no chip is read or burned there (default 0: none)")
            ->type_name("MS"),
        app.add_option("--identity", fa.identity,
                       "Fixture: unique (default), or same: every chip of a slot answers one identity")
            ->type_name("unique|same"),
        app.add_option("--identity-base", fa.identity_base, "Fixture: base number in every identity, decimal or 0x hex (default 0)")
            ->type_name("X"),
        app.add_option("--events", fa.events, "Fixture: append one JSON line per event to FILE")->type_name("FILE"),
        app.add_flag("--exit-when-done", fa.exit_when_done, "Fixture: exit 0 once every slot's last chip has left"),
        app.add_flag("--line-reset", fa.line_reset,
                     "Fixture: drop a slot's line back to raw 9600 baud when the host lets go, as a host under Wine "
                     "needs (it configures the line again at each open)"),
    };
    app.footer(
        "Fixture mode (--fixture N --link-dir DIR): N slots, each its own pseudo-terminal linked as DIR/slotK; one\n"
        "JSON line per slot ({\"slot\",\"device\",\"link\"}) is printed on start. A slot starts empty (it takes\n"
        "bytes and answers nothing) for --empty-ms, then a fresh chip is placed. The chip leaves --dwell-ms after\n"
        "its burn ended (the serial number accepted or confirmed, or a reply that fails the burn), or --stay-ms\n"
        "after it was placed when no burn starts; then the slot is empty again, up to --chips chips. Of every\n"
        "n chips of a slot exactly floor(n * F) fail (chip i fails when floor(i*F) > floor((i-1)*F)); the failing\n"
        "step must be one the station burns. A chip's identity (its getsn answer, 16 bytes, numbers big-endian):\n"
        "  c5 1d | base (4 bytes) | slot (2) | chip index from 1 (4; 0 with --identity same) | 00 00 00 00\n"
        "so the same options present the same chips again. --events lines: {\"t_ms\" (since start),\"slot\",\n"
        "\"chip\" (hex identity),\"index\",\"event\"} with event placed (fails, fail_step), answered (first getsn\n"
        "answered), burn_started (first other command line; burn), burn_ended (passed, step, sn_block: hex of the\n"
        "last burnsn payload or null; burn), removed (reason: burned, never_burned, burn_unfinished), and done\n"
        "(chips) once a slot's last chip has left. --pace paces every slot. A serial number failing at sn ends\n"
        "its burn at the unanswered burnok; the station learns of it at its own time limit. SIGINT or SIGTERM\n"
        "stops the fixture and removes the links.");
    // Returns from main on --help or a parse error, so nothing below sees half-read options.
    CLI11_PARSE(app, argc, argv);

    // Counts the option instead of testing its text, so an empty value still enters fixture mode
    // and is refused there with a message of its own.
    if (app.count("--fixture") > 0) {
        // Options that a fixture would not use are refused, not ignored. --pace is in neither list
        // because it works in both modes.
        for (const char* single : {"--sn", "--link", "--wine-prefix", "--com", "--reply", "--noise-on-open",
                                   "--holdings", "--record", "--summarize"})
            if (app.count(single) > 0) {
                std::cerr << "chipsim: " << single << " is for a single chip, not with --fixture\n";
                return 2;
            }
        chipsim::fixture_options options;
        std::string error;
        if (!fixture_options_from(fa, options, error)) {
            std::cerr << "chipsim: " << error << "\n";
            return 2;
        }
        options.pace = pace;
        // The argument is evaluated before the call, so the stop signals are already blocked when
        // run_fixture() starts the fixture.
        return run_fixture(options, fa.exit_when_done, take_stop_signals());
    }
    for (const CLI::Option* option : fixture_only)
        if (option->count() > 0) {
            std::cerr << "chipsim: " << option->get_name() << " needs --fixture\n";
            return 2;
        }
    // Only reads a file, so it returns before any device is made.
    if (!summarize_path.empty()) return summarize(summarize_path);

    chipsim::pty_device device;
    // Only a Wine host needs the line reset after it lets go.
    device.set_line_reset(!wine_prefix.empty());
    std::string error;
    // Kept in a variable of its own, besides the copy given to the model, because publish writes
    // it into each holdings file. A number given by --sn may have any length from one byte up; the
    // model pads or cuts it to what getsn asks for.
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
        // Split at the first equals sign: "burnkey1=again,ok" scripts two replies for burnkey1. A
        // second --reply for the same command adds to its queue.
        const auto eq = script.find('=');
        std::vector<chipsim::reply_action> actions;
        // The order matters: without an equals sign the first test ends the check before substr is
        // used. error is filled only by the action parser, so a wrong command name prints no
        // reason after it.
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
    // Runs once at startup and then as the device's change callback. The JSON is built inside
    // with_model(), while the file is written after that call has returned.
    auto publish = [&] {
        if (!holdings_path.empty()) {
            const auto j = device.with_model(
                [&](chipsim::chip_model& m) { return holdings_json(m.held(), serial_number); });
            write_atomically(holdings_path, j.dump());
        }
    };
    device.on_change(publish);
    device.set_pacing(pace);
    // Has to come before start(), so that threads created there inherit the blocked signals.
    const sigset_t stop_signals = take_stop_signals();
    if (!device.start(error)) {
        std::cerr << "chipsim: " << error << "\n";
        return 1;
    }
    if (!link_path.empty() && !device.link(link_path, error)) {
        std::cerr << "chipsim: " << error << "\n";
        return 1;
    }
    // Wine finds its COM ports as links of this form, so "--com 5" makes dosdevices/com5 in the
    // prefix.
    if (!wine_prefix.empty() &&
        !device.link(wine_prefix + "/dosdevices/com" + std::to_string(com_number), error)) {
        std::cerr << "chipsim: " << error << "\n";
        return 1;
    }
    // Writes the file once before any burn, so it exists with empty holdings by the time the
    // device path is printed.
    publish();

    // Printed after the start, the links and the first holdings file, and flushed by endl. A
    // program that launched this one can take the line as the sign that all of them are in place.
    std::cout << device.path() << std::endl;

    // With nothing to record, the main thread has no work left and sleeps until a stop request.
    if (record_path.empty()) {
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
    }
    // Recording: each frame as it comes, and a look for a stop request at
    // least every 100 ms.
    const timespec no_wait{0, 0};
    while (!record_path.empty() && sigtimedwait(&stop_signals, nullptr, &no_wait) < 0) {
        // Asks for one frame more than were written, so the wait can end as soon as a new one is
        // there. When the time runs out first, the size test below starts the next round.
        device.wait_for_frames(frames_recorded + 1, std::chrono::milliseconds(100));
        // A local copy, so frames that arrive during the writing cannot disturb the loop; they are
        // picked up in the next round.
        const auto frames = device.frames();
        if (frames.size() <= frames_recorded) continue;
        // Opened for append in each round that has something new and closed at its end, so the
        // lines reach the file without waiting for the program to stop.
        std::ofstream out(record_path, std::ios::app);
        for (; frames_recorded < frames.size(); ++frames_recorded) {
            const auto& f = frames[frames_recorded];
            // The record holds the command line and the payload's length, not its bytes.
            out << nlohmann::json{{"command", f.command}, {"payload_bytes", f.payload.size()}}.dump() << '\n';
        }
    }
    device.stop();
    // The link must not outlive the device end it points to, which disappears with this program.
    // unlink removes the link itself, not its target.
    if (!link_path.empty()) ::unlink(link_path.c_str());
    return 0;
}
