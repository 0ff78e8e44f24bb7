// Runs one device against the loaded library, in this process.
#pragma once

#include <functional>

#include "library_loader.h"
#include "result.h"

namespace prodstation {

using line_sink = std::function<void(const nlohmann::json&)>;

// The record of a burn before it runs: what it will burn, every step not run.
device_result new_burn_record(const burn_job& job);

// Opens the port, optionally reads the serial number, burns the record and
// closes the port; each completed step goes to `emit` as an event line.
device_result run_burn(const production_api& api, const burn_job& job, const line_sink& emit);

// Opens the port, reads `length` serial-number bytes and closes the port.
device_result run_read_sn(const production_api& api, int port, uint32_t length);

// The result of a port that did not open.
failure describe_init(int result, int port);

}  // namespace prodstation
