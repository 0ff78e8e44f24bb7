// Windows: who this process is.  The station program has no database backend
// here yet, so a session is never probed; the store's logic still builds.
#include "platform/host.h"
#include "platform/processes.h"
#include "sql.h"

namespace prodstation::store::detail {

process_identity this_process() {
    process_identity p;
    p.host = platform::host_name("unknown");
    p.pid = static_cast<int64_t>(platform::process_id());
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
