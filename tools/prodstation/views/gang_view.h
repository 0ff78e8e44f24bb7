// What the station engineer sees: a live display on a terminal, plain lines
// otherwise, or JSON lines for scripts.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "platform/terminal.h"
#include "workers/gang.h"

namespace prodstation {

enum class view_kind { terminal, plain, json };

// `width` gives the terminal's columns (0: unknown); a terminal of unknown
// width gets plain lines.
std::unique_ptr<gang_observer> make_view(view_kind kind, std::ostream& out,
                                         std::function<int()> width = platform::terminal_width);

// One port's line of the gang display: port, current step, a bar with the
// percent of steps done, and its state, fitted to `width` columns.
std::string gang_line(const port_state& p, int width);

// "1.23 s"
std::string format_seconds(int64_t ms);
// The end-of-gang table for people.
std::string summary_text(const std::vector<device_result>& results);
nlohmann::json summary_json(const std::vector<device_result>& results);

}  // namespace prodstation
