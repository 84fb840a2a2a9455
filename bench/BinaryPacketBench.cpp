// bench-links: qvx_records
// Builds and parses 1,100-byte live video packets (33 fixed bytes + 1,067 payload bytes), one million
// per run, with the packet class and with a hand-written memcpy encoder/decoder of the same layout as
// the baseline. The packet writes into a borrowed 1,600-byte region as a pool packet does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "records/BinaryPacketFields.h"

namespace {

constexpr uint32_t kPacketLength = 1100;
constexpr uint32_t kFixedLength = 33;
constexpr uint32_t kPayloadLength = kPacketLength - kFixedLength;
constexpr int64_t kPackets = 1'000'000;

std::vector<uint8_t> MakePayload() {
    std::vector<uint8_t> p(kPayloadLength);
    for (uint32_t i = 0; i < kPayloadLength; ++i) p[i] = static_cast<uint8_t>(i * 7);
    return p;
}

// The baseline: fields stored with memcpy in host order (little-endian here), no checks but the ones
// any parser needs (magic, version, type, declared payload length).
struct SHandMedia {
    uint32_t deviceID, channel, index, flags, payloadLength;
    uint64_t timestamp;
    const uint8_t* payload;
};

inline uint32_t HandEncode(uint8_t* out, const SHandMedia& m) {
    std::memcpy(out, "QVX\x01\x02", 5);
    std::memcpy(out + 5, &m.deviceID, 4);
    std::memcpy(out + 9, &m.channel, 4);
    std::memcpy(out + 13, &m.index, 4);
    std::memcpy(out + 17, &m.flags, 4);
    std::memcpy(out + 21, &m.payloadLength, 4);
    std::memcpy(out + 25, &m.timestamp, 8);
    std::memcpy(out + 33, m.payload, m.payloadLength);
    return 33 + m.payloadLength;
}

inline bool HandDecode(const uint8_t* in, uint32_t length, SHandMedia& m) {
    if (length < 33 || std::memcmp(in, "QVX", 3) != 0 || in[4] != 2 || in[3] != 1) return false;
    std::memcpy(&m.deviceID, in + 5, 4);
    std::memcpy(&m.channel, in + 9, 4);
    std::memcpy(&m.index, in + 13, 4);
    std::memcpy(&m.flags, in + 17, 4);
    std::memcpy(&m.payloadLength, in + 21, 4);
    std::memcpy(&m.timestamp, in + 25, 8);
    m.payload = in + 33;
    return m.payloadLength == length - 33;
}

void BM_HandMemcpyBuildAndParse(benchmark::State& state) {
    const std::vector<uint8_t> payload = MakePayload();
    std::vector<uint8_t> buffer(1600);
    SHandMedia out{42, 1, 0, 0, static_cast<uint32_t>(payload.size()), 0, payload.data()};
    // A run-time length, as the packet class has: otherwise the compiler inlines a fixed-size copy
    // (rep movsq) that is slower than the C library's memcpy and flatters nothing but the baseline.
    benchmark::DoNotOptimize(out.payloadLength);
    SHandMedia in{};
    for (auto _ : state) {
        for (int64_t i = 0; i < kPackets; ++i) {
            out.index = static_cast<uint32_t>(i);
            out.timestamp = static_cast<uint64_t>(i) * 40000;
            const uint32_t length = HandEncode(buffer.data(), out);
            benchmark::DoNotOptimize(buffer.data());
            if (!HandDecode(buffer.data(), length, in)) state.SkipWithError("decode failed");
            benchmark::DoNotOptimize(in);
        }
    }
    state.SetItemsProcessed(state.iterations() * kPackets);
    state.SetBytesProcessed(state.iterations() * kPackets * kPacketLength);
}

void BM_PacketBuildAndParse(benchmark::State& state) {
    const std::vector<uint8_t> payload = MakePayload();
    std::vector<uint8_t> region(1600);
    SBinaryPacketFields out;
    out.AttachMemory(region.data(), static_cast<uint32_t>(region.size()));
    SBinaryPacketFields in;
    SMediaPacketInfo info;
    info.m_dwMediaType = 1;
    info.m_dwDeviceID = 42;
    info.m_dwChannel = 1;
    info.m_pPayload = payload.data();
    info.m_dwPayloadLength = kPayloadLength;
    SMediaPacketInfo got;
    for (auto _ : state) {
        for (int64_t i = 0; i < kPackets; ++i) {
            info.m_dwIndex = static_cast<uint32_t>(i);
            info.m_qwTimestamp = static_cast<uint64_t>(i) * 40000;
            if (!out.CreateMediaPacket(info)) state.SkipWithError("build failed");
            benchmark::DoNotOptimize(out.m_pBuffer);
            if (in.Parse(out.m_pBuffer, out.m_iPacketLength) != bpprValid || !in.GetMediaPacketInfo(got))
                state.SkipWithError("parse failed");
            benchmark::DoNotOptimize(got);
        }
    }
    state.SetItemsProcessed(state.iterations() * kPackets);
    state.SetBytesProcessed(state.iterations() * kPackets * kPacketLength);
}

void BM_PacketBuildOnly(benchmark::State& state) {
    const std::vector<uint8_t> payload = MakePayload();
    std::vector<uint8_t> region(1600);
    SBinaryPacketFields out;
    out.AttachMemory(region.data(), static_cast<uint32_t>(region.size()));
    SMediaPacketInfo info;
    info.m_dwMediaType = 1;
    info.m_pPayload = payload.data();
    info.m_dwPayloadLength = kPayloadLength;
    for (auto _ : state) {
        for (int64_t i = 0; i < kPackets; ++i) {
            info.m_dwIndex = static_cast<uint32_t>(i);
            if (!out.CreateMediaPacket(info)) state.SkipWithError("build failed");
            benchmark::DoNotOptimize(out.m_pBuffer);
        }
    }
    state.SetItemsProcessed(state.iterations() * kPackets);
}

void BM_PacketParseOnly(benchmark::State& state) {
    const std::vector<uint8_t> payload = MakePayload();
    SBinaryPacketFields out;
    SMediaPacketInfo info;
    info.m_dwMediaType = 1;
    info.m_pPayload = payload.data();
    info.m_dwPayloadLength = kPayloadLength;
    out.CreateMediaPacket(info);
    SBinaryPacketFields in;
    for (auto _ : state) {
        for (int64_t i = 0; i < kPackets; ++i) {
            benchmark::DoNotOptimize(out.m_pBuffer);
            if (in.Parse(out.m_pBuffer, out.m_iPacketLength) != bpprValid) state.SkipWithError("parse failed");
            benchmark::DoNotOptimize(in.Index);
        }
    }
    state.SetItemsProcessed(state.iterations() * kPackets);
}

// The same pair with fixed buffer placement: both sides build into the one 64-byte aligned region and
// copy from the one 64-byte aligned payload, so the payload copy (most of a packet's cost) runs on the
// same addresses for both and the ratio shows the codec alone.
struct alignas(64) SPlacedBuffers {
    uint8_t region[1600];
    uint8_t payload[kPayloadLength];
};

SPlacedBuffers& PlacedBuffers() {
    static SPlacedBuffers buffers = [] {
        SPlacedBuffers b{};
        for (uint32_t i = 0; i < kPayloadLength; ++i) b.payload[i] = static_cast<uint8_t>(i * 7);
        return b;
    }();
    return buffers;
}

void BM_HandMemcpyBuildAndParsePlaced(benchmark::State& state) {
    SPlacedBuffers& b = PlacedBuffers();
    SHandMedia out{42, 1, 0, 0, kPayloadLength, 0, b.payload};
    benchmark::DoNotOptimize(out.payloadLength);  // a run-time length, as above
    SHandMedia in{};
    for (auto _ : state) {
        for (int64_t i = 0; i < kPackets; ++i) {
            out.index = static_cast<uint32_t>(i);
            out.timestamp = static_cast<uint64_t>(i) * 40000;
            const uint32_t length = HandEncode(b.region, out);
            benchmark::DoNotOptimize(b.region);
            if (!HandDecode(b.region, length, in)) state.SkipWithError("decode failed");
            benchmark::DoNotOptimize(in);
        }
    }
    state.SetItemsProcessed(state.iterations() * kPackets);
    state.SetBytesProcessed(state.iterations() * kPackets * kPacketLength);
}

void BM_PacketBuildAndParsePlaced(benchmark::State& state) {
    SPlacedBuffers& b = PlacedBuffers();
    SBinaryPacketFields out;
    out.AttachMemory(b.region, sizeof(b.region));
    SBinaryPacketFields in;
    SMediaPacketInfo info;
    info.m_dwMediaType = 1;
    info.m_dwDeviceID = 42;
    info.m_dwChannel = 1;
    info.m_pPayload = b.payload;
    info.m_dwPayloadLength = kPayloadLength;
    SMediaPacketInfo got;
    for (auto _ : state) {
        for (int64_t i = 0; i < kPackets; ++i) {
            info.m_dwIndex = static_cast<uint32_t>(i);
            info.m_qwTimestamp = static_cast<uint64_t>(i) * 40000;
            if (!out.CreateMediaPacket(info)) state.SkipWithError("build failed");
            benchmark::DoNotOptimize(out.m_pBuffer);
            if (in.Parse(out.m_pBuffer, out.m_iPacketLength) != bpprValid || !in.GetMediaPacketInfo(got))
                state.SkipWithError("parse failed");
            benchmark::DoNotOptimize(got);
        }
    }
    state.SetItemsProcessed(state.iterations() * kPackets);
    state.SetBytesProcessed(state.iterations() * kPackets * kPacketLength);
}

}  // namespace

BENCHMARK(BM_HandMemcpyBuildAndParsePlaced)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PacketBuildAndParsePlaced)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandMemcpyBuildAndParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PacketBuildAndParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PacketBuildOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PacketParseOnly)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
