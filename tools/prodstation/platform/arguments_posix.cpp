/*
 * Copies argv as it stands, without the program's own conversion.
 */
#include "platform/arguments.h"

namespace prodstation::platform {

std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

}  // namespace prodstation::platform
