/*
 * Computes SHA-256 over a message that may arrive in pieces of any length. sha256_update counts
 * the bytes and passes full 64-byte blocks to sha256_block, which folds them into the running
 * state; a leftover waits in the context's buffer for the next call. The fill level of that buffer
 * is not stored but derived from the byte count, so the two must change together. sha256_final
 * pads through sha256_update itself, then writes out the state. The context is spent after that
 * and needs sha256_init before another message.
 */
#include "digest/sha256.h"

#include <cstring>

namespace {

// Constant shift counts: GCC and Clang turn this into a single rotate.
inline uint32_t rotr(uint32_t x, unsigned n) {
    // n must stay within 1 to 31: with n = 0 the left shift would be by 32, which is undefined for
    // a 32-bit value.
    return (x >> n) | (x << (32u - n));
}

// Byte-wise assembly is endian- and alignment-neutral; compilers fold it
// into one load and a byte swap.
inline uint32_t load_be32(const uint8_t* p) {
    // Each byte is widened to unsigned before its shift. As a plain int, a first byte of 0x80 or
    // more shifted by 24 would reach the sign bit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Most significant byte first, whatever the host's byte order: 0x6a09e667 is stored as 6a 09 e6
// 67.
inline void store_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

} // namespace

// The buffer is left unset: a count of zero means that none of its bytes are in use yet.
void sha256_init(sha256_ctx* ctx) {
    ctx->total[0] = 0;
    ctx->total[1] = 0;
    ctx->state[0] = 0x6a09e667;
    ctx->state[1] = 0xbb67ae85;
    ctx->state[2] = 0x3c6ef372;
    ctx->state[3] = 0xa54ff53a;
    ctx->state[4] = 0x510e527f;
    ctx->state[5] = 0x9b05688c;
    ctx->state[6] = 0x1f83d9ab;
    ctx->state[7] = 0x5be0cd19;
}

// The sigma functions in nested form, e.g. ror2 ^ ror13 ^ ror22 as
// ror(x ^ ror(x ^ ror(x, 9), 11), 2): one copy of x instead of three, which
// on x86 saves a register move per rotate.
#define BSIG0(x) rotr((x) ^ rotr((x) ^ rotr(x, 9), 11), 2)
// Nested rotations add up: 6, then 6 + 5 = 11, then 11 + 14 = 25, which gives ror6 ^ ror11 ^
// ror25.
#define BSIG1(x) rotr((x) ^ rotr((x) ^ rotr(x, 14), 5), 6)
// Rotations by 7 and 7 + 11 = 18, and a plain shift by 3 that must stay outside the nesting.
#define SSIG0(x) (rotr((x) ^ rotr(x, 11), 7) ^ ((x) >> 3))
#define SSIG1(x) (rotr((x) ^ rotr(x, 2), 17) ^ ((x) >> 10))
// Ch in three operations instead of four.
#define CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))

// Next schedule word, overwriting the one 16 places back in the window.
#define EXPAND(w0, w14, w9, w1) (w0 += SSIG1(w14) + w9 + SSIG0(w1))

// The callers rotate the roles of the eight variables instead of moving
// values between them. K + W goes into h first: it does not depend on the
// previous round, so it stays off the critical path. Maj(a, b, c) is
// b ^ ((a ^ b) & (b ^ c)), and this round's a ^ b is the next round's b ^ c,
// carried in the locals ab and bc of sha256_block.
#define ROUND(a, b, c, d, e, f, g, h, k, w) \
    do {                                    \
        h += (k) + (w);                     \
        h += BSIG1(e) + CH(e, f, g);        \
        d += h;                             \
        ab = (a) ^ (b);                     \
        h += BSIG0(a) + ((b) ^ (ab & bc));  \
        bc = ab;                            \
    } while (0)

// Folds one block into the state and leaves the byte count and buffer alone; sha256_update looks
// after those. The block is only read, so it may be the context's own buffer.
void sha256_block(sha256_ctx* ctx, const uint8_t block[64]) {
    uint32_t a = ctx->state[0];
    uint32_t b = ctx->state[1];
    uint32_t c = ctx->state[2];
    uint32_t d = ctx->state[3];
    uint32_t e = ctx->state[4];
    uint32_t f = ctx->state[5];
    uint32_t g = ctx->state[6];
    uint32_t h = ctx->state[7];
    // Seeds the value that ROUND carries along: the first round has no predecessor to supply its b
    // ^ c.
    uint32_t bc = b ^ c;
    uint32_t ab;

    // The sixteen words are a sliding window over the 64-word schedule, so no full schedule array
    // is needed.
    uint32_t w0 = load_be32(block + 0);
    uint32_t w1 = load_be32(block + 4);
    uint32_t w2 = load_be32(block + 8);
    uint32_t w3 = load_be32(block + 12);
    uint32_t w4 = load_be32(block + 16);
    uint32_t w5 = load_be32(block + 20);
    uint32_t w6 = load_be32(block + 24);
    uint32_t w7 = load_be32(block + 28);
    uint32_t w8 = load_be32(block + 32);
    uint32_t w9 = load_be32(block + 36);
    uint32_t w10 = load_be32(block + 40);
    uint32_t w11 = load_be32(block + 44);
    uint32_t w12 = load_be32(block + 48);
    uint32_t w13 = load_be32(block + 52);
    uint32_t w14 = load_be32(block + 56);
    uint32_t w15 = load_be32(block + 60);

    // A round changes only d and h, and its h is the next round's a. The next line therefore names
    // the variables one place further round. After eight rounds the names are back where they
    // began.
    ROUND(a, b, c, d, e, f, g, h, 0x428a2f98, w0);
    ROUND(h, a, b, c, d, e, f, g, 0x71374491, w1);
    ROUND(g, h, a, b, c, d, e, f, 0xb5c0fbcf, w2);
    ROUND(f, g, h, a, b, c, d, e, 0xe9b5dba5, w3);
    ROUND(e, f, g, h, a, b, c, d, 0x3956c25b, w4);
    ROUND(d, e, f, g, h, a, b, c, 0x59f111f1, w5);
    ROUND(c, d, e, f, g, h, a, b, 0x923f82a4, w6);
    ROUND(b, c, d, e, f, g, h, a, 0xab1c5ed5, w7);
    ROUND(a, b, c, d, e, f, g, h, 0xd807aa98, w8);
    ROUND(h, a, b, c, d, e, f, g, 0x12835b01, w9);
    ROUND(g, h, a, b, c, d, e, f, 0x243185be, w10);
    ROUND(f, g, h, a, b, c, d, e, 0x550c7dc3, w11);
    ROUND(e, f, g, h, a, b, c, d, 0x72be5d74, w12);
    ROUND(d, e, f, g, h, a, b, c, 0x80deb1fe, w13);
    ROUND(c, d, e, f, g, h, a, b, 0x9bdc06a7, w14);
    ROUND(b, c, d, e, f, g, h, a, 0xc19bf174, w15);
    // From here each round first makes its own word. Round 16 turns w0 into W16 from W14, W9, W1
    // and the old W0. The rounds must stay in order, since W18 already needs the new w0. ROUND
    // must also name its w argument just once, or the expansion would run twice.
    ROUND(a, b, c, d, e, f, g, h, 0xe49b69c1, EXPAND(w0, w14, w9, w1));
    ROUND(h, a, b, c, d, e, f, g, 0xefbe4786, EXPAND(w1, w15, w10, w2));
    ROUND(g, h, a, b, c, d, e, f, 0x0fc19dc6, EXPAND(w2, w0, w11, w3));
    ROUND(f, g, h, a, b, c, d, e, 0x240ca1cc, EXPAND(w3, w1, w12, w4));
    ROUND(e, f, g, h, a, b, c, d, 0x2de92c6f, EXPAND(w4, w2, w13, w5));
    ROUND(d, e, f, g, h, a, b, c, 0x4a7484aa, EXPAND(w5, w3, w14, w6));
    ROUND(c, d, e, f, g, h, a, b, 0x5cb0a9dc, EXPAND(w6, w4, w15, w7));
    ROUND(b, c, d, e, f, g, h, a, 0x76f988da, EXPAND(w7, w5, w0, w8));
    ROUND(a, b, c, d, e, f, g, h, 0x983e5152, EXPAND(w8, w6, w1, w9));
    ROUND(h, a, b, c, d, e, f, g, 0xa831c66d, EXPAND(w9, w7, w2, w10));
    ROUND(g, h, a, b, c, d, e, f, 0xb00327c8, EXPAND(w10, w8, w3, w11));
    ROUND(f, g, h, a, b, c, d, e, 0xbf597fc7, EXPAND(w11, w9, w4, w12));
    ROUND(e, f, g, h, a, b, c, d, 0xc6e00bf3, EXPAND(w12, w10, w5, w13));
    ROUND(d, e, f, g, h, a, b, c, 0xd5a79147, EXPAND(w13, w11, w6, w14));
    ROUND(c, d, e, f, g, h, a, b, 0x06ca6351, EXPAND(w14, w12, w7, w15));
    ROUND(b, c, d, e, f, g, h, a, 0x14292967, EXPAND(w15, w13, w8, w0));
    ROUND(a, b, c, d, e, f, g, h, 0x27b70a85, EXPAND(w0, w14, w9, w1));
    ROUND(h, a, b, c, d, e, f, g, 0x2e1b2138, EXPAND(w1, w15, w10, w2));
    ROUND(g, h, a, b, c, d, e, f, 0x4d2c6dfc, EXPAND(w2, w0, w11, w3));
    ROUND(f, g, h, a, b, c, d, e, 0x53380d13, EXPAND(w3, w1, w12, w4));
    ROUND(e, f, g, h, a, b, c, d, 0x650a7354, EXPAND(w4, w2, w13, w5));
    ROUND(d, e, f, g, h, a, b, c, 0x766a0abb, EXPAND(w5, w3, w14, w6));
    ROUND(c, d, e, f, g, h, a, b, 0x81c2c92e, EXPAND(w6, w4, w15, w7));
    ROUND(b, c, d, e, f, g, h, a, 0x92722c85, EXPAND(w7, w5, w0, w8));
    ROUND(a, b, c, d, e, f, g, h, 0xa2bfe8a1, EXPAND(w8, w6, w1, w9));
    ROUND(h, a, b, c, d, e, f, g, 0xa81a664b, EXPAND(w9, w7, w2, w10));
    ROUND(g, h, a, b, c, d, e, f, 0xc24b8b70, EXPAND(w10, w8, w3, w11));
    ROUND(f, g, h, a, b, c, d, e, 0xc76c51a3, EXPAND(w11, w9, w4, w12));
    ROUND(e, f, g, h, a, b, c, d, 0xd192e819, EXPAND(w12, w10, w5, w13));
    ROUND(d, e, f, g, h, a, b, c, 0xd6990624, EXPAND(w13, w11, w6, w14));
    ROUND(c, d, e, f, g, h, a, b, 0xf40e3585, EXPAND(w14, w12, w7, w15));
    ROUND(b, c, d, e, f, g, h, a, 0x106aa070, EXPAND(w15, w13, w8, w0));
    ROUND(a, b, c, d, e, f, g, h, 0x19a4c116, EXPAND(w0, w14, w9, w1));
    ROUND(h, a, b, c, d, e, f, g, 0x1e376c08, EXPAND(w1, w15, w10, w2));
    ROUND(g, h, a, b, c, d, e, f, 0x2748774c, EXPAND(w2, w0, w11, w3));
    ROUND(f, g, h, a, b, c, d, e, 0x34b0bcb5, EXPAND(w3, w1, w12, w4));
    ROUND(e, f, g, h, a, b, c, d, 0x391c0cb3, EXPAND(w4, w2, w13, w5));
    ROUND(d, e, f, g, h, a, b, c, 0x4ed8aa4a, EXPAND(w5, w3, w14, w6));
    ROUND(c, d, e, f, g, h, a, b, 0x5b9cca4f, EXPAND(w6, w4, w15, w7));
    ROUND(b, c, d, e, f, g, h, a, 0x682e6ff3, EXPAND(w7, w5, w0, w8));
    ROUND(a, b, c, d, e, f, g, h, 0x748f82ee, EXPAND(w8, w6, w1, w9));
    ROUND(h, a, b, c, d, e, f, g, 0x78a5636f, EXPAND(w9, w7, w2, w10));
    ROUND(g, h, a, b, c, d, e, f, 0x84c87814, EXPAND(w10, w8, w3, w11));
    ROUND(f, g, h, a, b, c, d, e, 0x8cc70208, EXPAND(w11, w9, w4, w12));
    ROUND(e, f, g, h, a, b, c, d, 0x90befffa, EXPAND(w12, w10, w5, w13));
    ROUND(d, e, f, g, h, a, b, c, 0xa4506ceb, EXPAND(w13, w11, w6, w14));
    ROUND(c, d, e, f, g, h, a, b, 0xbef9a3f7, EXPAND(w14, w12, w7, w15));
    ROUND(b, c, d, e, f, g, h, a, 0xc67178f2, EXPAND(w15, w13, w8, w0));

    // 64 rounds are a multiple of eight, so a to h line up with state[0] to state[7] again. The
    // additions wrap modulo 2^32, as the algorithm requires.
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
    ctx->state[4] += e;
    ctx->state[5] += f;
    ctx->state[6] += g;
    ctx->state[7] += h;
}

#undef ROUND
#undef EXPAND
#undef CH
#undef SSIG1
#undef SSIG0
#undef BSIG1
#undef BSIG0

void sha256_update(sha256_ctx* ctx, const uint8_t* data, uint32_t length) {
    // Returning here keeps a null data pointer with zero length away from memcpy.
    if (length == 0) {
        return;
    }
    // Must be read before the count grows. The low word is enough, because 2^32 is a multiple of
    // 64.
    uint32_t used = ctx->total[0] % 64u;
    ctx->total[0] += length;
    // A sum smaller than what was added has wrapped: 0xFFFFFFF0 + 0x20 gives 0x10, so one is
    // carried into the high word.
    if (ctx->total[0] < length) {
        ctx->total[1] += 1;
    }
    // Completes a waiting block first. With 60 bytes held and 100 arriving, 4 fill the buffer, 64
    // are hashed directly and 32 are kept. If the new bytes cannot complete the block, the loop
    // below does not run either, and they are appended at used.
    if (used > 0 && length >= 64u - used) {
        const uint32_t fill = 64u - used;
        std::memcpy(ctx->buffer + used, data, fill);
        sha256_block(ctx, ctx->buffer);
        data += fill;
        length -= fill;
        used = 0;
    }
    while (length >= 64u) {
        sha256_block(ctx, data);
        data += 64;
        length -= 64u;
    }
    if (length > 0) {
        std::memcpy(ctx->buffer + used, data, length);
    }
}

void sha256_final(sha256_ctx* ctx, uint8_t out[SHA256_DIGEST_SIZE]) {
    // Taken before padding: the pad and the length are not message bytes.
    uint8_t length_bits[8];
    // Turns the byte count into a 64-bit bit count. The top three bits of the low word move into
    // the high word: 0x20000000 bytes give high word 1 and low word 0.
    store_be32(length_bits, (ctx->total[1] << 3) | (ctx->total[0] >> 29));
    store_be32(length_bits + 4, ctx->total[0] << 3);

    static const uint8_t pad[64] = {0x80};
    const uint32_t used = ctx->total[0] % 64u;
    // Pads until 8 bytes are left in a block. After 3 message bytes that takes 53; after 56 the
    // length no longer fits, so 64 are added and a second block is used. The amount is between 1
    // and 64, so the pad array suffices.
    sha256_update(ctx, pad, used < 56u ? 56u - used : 120u - used);
    // These 8 bytes complete the last block, so sha256_update compresses it and the state is
    // final.
    sha256_update(ctx, length_bits, 8);

    for (int i = 0; i < 8; ++i) {
        store_be32(out + 4 * i, ctx->state[i]);
    }
}
