/*
 * Derives a key of a given length by running the caller's PRF over numbered input blocks, and
 * names a key by a short check value. derive_key sees the master key only through prf. Changing
 * the layout in kdf_block changes every derived key.
 */
#include "keys/derivation.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "hex.h"

namespace prodstation {

namespace {
void put_u32(key_bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
}  // namespace

std::string key_derivation::trace() const {
    return kdf + ", label \"" + label + "\", context the chip's identity, " + std::to_string(length) +
           " bytes; master key \"" + master_key + "\" on token \"" + token + "\" (module " + module + ")";
}

// For label "key1", an 8-byte identity and a 32-byte key, block 1 is 21 bytes: 00 00 00 01, the
// label, 00, the identity, then 00 00 01 00 for 256 bits.
key_bytes kdf_block(uint32_t i, const std::string& label, const key_bytes& context, uint32_t length_bits) {
    key_bytes in;
    in.reserve(4 + label.size() + 1 + context.size() + 4);
    put_u32(in, i);
    in.insert(in.end(), label.begin(), label.end());
    in.push_back(0x00);
    in.insert(in.end(), context.begin(), context.end());
    put_u32(in, length_bits);
    return in;
}

bool derive_key(const prf_function& prf, const std::string& label, const key_bytes& context, uint32_t length,
                key_bytes& out, std::string& error) {
    out.clear();
    // L counts bits in 32 bits: at most 2^29 - 1 bytes (keys are far smaller).
    if (length == 0 || length >= (1u << 29)) {
        error = "a derived key must be 1 to " + std::to_string((1u << 29) - 1) + " bytes";
        return false;
    }
    out.reserve(length);
    uint8_t block[32];
    // A 48-byte key takes two blocks, the second cut to 16 bytes. Each block carries the full
    // length, so a shorter key is not the start of a longer one.
    for (uint32_t i = 1; out.size() < length; ++i) {
        key_bytes in = kdf_block(i, label, context, length * 8);
        if (!prf(in, block, error)) {
            wipe(out);
            wipe(block, sizeof block);
            return false;
        }
        const size_t take = std::min<size_t>(sizeof block, length - out.size());
        out.insert(out.end(), block, block + take);
    }
    wipe(block, sizeof block);
    return true;
}

std::string key_check_value(const key_bytes& key) {
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    const std::string text = kcv_text;
    // An empty string tells the caller that the HMAC failed; success gives 16 hex digits.
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const uint8_t*>(text.data()),
              text.size(), mac, &size) ||
        size < 8)
        return std::string();
    return to_hex(mac, 8);
}

}  // namespace prodstation
