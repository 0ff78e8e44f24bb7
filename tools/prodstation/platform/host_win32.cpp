#include "platform/host.h"

#include <windows.h>

namespace prodstation::platform {

std::string host_name(const std::string& otherwise) {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size) || name[0] == '\0') return otherwise;
    return name;
}

}  // namespace prodstation::platform
