/*
 * Runs one slot as an endless cycle: find a chip, burn it, report the result, then see it leave.
 * In automatic mode a presence probe asks the port cheaply, and the library's own read is called
 * only when the probe cannot settle who is there; in key mode a start line from the parent takes
 * the probe's place. Probe and library use the same port, so the probe lets go before each library
 * call that follows a question. A chip swapped in during the removal wait is carried into the next
 * round without a new wait.
 */
#include "workers/slot_worker.h"

#include <chrono>
#include <istream>
#include <thread>

#include "workers/presence_probe.h"
#include "workers/protocol.h"
#include "workers/result.h"

namespace prodstation {

namespace {
using clock = std::chrono::steady_clock;

void rest(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// One read of the slot: the chip's identity, or empty with what went wrong.
struct presence {
    bool answered = false;
    bool port_open = true;
    chip_reading reading;
    std::string problem;
};

// Tells a port that did not open from a chip that did not answer. Only the first leaves words in
// problem; a failed read on an open port leaves it empty, which say_port takes as an open port.
presence look(const production_api& api, const burn_job& job) {
    const device_result r = run_read_sn(api, job.port, job.read_sn_len);
    presence p;
    p.answered = r.ok();
    p.port_open = r.code != exit_code::port;
    // The time kept with the identity is that of the read's first step, or 0 when the run recorded
    // no steps.
    if (p.answered) p.reading = {r.sn_read, r.steps.empty() ? 0 : r.steps[0].ms};
    if (!p.port_open) p.problem = r.message;
    return p;
}

// Speaks only on a change. `said` holds the last problem and starts empty, so a port that opens at
// once says nothing; a failure repeated ten times is said once, and the next empty problem reports
// the port open again.
void say_port(const burn_job& job, const line_sink& emit, std::string& said, const std::string& problem) {
    if (problem == said) return;
    said = problem;
    emit(message(message_type::port, {{"port", job.port}, {"open", said.empty()}, {"message", said}}));
}

// Asks the slot until a chip answers, then has the library read it.
void wait_for_chip(const production_api& api, const burn_job& job, const slot_settings& s, const line_sink& emit,
                   presence_probe& probe, chip_reading& out) {
    std::string said;
    for (;;) {
        std::string seen;
        const probe_answer a = probe.ask(seen);
        // Silence and noise both prove that the port opened, so an earlier port problem is
        // withdrawn here. No rest is needed: the probe's reply window paces the loop.
        if (a == probe_answer::silent || a == probe_answer::garbage) {
            say_port(job, emit, said, "");
            continue;
        }
        // A chip answered, or the port did not open: the library's read says
        // who is there, or why the port does not open.
        probe.let_go();
        const presence p = look(api, job);
        if (p.answered) {
            out = p.reading;
            return;
        }
        say_port(job, emit, said, p.problem);
        // A port that does not open is retried no faster than every 500 ms: poll_ms 250 rests 500,
        // poll_ms 2000 rests 2000.
        if (!p.port_open) rest(std::max(s.poll_ms, 500));
    }
}

// Waits until the chip goes; true with `next` when another one answered in its place.
bool wait_for_removal(const production_api& api, const burn_job& job, const slot_settings& s, presence_probe& probe,
                      const std::string& chip, chip_reading& next) {
    // Counts misses in a row, not in total. With misses_for_removal 2, a silence, an answer from
    // the same chip and another silence leave it at 1, and the wait goes on.
    int misses = 0;
    for (;;) {
        rest(s.poll_ms);
        std::string seen;
        const probe_answer a = probe.ask(seen);
        if (a == probe_answer::answered && seen == chip) {
            misses = 0;
            continue;
        }
        // Noise or a late reply to something else is no answer: a chip that
        // is there answers whole in the next window too.
        if (a == probe_answer::answered) {
            // Another identity: the library's read says which chip is there.
            probe.let_go();
            // A differing identity from the probe may be a garbled reply, so it is not believed
            // until the library reads it too. If the library finds the old chip, the count starts
            // again.
            const presence p = look(api, job);
            if (p.answered && p.reading.chip == chip) {
                misses = 0;
                continue;
            }
            if (p.answered) {
                next = p.reading;
                return true;
            }
        }
        // Silence, noise, a port that does not open and a failed library read all end up here as
        // one miss. `next` is left untouched on this return.
        if (++misses >= s.misses_for_removal) return false;
    }
}

// Skips lines that do not decode; false means that the input ended.
bool next_line(std::istream& in, nlohmann::json& line) {
    std::string text;
    while (std::getline(in, text))
        if (decode_line(text, line)) return true;
    return false;
}
}  // namespace

const char* start_mode_name(start_mode m) { return m == start_mode::key ? "key" : "auto"; }

// Leaves m as it was when the name is unknown.
bool start_mode_from_name(const std::string& name, start_mode& m) {
    if (name == "auto") m = start_mode::automatic;
    else if (name == "key") m = start_mode::key;
    else return false;
    return true;
}

nlohmann::json slot_settings_to_json(const slot_settings& s) {
    return {{"start", start_mode_name(s.start)},
            {"poll_ms", s.poll_ms},
            {"probe_ms", s.probe_ms},
            {"misses_for_removal", s.misses_for_removal}};
}

// The start mode is required; a missing number keeps the value s came in with. s is filled before
// the ranges are checked, so its content counts only when this returns true.
bool slot_settings_from_json(const nlohmann::json& j, slot_settings& s, std::string& error) {
    if (!j.is_object() || !j.contains("start") || !j["start"].is_string() ||
        !start_mode_from_name(j["start"].get<std::string>(), s.start)) {
        error = "slot settings: start must be auto or key";
        return false;
    }
    s.poll_ms = j.value("poll_ms", s.poll_ms);
    s.probe_ms = j.value("probe_ms", s.probe_ms);
    s.misses_for_removal = j.value("misses_for_removal", s.misses_for_removal);
    // The bounds themselves are allowed: poll_ms 0 means no rest between reads, and
    // misses_for_removal 1 takes the first miss as a removal.
    if (s.poll_ms < 0 || s.poll_ms > 60000 || s.probe_ms < PROBE_MS_MIN || s.probe_ms > PROBE_MS_MAX ||
        s.misses_for_removal < 1 || s.misses_for_removal > 100) {
        error = "slot settings: poll_ms, probe_ms or misses_for_removal out of range";
        return false;
    }
    return true;
}

int run_slot(const production_api& api, const burn_job& job, const slot_settings& s, std::istream& in,
             const line_sink& emit) {
    // The gate is given the same input that the start lines come from.
    const burn_gate gate = station_gate(emit, in);
    presence_probe probe(job.port, job.read_sn_len, s.probe_ms);
    chip_reading chip;
    bool have_chip = false;
    for (;;) {
        if (!have_chip) {
            emit(message(message_type::waiting, {{"port", job.port}}));
            if (s.start == start_mode::key) {
                nlohmann::json line;
                // Lines of another type are dropped while waiting for the key.
                do {
                    if (!next_line(in, line)) return 0;
                } while (message_type_of(line) != message_type::start);
                chip = {};
                if (job.read_sn_len > 0) {
                    const presence p = look(api, job);
                    if (!p.answered) {
                        emit(message(message_type::port,
                                     {{"port", job.port},
                                      {"message", p.problem.empty()
                                                      ? "no chip answers: place one and press its key again"
                                                      : p.problem}}));
                        // The start is used up: the slot reports waiting again and needs a new
                        // one.
                        continue;
                    }
                    chip = p.reading;
                }
            } else {
                wait_for_chip(api, job, s, emit, probe, chip);
            }
        }
        have_chip = false;
        probe.let_go();
        // Without a serial-number read in the job there is no reading to hand over, hence the
        // null.
        const device_result r = run_burn(api, job, emit, gate, job.read_sn_len > 0 ? &chip : nullptr);
        emit(result_line(r));
        if (s.start == start_mode::key) continue;  // the operator starts the next one
        chip_reading next;
        have_chip = wait_for_removal(api, job, s, probe, chip.chip, next);
        // Sent for a swap as well, and before chip is overwritten, so it names the chip that left.
        // When B replaces A, the parent sees A removed and then B's burn, with no waiting line
        // between.
        emit(message(message_type::removed, {{"port", job.port}, {"chip", chip.chip}}));
        if (have_chip) chip = next;
    }
}

}  // namespace prodstation
