// What the station engineer sees: a live display on a terminal, plain lines
// otherwise, or JSON lines for scripts.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "gang.h"

namespace prodstation {

enum class view_kind { terminal, plain, json };

std::unique_ptr<gang_observer> make_view(view_kind kind, std::ostream& out);

// "1.23 s"
std::string format_seconds(int64_t ms);
// The end-of-gang table for people.
std::string summary_text(const std::vector<device_result>& results);
nlohmann::json summary_json(const std::vector<device_result>& results);
// The JSON result line of one device.
nlohmann::json result_line(const device_result& r);

}  // namespace prodstation
