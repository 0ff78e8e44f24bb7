#include "platform/host.h"

#include <unistd.h>

namespace prodstation::platform {

std::string host_name(const std::string& otherwise) {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return otherwise;
    return name;
}

}  // namespace prodstation::platform
