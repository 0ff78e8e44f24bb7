/*
 * Runs one worker process per port and gathers a result for each. All workers are started first; a
 * single loop then waits for output, splits it into JSON lines, applies events and results to the
 * port's state, and enforces deadlines. A port is done when its worker has exited and its output
 * is closed, or when it could not be started. The observer is called from this same loop, so a
 * slow observer delays the reading and the deadlines of every port.
 */
#include "gang.h"

#include <memory>

#include "platform.h"

namespace prodstation {

namespace {
using clock = std::chrono::steady_clock;

struct worker {
    port_state state;
    platform::child_process process;
    std::string pending;  // output not yet split into lines
    double deadline_s = 0;
    bool exited = false;
    int exit_status = -1;
};

// Applies one line of worker output to its port. An event updates the matching planned step, with
// -1 for a time or event number that is missing or not an integer. A result replaces the whole
// record, steps included; one that does not parse is dropped, so the port may still end as having
// no result.
void take_line(worker& w, const std::string& text, gang_observer& observer) {
    const auto line = nlohmann::json::parse(text, nullptr, false);
    if (line.is_discarded() || !line.is_object()) return;  // not ours: ignore
    const std::string type = line.value("type", std::string());
    if (type == "event") {
        step_id step;
        if (!line.contains("step") || !step_from_key(line.value("step", std::string()), step)) return;
        for (auto& s : w.state.result.steps)
            if (s.step == step) {
                s.outcome = line.value("outcome", std::string("ok"));
                s.ms = line.contains("ms") && line["ms"].is_number_integer() ? line["ms"].get<int64_t>() : -1;
                s.event = line.contains("event") && line["event"].is_number_integer() ? line["event"].get<int>() : -1;
            }
        w.state.last_mark = clock::now();
        observer.on_event(w.state, line);
    } else if (type == "result") {
        device_result r;
        std::string error;
        if (result_from_json(line, r, error)) {
            // The port is the one this worker was started for, whatever its line says.
            r.port = w.state.port;
            w.state.result = r;
            w.state.got_result = true;
        }
    }
}

// Takes the complete lines and keeps the rest for the next call: "ab\r\ncd" yields "ab" and leaves
// "cd" pending.
void drain(worker& w, gang_observer& observer) {
    w.process.read_some(w.pending);
    for (size_t eol; (eol = w.pending.find('\n')) != std::string::npos;) {
        std::string text = w.pending.substr(0, eol);
        w.pending.erase(0, eol + 1);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        take_line(w, text, observer);
    }
}

// A port whose worker gave no result: keep what it reported, mark the step it was in.
void fail_without_result(worker& w, const std::string& why) {
    device_result& r = w.state.result;
    r.code = exit_code::worker;
    r.message = why;
    r.has_library_result = false;
    // Steps stand in running order, so the first one still "not_run" is where the worker stopped.
    // With read_sn and key1 reported, key2 becomes "interrupted" and the later ones stay
    // "not_run".
    for (auto& s : r.steps)
        if (s.outcome == "not_run") {
            s.outcome = "interrupted";
            break;
        }
    r.ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - w.state.started).count();
    r.time = utc_now();
}
}  // namespace

std::vector<device_result> run_gang(const std::vector<int>& ports, const std::vector<step_id>& planned,
                                    const std::function<worker_launch(int port)>& make_worker,
                                    gang_observer& observer, int tick_ms) {
    platform::ignore_broken_pipes();
    std::vector<std::unique_ptr<worker>> workers;
    std::vector<port_state> states;
    // Every port's clock starts with the gang, before anyone draws it.
    const auto gang_start = clock::now();
    for (int port : ports) {
        auto w = std::make_unique<worker>();
        w->state.port = port;
        w->state.started = w->state.last_mark = gang_start;
        w->state.result.port = port;
        for (step_id s : planned) w->state.result.steps.push_back({s, "not_run", -1, -1});
        workers.push_back(std::move(w));
    }
    for (auto& w : workers) states.push_back(w->state);
    observer.on_start(states);

    for (auto& w : workers) {
        const worker_launch launch = make_worker(w->state.port);
        w->deadline_s = launch.deadline_s;
        std::string error;
        // A worker that cannot start is done at once, so the loop below skips it and the other
        // ports go on.
        if (!w->process.start(launch.argv, launch.input, error)) {
            fail_without_result(*w, "COM" + std::to_string(w->state.port) + ": " + error);
            w->state.done = true;
            observer.on_done(w->state);
        }
    }

    auto last_tick = clock::now();
    for (;;) {
        std::vector<platform::child_process*> running;
        for (auto& w : workers)
            if (!w->state.done) running.push_back(&w->process);
        if (running.empty()) break;
        platform::wait_for_output(running, tick_ms);
        const auto now = clock::now();
        for (auto& w : workers) {
            if (w->state.done) continue;
            drain(*w, observer);
            // Not polled again after the exit is seen, which keeps exit_status for the message
            // below.
            if (!w->exited) w->exited = w->process.poll_exit(w->exit_status);
            const double elapsed = std::chrono::duration<double>(now - w->state.started).count();
            // Time counts from the start of the gang, not of this process. The kill is sent once;
            // the port then ends through the normal exit path, so lines written before it are
            // still read.
            if (!w->exited && !w->state.killed && w->deadline_s > 0 && elapsed > w->deadline_s) {
                w->process.kill();
                w->state.killed = true;
            }
            // Both are needed: a process that has exited may have left lines in the pipe. The
            // second drain takes what arrived after the first.
            if (!w->exited || w->process.output_open()) continue;
            drain(*w, observer);
            const std::string port = "COM" + std::to_string(w->state.port);
            if (w->state.got_result) {
                // Reported in full; how it ended afterwards does not change the device.
            } else if (w->state.killed) {
                char limit[32];
                std::snprintf(limit, sizeof limit, "%.0f s", w->deadline_s);
                fail_without_result(*w, port + " did not finish within its deadline of " + std::string(limit) +
                                            "; its worker was stopped (the device or its driver hangs)");
            } else {
                fail_without_result(*w, port + ": the worker ended without a result (exit status " +
                                            std::to_string(w->exit_status) + ")");
            }
            w->state.done = true;
            observer.on_done(w->state);
        }
        // Output can wake the loop far more often than tick_ms; this holds the ticks to that pace.
        if (now - last_tick >= std::chrono::milliseconds(tick_ms)) {
            last_tick = now;
            states.clear();
            for (auto& w : workers) states.push_back(w->state);
            observer.on_tick(states);
        }
    }
    std::vector<device_result> results;
    for (auto& w : workers) results.push_back(w->state.result);
    return results;
}

exit_code gang_exit_code(const std::vector<device_result>& results) {
    // A single port keeps its own exit code; with several, any failure gives the common gang code.
    if (results.size() == 1) return results[0].code;
    for (const auto& r : results)
        if (!r.ok()) return exit_code::gang;
    return exit_code::pass;
}

}  // namespace prodstation
