// sign_chip_sn: the host's bytes followed by their SHA-256 digest.
#include <cstring>

#include "digest/sha256.h"
#include "production.h"

extern "C" int32_t PRODUCTION_CALL sign_chip_sn(const uint8_t* data, uint8_t* out, uint32_t data_len,
                                                uint32_t* out_len) {
    if (data == nullptr || out == nullptr || out_len == nullptr) return -1;
    // data_len + 32 must not wrap; no capacity could hold such a block.
    if (data_len > UINT32_MAX - SHA256_DIGEST_SIZE || *out_len < data_len + SHA256_DIGEST_SIZE) return -2;

    // The data may lie in out itself (signing in place) or overlap it: move it
    // first, hash the moved copy, and fill only what lies past the digest.
    const uint32_t signed_size = data_len + SHA256_DIGEST_SIZE;
    std::memmove(out, data, data_len);
    sha256_ctx digest;
    sha256_init(&digest);
    sha256_update(&digest, out, data_len);
    sha256_final(&digest, out + data_len);
    std::memset(out + signed_size, 0, *out_len - signed_size);
    *out_len = signed_size;
    return 0;
}
