#include "records/store_outcome.h"

#include <iostream>

namespace prodstation {

failure store_failure(const store::store_error& e) {
    exit_code code = exit_code::database;
    switch (e.code) {
        case store::error_code::invalid:
        case store::error_code::exists: code = exit_code::usage; break;
        case store::error_code::not_found:  // what a command names is a pool
        case store::error_code::pool_empty:
        case store::error_code::pool_retired: code = exit_code::pool; break;
        default: break;
    }
    return {code, e.message};
}

failure store_failure(const store::store_error& e, const std::string& doing) {
    failure f = store_failure(e);
    f.message = doing + ": " + f.message;
    return f;
}

void tell_notice(const store::production_store& db) {
    if (!db.notice().empty()) std::cerr << "prodstation: " << db.notice() << "\n";
}

}  // namespace prodstation
