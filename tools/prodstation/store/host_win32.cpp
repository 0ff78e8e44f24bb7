// Windows: who this process is.  The station program has no database backend
// here yet, so a session is never probed; the store's logic still builds.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "sql.h"

namespace prodstation::store::detail {

std::string utc_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts{};
    gmtime_s(&parts, &seconds);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(ms));
    return text;
}

process_identity this_process() {
    process_identity p;
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    p.host = GetComputerNameA(name, &size) ? name : "unknown";
    p.pid = static_cast<int64_t>(GetCurrentProcessId());
    return p;
}

liveness local_liveness(const process_identity&) { return liveness::unknown; }

std::unique_ptr<sql_db> open_sqlite(const std::string&, const store_options&, store_error& error) {
    fail(error, error_code::unavailable, "this build of prodstation has no production database (Windows)");
    return nullptr;
}

std::unique_ptr<sql_db> open_postgres(const std::string& conninfo, const store_options& options, store_error& error) {
    return open_sqlite(conninfo, options, error);
}

}  // namespace prodstation::store::detail
