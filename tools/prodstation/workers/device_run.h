// Runs one device against the loaded library, in this process.
#pragma once

#include <functional>
#include <iosfwd>

#include "library_loader.h"
#include "workers/result.h"

namespace prodstation {

using line_sink = std::function<void(const nlohmann::json&)>;

// The record of a burn before it runs: what it will burn, every step not run.
device_result new_burn_record(const burn_job& job);

// Asked once the chip is known (its identity, hex; empty when not read) and
// before anything is burned: may change the job's serial-number block, or
// refuse the chip (false, with the class and words in `refused`).
using burn_gate = std::function<bool(const std::string& chip, burn_job& job, failure& refused)>;

// The chip's identity (hex) from a read just before, which the burn's own
// read step then reports instead of reading again.
struct chip_reading {
    std::string chip;
    int64_t ms = 0;
};

// The gate of a worker whose station decides: a "ready" line with the chip
// goes to `emit`, and the station's answer is the next line of `answers`
// ("go", with the serial-number block to burn when it gives one, or
// "refuse" with the class and words).
burn_gate station_gate(const line_sink& emit, std::istream& answers);

// Opens the port, optionally reads the serial number, asks the gate (when
// given), burns the record and closes the port; each completed step goes to
// `emit` as an event line.
device_result run_burn(const production_api& api, const burn_job& job, const line_sink& emit,
                       const burn_gate& gate = nullptr, const chip_reading* already_read = nullptr);

// Opens the port, reads `length` serial-number bytes and closes the port.
device_result run_read_sn(const production_api& api, int port, uint32_t length);

// The result of a port that did not open.
failure describe_init(int result, int port);

}  // namespace prodstation
