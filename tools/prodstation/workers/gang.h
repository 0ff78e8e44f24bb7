// Several devices at once: one worker process per port (the library holds
// one port per process), read through pipes, each under its own deadline.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/processes.h"
#include "workers/protocol.h"
#include "workers/result.h"

namespace prodstation {

struct worker_launch {
    std::vector<std::string> argv;
    burn_job job;  // written to the worker's standard input, as its first line
    double deadline_s = 0;
    // The worker asks the station before it burns (a "ready" line) and waits
    // for the answer on its standard input.
    bool asks_station = false;
};

struct port_state {
    int port = 0;
    device_result result;  // steps filled in as the worker reports them
    bool done = false;
    bool got_result = false;
    bool killed = false;
    // Waiting, before its worker starts, for the port to settle after a burn
    // that failed on a reply limit; the worker starts at settle_until.
    bool settling = false;
    std::chrono::steady_clock::time_point settle_until;
    std::chrono::steady_clock::time_point started, last_mark;
};

// A chip that answers after the host gave up on a command is heard by the
// next command on the line: the protocol cannot tell a late reply from the
// reply it waits for, so a stale OK can pass a step of the next burn.  After
// a burn that failed on a reply limit (or was cut off inside a step), the next
// burn on that port in this process therefore waits a settle time from the
// end of that burn, in which a late reply arrives and is discarded, and starts
// with a serial-number read, which a reply still later fails (wrong letter)
// instead of a burn step passing on it.  The gang consults this record before
// it starts a port's worker.
class port_settling {
public:
    using clock = std::chrono::steady_clock;

    // 0 turns the rule off: no wait, no extra read.
    void set_seconds(double seconds) { seconds_ = seconds; }
    double seconds() const { return seconds_; }
    // Notes how a burn on r.port ended.
    void note(const device_result& r, clock::time_point ended);
    // True when the next burn on `port` must honour a settle record; `until`
    // is when it may start.
    bool pending(int port, clock::time_point& until) const;
    // The burn that honours the port's record has started.
    void honoured(int port) { until_.erase(port); }

private:
    double seconds_ = 2.0;
    std::map<int, clock::time_point> until_;
};

// This process's record.
port_settling& port_settles();

// A step failed only after its reply limit, or was cut off: a late reply may still come.
bool may_answer_late(const device_result& r);

class gang_observer {
public:
    virtual ~gang_observer() = default;
    virtual void on_start(const std::vector<port_state>&) {}
    // A worker's event line, after it updated the port's state.
    virtual void on_event(const port_state&, const nlohmann::json& /*line*/) {}
    virtual void on_done(const port_state&) {}
    // A worker's chip is ready to burn (its identity, hex; empty when it was
    // not read): the station's answer, a "go" line (with "sn_block", the
    // serial-number block it is to burn, when the station gives one) or a
    // "refuse" line with "class" and "message".
    virtual nlohmann::json on_ready(const port_state&, const std::string& /*chip*/) {
        return message(message_type::go);
    }
    // About every tick_ms while workers run.
    virtual void on_tick(const std::vector<port_state>&) {}
};

// Runs one worker per port and returns each port's result, in the order of
// `ports`.  A worker that crashes, or outlives its deadline and is killed,
// fails its port alone.  `planned` are the steps each record will run.
std::vector<device_result> run_gang(const std::vector<int>& ports, const std::vector<step_id>& planned,
                                    const std::function<worker_launch(int port)>& make_worker,
                                    gang_observer& observer, int tick_ms = 100);

// A worker's event line applied to its port's record; false when it names no step.
bool take_event_line(port_state& state, const nlohmann::json& line);
// A port whose worker gave no result: keep what it reported, mark the step it
// was in as interrupted, close the record with `code` and `why`.
void close_without_result(port_state& state, exit_code code, const std::string& why);
// "interrupted by SIGINT (Ctrl-C) in chunk 2 (done: key 1, chunk 1)".
std::string interrupted_words(const device_result& r, const char* why);

// One line per port for people, and the exit code of the whole gang.
exit_code gang_exit_code(const std::vector<device_result>& results);

}  // namespace prodstation
