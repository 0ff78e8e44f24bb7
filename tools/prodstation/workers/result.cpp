/*
 * Plans the serial-number part of a device's record, turns the record into JSON and back, and puts
 * a library result into words with an exit class. The list of steps ties this together: sn_burned
 * looks there for an accepted serial number, and describe_burn looks there for the failed step,
 * whose time it holds against reply_limit_ms to tell a silent device from one that refused. The
 * two JSON functions share key names and the marks for unknown values, so a change to one usually
 * needs its match in the other.
 */
#include "workers/result.h"

#include <algorithm>

#include "workers/protocol.h"

namespace prodstation {

// A value that is not known is written as null, so a reader can tell it from an empty or zero one.
// The keys ok, exit_code and sn_burned are derived here for readers of the JSON; result_from_json
// takes the code from "class" alone.
nlohmann::json result_to_json(const device_result& r) {
    nlohmann::json j;
    j["time"] = r.time;
    if (!r.run_id.empty()) j["run_id"] = r.run_id;
    j["command"] = r.command;
    j["port"] = r.port;
    j["ok"] = r.ok();
    j["class"] = class_name(r.code);
    j["exit_code"] = static_cast<int>(r.code);
    j["result"] = r.has_library_result ? nlohmann::json(r.library_result) : nlohmann::json(nullptr);
    j["message"] = r.message;
    j["sn_read"] = r.sn_read_asked && !r.sn_read.empty() ? nlohmann::json(r.sn_read) : nlohmann::json(nullptr);
    if (r.command == "burn") {
        const std::string burned = r.sn_burned();
        j["sn_planned"] = r.sn_planned;
        j["sn_format"] = r.sn_format;
        j["sn_text"] = r.sn_text;
        j["sn_pool"] = r.sn_pool.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.sn_pool);
        j["sn_burned"] = burned.empty() ? nlohmann::json(nullptr) : nlohmann::json(burned);
        j["sn_counts"] = r.has_counts ? nlohmann::json(r.counts) : nlohmann::json(nullptr);
        j["sn_block"] = r.sn_block;
    }
    if (!r.recipe_name.empty())
        j["recipe"] = {{"name", r.recipe_name}, {"version", r.recipe_version}, {"sha256", r.recipe_sha256}};
    j["steps"] = nlohmann::json::array();
    for (const auto& s : r.steps) {
        nlohmann::json step = {{"step", step_key(s.step)}, {"outcome", step_status_name(s.outcome)}};
        // A negative time means not measured and becomes null, which the reader turns back into
        // -1. A negative event is left out instead, and the reader's default restores it as -1.
        step["ms"] = s.ms >= 0 ? nlohmann::json(s.ms) : nlohmann::json(nullptr);
        if (s.event >= 0) step["event"] = s.event;
        j["steps"].push_back(step);
    }
    j["ms"] = r.ms;
    return j;
}

// The keys read with at() are required and the ones read with value() have defaults; a missing
// required key or a wrong type throws and ends as false with `error` set. Fields are assigned as
// they are read, so after false `r` may be partly filled and must not be used as a record.
bool result_from_json(const nlohmann::json& j, device_result& r, std::string& error) {
    try {
        r.time = j.value("time", std::string());
        r.run_id = j.value("run_id", std::string());
        r.command = j.at("command").get<std::string>();
        r.port = j.at("port").get<int>();
        if (!class_from_name(j.at("class").get<std::string>(), r.code)) {
            error = "unknown class " + j.at("class").get<std::string>();
            return false;
        }
        r.message = j.value("message", std::string());
        // The contains() test has to come first: operator[] on a const object must not be given a
        // key that is absent.
        r.has_library_result = j.contains("result") && j["result"].is_number_integer();
        if (r.has_library_result) r.library_result = j["result"].get<int>();
        // The writer puts null both for a read that was not asked for and for one that gave
        // nothing, so both come back as not asked.
        r.sn_read_asked = j.contains("sn_read") && j["sn_read"].is_string();
        if (r.sn_read_asked) r.sn_read = j["sn_read"].get<std::string>();
        r.sn_planned = j.value("sn_planned", std::string());
        r.sn_format = j.value("sn_format", std::string());
        r.sn_text = j.value("sn_text", std::string());
        if (j.contains("sn_pool") && j["sn_pool"].is_string()) r.sn_pool = j["sn_pool"].get<std::string>();
        r.sn_block = j.value("sn_block", std::string());
        r.has_counts = j.contains("sn_counts") && j["sn_counts"].is_array();
        // at() throws on an array shorter than three, so a cut-off list is refused rather than
        // read past its end.
        if (r.has_counts)
            for (int i = 0; i < 3; ++i) r.counts[i] = j["sn_counts"].at(i).get<uint32_t>();
        // A record used before would otherwise keep its old steps in front of the new ones.
        r.steps.clear();
        for (const auto& s : j.at("steps")) {
            step_outcome o;
            if (!step_from_key(s.at("step").get<std::string>(), o.step)) {
                error = "unknown step " + s.at("step").get<std::string>();
                return false;
            }
            if (!step_status_from_name(s.at("outcome").get<std::string>(), o.outcome)) {
                error = "unknown step outcome " + s.at("outcome").get<std::string>();
                return false;
            }
            o.ms = s.at("ms").is_number_integer() ? s["ms"].get<int64_t>() : -1;
            o.event = s.value("event", -1);
            r.steps.push_back(o);
        }
        r.ms = j.value("ms", int64_t{0});
    } catch (const nlohmann::json::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

// The record's keys join the type on one flat object. None of them is "type", so the update leaves
// the type intact, and result_from_json can read the line as it stands.
nlohmann::json result_line(const device_result& r) {
    nlohmann::json j = message(message_type::result);
    j.update(result_to_json(r));
    return j;
}

const char* device_result::verdict() const {
    return ok() ? "PASS" : code == exit_code::interrupted ? "INTERRUPTED" : "FAIL";
}

// The planned number counts as burned only once its own step ended ok; a burn that stopped
// earlier, or failed in that step, gives an empty string.
std::string device_result::sn_burned() const {
    for (const auto& s : steps)
        if (s.step == step_id::sn && s.outcome == step_status::ok) return sn_planned;
    return {};
}

// While the pool has given no number, the planned, text and block fields are set empty but the
// format and the counts are still filled. Each call assigns all of these fields, so calling again
// with a job that has its number replaces the blanks.
void plan_sn(device_result& r, const burn_job& job) {
    // A pool's placeholder names no serial number; the station has not given one yet.
    const bool given = !job.sn_from_pool || !job.sn_pool.empty();
    const bytes sn = given ? job.burned_sn() : bytes();
    r.sn_planned = to_hex(sn);
    r.sn_format = sn_format_name(job.serial_format);
    r.sn_text = given ? sn_display(job.serial_format, sn) : std::string();
    r.sn_pool = job.sn_pool;
    r.sn_block = given ? to_hex(job.sn_block) : std::string();
    r.has_counts = true;
    r.counts[0] = job.sn_before;
    r.counts[1] = job.sn_len;
    r.counts[2] = job.sn_after;
}

int64_t reply_limit_ms(step_id step) {
    switch (step) {
        case step_id::read_sn: return int64_t{GETSN_LIMIT_S} * 1000;
        case step_id::key1:
        case step_id::key2:
        case step_id::key3: return int64_t{BURN_LIMIT_S} * 1000;
        case step_id::chunk1:
        case step_id::chunk2: return int64_t{BURNCHUNK_LIMIT_S} * 1000;
        case step_id::sn: return int64_t{BURNOK_LIMIT_S} * 1000;  // the burnok that ends a failed serial number
    }
    // A step not listed above has no limit. Compared with 0, any measured time counts as having
    // reached it.
    return 0;
}

namespace {
std::string ms_text(int64_t ms) { return seconds_text(static_cast<double>(ms) / 1000.0); }
}  // namespace

failure describe_burn(int result, const std::vector<step_outcome>& steps) {
    const step_outcome* failed = nullptr;
    // The loop does not stop at the first hit, so when several steps failed the last one reported
    // is described.
    for (const auto& s : steps)
        if (s.outcome == step_status::fail) failed = &s;
    // The parenthesis stays open on purpose: the entry-check text closes it after "no event", the
    // failed-step text after the event number and the time.
    const std::string code = " (result " + std::to_string(result);
    if (result == 0) return {exit_code::pass, "PASS"};
    if (!failed) {
        // Without a failure event a negative result is an entry check: nothing was sent.
        const char* why = result == -1   ? "the port is not open"
                          : result == -2 ? "no burn record was passed"
                          : result == -3 ? "the serial number is missing or its frame exceeds 512 bytes"
                                         : "unknown result";
        return {result >= -3 ? exit_code::entry_check : exit_code::internal,
                std::string("the library refused the burn at its entry check") + code + ", no event): " + why +
                    "; nothing was sent"};
    }
    const int64_t limit = reply_limit_ms(failed->step);
    const std::string took = failed->ms >= 0 ? "took " + ms_text(failed->ms) : "time unknown";
    // Reaching the limit already counts as silence: with a limit of 2000 ms, a step of 2000 ms is
    // silent and one of 1999 ms was answered.
    const bool silent = failed->ms >= limit;
    std::string what = std::string(step_title(failed->step)) + " failed" + code + ", event " +
                       std::to_string(failed->event) + "; " + took + "): ";
    // The key class is the starting value; the serial-number and chunk branches below replace it
    // with their own.
    exit_code cls = exit_code::key;
    if (failed->step == step_id::sn) {
        cls = exit_code::sn;
        what += "the device neither accepted the serial number nor confirmed it when asked (burnok)";
        what += silent ? "; at least one reply did not arrive within its limit"
                       : "; the device answered but refused or asked again three times";
    } else {
        if (failed->step == step_id::chunk1 || failed->step == step_id::chunk2) cls = exit_code::chunk;
        what += silent ? "no valid reply within the " + ms_text(limit) + " limit"
                       : "the device answered but refused it or asked for it again three times";
    }
    return {cls, what};
}

// Fills the buffer with 5A A5 5A A5 and so on before a read. If a failed read leaves it untouched,
// describe_read_sn then finds neither all 00 nor all FF and does not report a blank serial number
// the device never sent; a zeroed buffer would look like one.
bytes read_sn_buffer(uint32_t length) {
    bytes sn(length);
    for (size_t i = 0; i < sn.size(); ++i) sn[i] = i % 2 ? 0xA5 : 0x5A;
    return sn;
}

namespace {
// A failure this long before the 1 s limit was no wait for a reply: one came.
constexpr int64_t read_sn_answered_ms = 900;

bool all_bytes(const bytes& sn, uint8_t value) {
    // all_of is true for an empty range, so without the first test a buffer of no bytes would pass
    // as blank.
    return !sn.empty() && std::all_of(sn.begin(), sn.end(), [value](uint8_t b) { return b == value; });
}
}  // namespace

// For result -3 the order of the tests matters. A blank buffer proves an answer came, whatever the
// time, so it is looked for first; after that only the time is left to judge by. With no blank
// found, 899 ms reads as a wrong answer, 900 ms as no complete reply, and a negative time gets the
// wording that covers all the causes.
failure describe_read_sn(int result, uint32_t length, int64_t ms, const bytes& sn) {
    const std::string failed = "reading the serial number failed (result -3";
    switch (result) {
        case 0: return {exit_code::pass, "PASS"};
        case -1: return {exit_code::entry_check, "reading the serial number was refused (result -1): the port is not open"};
        case -2:
            return {exit_code::entry_check, "reading the serial number was refused (result -2): no buffer or length " +
                                                std::to_string(length)};
        case -3:
            for (const uint8_t blank : {uint8_t{0x00}, uint8_t{0xFF}})
                if (sn.size() == length && all_bytes(sn, blank))
                    return {exit_code::read_sn, failed + "): the device answered with a blank serial number (all " +
                                                    to_hex(&blank, 1) + "), which counts as none"};
            if (ms >= 0 && ms < read_sn_answered_ms)
                return {exit_code::read_sn, failed + " after " + ms_text(ms) +
                                                ", well within its 1 s limit): the device answered, but not with a "
                                                "valid serial-number reply (wrong letters or status)"};
            if (ms >= 0)
                return {exit_code::read_sn,
                        failed + " after " + ms_text(ms) + "): no complete reply within its 1 s limit"};
            return {exit_code::read_sn, failed + "): no valid reply within 1 s (no answer, a wrong answer, or a blank "
                                                 "serial number of all 00 or all FF)"};
        default:
            return {exit_code::internal, "reading the serial number returned an unknown result " + std::to_string(result)};
    }
}

// For callers without a time or the buffer: -1 skips both timed wordings and the empty buffer
// cannot match as blank, so result -3 gets the general sentence.
failure describe_read_sn(int result, uint32_t length) { return describe_read_sn(result, length, -1, {}); }

}  // namespace prodstation
