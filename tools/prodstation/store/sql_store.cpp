// The store over an open database: what every part of it needs.
#include "sql_store.h"

namespace prodstation::store::detail {

// Called before a transaction is begun, so a store opened for reading only is refused without
// touching the database.
bool sql_store::need_writes(store_error& error) {
    return !read_only_ ||
           fail(error, error_code::invalid, "the database " + db_->where() + " was opened for reading only");
}

// Id 0 means no session; end_session clears it before its transaction, so even a failed end leaves
// none open.
bool sql_store::need_session(store_error& error) {
    return session_ || fail(error, error_code::no_session, "no station session is open: start one first");
}

std::unique_ptr<production_store> make_store(std::unique_ptr<sql_db> db, const store_options& options,
                                             store_error& error) {
    auto store = std::make_unique<sql_store>(std::move(db));
    store->set_actor(options.operator_name, options.station);
    store->set_lease_policy(options.lease_size, options.lease_low, options.lease_seconds);
    // On failure the store is destroyed along with the connection it owns; its destructor's
    // end_session returns at once, as no session was started.
    if (!store->migrate(options.read_only, error)) return nullptr;
    return store;
}

}  // namespace prodstation::store::detail
