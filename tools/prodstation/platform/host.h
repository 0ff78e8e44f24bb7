// Who this computer is.
#pragma once

#include <string>

namespace prodstation::platform {

// This computer's name: the station's name when none is given.
std::string host_name();

}  // namespace prodstation::platform
