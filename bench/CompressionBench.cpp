// bench-links: qvx_foundation
// One-shot compression and inflation of message bodies beside zlib's own one-shot calls
// (compress2 at level 1, uncompress into a buffer of known size).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Compression.h"
#include "foundation/MemBlock.h"

namespace {

// An XML-ish message body: repetitive markup with varying numbers, as the connections carry.
std::vector<uint8_t> MessageBody(size_t size) {
    std::vector<uint8_t> out;
    out.reserve(size);
    uint32_t x = 12345;
    while (out.size() < size) {
        x = x * 1103515245u + 12345u;
        const std::string line = "<qvx:Parameter qvx:Name=\"Value" + std::to_string(x % 97) + "\" qvx:Value=\"" +
                                 std::to_string(x >> 8) + "\"/>\n";
        out.insert(out.end(), line.begin(), line.end());
    }
    out.resize(size);
    return out;
}

void BM_CompressBuffer(benchmark::State& state) {
    const auto body = MessageBody(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> out(compressBound(body.size()));
    for (auto _ : state) {
        uint32_t length = static_cast<uint32_t>(out.size());
        benchmark::DoNotOptimize(CompressBuffer(out.data(), &length, body.data(), static_cast<uint32_t>(body.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ZlibCompress2Level1(benchmark::State& state) {
    const auto body = MessageBody(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> out(compressBound(body.size()));
    for (auto _ : state) {
        uLongf length = out.size();
        benchmark::DoNotOptimize(compress2(out.data(), &length, body.data(), body.size(), 1));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

std::vector<uint8_t> Compressed(const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out(compressBound(body.size()));
    uLongf length = out.size();
    compress2(out.data(), &length, body.data(), body.size(), 1);
    out.resize(length);
    return out;
}

// A fresh block each time, as a connection inflating one body does.
void BM_UncompressToMemBlock(benchmark::State& state) {
    const auto body = MessageBody(static_cast<size_t>(state.range(0)));
    const auto packed = Compressed(body);
    for (auto _ : state) {
        CMemBlockPtr block;
        uint32_t length = 0;
        benchmark::DoNotOptimize(
            UncompressToMemBlock(packed.data(), static_cast<uint32_t>(packed.size()), block, &length, 1u << 26));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// zlib's uncompress needs the output size in advance; it gets it for free here.
void BM_ZlibUncompressKnownSize(benchmark::State& state) {
    const auto body = MessageBody(static_cast<size_t>(state.range(0)));
    const auto packed = Compressed(body);
    for (auto _ : state) {
        std::vector<uint8_t> out(body.size());
        uLongf length = out.size();
        benchmark::DoNotOptimize(uncompress(out.data(), &length, packed.data(), packed.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_CompressBuffer)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_ZlibCompress2Level1)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_UncompressToMemBlock)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_ZlibUncompressKnownSize)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
// zlib allocates about 256 KiB of stream state per call. Whether glibc hands that back to the system
// at every end (and faults it in again at the next start) depends on what else lies on the heap,
// which differs from one benchmark to the next; with trimming off both sides pay the same.
int main(int argc, char** argv) {
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
