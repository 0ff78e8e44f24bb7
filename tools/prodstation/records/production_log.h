// The production log: one JSON line per device, appended whole.
#pragma once

#include <string>

#include "platform/files.h"
#include "workers/result.h"

namespace prodstation {

class production_log {
public:
    // Opens (or creates) the log for appending; never truncates it.
    bool open(const std::string& path, std::string& error);
    bool is_open() const { return file_.is_open(); }
    // Appends one record in a single write and forces it to the disk.
    bool write(const device_result& r, std::string& error);
    // Appends a line about the station rather than a device (it has a
    // "type"), the same way.
    bool note(const nlohmann::json& line, std::string& error);

private:
    bool append_line(std::string text, std::string& error);
    platform::append_file file_;
};

}  // namespace prodstation
