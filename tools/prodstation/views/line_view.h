// What a continuous station shows: one slot per port and the line's
// counters.  The run loop fills it; the operator's screen and the web page
// draw it, so both always say the same.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace prodstation {

enum class slot_state {
    waiting,      // no chip: the port is read until one answers
    checking,     // a chip is in: the database is asked for its number; nothing sent yet
    burning,      // a chip is being burned
    pass,         // the chip passed; it is still in the slot
    fail,         // the chip failed; it is still in the slot
    interrupted,  // the station was stopped during the burn: the chip is not done, it is burned again
    remove_chip,  // the chip was not burned (already passed, refused): take it out
    recording,    // the chip's burn ended; its record is not yet in the database
    unrecorded,   // the chip's burn ended but the database did not keep its record: set it aside
    no_number,    // the chip was not burned: the pool has no number for it
    no_port,      // the port's device is missing or no serial line (the message says why)
    attention,    // the port failed too often in a row: the operator must look at it
    stopped,      // the station is stopping or has stopped
};

const char* slot_state_name(slot_state s);   // "waiting", "burning", "pass", ...
const char* slot_state_title(slot_state s);  // "WAITING", "BURNING", "PASS", ... for people
// Every state, in the order of the enum.
extern const slot_state all_slot_states[13];

struct slot_view {
    int port = 0;
    std::string key;     // the key that starts or clears this slot, when keys are used
    slot_state state = slot_state::waiting;
    std::string chip;    // the identity read from the chip, hex; empty when none
    std::string sn;      // the serial number it gets or got, as people read it
    // While burning: the step in progress and an estimate of how far it is
    // (from the frame's bytes at the line rate), 0..1.
    std::string step;
    int step_number = 0, step_count = 0;  // 1-based; 0 when no step runs
    double step_fraction = 0;
    double burn_fraction = 0;  // the whole burn, 0..1
    // The last result on this slot: its class ("pass", "key", ...) and words.
    std::string result_class, message;
    uint64_t passed = 0, failed = 0;
    int failures_in_a_row = 0;
};

struct line_counters {
    uint64_t passed = 0, failed = 0;  // as recorded in the database
    double yield = 0;           // passed / (passed + failed), 0..1; 0 when nothing ended
    double units_per_hour = 0;  // passed since start, per hour; shown once rate_is_known(seconds)
    double seconds = 0;         // since start
    uint64_t interrupted = 0;   // burns the station's stop cut short: neither passed nor failed
    uint64_t unrecorded = 0;    // burned, but the database did not keep the record
};

struct line_view {
    std::string station, recipe_name, recipe_version;
    std::string started;  // UTC, ISO 8601
    bool stopping = false;
    std::string dashboard;  // the dashboard's address; empty when none is served
    // Seconds the oldest question to the database has waited unanswered; 0
    // when it answers.
    double database_silent = 0;
    // The database is lost and the station burns from its own lease: each
    // record waits in the station's journal until the database answers.
    bool database_offline = false;
    // The pool the numbers come from: how many are left as last heard (-1:
    // not known), the warning threshold, and whether a chip found none.
    std::string pool;
    int64_t pool_left = -1, pool_warn_below = 0;
    bool pool_empty = false;
    std::vector<slot_view> slots;
    line_counters counters;
};

nlohmann::json to_json(const line_view& v);

}  // namespace prodstation
