// Who this process is, and whether another process of this host still
// lives: what a session of an SQLite station is tied to; and why a file
// cannot be opened.  Names go to the system as wide text, never through the
// ANSI code page.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/host.h"
#include "platform/processes.h"
#include "platform/utf8_win32.h"
#include "sql.h"

namespace prodstation::store::detail {

namespace {

uint64_t ticks_of(const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

// When the system booted, in seconds since 1601: now less the time since
// boot.  Recorded to say which boot a session ran in; not compared, as the
// clock may be set between two readings, and the creation time alone tells
// a process from any other, in this boot or an earlier one.
int64_t boot_seconds() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const uint64_t up = GetTickCount64();  // milliseconds
    return static_cast<int64_t>((ticks_of(now) / 10000 - up) / 1000);
}

// A process's creation time in 100 ns units since 1601: fixed for its
// lifetime, and another process under a reused pid has another.
bool creation_ticks(HANDLE process, uint64_t& out) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return false;
    out = ticks_of(created);
    return true;
}

}  // namespace

// start: "<boot seconds>/<creation ticks>".
process_identity this_process() {
    process_identity p;
    p.host = platform::host_name("unknown");
    p.pid = static_cast<int64_t>(platform::process_id());
    uint64_t created = 0;
    creation_ticks(GetCurrentProcess(), created);
    p.start = std::to_string(boot_seconds()) + "/" + std::to_string(created);
    return p;
}

liveness local_liveness(const process_identity& p) {
    if (p.host != platform::host_name("unknown")) return liveness::unknown;
    const size_t slash = p.start.find('/');
    if (slash == std::string::npos || p.pid <= 0 || p.pid > 0xffffffffLL) return liveness::dead;
    char* end = nullptr;
    const uint64_t recorded = std::strtoull(p.start.c_str() + slash + 1, &end, 10);
    if (*end != '\0' || recorded == 0) return liveness::dead;
    const HANDLE process =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(p.pid));
    if (!process)  // no such process; one this user may not look at may be the station
        return GetLastError() == ERROR_INVALID_PARAMETER ? liveness::dead : liveness::unknown;
    uint64_t created = 0;
    const bool known = creation_ticks(process, created);
    // A process that has ended but whose handle someone still holds is dead.
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    if (!running) return liveness::dead;
    if (!known) return liveness::unknown;
    return created == recorded ? liveness::alive : liveness::dead;  // else the pid was reused
}

namespace {

std::string user_name() {
    wchar_t name[257] = {};
    DWORD size = 257;
    return GetUserNameW(name, &size) && name[0] ? platform::utf8(name) : "this user";
}

// Attributes of a UTF-8 path, INVALID_FILE_ATTRIBUTES when it cannot be seen.
DWORD attributes_of(const std::string& path) { return GetFileAttributesW(platform::wide(path).c_str()); }

std::string folder_of(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    // "C:\line.db" and "\line.db" are in the root, whose name keeps its separator.
    if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
    return path.substr(0, slash);
}

// Whether this user may create a file in the folder: tried, as Windows'
// access rules (inherited ACLs, a share's rights) are not read off attributes.
bool may_create_in(const std::string& folder) {
    const std::wstring probe = platform::wide(folder + "\\.prodstation-" + std::to_string(platform::process_id()));
    const HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

bool may_open(const std::string& path, DWORD access) {
    const HANDLE file = CreateFileW(platform::wide(path).c_str(), access,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

}  // namespace

std::string why_unopenable(const std::string& path, bool write) {
    const std::string folder = folder_of(path);
    const DWORD in = attributes_of(folder);
    if (in == INVALID_FILE_ATTRIBUTES) {
        const DWORD why = GetLastError();
        if (why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND) return "there is no folder " + folder;
        return "the folder " + folder + " cannot be reached";
    }
    if (!(in & FILE_ATTRIBUTE_DIRECTORY)) return folder + " is not a folder";
    const DWORD at = attributes_of(path);
    const bool exists = at != INVALID_FILE_ATTRIBUTES;
    if (exists && (at & FILE_ATTRIBUTE_DIRECTORY)) return path + " is a folder, not a database file";
    if (!exists) {
        if (!write) return "there is no database " + path + " (a station makes it on first use)";
        if (!may_create_in(folder)) return user_name() + " may not create files in " + folder;
        return "";
    }
    if (!may_open(path, GENERIC_READ)) return user_name() + " may not read " + path;
    if (write) {
        if ((at & FILE_ATTRIBUTE_READONLY) || !may_open(path, GENERIC_READ | GENERIC_WRITE))
            return user_name() + " may not write " + path + " (commands that only read, such as report, need not)";
        if (!may_create_in(folder))
            return user_name() + " may not create files in " + folder +
                   ", where the database keeps its -wal and -shm files beside it";
        return "";
    }
    const bool shm = attributes_of(path + "-shm") != INVALID_FILE_ATTRIBUTES &&
                     attributes_of(path + "-wal") != INVALID_FILE_ATTRIBUTES;
    if (!shm && !may_create_in(folder))
        return "reading it needs its files " + path + "-wal and " + path +
               "-shm, which are missing, and this user may not create them in " + folder +
               ": open it once with a station of this version (it keeps them), or give write access to the folder";
    return "";
}

}  // namespace prodstation::store::detail
