/*
 * Asks the system for the computer's name and for the account behind the effective user id, with
 * the caller's fallback when no usable answer comes.
 */
#include "platform/host.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace prodstation::platform {

std::string host_name(const std::string& otherwise) {
    char name[256] = {};
    // gethostname may leave a cut name unterminated; the last byte, kept zero, ends it.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return otherwise;
    return name;
}

std::string user_name(const std::string& otherwise) {
    std::vector<char> buffer(16384);
    passwd entry{}, *found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name ||
        found->pw_name[0] == '\0')
        return otherwise + " (uid " + std::to_string(geteuid()) + ")";
    return found->pw_name;
}

}  // namespace prodstation::platform
