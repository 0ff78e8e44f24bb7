// One device's run as the station reports and logs it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "job/job.h"
#include "job/outcome.h"
#include "store.h"

namespace prodstation {

struct step_outcome {
    step_id step = step_id::sn;
    step_status outcome = step_status::not_run;
    int64_t ms = -1;  // from the end of the step before; -1 when not run
    int event = -1;   // the library's event, -1 when none
};

struct device_result {
    std::string run_id;  // the station's name for the run (store::new_run_id), given when it is kept
    std::string command = "burn";  // burn or read-sn
    int port = 0;
    exit_code code = exit_code::internal;
    std::string message;
    bool has_library_result = false;
    int library_result = 0;
    bool sn_read_asked = false;
    std::string sn_read;     // hex, as read before the burn
    std::string sn_planned;  // hex, the serial number proper that the record burns
    std::string sn_format;   // its format (hex, bcd, ascii)
    std::string sn_text;     // the same as people read it
    std::string sn_pool;     // the production database's pool that gave it; empty when none
    std::string recipe_name, recipe_version, recipe_sha256;  // the run's recipe; empty when none
    bool has_counts = false;
    uint32_t counts[3] = {0, 0, 0};
    std::string sn_block;    // hex, the whole burnsn payload
    std::vector<step_outcome> steps;
    int64_t ms = 0;
    std::string time;        // UTC, ISO 8601, when the run ended

    bool ok() const { return code == exit_code::pass; }
    // PASS, FAIL, or INTERRUPTED for a burn the station's stop cut short: no
    // failure of the device, and never counted as one.
    const char* verdict() const;
    // The serial number proper once the device accepted it (the serial-number
    // step ok), else empty: a record never claims a number it did not burn.
    std::string sn_burned() const;
};

// Fills the serial-number fields of a burn record from its job.
void plan_sn(device_result& r, const burn_job& job);

nlohmann::json result_to_json(const device_result& r);
bool result_from_json(const nlohmann::json& j, device_result& r, std::string& error);
// The JSON result line of one device.
nlohmann::json result_line(const device_result& r);

// Time limit in ms of the last exchange of a step, for telling a silent
// device from one that answered and refused.
int64_t reply_limit_ms(step_id step);

// Words and class for production_burn_process's result, given the outcomes
// that its events marked.
failure describe_burn(int result, const std::vector<step_outcome>& steps);
// A buffer for production_read_chip_sn, filled with bytes that are not blank:
// the library copies the device's serial number in before it checks it, so
// a blank buffer after a failed read is what the device sent.
bytes read_sn_buffer(uint32_t length);
// Words and class for production_read_chip_sn's result, from how long the
// call took (ms, -1 unknown) and the buffer after it.  The library gives -3
// for a reply missing, wrong or blank; the time and the buffer tell which.
failure describe_read_sn(int result, uint32_t length, int64_t ms, const bytes& sn);
failure describe_read_sn(int result, uint32_t length);

// Current UTC time, ISO 8601 with milliseconds: the store's own stamp.
using store::utc_now;

}  // namespace prodstation
