// One slot of a continuous station, in its own worker process: waits for a
// chip, has the station decide, burns it, and waits for it to go, over and
// over.  The parent reads its lines and answers on its standard input.
#pragma once

#include <nlohmann/json.hpp>

#include <iosfwd>
#include <string>

#include "library_loader.h"
#include "workers/device_run.h"

namespace prodstation {

enum class start_mode {
    automatic,  // a chip is there when the serial-number read answers
    key,        // a chip is there when the operator says so (a "start" line)
};
const char* start_mode_name(start_mode m);
bool start_mode_from_name(const std::string& name, start_mode& m);

constexpr int PROBE_MS_MIN = 20, PROBE_MS_MAX = 1000;

struct slot_settings {
    start_mode start = start_mode::automatic;
    int poll_ms = 250;  // rest between reads while a chip is watched
    // The presence probe's reply window: how long a question to an empty
    // slot waits before the next one.
    int probe_ms = 150;
    // Reads in a row that get no answer before a chip counts as gone: one
    // garbled reply (a late answer to a burn that timed out) is not a removal.
    int misses_for_removal = 2;
};

nlohmann::json slot_settings_to_json(const slot_settings& s);
bool slot_settings_from_json(const nlohmann::json& j, slot_settings& s, std::string& error);

// Lines to the parent, besides the burn's own events and result:
//   {"type":"waiting"}                      no chip; asking until one answers
//   {"type":"port","open":false,"message":...}  the port did not open, and why (said once per change)
//   {"type":"port","open":true}             it opens again
//   {"type":"port","message":...}           with keys: no chip answered the start
//   {"type":"ready","chip":...}             a chip: the parent answers go or refuse
//   {"type":"removed","chip":...}           the chip went
// Lines from the parent: the answers to "ready", and in key mode
// {"type":"start"} for each chip placed.  Returns when `in` ends.
int run_slot(const production_api& api, const burn_job& job, const slot_settings& settings, std::istream& in,
             const line_sink& emit);

}  // namespace prodstation
