// Run ids: random, so that stations need not agree on anything to make
// unique ones, and a station can name a run before the database answers.
#include <openssl/rand.h>

#include "hex.h"
#include "store.h"

namespace prodstation::store {

std::string random_hex(size_t bytes) {
    std::vector<uint8_t> bits(bytes);
    if (RAND_bytes(bits.data(), static_cast<int>(bits.size())) != 1) return {};
    return to_hex(bits);
}

std::string new_run_id() { return random_hex(16); }

}  // namespace prodstation::store
