#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "media/RTPPacketizer.h"

namespace {

using Block = std::vector<uint8_t>;

struct Collector {
    std::vector<Block> blocks;
    RTPPacketSink Sink() {
        return [this](const uint8_t* p, int32_t n) {
            blocks.emplace_back(p, p + n);
            return true;
        };
    }
};

uint16_t SequenceOf(const Block& rtp, size_t offset) {
    return static_cast<uint16_t>((rtp[offset + 2] << 8) | rtp[offset + 3]);
}

TEST(RTPPacketizerTest, SmallUnitIsOneInterleavedPacketWithMarkerAndHeaderFields) {
    uint16_t wSequence = 0xFFFF;
    SRTPTrackParameters track;
    track.uchPayloadType = 97;
    track.dwSSRC = 0x01020304;
    track.iInterleave = 2;
    track.iMaxPayload = rtp::kMaxInterleavedPayload;
    track.pwSequence = &wSequence;
    const Block frame = {0, 0, 0, 1, 0x65, 0xAA, 0xBB};
    Collector out;
    ASSERT_EQ(1, rtp::PacketizeH264Frame(track, frame.data(), static_cast<int32_t>(frame.size()), 0x11223344,
                                         true, out.Sink()));
    const Block expected = {0x24, 2,    0, 15, 0x80, 0x80 | 97, 0xFF, 0xFF, 0x11, 0x22,
                            0x33, 0x44, 1, 2,  3,    4,         0x65, 0xAA, 0xBB};
    EXPECT_EQ(expected, out.blocks[0]);
    EXPECT_EQ(0, wSequence);  // wrapped: one number per packet
}

TEST(RTPPacketizerTest, AccessUnitIsSplitAtStartCodesAndOnlyTheLastUnitCarriesTheMarker) {
    uint16_t wSequence = 10;
    SRTPTrackParameters track;
    track.iInterleave = -1;
    track.pwSequence = &wSequence;
    const Block frame = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x67, 1, 2,
                         0, 0, 0, 1, 0x68, 3,    0, 0, 1, 0x65, 4, 5};
    Collector out;
    ASSERT_EQ(4, rtp::PacketizeH264Frame(track, frame.data(), static_cast<int32_t>(frame.size()), 0, true,
                                         out.Sink()));
    const uint8_t types[4] = {0x09, 0x67, 0x68, 0x65};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(types[i], out.blocks[i][12]);
        EXPECT_EQ(i == 3, (out.blocks[i][1] & 0x80) != 0);
        EXPECT_EQ(10 + i, SequenceOf(out.blocks[i], 0));
    }
    EXPECT_EQ((Block{0x65, 4, 5}), Block(out.blocks[3].begin() + 12, out.blocks[3].end()));
}

TEST(RTPPacketizerTest, UnitOf64KiBAndMoreIsCutIntoFUAFragmentsOverTheConnection) {
    uint16_t wSequence = 0;
    SRTPTrackParameters track;
    track.iInterleave = 0;
    track.iMaxPayload = rtp::kMaxInterleavedPayload;
    track.pwSequence = &wSequence;
    Block frame = {0, 0, 0, 1, 0x65};
    for (int i = 0; i < 150000; ++i) frame.push_back(static_cast<uint8_t>(i * 7 + 1));
    Collector out;
    const int32_t count =
        rtp::PacketizeH264Frame(track, frame.data(), static_cast<int32_t>(frame.size()), 0, true, out.Sink());
    ASSERT_EQ(3, count);
    Block rebuilt = {0, 0, 0, 1};
    for (size_t i = 0; i < out.blocks.size(); ++i) {
        const Block& b = out.blocks[i];
        const size_t length = static_cast<size_t>((b[2] << 8) | b[3]);
        ASSERT_EQ(b.size(), length + 4);  // the 16-bit length is the RTP packet's
        EXPECT_EQ(0x60 | 28, b[16]);      // F and NRI of 0x65, type 28
        EXPECT_EQ((i == 0 ? 0x80 : 0) | (i == 2 ? 0x40 : 0) | 0x05, b[17]);
        EXPECT_EQ(i == 2, (b[5] & 0x80) != 0);
        if (i == 0) rebuilt.push_back(static_cast<uint8_t>((b[16] & 0xE0) | (b[17] & 0x1F)));
        rebuilt.insert(rebuilt.end(), b.begin() + 18, b.end());
    }
    EXPECT_EQ(frame, rebuilt);
}

TEST(RTPPacketizerTest, FragmentsOfAUnitArrivingApartAreFUAWithStartAndEndBits) {
    uint16_t wSequence = 0;
    SRTPTrackParameters track;
    track.pwSequence = &wSequence;
    const Block first = {1, 2, 3}, last = {4, 5};
    Collector out;
    ASSERT_EQ(1, rtp::PacketizeH264Fragment(track, 0x41, first.data(), 3, true, false, 9, out.Sink()));
    ASSERT_EQ(1, rtp::PacketizeH264Fragment(track, 0x41, last.data(), 2, false, true, 9, out.Sink()));
    EXPECT_EQ((Block{0x5C, 0x81, 1, 2, 3}), Block(out.blocks[0].begin() + 12, out.blocks[0].end()));
    EXPECT_EQ((Block{0x5C, 0x41, 4, 5}), Block(out.blocks[1].begin() + 12, out.blocks[1].end()));
    EXPECT_EQ(0, out.blocks[0][1] & 0x80);
    EXPECT_NE(0, out.blocks[1][1] & 0x80);
}

TEST(RTPPacketizerTest, AACFrameGoesBehindOneAUHeader) {
    uint16_t wSequence = 3;
    SRTPTrackParameters track;
    track.uchPayloadType = 96;
    track.pwSequence = &wSequence;
    Block frame(300, 0x33);
    Collector out;
    ASSERT_TRUE(rtp::PacketizeAACFrame(track, frame.data(), 300, 1024, out.Sink()));
    const Block& b = out.blocks[0];
    EXPECT_EQ((Block{0x00, 0x10, static_cast<uint8_t>(300 >> 5), static_cast<uint8_t>((300 & 31) << 3)}),
              Block(b.begin() + 12, b.begin() + 16));
    EXPECT_EQ(316u, b.size());
    Block big(9000, 1);
    EXPECT_FALSE(rtp::PacketizeAACFrame(track, big.data(), 9000, 0, out.Sink()));
}

TEST(RTPPacketizerTest, TimestampsScaleMicrosecondsByTheClockRate) {
    struct Case {
        int64_t llMicroseconds;
        int32_t iRate;
        uint32_t dwExpected;
    };
    const Case cases[] = {
        {1'000'000, 90000, 90000},
        {40'000, 48000, 1920},
        {86'400'000'000LL, 90000, static_cast<uint32_t>(7'776'000'000ULL)},  // a day: low 32 bits
        {-1, 90000, 0xFFFFFFFFu},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.dwExpected, rtp::TimestampOf(c.llMicroseconds, c.iRate)) << c.llMicroseconds;
}

TEST(RTPPacketizerTest, ADTSHeaderGivesHeaderAndFrameLength) {
    const uint8_t adts[7] = {0xFF, 0xF1, 0x4C, 0x40, 0x18, 0xFF, 0xFC};
    int32_t iHeader = 0, iFrame = 0;
    ASSERT_TRUE(rtp::ReadADTSHeader(adts, 7, &iHeader, &iFrame));
    EXPECT_EQ(7, iHeader);
    EXPECT_EQ(199, iFrame);
    const uint8_t bad[7] = {0xFF, 0x01, 0, 0, 0, 0, 0};
    EXPECT_FALSE(rtp::ReadADTSHeader(bad, 7, &iHeader, &iFrame));
    EXPECT_FALSE(rtp::ReadADTSHeader(adts, 6, &iHeader, &iFrame));
}

TEST(RTPPacketizerTest, RefusingSinkStopsTheFrame) {
    uint16_t wSequence = 0;
    SRTPTrackParameters track;
    track.pwSequence = &wSequence;
    const Block frame = {0, 0, 0, 1, 0x09, 0, 0, 0, 1, 0x65, 1};
    int calls = 0;
    EXPECT_EQ(-1, rtp::PacketizeH264Frame(track, frame.data(), static_cast<int32_t>(frame.size()), 0, true,
                                          [&](const uint8_t*, int32_t) { return ++calls > 5; }));
    EXPECT_EQ(1, calls);
}

}  // namespace
