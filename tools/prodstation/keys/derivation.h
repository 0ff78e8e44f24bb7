// Per-chip keys: derived from a master key that stays in its token, by the
// counter-mode KDF of NIST SP 800-108 with HMAC-SHA256 as its PRF.  Only
// the PRF runs in the token; the byte layout is here, so that a line can
// recompute a chip's key from its identity.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"  // wipe

namespace prodstation {

using key_bytes = std::vector<uint8_t>;

// The KDF's name in a recipe, and the only one there is.
constexpr const char* kdf_name = "sp800-108-counter-hmac-sha256";

// What a recipe item names instead of a file: the key to derive for each chip.
struct key_derivation {
    std::string module;      // the token's PKCS#11 module (a shared library)
    std::string token;       // the token's label
    std::string master_key;  // the label of the master key (a secret key that may sign)
    std::string kdf = kdf_name;
    // The token's PIN: from this file (kept as a key file is) or this
    // environment variable; never from the command line.
    std::string pin_file, pin_env;
    std::string label;        // the KDF's label: the item's name ("key1")
    uint32_t length = 0;      // bytes of key to burn

    // For records and people: which master key and derivation made a key.
    std::string trace() const;
};

// The PRF's input for block i (from 1) of an L-bit output:
//   [i]_32 || label || 0x00 || context || [L]_32   (big-endian 32-bit counts)
key_bytes kdf_block(uint32_t i, const std::string& label, const key_bytes& context, uint32_t length_bits);

// HMAC-SHA256 under the master key, of `data`, into 32 bytes.
using prf_function = std::function<bool(const key_bytes& data, uint8_t out[32], std::string& error)>;

// K(1) || K(2) || ... truncated to `length` bytes, K(i) = prf(kdf_block(i, ...)).
bool derive_key(const prf_function& prf, const std::string& label, const key_bytes& context, uint32_t length,
                key_bytes& out, std::string& error);

// A key check value: HMAC-SHA256 under the key of kcv_text, its first 8
// bytes in hex.  Names a key in records without a digest of the key itself.
constexpr const char* kcv_text = "prodstation key check value";
std::string key_check_value(const key_bytes& key);


// Wipes what it was given when it goes: key bytes a command holds are
// wiped however the command returns.
class wipe_guard {
public:
    wipe_guard() = default;
    wipe_guard(const wipe_guard&) = delete;
    wipe_guard& operator=(const wipe_guard&) = delete;
    ~wipe_guard() {
        for (key_bytes* k : held_) wipe(*k);
    }
    void add(key_bytes& k) { held_.push_back(&k); }

private:
    std::vector<key_bytes*> held_;
};

}  // namespace prodstation
