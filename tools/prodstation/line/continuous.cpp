#include "line/continuous.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "gang.h"
#include "platform.h"
#include "station.h"

namespace prodstation {

namespace {
using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum class phase {
    starting,   // its worker is to be started
    waiting,    // no chip (or, with keys, waiting for the operator)
    burning,    // the station said go: a record is open
    holding,    // a chip ended (or was refused) and is still in the slot
    attention,  // out of the line until the operator takes it back
    stopped,
};

struct slot {
    int port = 0;
    burn_job job;      // the port's job
    burn_job current;  // the chip's, with its number
    std::unique_ptr<platform::child_process> process;
    bool running = false, exited = false, killed = false;
    int exit_status = -1;
    std::string pending;
    phase at = phase::starting;
    port_state state;  // the open record while burning
    clock::time_point burn_started, step_started, restart_at;
    int worker_deaths = 0;  // workers in a row that ended on their own
    bool start_sent = false;  // with keys: the operator started this chip
    nlohmann::json read_step;  // the chip's read, reported before the station's go
    slot_view view;
};

double seconds_between(clock::time_point from, clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

class line_loop {
public:
    line_loop(const continuous_setup& setup, continuous_observer& observer) : setup_(setup), observer_(observer) {
        const auto keys = slot_keys(setup.ports.size());
        for (size_t i = 0; i < setup.ports.size(); ++i) {
            auto s = std::make_unique<slot>();
            s->port = setup.ports[i];
            s->job = setup.jobs.at(s->port);
            s->view.port = s->port;
            s->view.key = i < keys.size() ? keys[i] : std::string();
            slots_.push_back(std::move(s));
        }
        view_.station = setup.station;
        view_.recipe_name = setup.recipe_name;
        view_.recipe_version = setup.recipe_version;
        view_.started = utc_now();
    }

    continuous_outcome run() {
        platform::ignore_broken_pipes();
        platform::begin_interrupt_watch();
        platform::begin_key_input();
        started_ = last_view_ = clock::now();
        publish(true);
        while (!finished()) {
            start_due();
            take_stop_requests();
            take_keys();
            std::vector<platform::child_process*> open;
            for (auto& s : slots_)
                if (s->running) open.push_back(s->process.get());
            platform::wait_for_output(open, setup_.tick_ms);
            const auto now = clock::now();
            for (auto& s : slots_) {
                if (!s->running) continue;
                drain(*s);
                if (!s->exited) s->exited = s->process->poll_exit(s->exit_status);
                if (s->at == phase::burning && !s->killed && seconds_between(s->burn_started, now) >
                                                                 s->current.effective_deadline()) {
                    s->process->kill();
                    s->killed = true;
                }
                if (s->exited && !s->process->output_open()) {
                    drain(*s);
                    ended(*s);
                }
            }
            publish(changed_ || now - last_view_ >= std::chrono::milliseconds(setup_.tick_ms));
        }
        platform::end_key_input();
        platform::end_interrupt_watch();
        view_.stopping = true;
        publish(true);
        return outcome_;
    }

private:
    bool finished() const {
        if (!stopping_) return false;
        for (const auto& s : slots_)
            if (s->running) return false;
        return true;
    }

    void set_state(slot& s, slot_state state) {
        if (s.view.state == state) return;
        s.view.state = state;
        changed_ = true;
        nlohmann::json line = {{"type", "slot"},      {"port", s.port},           {"state", slot_state_name(state)},
                               {"chip", s.view.chip}, {"sn", s.view.sn},          {"result_class", s.view.result_class},
                               {"message", s.view.message}};
        observer_.on_line(line);
    }

    void start_worker(slot& s) {
        nlohmann::json input = job_to_json(s.job);
        input["slot"] = slot_settings_to_json(setup_.slot);
        s.process = std::make_unique<platform::child_process>();
        s.pending.clear();
        s.exited = s.killed = false;
        s.exit_status = -1;
        std::string error;
        if (!s.process->start(setup_.worker_argv, input.dump() + "\n", error, true)) {
            s.view.message = "COM" + std::to_string(s.port) + ": " + error;
            attention(s, s.view.message);
            return;
        }
        s.running = true;
        s.at = phase::waiting;
    }

    void start_due() {
        if (stopping_) return;
        const auto now = clock::now();
        for (auto& s : slots_)
            if (s->at == phase::starting && !s->running && s->restart_at <= now) start_worker(*s);
    }

    void stop(slot& s) {
        if (s.running) s.process->kill();
        s.at = phase::stopped;
        // A result stays up for the operator; only an idle slot says it stopped.
        const slot_state shown = s.view.state;
        if (shown == slot_state::waiting || shown == slot_state::burning) set_state(s, slot_state::stopped);
    }

    void attention(slot& s, const std::string& why) {
        if (s.running) s.process->kill();
        s.at = phase::attention;
        s.view.message = why;
        set_state(s, slot_state::attention);
    }

    void begin_stop() {
        if (stopping_) return;
        stopping_ = true;
        view_.stopping = true;
        changed_ = true;
        for (auto& s : slots_)
            if (s->at != phase::burning) stop(*s);
    }

    void take_stop_requests() {
        if (observer_.must_stop()) begin_stop();
        const int requests = platform::interrupt_count();
        if (requests >= 1) {
            outcome_.stopped_by_request = true;
            begin_stop();
        }
        if (requests >= 2 && !interrupting_) {
            interrupting_ = true;
            for (auto& s : slots_)
                if (s->at == phase::burning && s->running) s->process->kill();
        }
    }

    slot* slot_by_key(char key) {
        for (auto& s : slots_)
            if (!s->view.key.empty() && s->view.key[0] == key) return s.get();
        return nullptr;
    }

    void take_keys() {
        for (const char key : platform::read_keys()) {
            slot* s = (key == '\n' || key == '\r') && slots_.size() == 1 ? slots_[0].get() : slot_by_key(key);
            if (!s || stopping_) continue;
            if (s->at == phase::attention) {
                // Taken back into the line by the operator.
                s->worker_deaths = 0;
                s->view.failures_in_a_row = 0;
                s->view.message.clear();
                s->at = phase::starting;
                s->restart_at = clock::now();
                set_state(*s, slot_state::waiting);
            } else if (setup_.slot.start == start_mode::key && s->at == phase::waiting && s->running &&
                       !s->start_sent) {
                s->start_sent = true;
                s->process->send(nlohmann::json{{"type", "start"}}.dump() + "\n");
                s->view.message = "starting";
                changed_ = true;
            }
        }
    }

    void drain(slot& s) {
        read_worker_lines(*s.process, s.pending, [&](const nlohmann::json& line) { take(s, line); });
    }

    void take(slot& s, const nlohmann::json& line) {
        const std::string type = line.value("type", std::string());
        const auto now = clock::now();
        if (type == "waiting") {
            if (s.at == phase::stopped || s.at == phase::attention) return;
            s.at = phase::waiting;
            s.worker_deaths = 0;
            s.start_sent = false;
            // With keys, the last result stays up until the operator starts the next chip.
            const bool keep = setup_.slot.start == start_mode::key &&
                              (s.view.state == slot_state::pass || s.view.state == slot_state::fail ||
                               s.view.state == slot_state::remove_chip);
            if (!keep) {
                s.view.chip.clear();
                s.view.sn.clear();
                set_state(s, slot_state::waiting);
            }
        } else if (type == "port") {
            s.view.message = line.value("message", std::string());
            changed_ = true;
        } else if (type == "ready") {
            const std::string chip = line.value("chip", std::string());
            const nlohmann::json read_step = std::move(s.read_step);
            s.read_step = nullptr;
            if (stopping_) {
                stop(s);  // nothing was sent to this chip yet
                return;
            }
            s.current = s.job;
            s.view.chip = chip;
            s.view.sn.clear();
            s.view.message.clear();
            nlohmann::json answer = observer_.on_ready(s.port, chip, s.current);
            if (answer.value("type", std::string()) == "go") {
                s.at = phase::burning;
                s.state = port_state{};
                s.state.port = s.port;
                s.state.result = new_burn_record(s.current);
                s.state.result.sn_read = chip;
                s.state.started = s.state.last_mark = now;
                if (read_step.is_object()) take_event_line(s.state, read_step);
                s.burn_started = s.step_started = now;
                s.view.sn = s.state.result.sn_text;
                set_state(s, slot_state::burning);
            } else {
                s.at = phase::holding;
                if (answer.value("type", std::string()) != "refuse")
                    answer = {{"type", "refuse"}, {"class", "internal"}, {"message", "the station gave no answer"}};
            }
            changed_ = true;
            s.process->send(answer.dump() + "\n");
        } else if (type == "event") {
            if (s.at != phase::burning) {
                if (line.value("step", std::string()) == "read_sn") s.read_step = line;
                return;
            }
            take_event_line(s.state, line);
            s.step_started = now;
            changed_ = true;
            observer_.on_line(line);
        } else if (type == "result") {
            device_result r;
            std::string error;
            if (!result_from_json(line, r, error)) return;
            r.port = s.port;
            device_ended(s, r, s.at == phase::burning);
        } else if (type == "removed") {
            if (s.at != phase::holding) return;
            s.at = phase::waiting;
            s.view.chip.clear();
            s.view.sn.clear();
            set_state(s, slot_state::waiting);
        }
    }

    // A device's record is closed; `burned` when the station had said go.
    void device_ended(slot& s, const device_result& r, bool burned) {
        s.view.result_class = class_name(r.code);
        s.view.message = r.message;
        s.view.step.clear();
        s.view.step_number = s.view.step_count = 0;
        observer_.on_device(r, s.current);
        if (!burned) {
            ++outcome_.refused;
            s.at = phase::holding;
            set_state(s, slot_state::remove_chip);
            if (stopping_) stop(s);
            return;
        }
        const bool interrupted = r.code == exit_code::interrupted;
        if (interrupted) {
            ++outcome_.interrupted;
            ++view_.counters.interrupted;
        } else if (r.ok()) {
            ++outcome_.passed;
            ++view_.counters.passed;
            ++s.view.passed;
            s.view.failures_in_a_row = 0;
        } else {
            ++outcome_.failed;
            ++view_.counters.failed;
            ++s.view.failed;
            ++s.view.failures_in_a_row;
        }
        // A number shows on the slot only once the chip took it: a failed one went back to the pool.
        s.view.sn = r.sn_burned().empty() ? std::string() : r.sn_text;
        s.at = phase::holding;
        set_state(s, r.ok() ? slot_state::pass : interrupted ? slot_state::interrupted : slot_state::fail);
        if (setup_.stop_after > 0 && outcome_.passed + outcome_.failed >= setup_.stop_after) begin_stop();
        if (stopping_) {
            stop(s);
        } else if (s.view.failures_in_a_row >= setup_.attention_after) {
            attention(s, std::to_string(s.view.failures_in_a_row) +
                             " devices failed in a row on this port: check the socket, its contacts and cable" +
                             (s.view.key.empty() ? "" : "; press " + s.view.key + " to take it back into the line"));
        }
    }

    // The slot's worker is gone.
    void ended(slot& s) {
        s.running = false;
        const std::string port = "COM" + std::to_string(s.port);
        if (s.at == phase::burning) {
            if (s.killed && !interrupting_) {
                close_without_result(s.state, exit_code::worker,
                                     port + " did not finish within its deadline of " +
                                         seconds_text(s.current.effective_deadline()) +
                                         "; its worker was stopped (the device or its driver hangs)");
            } else if (interrupting_) {
                close_without_result(s.state, exit_code::interrupted, "");
                s.state.result.message = interrupted_words(s.state.result, platform::interrupt_requested());
            } else {
                close_without_result(s.state, exit_code::worker,
                                     port + ": the worker ended without a result (exit status " +
                                         std::to_string(s.exit_status) + ")");
            }
            device_ended(s, s.state.result, true);
        }
        if (s.at == phase::stopped || s.at == phase::attention) return;
        if (stopping_) {
            stop(s);
            return;
        }
        if (!s.killed && ++s.worker_deaths >= 3) {
            attention(s, port + ": its worker ended " + std::to_string(s.worker_deaths) +
                             " times in a row (last exit status " + std::to_string(s.exit_status) + ")");
            return;
        }
        s.at = phase::starting;
        s.restart_at = clock::now() + 1s;
    }

    void fill_progress(slot& s, clock::time_point now) {
        if (s.at != phase::burning) return;
        const auto& steps = s.state.result.steps;
        double total = 0, done = 0;
        s.view.step.clear();
        s.view.step_number = 0;
        s.view.step_count = static_cast<int>(steps.size());
        for (size_t i = 0; i < steps.size(); ++i) {
            const double expected = expected_step_seconds(s.current, steps[i].step);
            total += expected;
            if (steps[i].outcome != "not_run") {
                done += expected;
            } else if (s.view.step.empty()) {
                s.view.step = step_title(steps[i].step);
                s.view.step_number = static_cast<int>(i) + 1;
                s.view.step_fraction = std::min(0.99, seconds_between(s.step_started, now) / expected);
                done += expected * s.view.step_fraction;
            }
        }
        s.view.burn_fraction = total > 0 ? std::min(0.99, done / total) : 0;
    }

    void publish(bool now_or_never) {
        if (!now_or_never) return;
        const auto now = clock::now();
        last_view_ = now;
        changed_ = false;
        view_.slots.clear();
        for (auto& s : slots_) {
            fill_progress(*s, now);
            view_.slots.push_back(s->view);
        }
        auto& c = view_.counters;
        c.seconds = seconds_between(started_, now);
        const uint64_t ended = c.passed + c.failed;
        c.yield = ended > 0 ? static_cast<double>(c.passed) / static_cast<double>(ended) : 0;
        c.units_per_hour = c.seconds > 0 ? static_cast<double>(c.passed) * 3600.0 / c.seconds : 0;
        observer_.on_view(view_);
    }

    const continuous_setup& setup_;
    continuous_observer& observer_;
    std::vector<std::unique_ptr<slot>> slots_;
    line_view view_;
    continuous_outcome outcome_;
    bool stopping_ = false, interrupting_ = false, changed_ = false;
    clock::time_point started_, last_view_;
};
}  // namespace

std::vector<std::string> slot_keys(size_t count) {
    static const char keys[] = "123456789abcdefghijklmnopqrstuvwxyz";
    std::vector<std::string> out;
    for (size_t i = 0; i < count && i + 1 < sizeof keys; ++i) out.emplace_back(1, keys[i]);
    return out;
}

double expected_step_seconds(const burn_job& job, step_id step) {
    // The frame with its command line and reply, and the pause before it.
    auto line = [](size_t bytes) { return 0.01 + line_seconds(bytes + 24); };
    switch (step) {
        case step_id::read_sn: return line(job.read_sn_len);
        case step_id::key1: return line(job.key[0].size());
        case step_id::key2: return line(job.key[1].size());
        case step_id::key3: return line(job.key[2].size());
        case step_id::chunk1: return line(chunk1_size + 32);
        case step_id::chunk2: return line(job.chunk2.size() + 32);
        case step_id::sn: return line(job.sn_block.size()) + line(0);  // burnsn, then burnok
    }
    return 0.05;
}

continuous_outcome run_continuous(const continuous_setup& setup, continuous_observer& observer) {
    line_loop loop(setup, observer);
    return loop.run();
}

}  // namespace prodstation
