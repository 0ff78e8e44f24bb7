// Several devices at once: one worker process per port (the library holds
// one port per process), read through pipes, each under its own deadline.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "result.h"

namespace prodstation {

struct worker_launch {
    std::vector<std::string> argv;
    std::string input;  // written to the worker's standard input
    double deadline_s = 0;
};

struct port_state {
    int port = 0;
    device_result result;  // steps filled in as the worker reports them
    bool done = false;
    bool got_result = false;
    bool killed = false;
    std::chrono::steady_clock::time_point started, last_mark;
};

class gang_observer {
public:
    virtual ~gang_observer() = default;
    virtual void on_start(const std::vector<port_state>&) {}
    // A worker's event line, after it updated the port's state.
    virtual void on_event(const port_state&, const nlohmann::json& /*line*/) {}
    virtual void on_done(const port_state&) {}
    // About every tick_ms while workers run.
    virtual void on_tick(const std::vector<port_state>&) {}
};

// Runs one worker per port and returns each port's result, in the order of
// `ports`.  A worker that crashes, or outlives its deadline and is killed,
// fails its port alone.  `planned` are the steps each record will run.
std::vector<device_result> run_gang(const std::vector<int>& ports, const std::vector<step_id>& planned,
                                    const std::function<worker_launch(int port)>& make_worker,
                                    gang_observer& observer, int tick_ms = 100);

// One line per port for people, and the exit code of the whole gang.
exit_code gang_exit_code(const std::vector<device_result>& results);

}  // namespace prodstation
