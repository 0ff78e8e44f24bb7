// Run ids: random, so that stations need not agree on anything to make
// unique ones, and a station can name a run before the database answers.
#include <openssl/rand.h>

#include "hex.h"
#include "store.h"

namespace prodstation::store {

std::string new_run_id() {
    uint8_t bits[16];
    if (RAND_bytes(bits, sizeof bits) != 1) return {};
    return to_hex(bits, sizeof bits);
}

}  // namespace prodstation::store
