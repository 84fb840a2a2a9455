// bench-links: qvx_media
// Walking the NAL units of one H.264 access unit in Annex B form (delimiter, SPS, PPS and a 10-KB
// slice of coded bytes, as the players' device stream sends 25 times a second): every video packet a
// device sends is walked once for its pictures' order.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "media/H264Units.h"

namespace {

std::vector<uint8_t> AccessUnit(size_t sliceBytes) {
    std::vector<uint8_t> data = {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f,
                                 0, 0, 1,    0x68, 0xce, 0x3c, 0x80, 0, 0, 1, 0x65, 0x88};
    std::mt19937 random(7);
    for (size_t i = 0; i < sliceBytes; ++i) {
        uint8_t byte = static_cast<uint8_t>(random());
        // Coded data never holds 00 00 0x (x <= 3): the encoder puts an 03 in between.
        const size_t n = data.size();
        if (byte <= 3 && data[n - 1] == 0 && data[n - 2] == 0) data.push_back(3);
        data.push_back(byte);
    }
    return data;
}

void WalkAccessUnit(benchmark::State& state) {
    const std::vector<uint8_t> data = AccessUnit(static_cast<size_t>(state.range(0)));
    uint32_t units = 0;
    for (auto _ : state) {
        uint32_t position = 0;
        const uint8_t* unit = nullptr;
        uint32_t length = 0;
        while (NextH264Unit(data.data(), static_cast<uint32_t>(data.size()), &position, &unit, &length)) {
            ++units;
            benchmark::DoNotOptimize(unit);
        }
    }
    benchmark::DoNotOptimize(units);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(WalkAccessUnit)->Arg(10000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
