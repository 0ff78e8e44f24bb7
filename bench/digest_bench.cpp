// Throughput of the library's SHA-256 next to OpenSSL and mbedTLS, in one run.
// Sizes: one block, a signed serial-number block, a chunk region, 1 MiB.
#include "digest/sha256.h"

#include <benchmark/benchmark.h>
#include <mbedtls/sha256.h>
#include <mbedtls/version.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace {

std::vector<uint8_t> input(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = 0x12345678u;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

void ours(benchmark::State& state) {
    const auto data = input(static_cast<size_t>(state.range(0)));
    uint8_t out[32];
    for (auto _ : state) {
        sha256_ctx ctx;
        sha256_init(&ctx);
        sha256_update(&ctx, data.data(), static_cast<uint32_t>(data.size()));
        sha256_final(&ctx, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The algorithm is fetched and the context made once, outside the timing, so
// that small sizes measure hashing rather than OpenSSL's provider lookup.
void openssl(benchmark::State& state) {
    const auto data = input(static_cast<size_t>(state.range(0)));
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (md == nullptr || ctx == nullptr) {
        state.SkipWithError("OpenSSL SHA256 unavailable");
    }
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int out_len = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, out, &out_len);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}

void mbedtls(benchmark::State& state) {
    const auto data = input(static_cast<size_t>(state.range(0)));
    uint8_t out[32];
    for (auto _ : state) {
#if MBEDTLS_VERSION_MAJOR >= 3
        mbedtls_sha256(data.data(), data.size(), out, 0);
#else
        mbedtls_sha256_ret(data.data(), data.size(), out, 0);  // renamed in 3.0
#endif
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t n : {64, 288, 19856, 1 << 20}) {
        b->Arg(n);
    }
}

} // namespace

BENCHMARK(ours)->Name("sha256/ours")->Apply(sizes);
BENCHMARK(openssl)->Name("sha256/openssl")->Apply(sizes);
BENCHMARK(mbedtls)->Name("sha256/mbedtls")->Apply(sizes);

BENCHMARK_MAIN();
