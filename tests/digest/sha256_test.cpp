/*
 * Checks an incremental SHA-256 implementation in two ways: against fixed digests written in the
 * tests, and against OpenSSL run on the same bytes. Digests are compared as lower-case hex text,
 * so a failure prints both values readably. Most tests go through digest_in_pieces, which sets up
 * a context, feeds it one or more updates and finalizes it. The zero-length and long-message tests
 * handle the context themselves, because they compare its raw bytes or overwrite its counters
 * between those steps. Random input comes from fixed seeds, so a failing case repeats on the next
 * run.
 */
#include "digest/sha256.h"

// The long-length test drives OpenSSL's low-level context, which 3.0 marks
// deprecated; asking for the 1.1.1 interface keeps it warning-free.
#define OPENSSL_API_COMPAT 10101
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Writes the high half of each byte first and keeps leading zeros, so 0x0f becomes "0f" and 32
// bytes give 64 characters. The letters must stay lower case to match the digest literals below.
std::string hex(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 0x0f];
    }
    return s;
}

// Starts from a dirty context so that a field sha256_init forgets shows up.
void dirty_init(sha256_ctx* ctx) {
    std::memset(ctx, 0xa5, sizeof *ctx);
    sha256_init(ctx);
}

// Ends the computation, so it has to be the last call made on ctx.
std::string finish(sha256_ctx* ctx) {
    uint8_t out[32];
    sha256_final(ctx, out);
    return hex(out, sizeof out);
}

// Digest of data[0 .. sum of pieces), absorbed one update per piece.
std::string digest_in_pieces(const uint8_t* data, const std::vector<uint32_t>& pieces) {
    sha256_ctx ctx;
    dirty_init(&ctx);
    // The pieces must not add up to more than the bytes behind data, as nothing here checks that.
    // An empty list makes no update at all and gives the digest of the empty message.
    for (uint32_t n : pieces) {
        sha256_update(&ctx, data, n);
        data += n;
    }
    return finish(&ctx);
}

std::string digest_of(const std::string& s) {
    // An empty string still makes one update, of length 0, unlike an empty list of pieces.
    return digest_in_pieces(reinterpret_cast<const uint8_t*>(s.data()), {static_cast<uint32_t>(s.size())});
}

std::string openssl_digest(const uint8_t* data, size_t n) {
    uint8_t out[SHA256_DIGEST_LENGTH];
    SHA256(data, n, out);
    return hex(out, sizeof out);
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        // Keeps the low 8 bits of each 32-bit output. The standard fixes the mt19937 sequence, so
        // a seed gives the same bytes on every platform.
        b = static_cast<uint8_t>(gen());
    }
    return v;
}

// 130 bytes: two full blocks and two bytes over.
const std::string text130 =
    "Each chunk frame carries a digest trailer; this text spans two full blocks "
    "and leaves two bytes over for the final block to pad!!!";

// These digests do not depend on OpenSSL, so they still catch an error that both implementations
// might share. Padding adds one marker byte and an 8-byte length: 55 + 1 + 8 = 64 just fills a
// block, while 56 makes 65 and spills over. A million bytes is exactly 15625 blocks, so its last
// block is padding only.
TEST(Sha256, KnownDigests) {
    struct Case {
        const char* name;
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448-bit", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // Around the padding boundary: up to 55 bytes the length still fits in
        // the last block, from 56 on it needs a second one.
        {"a x 55", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {"a x 56", std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {"a x 57", std::string(57, 'a'), "f13b2d724659eb3bf47f2dd6af1accc87b81f09f59f2b75e5c0bed6589dfe8c6"},
        {"a x 58", std::string(58, 'a'), "d5c039b748aa64665782974ec3dc3025c042edf54dcdc2b5de31385b094cb678"},
        {"a x 59", std::string(59, 'a'), "111bb261277afd65f0744b247cd3e47d386d71563d0ed995517807d5ebd4fba3"},
        {"a x 60", std::string(60, 'a'), "11ee391211c6256460b6ed375957fadd8061cafbb31daf967db875aebd5aaad4"},
        {"a x 61", std::string(61, 'a'), "35d5fc17cfbbadd00f5e710ada39f194c5ad7c766ad67072245f1fad45f0f530"},
        {"a x 62", std::string(62, 'a'), "f506898cc7c2e092f9eb9fadae7ba50383f5b46a2a4fe5597dbb553a78981268"},
        {"a x 63", std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {"a x 64", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(digest_of(c.message), c.digest);
    }
}

TEST(Sha256, PiecewiseUpdatesMatchTheWholeText) {
    // Has to stop the test on failure, since the splits below read 130 bytes whatever the real
    // size is.
    ASSERT_EQ(text130.size(), 130u);
    const auto* data = reinterpret_cast<const uint8_t*>(text130.data());
    // Each split adds up to 130, which is why one expected digest serves them all.
    const std::vector<std::vector<uint32_t>> splits = {
        {130},
        {1, 63, 64, 2},   // fills the buffer exactly, then a direct block
        {2, 64, 63, 1},   // every update straddles a block boundary
        {64, 64, 2},
        std::vector<uint32_t>(130, 1),
    };
    for (const auto& pieces : splits) {
        SCOPED_TRACE(::testing::PrintToString(pieces));
        EXPECT_EQ(digest_in_pieces(data, pieces),
                  "2d7cd255063aa85491bae7e7073956e21de8a41ab4bf6ba587a8663905bef1a3");
    }
}

TEST(Sha256, ZeroLengthUpdateChangesNothing) {
    const auto* data = reinterpret_cast<const uint8_t*>(text130.data());
    // Covers an empty context, one with 70 - 64 = 6 bytes waiting for a full block, and one that
    // ends exactly on a block boundary.
    for (uint32_t absorbed : {0u, 70u, 128u}) {
        SCOPED_TRACE(absorbed);
        sha256_ctx ctx;
        dirty_init(&ctx);
        sha256_update(&ctx, data, absorbed);
        sha256_ctx before;
        // Copying raw bytes brings any struct padding along, so the memcmp below can only differ
        // if an update wrote to ctx.
        std::memcpy(&before, &ctx, sizeof ctx);

        sha256_update(&ctx, data + absorbed, 0);
        sha256_update(&ctx, nullptr, 0);

        EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0);
        // Comes after the comparison because finalizing works on ctx itself. It also shows that
        // the bytes absorbed earlier still count.
        EXPECT_EQ(finish(&ctx), openssl_digest(data, absorbed));
    }
}

TEST(Sha256, MatchesOpenSslAtEveryLength) {
    const std::vector<uint8_t> data = random_bytes(4096, 20240611u);
    for (uint32_t n = 0; n <= data.size(); ++n) {
        SCOPED_TRACE(n);
        // ASSERT rather than EXPECT ends the test at the first bad length instead of reporting up
        // to 4097 of them.
        ASSERT_EQ(digest_in_pieces(data.data(), {n}), openssl_digest(data.data(), n));
    }
}

TEST(Sha256, MatchesOpenSslOverRandomSplits) {
    const std::vector<uint8_t> data = random_bytes(4096, 7u);
    std::mt19937 gen(12345u);
    // Zero-length pieces included; pieces reach past a block so that both
    // the buffered and the direct path are taken.
    std::uniform_int_distribution<uint32_t> piece(0, 150);
    for (uint32_t n = 0; n <= data.size(); ++n) {
        std::vector<uint32_t> pieces;
        for (uint32_t left = n; left > 0;) {
            // Capping at left makes the pieces add up to exactly n. A draw of 0 is kept as a piece
            // and leaves left unchanged, so the loop simply draws again.
            const uint32_t p = std::min(piece(gen), left);
            pieces.push_back(p);
            left -= p;
        }
        SCOPED_TRACE(::testing::PrintToString(pieces));
        ASSERT_EQ(digest_in_pieces(data.data(), pieces), openssl_digest(data.data(), n));
    }
}

// Absorbing gigabytes is too slow for a unit test, so both implementations
// start from the same forged mid-state that claims that many bytes already.
TEST(Sha256, LongMessageLengthMatchesOpenSsl) {
    struct Case {
        const char* name;
        uint64_t absorbed;  // a multiple of 64, so no bytes are waiting
        uint32_t tail;
    };
    // In the second case 0xffffffc0 + 100 wraps the low word to 36 and carries 1 into the high
    // word. In the third, 60 bytes stop 4 short of 2^32, so only the padding passes it.
    const Case cases[] = {
        {"bit count spills into the high word", uint64_t{1} << 29, 10},
        {"byte count carries during an update", 0xffffffc0u, 100},
        {"padding crosses 2^32 bytes", 0xffffffc0u, 60},
        {"high word already set", (uint64_t{3} << 32) | 0xfffff000u, 200},
    };
    const std::vector<uint8_t> tail = random_bytes(200, 99u);
    const std::vector<uint8_t> seed = random_bytes(32, 5u);
    uint32_t mid_state[8];
    std::memcpy(mid_state, seed.data(), sizeof mid_state);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sha256_ctx ours;
        dirty_init(&ours);
        // The counters hold bytes, low word first. They and the state are set after dirty_init,
        // which would otherwise overwrite them.
        ours.total[0] = static_cast<uint32_t>(c.absorbed);
        ours.total[1] = static_cast<uint32_t>(c.absorbed >> 32);
        std::memcpy(ours.state, mid_state, sizeof mid_state);
        sha256_update(&ours, tail.data(), c.tail);

        SHA256_CTX theirs;
        SHA256_Init(&theirs);
        std::memcpy(theirs.h, mid_state, sizeof mid_state);
        // OpenSSL counts bits, not bytes: the low word is the count times 8, and shifting right by
        // 29 gives the bits above the 32nd. For 2^29 bytes that is Nl = 0 and Nh = 1.
        theirs.Nl = static_cast<SHA_LONG>(c.absorbed << 3);
        theirs.Nh = static_cast<SHA_LONG>(c.absorbed >> 29);
        SHA256_Update(&theirs, tail.data(), c.tail);
        uint8_t expected[SHA256_DIGEST_LENGTH];
        SHA256_Final(expected, &theirs);

        EXPECT_EQ(finish(&ours), hex(expected, sizeof expected));
    }
}

} // namespace
