/*
 * Hashes a byte vector in one pass and returns the digest as hex; empty input skips the loop.
 */
#include <algorithm>

#include "digest/sha256.h"
#include "platform/files.h"
#include "hex.h"

namespace prodstation {

std::string sha256_hex(const std::vector<uint8_t>& data) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    // The digest takes 32-bit lengths; feed it in pieces.
    for (size_t at = 0; at < data.size();) {
        // The minimum is taken before the cast: 2.5 GiB goes as 1, 1 and 0.5 GiB.
        const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(data.size() - at, 1u << 30));
        sha256_update(&ctx, data.data() + at, piece);
        at += piece;
    }
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_final(&ctx, digest);
    return to_hex(digest, SHA256_DIGEST_SIZE);
}

}  // namespace prodstation
