// The workers of a gang or of the continuous line: one child process per
// port (the library holds one port per process), read through pipes and
// waited on together in one loop, each under its own deadline.  The set owns
// the children; what a line means is its owner's.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/interrupts.h"
#include "platform/processes.h"

namespace prodstation {

class worker_set {
public:
    using clock = std::chrono::steady_clock;

    struct member {
        std::unique_ptr<platform::child_process> process;
        std::string pending;  // output not yet split into lines
        bool running = false;  // started, and its end not yet taken
        bool exited = false;
        bool past_deadline = false;  // the set killed it at its deadline
        int exit_status = -1;
        clock::time_point deadline = clock::time_point::max();
    };

    // `count` members, addressed by index, none started.
    explicit worker_set(size_t count);

    // Starts member i afresh, its deadline unset; false with why.
    bool start(size_t i, const std::vector<std::string>& argv, const std::string& input, bool keep_input_open,
               std::string& error);
    const member& at(size_t i) const { return members_[i]; }
    void send(size_t i, const std::string& text) { members_[i].process->send(text); }
    void close_input(size_t i) { members_[i].process->close_input(); }
    void kill(size_t i);
    // Killed once `when` passes; clock::time_point::max() for never.
    void set_deadline(size_t i, clock::time_point when) { members_[i].deadline = when; }

    using line_sink = std::function<void(size_t i, const nlohmann::json& line)>;
    using end_sink = std::function<void(size_t i)>;
    // Waits up to timeout_ms until a running member has output or ends.
    void wait(int timeout_ms);
    // Each running member's whole lines go to `take`; one past its deadline
    // is killed; one that ended, once its output is drained, goes to `ended`
    // and no longer runs.
    void take(clock::time_point now, const line_sink& take, const end_sink& ended);
    // Kills every running member and takes what they wrote until each ended,
    // or `grace` passed; they no longer run.
    void stop_all(std::chrono::milliseconds grace, const line_sink& take);

private:
    void drain(size_t i, const line_sink& take);
    std::vector<member> members_;
};

// Ctrl-C and the like only mark the run as stopping while workers run.
struct interrupt_watch {
    interrupt_watch() { platform::begin_interrupt_watch(); }
    ~interrupt_watch() { platform::end_interrupt_watch(); }
    interrupt_watch(const interrupt_watch&) = delete;
    interrupt_watch& operator=(const interrupt_watch&) = delete;
};

// Why a port's worker gave no result.
std::string worker_start_words(int port, const std::string& error);
std::string worker_deadline_words(int port, double deadline_s, bool all_reported);
std::string worker_exit_words(int port, int exit_status);

// Takes what a worker wrote: each whole JSON object line goes to `take`; a
// partial line stays in `pending` for the next call.
void read_worker_lines(platform::child_process& process, std::string& pending,
                       const std::function<void(const nlohmann::json&)>& take);

}  // namespace prodstation
