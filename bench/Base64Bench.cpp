// bench-links: qvx_foundation
// Base64 decoding of 16 KB of text (12 KB of bytes), ours side by side with OpenSSL's EVP_DecodeBlock
// on the same input when OpenSSL is installed. "Ours" and "OpenSSL" lines of the same name compare
// directly.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Encodings.h"

#ifdef QVX_BENCH_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

constexpr size_t kTextSize = 16384;  // characters of Base64 text, a multiple of 4 without padding

const std::string& Text() {
    static const std::string text = [] {
        std::vector<uint8_t> bytes(kTextSize / 4 * 3);
        uint32_t x = 12345;
        for (uint8_t& b : bytes) {
            x = x * 1103515245u + 12345u;
            b = static_cast<uint8_t>(x >> 16);
        }
        return Base64EncodeToString(bytes.data(), bytes.size());
    }();
    return text;
}

void BM_Base64Decode16K_Ours(benchmark::State& state) {
    const std::string& text = Text();
    std::vector<uint8_t> out(text.size() / 4 * 3 + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Base64Decode(text.data(), text.size(), out.data(), out.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Base64Decode16K_Ours);

void BM_Base64Decode16KToBytes_Ours(benchmark::State& state) {
    const std::string& text = Text();
    for (auto _ : state) benchmark::DoNotOptimize(Base64DecodeToBytes(text.data(), text.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Base64Decode16KToBytes_Ours);

#ifdef QVX_BENCH_OPENSSL
void BM_Base64Decode16K_OpenSSL(benchmark::State& state) {
    const std::string& text = Text();
    std::vector<uint8_t> out(text.size() / 4 * 3 + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                                 static_cast<int>(text.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Base64Decode16K_OpenSSL);
#endif

}  // namespace

BENCHMARK_MAIN();
