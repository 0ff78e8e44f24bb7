/*
 * Declares and checks the options for delivering records to the MES, starts the delivery and
 * reports how it fares. add() and, for commands that wait at their end, add_wait() must run before
 * the parse, and check() after it. check() yields the parsed address and the settings that
 * start_mes_delivery() takes; an empty URL in them means that no MES is used.
 */
#include "commands/mes_options.h"

#include "platform/files.h"

namespace prodstation {

void mes_options::add(CLI::App& command) {
    command.add_option("--mes", url,
                       "Deliver every device's record to the factory's MES at this http:// or https:// address "
                       "(POST of one JSON record, its run id as Idempotency-Key), through an outbox in the "
                       "production database");
    command.add_option("--mes-token-file", token_file, "A file holding the MES's bearer token");
    command.add_option("--mes-ca-file", ca_file, "HTTPS: the authorities to trust (default: the system's)");
    command.add_option("--mes-timeout", settings.timeout_s, "Seconds to connect, send or await the MES's answer")
        ->capture_default_str();
    command.add_option("--mes-retry-max", settings.retry_max_s,
                       "The longest wait, in seconds, between two tries while the MES fails (it doubles up to this)")
        ->capture_default_str();
}

void mes_options::add_wait(CLI::App& command, double default_s, const std::string& what) {
    // Set before the option is declared, because capture_default_str() copies the present value
    // into the help.
    wait_s = default_s;
    command.add_option("--mes-wait", wait_s, what)->capture_default_str();
}

// The first rule broken decides the message. The order is also needed: parse_mes_url() fills `at`
// before its scheme is looked at, and the token file is read only when all else has passed.
// Without a URL the timeouts are not checked.
bool mes_options::check(mes_url& at, mes_settings& out, failure& f) const {
    out = settings;
    std::string error;
    // The negated form refuses NaN as well, which fails every comparison; the timeout and retry
    // limits below do the same.
    if (!(wait_s >= 0 && wait_s <= 3600)) {
        error = "--mes-wait must be 0 to 3600 seconds";
    } else if (url.empty()) {
        if (!token_file.empty() || !ca_file.empty()) error = "--mes-token-file and --mes-ca-file need --mes URL";
    } else if (!parse_mes_url(url, at, error)) {
    } else if (!(settings.timeout_s >= 0.1 && settings.timeout_s <= 600)) {
        error = "--mes-timeout must be 0.1 to 600 seconds";
    } else if (!(settings.retry_max_s >= 0.25 && settings.retry_max_s <= 3600)) {
        error = "--mes-retry-max must be 0.25 to 3600 seconds";
    } else if (!ca_file.empty() && at.scheme_host_port.rfind("https:", 0) != 0) {
        // rfind() from position 0 tests only the start of the text, so an address beginning
        // "http:" is refused here.
        error = "--mes-ca-file is for an https:// MES";
    } else if (!token_file.empty() && !read_token_file(token_file, out.token, error)) {
        // A file that cannot be used is an input failure with its own exit code, unlike the usage
        // errors gathered in `error`.
        f = {exit_code::input, "the MES token file: " + error};
        return false;
    }
    if (!error.empty()) {
        f = {exit_code::usage, error};
        return false;
    }
    out.url = url;
    out.ca_file = ca_file;
    return true;
}

std::unique_ptr<mes_delivery> start_mes_delivery(const global_options& g, const std::string& station,
                                                 const mes_url& at, const mes_settings& settings) {
    // Callers must expect null: it is the normal result without --mes.
    if (settings.url.empty()) return nullptr;
    auto delivery = std::make_unique<mes_delivery>(g.db, station, at, settings);
    delivery->start();
    std::cerr << "prodstation: delivering records to the MES at " << settings.url << std::endl;
    return delivery;
}

uint64_t wait_for_mes(mes_delivery& delivery, double seconds, bool json, device_keeper& keeper) {
    uint64_t waiting = 0;
    // Returns when the records are delivered or the time is up. The reports are taken afterwards,
    // so those that arose during the wait are shown too.
    delivery.wait_delivered(seconds, waiting);
    for (const mes_report& r : delivery.take_reports()) tell_mes(r, json, keeper);
    return waiting;
}

// Tells one report three ways: in words on stderr, as a JSON line on stdout if asked for, and
// through the keeper in any case.
void tell_mes(const mes_report& r, bool json, device_keeper& keeper) {
    nlohmann::json line = {{"type", "mes"}, {"time", store::utc_now()}};
    std::string words;
    if (r.what == mes_report::kind::rejected) {
        line.update({{"rejected", true}, {"run_id", r.key}, {"status", r.status}, {"message", r.why}});
        words = "the MES refused the record of run " + r.key + " (" + r.why +
                "); it is kept in the outbox, marked rejected, and not sent again";
    } else {
        // Whatever is neither a rejection nor "answering" is told as the MES failing, with its
        // reason. A rejection concerns a single record and so carries its run id; these two
        // concern the MES as a whole.
        const bool answering = r.what == mes_report::kind::answering;
        line.update({{"answering", answering}});
        if (!answering) line["message"] = r.why;
        words = answering ? "the MES takes records again"
                          : "the MES does not take records (" + r.why +
                                "); they wait in the outbox and are sent when it does";
    }
    std::cerr << "prodstation: " << words << std::endl;
    if (json) std::cout << line.dump() << std::endl;
    keeper.note(line);
}

}  // namespace prodstation
