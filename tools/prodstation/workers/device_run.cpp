#include "workers/device_run.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <istream>

#include "keys/derivation.h"
#include "platform/ports.h"
#include "workers/protocol.h"

namespace prodstation {

namespace {
using clock = std::chrono::steady_clock;

int64_t ms_between(clock::time_point from, clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The library's callback carries no context; one burn runs at a time.
struct burn_run {
    device_result* result;
    const line_sink* emit;
    clock::time_point mark;
    // Events whose handling failed; kept without allocating, since the
    // failure may be an allocation.
    int lost = 0;
    int32_t first_lost_event = -1;
    char first_lost_why[128] = {};

    void note_lost(int32_t event, const char* why) noexcept {
        if (lost++ == 0) {
            first_lost_event = event;
            std::snprintf(first_lost_why, sizeof first_lost_why, "%s", why);
        }
    }
};
burn_run* current_run = nullptr;

step_outcome* find_step(device_result& r, step_id step) {
    for (auto& s : r.steps)
        if (s.step == step) return &s;
    return nullptr;
}

nlohmann::json event_line(const device_result& r, const step_outcome& s, const event_info* info) {
    nlohmann::json j = message(message_type::event, {{"port", r.port},
                                                     {"step", step_key(s.step)},
                                                     {"outcome", step_status_name(s.outcome)},
                                                     {"ms", s.ms}});
    j["event"] = info ? nlohmann::json(info->event) : nlohmann::json(nullptr);
    j["name"] = info ? nlohmann::json(info->name) : nlohmann::json(nullptr);
    return j;
}

void report_event(burn_run* run, int32_t event) {
    const auto now = clock::now();
    const event_info* info = find_event(event);
    if (!info) {
        (*run->emit)(message(message_type::event, {{"port", run->result->port}, {"event", event}, {"name", nullptr}}));
        return;
    }
    step_outcome* step = find_step(*run->result, info->step);
    if (!step) return;
    step->outcome = info->outcome;
    step->event = event;
    step->ms = ms_between(run->mark, now);
    run->mark = now;
    (*run->emit)(event_line(*run->result, *step, info));
}

// Called from inside the library, whose frames carry no unwinding: nothing
// may leave it by a throw.  What could not be handled is counted, and the
// result says so.
void PRODUCTION_CALL on_progress(int32_t event, int32_t /*value*/) noexcept {
    burn_run* run = current_run;
    if (!run) return;
    try {
        report_event(run, event);
    } catch (const std::exception& e) {
        run->note_lost(event, e.what());
    } catch (...) {
        run->note_lost(event, "unknown exception");
    }
}

// Closes the record of one device with its outcome and the library's result.
device_result& finish(device_result& r, const failure& f, int32_t library_result, clock::time_point start) {
    r.code = f.code;
    r.message = f.message;
    r.has_library_result = true;
    r.library_result = library_result;
    r.ms = ms_between(start, clock::now());
    r.time = utc_now();
    return r;
}
// Reads the chip again: true when it is still `chip`, else the refusal and
// the read's result.
bool same_chip(const production_api& api, uint32_t length, const std::string& chip, int32_t& got, failure& f) {
    bytes sn = read_sn_buffer(length);
    got = api.read_chip_sn(sn.data(), length);
    if (got == 0 && to_hex(sn) == chip) return true;
    const std::string now = got == 0 ? "chip " + to_hex(sn) + " is there instead" : "no chip answers any more";
    f = {exit_code::read_sn, "the chip changed while the station decided: chip " + chip +
                                 " was given this burn, and " + now + "; nothing was burned"};
    return false;
}
// The keys the station derived for this chip, one for each the job derives.
bool take_derived_keys(const nlohmann::json& answer, burn_job& j, failure& refused) {
    for (int i = 0; i < 3; ++i) {
        if (!j.key_derived(i)) continue;
        const std::string name = "key" + std::to_string(i + 1);
        const nlohmann::json* given = answer.contains("keys") && answer["keys"].is_object() && answer["keys"].contains(name)
                                          ? &answer["keys"][name] : nullptr;
        bytes key;
        std::string error;
        if (!given || !given->is_string() || !parse_hex(given->get<std::string>(), key, error) ||
            key.size() != j.key[i].size()) {
            wipe(key);
            refused = {exit_code::internal, "worker: the station gave no " + std::to_string(j.key[i].size()) +
                                                "-byte key " + std::to_string(i + 1) + " for this chip; nothing was burned"};
            return false;
        }
        wipe(j.key[i]);
        j.key[i] = std::move(key);
    }
    return true;
}
}  // namespace

failure describe_init(int result, int port) {
    return {exit_code::port, "COM" + std::to_string(port) + " did not open (result " + std::to_string(result) +
                                 "): " + platform::port_problem(port)};
}

burn_gate station_gate(const line_sink& emit, std::istream& answers) {
    return [emit, &answers](const std::string& chip, burn_job& j, failure& refused) {
        emit(message(message_type::ready, {{"port", j.port}, {"chip", chip}}));
        std::string line;
        nlohmann::json answer;
        if (!std::getline(answers, line) || !decode_line(line, answer)) answer = nullptr;
        wipe(line);  // may carry the chip's keys
        const message_type type = message_type_of(answer);
        std::string error;
        if (type == message_type::go) {
            if (!take_derived_keys(answer, j, refused)) return false;
            if (!answer.contains("sn_block")) return true;
            if (answer["sn_block"].is_string() && parse_hex(answer["sn_block"].get<std::string>(), j.sn_block, error)) {
                j.sn_pool = answer.value("pool", std::string());
                return true;
            }
            refused = {exit_code::internal, "worker: the station's serial-number block is not hex: " + error};
            return false;
        }
        if (type == message_type::refuse) {
            if (!class_from_name(answer.value("class", std::string()), refused.code)) refused.code = exit_code::internal;
            refused.message = answer.value("message", std::string("refused by the station"));
            return false;
        }
        refused = {exit_code::worker, "worker: the station gave no answer; nothing was burned"};
        return false;
    };
}

device_result new_burn_record(const burn_job& job) {
    device_result r;
    r.command = "burn";
    r.port = job.port;
    r.sn_read_asked = job.read_sn_len > 0;
    plan_sn(r, job);
    for (step_id s : job.steps()) r.steps.push_back({s, step_status::not_run, -1, -1});
    return r;
}

device_result run_burn(const production_api& api, const burn_job& given, const line_sink& emit,
                       const burn_gate& gate, const chip_reading* already_read) {
    const auto start = clock::now();
    burn_job job = given;
    device_result r = new_burn_record(job);

    const int32_t opened = api.init(job.port, on_progress);
    if (opened != 0) return finish(r, describe_init(opened, job.port), opened, start);
    auto mark = clock::now();
    if (job.read_sn_len > 0 && already_read) {
        step_outcome& step = *find_step(r, step_id::read_sn);
        step.outcome = step_status::ok;
        step.ms = already_read->ms;
        r.sn_read = already_read->chip;
        nlohmann::json line = event_line(r, step, nullptr);
        line["sn"] = r.sn_read;
        emit(line);
    } else if (job.read_sn_len > 0) {
        bytes sn = read_sn_buffer(job.read_sn_len);
        const int32_t got = api.read_chip_sn(sn.data(), job.read_sn_len);
        step_outcome& step = *find_step(r, step_id::read_sn);
        const auto now = clock::now();
        step.outcome = got == 0 ? step_status::ok : step_status::fail;
        step.ms = ms_between(mark, now);
        mark = now;
        if (got == 0) r.sn_read = to_hex(sn);
        nlohmann::json line = event_line(r, step, nullptr);
        line["sn"] = got == 0 ? nlohmann::json(r.sn_read) : nlohmann::json(nullptr);
        emit(line);
        if (got != 0) {
            // A device that cannot say who it is does not get burned.
            failure f = describe_read_sn(got, job.read_sn_len, step.ms, sn);
            f.message += "; nothing was burned";
            api.deinit();
            return finish(r, f, got, start);
        }
    }
    if (gate) {
        failure refused;
        const bool go = gate(r.sn_read, job, refused) && validate(job, refused);
        plan_sn(r, job);
        if (!go) {
            api.deinit();
            finish(r, refused, 0, start).has_library_result = false;
            return r;
        }
        // The station may have taken long to answer: the chip it decided for
        // must still be the one in the slot before anything is sent.
        failure changed;
        int32_t reread = 0;
        if (!r.sn_read.empty() && !same_chip(api, job.read_sn_len, r.sn_read, reread, changed)) {
            api.deinit();
            return finish(r, changed, reread, start);
        }
        mark = clock::now();  // the station's answer is no step of the device
    }
    const burn_params params = job.params();
    burn_run run{&r, &emit, mark};
    current_run = &run;
    const int32_t burned = api.burn_process(&params);
    current_run = nullptr;
    for (bytes& key : job.key) wipe(key);
    api.deinit();
    failure f = describe_burn(burned, r.steps);
    if (run.lost > 0)
        f.message += "; " + std::to_string(run.lost) + " progress event(s) could not be reported (first: event " +
                     std::to_string(run.first_lost_event) + ", " + run.first_lost_why +
                     "), so the steps shown may be incomplete";
    return finish(r, f, burned, start);
}

device_result run_read_sn(const production_api& api, int port, uint32_t length) {
    const auto start = clock::now();
    device_result r;
    r.command = "read-sn";
    r.port = port;
    r.sn_read_asked = true;
    r.steps.push_back({step_id::read_sn, step_status::not_run, -1, -1});
    const int32_t opened = api.init(port, nullptr);
    if (opened != 0) return finish(r, describe_init(opened, port), opened, start);
    const auto mark = clock::now();
    bytes sn = read_sn_buffer(length);
    const int32_t got = api.read_chip_sn(sn.data(), length);
    api.deinit();
    r.steps[0].outcome = got == 0 ? step_status::ok : step_status::fail;
    r.steps[0].ms = ms_between(mark, clock::now());
    if (got == 0) r.sn_read = to_hex(sn);
    return finish(r, describe_read_sn(got, length, r.steps[0].ms, sn), got, start);
}

}  // namespace prodstation
