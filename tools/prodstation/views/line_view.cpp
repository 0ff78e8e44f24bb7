/*
 * Gives a line_view its outward words: a fixed key and a display title for a slot's state, and the
 * JSON form of the whole view. to_json sends both the key and the title with a slot, so a reader
 * of the JSON needs no table of its own. The functions keep no state and change nothing in the
 * view.
 */
#include "views/line_view.h"

#include "views/rate.h"

namespace prodstation {

// The order must follow the enum, because the screen's summary of hidden ports sizes its counters
// by this table and indexes them by the enum's value. A new state needs an entry here, a larger
// size here and in the header, and a case in both switches below.
const slot_state all_slot_states[13] = {
    slot_state::waiting,    slot_state::checking,  slot_state::burning, slot_state::pass,      slot_state::fail,
    slot_state::interrupted, slot_state::remove_chip, slot_state::recording, slot_state::unrecorded,
    slot_state::no_number,  slot_state::no_port,   slot_state::attention, slot_state::stopped};

const char* slot_state_name(slot_state s) {
    switch (s) {
        case slot_state::waiting: return "waiting";
        case slot_state::checking: return "checking";
        case slot_state::burning: return "burning";
        case slot_state::pass: return "pass";
        case slot_state::fail: return "fail";
        case slot_state::interrupted: return "interrupted";
        case slot_state::remove_chip: return "remove_chip";
        case slot_state::recording: return "recording";
        case slot_state::unrecorded: return "unrecorded";
        case slot_state::no_number: return "no_number";
        case slot_state::no_port: return "no_port";
        case slot_state::attention: return "attention";
        case slot_state::stopped: return "stopped";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers
    // that check enum switches can point out a state left without a name.
    return "waiting";
}

// Titles are not just the key in capitals: unrecorded reads "NOT RECORDED", and remove_chip loses
// its underscore.
const char* slot_state_title(slot_state s) {
    switch (s) {
        case slot_state::waiting: return "WAITING";
        case slot_state::checking: return "CHECKING";
        case slot_state::burning: return "BURNING";
        case slot_state::pass: return "PASS";
        case slot_state::fail: return "FAIL";
        case slot_state::interrupted: return "INTERRUPTED";
        case slot_state::remove_chip: return "REMOVE CHIP";
        case slot_state::recording: return "RECORDING";
        case slot_state::unrecorded: return "NOT RECORDED";
        case slot_state::no_number: return "NO NUMBER";
        case slot_state::no_port: return "NO PORT";
        case slot_state::attention: return "ATTENTION";
        case slot_state::stopped: return "STOPPED";
    }
    return "WAITING";
}

nlohmann::json to_json(const line_view& v) {
    nlohmann::json slots = nlohmann::json::array();
    for (const auto& s : v.slots)
        slots.push_back({{"port", s.port},
                         {"key", s.key},
                         {"state", slot_state_name(s.state)},
                         {"title", slot_state_title(s.state)},
                         {"chip", s.chip},
                         {"sn", s.sn},
                         {"step", s.step},
                         {"step_number", s.step_number},
                         {"step_count", s.step_count},
                         {"step_fraction", s.step_fraction},
                         {"burn_fraction", s.burn_fraction},
                         {"result_class", s.result_class},
                         {"message", s.message},
                         {"passed", s.passed},
                         {"failed", s.failed},
                         {"failures_in_a_row", s.failures_in_a_row}});
    // The rate goes out as null, not 0, until the run spans 60 seconds: at 59 s a reader gets
    // null, at 60 s the number. The seconds themselves are sent either way. pool_left goes out
    // raw, so -1 still means that the count is not known.
    return {{"station", v.station},
            {"recipe", {{"name", v.recipe_name}, {"version", v.recipe_version}}},
            {"started", v.started},
            {"stopping", v.stopping},
            {"dashboard", v.dashboard},
            {"database_silent", v.database_silent},
            {"database_offline", v.database_offline},
            {"pool",
             {{"name", v.pool}, {"left", v.pool_left}, {"warn_below", v.pool_warn_below}, {"empty", v.pool_empty}}},
            {"slots", slots},
            {"counters",
             {{"passed", v.counters.passed},
              {"failed", v.counters.failed},
              {"interrupted", v.counters.interrupted},
              {"unrecorded", v.counters.unrecorded},
              {"yield", v.counters.yield},
              {"units_per_hour", rate_is_known(v.counters.seconds) ? nlohmann::json(v.counters.units_per_hour)
                                                                   : nlohmann::json(nullptr)},
              {"seconds", v.counters.seconds}}}};
}

}  // namespace prodstation
