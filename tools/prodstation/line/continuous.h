// The continuous station: every port runs a slot worker that waits for a
// chip, burns it once the station says go, and waits for it to go.  This
// loop answers the slots, keeps the line's view and counters, marks a port
// that fails too often in a row for the operator, and stops as asked: the
// first stop request lets the burns in progress finish, the second
// interrupts them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "line/line_view.h"
#include "line/slot_worker.h"
#include "result.h"

namespace prodstation {

struct continuous_setup {
    std::vector<int> ports;
    std::map<int, burn_job> jobs;  // each port's job; a pool's number is given per chip
    std::vector<std::string> worker_argv;
    slot_settings slot;
    int attention_after = 3;  // failed devices in a row that take a port out of the line
    uint64_t stop_after = 0;  // stop once this many devices were burned; 0: until asked
    std::string station, recipe_name, recipe_version;
    int tick_ms = 100;
};

class continuous_observer {
public:
    virtual ~continuous_observer() = default;
    // A chip is in the slot: {"type":"go"} (with "sn_block", the block to
    // burn, which the observer also puts into `job`) or {"type":"refuse"}.
    virtual nlohmann::json on_ready(int port, const std::string& chip, burn_job& job) = 0;
    // A device's record is closed: burned (passed, failed or interrupted), or
    // refused before anything was sent.
    virtual void on_device(const device_result& r, const burn_job& job) = 0;
    // The view changed, or about every tick while something runs.
    virtual void on_view(const line_view&) {}
    // Every line worth a script's while: the workers' events and results, and
    // each slot's change of state.
    virtual void on_line(const nlohmann::json&) {}
    // True when the line must stop as on a first stop request (the
    // production database is gone: no chip could be given a number).
    virtual bool must_stop() { return false; }
};

struct continuous_outcome {
    uint64_t passed = 0, failed = 0, refused = 0, interrupted = 0;
    bool stopped_by_request = false;
};

continuous_outcome run_continuous(const continuous_setup& setup, continuous_observer& observer);

// The slots' keys in port order: 1-9, then a-z; none beyond.
std::vector<std::string> slot_keys(size_t count);

// The expected seconds of a step of `job` at the line rate, for the progress bar.
double expected_step_seconds(const burn_job& job, step_id step);

}  // namespace prodstation
