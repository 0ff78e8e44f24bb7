#include "line/continuous.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "platform/interrupts.h"
#include "platform/processes.h"
#include "workers/device_run.h"
#include "workers/gang.h"
#include "workers/protocol.h"
#include "workers/worker_set.h"

namespace prodstation {

namespace {
using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum class phase {
    starting,   // its worker is to be started
    waiting,    // no chip (or, with keys, waiting for the operator)
    asking,     // a chip is in; the station's answer is awaited
    burning,    // the station said go: a record is open
    holding,    // a chip ended (or was refused) and is still in the slot
    attention,  // out of the line until the operator takes it back
    stopped,
};

struct slot {
    int port = 0;
    burn_job job;      // the port's job
    burn_job current;  // the chip's, with its number
    size_t worker = 0;  // its member of the worker set
    phase at = phase::starting;
    port_state state;  // the open record while burning
    clock::time_point step_started, restart_at;
    int worker_deaths = 0;  // workers in a row that ended on their own
    bool start_sent = false;  // with keys: the operator started this chip
    nlohmann::json read_step;  // the chip's read, reported before the station's go
    nlohmann::json read_step_for_ask;  // that of the chip the station is asked about
    // The station is asked one chip at a time: `asked` numbers the questions,
    // `answer_due` while one is open, and a chip that comes meanwhile (its
    // worker was started again) waits in `next_ready`.
    uint64_t asked = 0;
    bool answer_due = false;
    nlohmann::json next_ready;
    // Records of this slot's devices; the state shows `shown_record`'s until
    // something newer replaces it.
    uint64_t records = 0, shown_record = 0;
    slot_view view;
};

// A database that has not answered for this long is said to be silent.
constexpr double silent_after_s = 2.0;

double seconds_between(clock::time_point from, clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

class line_loop {
public:
    line_loop(const continuous_setup& setup, continuous_observer& observer)
        : setup_(setup), observer_(observer), workers_(setup.ports.size()) {
        const auto keys = slot_keys(setup.ports.size());
        for (size_t i = 0; i < setup.ports.size(); ++i) {
            auto s = std::make_unique<slot>();
            s->worker = i;
            s->port = setup.ports[i];
            s->job = setup.jobs.at(s->port);
            s->view.port = s->port;
            s->view.key = i < keys.size() ? keys[i] : std::string();
            slots_.push_back(std::move(s));
        }
        view_.station = setup.station;
        view_.recipe_name = setup.recipe_name;
        view_.recipe_version = setup.recipe_version;
        view_.pool = setup.pool;
        view_.pool_warn_below = setup.pool_warn_below;
        view_.dashboard = setup.dashboard;
        view_.started = utc_now();
    }

    continuous_outcome run() {
        {
            const interrupt_watch watch;
            platform::begin_key_input();
            started_ = last_view_ = clock::now();
            publish(true);
            while (!finished()) {
                start_due();
                take_stop_requests();
                take_keys();
                workers_.wait(wait_ms());
                observer_.take_answers();
                watch_database();
                const auto now = clock::now();
                workers_.take(
                    now, [&](size_t i, const nlohmann::json& line) { take(*slots_[i], line); },
                    [&](size_t i) { ended(*slots_[i]); });
                publish(changed_ || now - last_view_ >= std::chrono::milliseconds(setup_.tick_ms));
            }
            platform::end_key_input();
        }
        view_.stopping = true;
        publish(true);
        return outcome_;
    }

private:
    bool finished() const {
        if (!stopping_) return false;
        for (const auto& s : slots_)
            if (running(*s)) return false;
        // Every record is in, or the operator gave up waiting for the database.
        return observer_.unanswered() == 0 || outcome_.gave_up_on_database;
    }

    // An answer usually comes within milliseconds (a batch of chips that
    // answered together, within some tens): look again soon while they are
    // fresh, at the tick's pace once the database takes its time.
    int wait_ms() const {
        if (observer_.unanswered() > 0 && observer_.unanswered_seconds() < 0.5) return std::min(setup_.tick_ms, 2);
        return setup_.tick_ms;
    }

    // Says once when the database falls silent, and once when it answers again.
    void watch_database() {
        const double silent = observer_.unanswered() > 0 ? observer_.unanswered_seconds() : 0;
        const bool now_silent = silent >= silent_after_s;
        if (now_silent != database_silent_) {
            database_silent_ = now_silent;
            changed_ = true;
            observer_.on_line({{"type", "database"},
                               {"answering", !now_silent},
                               {"waiting", observer_.unanswered()},
                               {"seconds", now_silent ? silent : last_silence_}});
        }
        if (now_silent) last_silence_ = silent;
        view_.database_silent = now_silent ? silent : 0;
        const bool offline = observer_.database_offline();
        if (offline != view_.database_offline) changed_ = true;
        view_.database_offline = offline;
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

    bool running(const slot& s) const { return workers_.at(s.worker).running; }

    void start_worker(slot& s) {
        nlohmann::json input = job_to_json(s.job);
        input["slot"] = slot_settings_to_json(setup_.slot);
        std::string error;
        if (!workers_.start(s.worker, setup_.worker_argv, encode_line(input), true, error)) {
            s.view.message = worker_start_words(s.port, error);
            attention(s, s.view.message);
            return;
        }
        s.at = phase::waiting;
    }

    void start_due() {
        if (stopping_) return;
        const auto now = clock::now();
        for (auto& s : slots_)
            if (s->at == phase::starting && !running(*s) && s->restart_at <= now) start_worker(*s);
    }

    void stop(slot& s) {
        workers_.kill(s.worker);
        s.at = phase::stopped;
        s.next_ready = nullptr;
        // A result stays up for the operator; only an idle slot says it stopped.
        const slot_state shown = s.view.state;
        if (shown == slot_state::waiting || shown == slot_state::burning || shown == slot_state::checking ||
            shown == slot_state::no_port) {
            if (shown == slot_state::checking) s.view.chip.clear();  // nothing was sent to it
            set_state(s, slot_state::stopped);
        }
    }

    void attention(slot& s, const std::string& why) {
        workers_.kill(s.worker);
        s.at = phase::attention;
        s.view.message = why;
        set_state(s, slot_state::attention);
    }

    void begin_stop() {
        if (stopping_) return;
        stopping_ = true;
        view_.stopping = true;
        changed_ = true;
        observer_.on_line({{"type", "stopping"}, {"interrupting", false}});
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
            changed_ = true;
            observer_.on_line({{"type", "stopping"}, {"interrupting", true}});
            for (auto& s : slots_)
                if (s->at == phase::burning) workers_.kill(s->worker);
        }
        // Records still with the database: a third request stops waiting for them.
        if (requests >= 3 && !outcome_.gave_up_on_database && observer_.unanswered() > 0) {
            outcome_.gave_up_on_database = true;
            outcome_.unrecorded = records_open_;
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
            } else if (setup_.slot.start == start_mode::key && s->at == phase::waiting && running(*s) &&
                       !s->start_sent) {
                s->start_sent = true;
                workers_.send(s->worker, encode_line(message(message_type::start)));
                s->view.message = "starting";
                changed_ = true;
            }
        }
    }

    // While a record is with the database the slot keeps showing it, chip
    // there or not: the operator must learn what became of it.
    bool record_shown(const slot& s) const { return s.view.state == slot_state::recording; }

    void take(slot& s, const nlohmann::json& line) {
        const message_type type = message_type_of(line);
        if (type == message_type::waiting) {
            if (s.at == phase::stopped || s.at == phase::attention) return;
            s.at = phase::waiting;
            s.worker_deaths = 0;
            s.start_sent = false;
            // With keys, the last result stays up until the operator starts the next chip.
            const bool keep = setup_.slot.start == start_mode::key &&
                              (s.view.state == slot_state::pass || s.view.state == slot_state::fail ||
                               s.view.state == slot_state::interrupted || s.view.state == slot_state::remove_chip ||
                               s.view.state == slot_state::no_number || s.view.state == slot_state::unrecorded);
            if (!keep && !record_shown(s) && s.view.state != slot_state::no_port) {
                s.view.chip.clear();
                s.view.sn.clear();
                set_state(s, slot_state::waiting);
            }
        } else if (type == message_type::port) {
            if (s.at == phase::stopped || s.at == phase::attention) return;
            s.view.message = line.value("message", std::string());
            changed_ = true;
            // A port that does not open is a state of its own until it opens.
            if (line.contains("open") && !record_shown(s)) {
                const bool open = line.value("open", true);
                if (!open) {
                    s.view.chip.clear();
                    s.view.sn.clear();
                }
                set_state(s, open ? slot_state::waiting : slot_state::no_port);
            }
        } else if (type == message_type::ready) {
            if (s.answer_due) {
                s.next_ready = line;  // asked once the open question is answered
                return;
            }
            ask(s, line);
        } else if (type == message_type::event) {
            if (s.at != phase::burning) {
                if (line.value("step", std::string()) == step_key(step_id::read_sn)) s.read_step = line;
                return;
            }
            take_event_line(s.state, line);
            s.step_started = clock::now();
            changed_ = true;
            observer_.on_line(line);
        } else if (type == message_type::result) {
            device_result r;
            std::string error;
            if (!result_from_json(line, r, error)) return;
            r.port = s.port;
            device_ended(s, r, s.at == phase::burning);
        } else if (type == message_type::removed) {
            if (s.at != phase::holding) return;
            s.at = phase::waiting;
            if (record_shown(s)) return;
            s.view.chip.clear();
            s.view.sn.clear();
            set_state(s, slot_state::waiting);
        }
    }

    // A chip is in the slot: the station is asked whether and with which number it is burned.
    void ask(slot& s, const nlohmann::json& line) {
        const std::string chip = line.value("chip", std::string());
        s.read_step_for_ask = std::move(s.read_step);
        s.read_step = nullptr;
        if (stopping_) {
            stop(s);  // nothing was sent to this chip yet
            return;
        }
        s.current = s.job;
        s.view.chip = chip;
        s.view.sn.clear();
        s.view.message.clear();
        s.at = phase::asking;
        changed_ = true;
        if (view_.pool_empty) {
            // Once the pool ran out no chip is burned: the database is not asked again.
            answered(s, s.asked,
                     message(message_type::refuse,
                             {{"class", class_name(exit_code::pool)}, {"message", no_number_why_}}),
                     s.job);
            return;
        }
        set_state(s, slot_state::checking);
        const uint64_t id = ++s.asked;
        s.answer_due = true;
        slot* at = &s;
        observer_.on_ready(s.port, chip, s.job, [this, at, id](const nlohmann::json& answer, const burn_job& job) {
            at->answer_due = false;
            answered(*at, id, answer, job);
            if (!at->answer_due && at->next_ready.is_object()) {
                nlohmann::json next = std::move(at->next_ready);
                at->next_ready = nullptr;
                if (running(*at)) ask(*at, next);
            }
        });
    }

    void answered(slot& s, uint64_t id, nlohmann::json answer, const burn_job& job) {
        const bool go = message_type_of(answer) == message_type::go;
        if (s.at != phase::asking || id != s.asked || !running(s)) {
            // Its worker ended or the line stopped meanwhile: nothing was sent to the chip.
            if (go) observer_.on_unused(s.port);
            return;
        }
        const auto now = clock::now();
        const nlohmann::json read_step = std::move(s.read_step_for_ask);
        s.read_step_for_ask = nullptr;
        if (go && stopping_) {
            observer_.on_unused(s.port);
            stop(s);
            return;
        }
        if (go) {
            s.current = job;
            s.at = phase::burning;
            s.state = port_state{};
            s.state.port = s.port;
            s.state.result = new_burn_record(s.current);
            s.state.result.sn_read = s.view.chip;
            s.state.started = s.state.last_mark = now;
            if (read_step.is_object()) take_event_line(s.state, read_step);
            s.step_started = now;
            const std::chrono::duration<double> deadline(s.current.effective_deadline());
            workers_.set_deadline(s.worker, now + std::chrono::duration_cast<clock::duration>(deadline));
            s.view.sn = s.state.result.sn_text;
            set_state(s, slot_state::burning);
        } else {
            s.at = phase::holding;
            if (message_type_of(answer) != message_type::refuse)
                answer = message(message_type::refuse,
                                 {{"class", "internal"}, {"message", "the station gave no answer"}});
        }
        changed_ = true;
        workers_.send(s.worker, encode_line(answer));
    }

    // A device's record is closed; `burned` when the station had said go.
    void device_ended(slot& s, const device_result& r, bool burned) {
        workers_.set_deadline(s.worker, clock::time_point::max());  // it burns no more
        s.view.result_class = class_name(r.code);
        s.view.message = r.message;
        s.view.step.clear();
        s.view.step_number = s.view.step_count = 0;
        const uint64_t record = ++s.records;
        s.shown_record = record;
        ++records_open_;
        slot* at = &s;
        const slot_state shown = r.ok()                               ? slot_state::pass
                                 : r.code == exit_code::interrupted ? slot_state::interrupted
                                                                    : slot_state::fail;
        observer_.on_device(r, s.current, [this, at, record, burned, shown](bool kept, const std::string& why) {
            --records_open_;
            record_answered(*at, record, burned, shown, kept, why);
        });
        if (!burned) {
            ++outcome_.refused;
            s.at = phase::holding;
            const bool no_number = r.code == exit_code::pool;
            if (no_number) {
                ++outcome_.no_number;
                if (!view_.pool_empty) {
                    view_.pool_empty = true;
                    no_number_why_ = r.message;
                    observer_.on_line({{"type", "pool"}, {"pool", view_.pool}, {"empty", true}, {"message", r.message}});
                }
            }
            set_state(s, no_number ? slot_state::no_number : slot_state::remove_chip);
            if (stopping_) stop(s);
            return;
        }
        const bool interrupted = r.code == exit_code::interrupted;
        if (interrupted) {
            ++outcome_.interrupted;
        } else if (r.ok()) {
            ++outcome_.passed;
            s.view.failures_in_a_row = 0;
        } else {
            ++outcome_.failed;
            ++s.view.failures_in_a_row;
        }
        // A number shows on the slot only once the chip took it: a failed one went back to the pool.
        s.view.sn = r.sn_burned().empty() ? std::string() : r.sn_text;
        s.at = phase::holding;
        // PASS or FAIL only once the record is kept: by the database, or offline by the journal.
        set_state(s, slot_state::recording);
        if (setup_.stop_after > 0 && outcome_.passed + outcome_.failed >= setup_.stop_after) begin_stop();
        if (stopping_) {
            stop(s);
        } else if (s.view.failures_in_a_row >= setup_.attention_after) {
            // At once, so that no further chip is taken on this port; the counters follow the record.
            attention(s, std::to_string(s.view.failures_in_a_row) +
                             " devices failed in a row on this port: check the socket, its contacts and cable" +
                             (s.view.key.empty() ? "" : "; press " + s.view.key + " to take it back into the line"));
        }
    }

    // The database's word on a device's record.
    // `shown`: PASS, FAIL or INTERRUPTED, as the burn ended.
    void record_answered(slot& s, uint64_t record, bool burned, slot_state shown, bool kept, const std::string& why) {
        if (!burned) return;  // its state showed at once
        if (!kept) {
            ++view_.counters.unrecorded;
        } else if (shown == slot_state::pass) {
            ++view_.counters.passed;
            ++s.view.passed;
        } else if (shown == slot_state::interrupted) {
            ++view_.counters.interrupted;
        } else {
            ++view_.counters.failed;
            ++s.view.failed;
        }
        changed_ = true;
        if (record != s.shown_record || !record_shown(s)) return;
        if (!kept) s.view.message = why;
        set_state(s, kept ? shown : slot_state::unrecorded);
    }

    // The slot's worker is gone.
    void ended(slot& s) {
        const worker_set::member& worker = workers_.at(s.worker);
        const std::string port = "COM" + std::to_string(s.port);
        if (s.at == phase::burning) {
            if (worker.past_deadline && !interrupting_) {
                close_without_result(s.state, exit_code::worker,
                                     worker_deadline_words(s.port, s.current.effective_deadline(), false));
            } else if (interrupting_) {
                close_without_result(s.state, exit_code::interrupted, "");
                s.state.result.message = interrupted_words(s.state.result, platform::interrupt_requested());
            } else {
                close_without_result(s.state, exit_code::worker, worker_exit_words(s.port, worker.exit_status));
            }
            device_ended(s, s.state.result, true);
        }
        if (s.at == phase::stopped || s.at == phase::attention) return;
        if (stopping_) {
            stop(s);
            return;
        }
        if (!worker.past_deadline && ++s.worker_deaths >= 3) {
            attention(s, port + ": its worker ended " + std::to_string(s.worker_deaths) +
                             " times in a row (last exit status " + std::to_string(worker.exit_status) + ")");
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
            if (steps[i].outcome != step_status::not_run) {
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
        view_.pool_left = observer_.numbers_left();
        auto& c = view_.counters;
        c.seconds = seconds_between(started_, now);
        const uint64_t ended = c.passed + c.failed;
        c.yield = ended > 0 ? static_cast<double>(c.passed) / static_cast<double>(ended) : 0;
        c.units_per_hour = c.seconds > 0 ? static_cast<double>(c.passed) * 3600.0 / c.seconds : 0;
        observer_.on_view(view_);
    }

    const continuous_setup& setup_;
    continuous_observer& observer_;
    worker_set workers_;
    std::vector<std::unique_ptr<slot>> slots_;
    line_view view_;
    continuous_outcome outcome_;
    bool stopping_ = false, interrupting_ = false, changed_ = false;
    bool database_silent_ = false;
    double last_silence_ = 0;
    size_t records_open_ = 0;
    std::string no_number_why_;  // why the first chip got no number: every later one is told the same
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
    auto line = [](size_t bytes) { return pause_before_attempt_s + line_seconds(bytes + 24); };
    switch (step) {
        case step_id::read_sn: return line(job.read_sn_len);
        case step_id::key1: return line(job.key[0].size());
        case step_id::key2: return line(job.key[1].size());
        case step_id::key3: return line(job.key[2].size());
        case step_id::chunk1: return line(chunk1_size + CHUNK_DIGEST_SIZE);
        case step_id::chunk2: return line(job.chunk2.size() + CHUNK_DIGEST_SIZE);
        case step_id::sn: return line(job.sn_block.size()) + line(0);  // burnsn, then burnok
    }
    return 0.05;
}

continuous_outcome run_continuous(const continuous_setup& setup, continuous_observer& observer) {
    line_loop loop(setup, observer);
    return loop.run();
}

}  // namespace prodstation
