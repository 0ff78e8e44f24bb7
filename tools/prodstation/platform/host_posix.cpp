#include "platform/host.h"

#include <unistd.h>

namespace prodstation::platform {

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "station";
    return name;
}

}  // namespace prodstation::platform
