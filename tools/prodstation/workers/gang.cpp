#include "workers/gang.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform/interrupts.h"
#include "platform/processes.h"
#include "workers/device_run.h"
#include "workers/protocol.h"
#include "workers/worker_set.h"

namespace prodstation {

namespace {
using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct worker {
    port_state state;
    worker_launch launch;
    bool started = false;
    bool read_first = false;  // the job was given a serial-number read by the settle rule
};

class gang {
public:
    gang(std::vector<std::unique_ptr<worker>>& workers, gang_observer& observer)
        : workers_(workers), set_(workers.size()), observer_(observer) {}

    // Runs until every worker ended, or stops them all on an interrupt.
    void run(int tick_ms) {
        auto last_tick = clock::now();
        for (;;) {
            if (const char* why = platform::interrupt_requested()) {
                stop_all(why);
                break;
            }
            start_due();
            auto wait = std::chrono::milliseconds(tick_ms);
            bool left = false;
            for (auto& w : workers_) {
                if (w->state.done) continue;
                left = true;
                if (!w->started) {
                    const auto due = w->state.settle_until - clock::now();
                    wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(due) + 1ms);
                }
            }
            if (!left) break;
            set_.wait(static_cast<int>(std::max<int64_t>(wait.count(), 0)));
            const auto now = clock::now();
            set_.take(now, [&](size_t i, const nlohmann::json& line) { take_line(*workers_[i], i, line); },
                      [&](size_t i) { ended(*workers_[i], i); });
            if (now - last_tick >= std::chrono::milliseconds(tick_ms)) {
                last_tick = now;
                observer_.on_tick(states());
            }
        }
    }

    std::vector<port_state> states() const {
        std::vector<port_state> out;
        for (auto& w : workers_) out.push_back(w->state);
        return out;
    }

private:
    // The station's answer to a worker whose chip is ready; a serial-number block
    // it gives goes into the port's job, so that a record without the worker's own
    // result still names what the device may hold.
    void answer_ready(worker& w, size_t i, const std::string& chip) {
        nlohmann::json answer = observer_.on_ready(w.state, chip);
        if (answer.contains("sn_block") && answer["sn_block"].is_string()) {
            bytes block;
            std::string error;
            if (parse_hex(answer["sn_block"].get<std::string>(), block, error)) {
                burn_job& job = w.launch.job;
                job.sn_block = block;
                job.sn_pool = answer.value("pool", std::string());
                plan_sn(w.state.result, job);
            }
        }
        set_.send(i, encode_line(answer));
        set_.close_input(i);
    }

    void take_line(worker& w, size_t i, const nlohmann::json& line) {
        switch (message_type_of(line)) {
            case message_type::event:
                if (take_event_line(w.state, line)) observer_.on_event(w.state, line);
                break;
            case message_type::ready:
                answer_ready(w, i, line.value("chip", std::string()));
                break;
            case message_type::result: {
                device_result r;
                std::string error;
                if (result_from_json(line, r, error)) {
                    r.port = w.state.port;
                    w.state.result = r;
                    w.state.got_result = true;
                }
                break;
            }
            default: break;  // a slot's lines: not a gang's
        }
    }

    void finish(worker& w) {
        w.state.done = true;
        port_settles().note(w.state.result, clock::now());
        observer_.on_done(w.state);
    }

    // A worker's process ended and its output is drained.
    void ended(worker& w, size_t i) {
        const worker_set::member& m = set_.at(i);
        w.state.killed = m.past_deadline;
        if (w.state.got_result) {
            // Reported in full; how it ended afterwards does not change the device.
            const auto& steps = w.state.result.steps;
            if (w.read_first && !steps.empty() && steps.front().step == step_id::read_sn &&
                steps.front().outcome == step_status::fail)
                w.state.result.message +=
                    " (this burn began with a serial-number read because the port's previous burn failed on a "
                    "reply limit, and a late reply to that burn fails the read instead of passing a burn step; "
                    "burn it again)";
        } else if (w.state.killed) {
            const auto& steps = w.state.result.steps;
            const bool all_reported = std::none_of(steps.begin(), steps.end(), [](const step_outcome& s) {
                return s.outcome == step_status::not_run;
            });
            close_without_result(w.state, exit_code::worker,
                                 worker_deadline_words(w.state.port, w.launch.deadline_s, all_reported));
        } else if (platform::interrupt_requested()) {
            return;  // ended by the same stop: closed as interrupted on the next turn
        } else {
            close_without_result(w.state, exit_code::worker, worker_exit_words(w.state.port, m.exit_status));
        }
        finish(w);
    }

    // Stops every worker still running, takes what they wrote before they
    // stopped (a result there: the device finished), and closes the others'
    // records as interrupted.
    void stop_all(const char* why) {
        set_.stop_all(2s, [&](size_t i, const nlohmann::json& line) { take_line(*workers_[i], i, line); });
        for (auto& w : workers_) {
            if (w->state.done) continue;
            if (!w->started) {
                device_result& r = w->state.result;
                r.code = exit_code::interrupted;
                r.message = std::string("interrupted by ") + why +
                            " before its worker started (the port was settling after a burn that failed on a reply "
                            "limit); nothing was sent";
                r.time = utc_now();
            } else if (!w->state.got_result) {
                close_without_result(w->state, exit_code::interrupted, "");
                w->state.result.message = interrupted_words(w->state.result, why);
            }
            finish(*w);
        }
    }

    // Starts the workers whose time has come.
    void start_due() {
        const auto now = clock::now();
        for (size_t i = 0; i < workers_.size(); ++i) {
            worker& w = *workers_[i];
            if (w.started || w.state.done || w.state.settle_until > now) continue;
            w.started = true;
            w.state.settling = false;
            w.state.started = w.state.last_mark = now;  // its deadline counts from here
            port_settles().honoured(w.state.port);
            std::string error;
            if (!set_.start(i, w.launch.argv, encode_line(job_to_json(w.launch.job)), w.launch.asks_station,
                            error)) {
                close_without_result(w.state, exit_code::worker, worker_start_words(w.state.port, error));
                finish(w);
            } else if (w.launch.deadline_s > 0) {
                set_.set_deadline(i, now + std::chrono::duration_cast<clock::duration>(
                                               std::chrono::duration<double>(w.launch.deadline_s)));
            }
        }
    }

    std::vector<std::unique_ptr<worker>>& workers_;
    worker_set set_;
    gang_observer& observer_;
};

// What the port's worker was given, so that a record without the worker's
// own result still names what the device may hold.
void take_job(port_state& state, burn_job job) {
    job.port = state.port;
    const std::vector<step_outcome> steps = state.result.steps;
    state.result = new_burn_record(job);
    state.result.steps = steps;
}

// Gives the job a serial-number read first, when it has none.
void add_read_first(burn_job& job) {
    if (job.read_sn_len == 0) job.read_sn_len = std::min(std::max(job.sn_len, 1u), read_sn_max);
}
}  // namespace

bool take_event_line(port_state& state, const nlohmann::json& line) {
    step_id step;
    if (!line.contains("step") || !step_from_key(line.value("step", std::string()), step)) return false;
    step_status outcome = step_status::ok;
    if (!step_status_from_name(line.value("outcome", std::string("ok")), outcome)) return false;
    for (auto& s : state.result.steps)
        if (s.step == step) {
            s.outcome = outcome;
            s.ms = line.contains("ms") && line["ms"].is_number_integer() ? line["ms"].get<int64_t>() : -1;
            s.event = line.contains("event") && line["event"].is_number_integer() ? line["event"].get<int>() : -1;
        }
    if (step == step_id::read_sn && line.contains("sn") && line["sn"].is_string())
        state.result.sn_read = line["sn"].get<std::string>();
    state.last_mark = std::chrono::steady_clock::now();
    return true;
}

void close_without_result(port_state& state, exit_code code, const std::string& why) {
    device_result& r = state.result;
    r.code = code;
    r.message = why;
    r.has_library_result = false;
    for (auto& s : r.steps)
        if (s.outcome == step_status::not_run) {
            s.outcome = step_status::interrupted;
            break;
        }
    r.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - state.started)
               .count();
    r.time = utc_now();
}

std::string interrupted_words(const device_result& r, const char* why) {
    std::string done, in;
    for (const auto& s : r.steps) {
        if (s.outcome == step_status::interrupted) in = step_title(s.step);
        if (step_passed(s.outcome)) done += (done.empty() ? "" : ", ") + std::string(step_title(s.step));
    }
    std::string text = std::string("interrupted by ") + why + " in " + in;
    text += done.empty() ? ", before any step was done" : " (done: " + done + ")";
    if (in == step_title(step_id::sn)) text += "; the serial number may already be burned";
    return text;
}
std::vector<device_result> run_gang(const std::vector<int>& ports, const std::vector<step_id>& planned,
                                    const std::function<worker_launch(int port)>& make_worker,
                                    gang_observer& observer, int tick_ms) {
    const interrupt_watch watch;
    std::vector<std::unique_ptr<worker>> workers;
    // Every port's clock starts with the gang, before anyone draws it.
    const auto gang_start = clock::now();
    for (int port : ports) {
        auto w = std::make_unique<worker>();
        w->state.port = port;
        w->state.started = w->state.last_mark = gang_start;
        w->state.result.port = port;
        for (step_id s : planned) w->state.result.steps.push_back({s, step_status::not_run, -1, -1});
        w->launch = make_worker(port);
        clock::time_point until;
        if (port_settles().pending(port, until)) {
            add_read_first(w->launch.job);
            w->read_first = true;
            w->state.settling = until > gang_start;
            w->state.settle_until = until;
            auto& steps = w->state.result.steps;
            if (steps.empty() || steps.front().step != step_id::read_sn)
                steps.insert(steps.begin(), {step_id::read_sn, step_status::not_run, -1, -1});
        }
        take_job(w->state, w->launch.job);
        workers.push_back(std::move(w));
    }
    gang g(workers, observer);
    observer.on_start(g.states());
    g.run(tick_ms);
    std::vector<device_result> results;
    for (auto& w : workers) results.push_back(w->state.result);
    return results;
}

bool may_answer_late(const device_result& r) {
    for (const auto& s : r.steps)
        if (s.outcome == step_status::interrupted || (s.outcome == step_status::fail && s.ms >= reply_limit_ms(s.step)))
            return true;
    return false;
}

void port_settling::note(const device_result& r, clock::time_point ended) {
    if (seconds_ > 0 && may_answer_late(r))
        until_[r.port] = ended + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds_));
    else
        until_.erase(r.port);
}

bool port_settling::pending(int port, clock::time_point& until) const {
    const auto it = until_.find(port);
    if (it == until_.end()) return false;
    until = it->second;
    return true;
}

port_settling& port_settles() {
    static port_settling record;
    return record;
}

exit_code gang_exit_code(const std::vector<device_result>& results) {
    // A stopped run says so first, whatever the devices did before the stop.
    for (const auto& r : results)
        if (r.code == exit_code::interrupted) return exit_code::interrupted;
    if (results.size() == 1) return results[0].code;
    for (const auto& r : results)
        if (!r.ok()) return exit_code::gang;
    return exit_code::pass;
}

}  // namespace prodstation
