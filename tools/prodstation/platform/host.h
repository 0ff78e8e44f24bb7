// Who this computer is, and who runs this program on it.
#pragma once

#include <string>

namespace prodstation::platform {

// This computer's name as the system gives it; `otherwise` when it gives none
// (the station names itself "station", a store's session "unknown").
std::string host_name(const std::string& otherwise);
// The account this program runs as; `otherwise` when the system gives none.
std::string user_name(const std::string& otherwise);

}  // namespace prodstation::platform
