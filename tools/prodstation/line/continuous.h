// The continuous station: every port runs a slot worker that waits for a
// chip, burns it once the station says go, and waits for it to go.  This
// loop answers the slots, keeps the line's view and counters, marks a port
// that fails too often in a row for the operator, and stops as asked: the
// first stop request lets the burns in progress finish, the second
// interrupts them; a third, while the database is awaited, ends the wait.
// The database's work never holds this loop up: the observer answers later.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "views/line_view.h"
#include "workers/result.h"
#include "workers/slot_worker.h"

namespace prodstation {

struct continuous_setup {
    std::vector<int> ports;
    std::map<int, burn_job> jobs;  // each port's job; a pool's number is given per chip
    std::vector<std::string> worker_argv;
    slot_settings slot;
    int attention_after = 3;  // failed devices in a row that take a port out of the line
    uint64_t stop_after = 0;  // stop once this many devices were burned; 0: until asked
    std::string station, recipe_name, recipe_version;
    std::string pool;       // the pool the numbers come from
    std::string dashboard;  // the dashboard's address, when one is served
    int tick_ms = 100;
    int64_t pool_warn_below = 100;  // the screen warns when fewer numbers are left
};

class continuous_observer {
public:
    virtual ~continuous_observer() = default;
    // The station's answer to a chip: {"type":"go"} (with "sn_block", the
    // block to burn, which is also in `job`) or {"type":"refuse"} with the
    // class and words ("pool": no number is left for it).
    using answer_sink = std::function<void(const nlohmann::json& answer, const burn_job& job)>;
    // A chip is in the slot, to be burned with `job` and its own number.  The
    // answer may take long (the database decides): it comes through `answer`
    // on the loop's thread, from take_answers(), never from on_ready itself.
    virtual void on_ready(int port, const std::string& chip, const burn_job& job, answer_sink answer) = 0;
    // A go came for a chip that is no longer burned (its worker ended, the
    // line stops): the number it was given goes back to the pool.
    virtual void on_unused(int /*port*/) {}
    // Whether the database kept a device's record, and if not why.
    using kept_sink = std::function<void(bool kept, const std::string& why)>;
    // A device's record is closed: burned (passed, failed or interrupted), or
    // refused before anything was sent.  `kept` comes as `answer` does.
    virtual void on_device(const device_result& r, const burn_job& job, kept_sink kept) = 0;
    // Runs the answers that came since the last call; never blocks.
    virtual void take_answers() {}
    // Requests the station has not answered yet, and how long the oldest has
    // waited, in seconds.
    virtual size_t unanswered() const { return 0; }
    virtual double unanswered_seconds() const { return 0; }
    // Numbers left in the pool as last heard; -1 when not known.
    virtual int64_t numbers_left() const { return -1; }
    // True while the database is lost and the station burns from its own
    // lease, keeping the records in its journal.
    virtual bool database_offline() const { return false; }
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
    uint64_t no_number = 0;  // chips refused because the pool had no number for them
    bool stopped_by_request = false;
    // A third stop request ended the wait for the database: `unrecorded`
    // devices had no word from it whether it kept their records.
    bool gave_up_on_database = false;
    uint64_t unrecorded = 0;
};

continuous_outcome run_continuous(const continuous_setup& setup, continuous_observer& observer);

// The slots' keys in port order: 1-9, then a-z; none beyond.
std::vector<std::string> slot_keys(size_t count);

// The expected seconds of a step of `job` at the line rate, for the progress bar.
double expected_step_seconds(const burn_job& job, step_id step);

}  // namespace prodstation
