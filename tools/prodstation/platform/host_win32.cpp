/*
 * Asks Windows for the computer's name and the account's name, giving the caller's fallback when
 * the call fails or the name is empty.
 */
#include "platform/host.h"

#include <windows.h>

#include "platform/utf8_win32.h"

namespace prodstation::platform {

std::string host_name(const std::string& otherwise) {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size) || name[0] == '\0') return otherwise;
    return name;
}

std::string user_name(const std::string& otherwise) {
    wchar_t name[257] = {};
    // Counted in characters, terminating null included.
    DWORD size = 257;
    if (!GetUserNameW(name, &size) || name[0] == L'\0') return otherwise;
    return utf8(name);
}

}  // namespace prodstation::platform
