// The program's arguments as UTF-8.  Windows hands plain main() its
// arguments in the ANSI code page, which loses what it cannot hold (a
// database path in another script); they are taken from the wide command
// line instead.  Elsewhere argv is UTF-8 already and is taken as it is.
#pragma once

#include <string>
#include <vector>

namespace prodstation::platform {

std::vector<std::string> arguments(int argc, char** argv);

}  // namespace prodstation::platform
