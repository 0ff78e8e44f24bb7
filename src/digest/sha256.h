#pragma once

#include <cstdint>

// Streaming SHA-256 (FIPS 180-2) over a caller-owned context.
// Call order: sha256_init, any number of sha256_update, one sha256_final.
struct sha256_ctx {
    uint32_t total[2];    // bytes absorbed so far as a 64-bit count, low word first
    uint32_t state[8];    // running hash value H0..H7
    uint8_t buffer[64];   // incomplete block; it holds total[0] % 64 bytes
};

void sha256_init(sha256_ctx* ctx);
void sha256_update(sha256_ctx* ctx, const uint8_t* data, uint32_t length);
constexpr uint32_t SHA256_DIGEST_SIZE = 32;

void sha256_final(sha256_ctx* ctx, uint8_t out[SHA256_DIGEST_SIZE]);

// Internal to the three above: one compression step over a full block.
void sha256_block(sha256_ctx* ctx, const uint8_t block[64]);
