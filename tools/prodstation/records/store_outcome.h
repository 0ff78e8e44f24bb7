// What the production store's answers mean for this program: the class (the
// exit code) of a store failure, and what opening a store found that people
// must know.
#pragma once

#include <string>

#include "job/outcome.h"
#include "store.h"

namespace prodstation {

// The failure in the store's own words (opening names the database).
failure store_failure(const store::store_error& e);
// The failure of what this program was `doing`.
failure store_failure(const store::store_error& e, const std::string& doing);

// Says on stderr what opening the store found (e.g. pools that overlap).
void tell_notice(const store::production_store& db);

}  // namespace prodstation
