/*
 * Checks that a frame laid out once as RTP packets can serve many receivers, by comparing it byte
 * for byte with packetizing the frame again for each of them. The packetizer's output is collected
 * per guest as the reference. The shared layout is then read packet by packet through its offsets
 * and lengths, and the bytes that differ between guests are written into copies, so the layout
 * stays the same for the next guest.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "media/RTPFramePackets.h"
#include "media/RTPPacketizer.h"

namespace {

using Block = std::vector<uint8_t>;

// What the packetizer writes for one guest (its channel and sequence counter).
std::vector<Block> GuestPackets(SRTPTrackParameters track, int32_t iChannel, uint16_t wSequence, int iKind,
                                const Block& frame, uint32_t dwTimestamp) {
    // The track is a copy and the counter is this call's own parameter, so the packetizer can
    // advance the sequence without touching the caller's values. The sink copies each packet,
    // which keeps the blocks independent of the buffer they were written in.
    std::vector<Block> blocks;
    track.iInterleave = iChannel;
    track.pwSequence = &wSequence;
    const RTPPacketSink sink = [&](const uint8_t* p, int32_t n) {
        blocks.emplace_back(p, p + n);
        return true;
    };
    const int32_t iSize = static_cast<int32_t>(frame.size());
    if (iKind == 1) rtp::PacketizeH264Frame(track, frame.data(), iSize, dwTimestamp, true, sink);
    if (iKind == 2) rtp::PacketizeAACFrame(track, frame.data(), iSize, dwTimestamp, sink);
    if (iKind == 3) rtp::PacketizePlainAudio(track, frame.data(), iSize, dwTimestamp, sink);
    return blocks;
}

// A frame laid out once gives every guest, from its own first bytes and the shared rest, exactly the
// packets the packetizer writes for it: interleaved with its channel and sequence numbers, and over
// UDP (the block without its prefix) with its sequence numbers. Video units longer than the payload
// limit go as FU-A on both forms.
TEST(RTPFramePacketsTest, EveryGuestGetsThePacketizersPacketsFromTheSharedLayout) {
    // An Annex B frame with four units (types 9, 7, 8 and 5) behind start codes of both three and
    // four bytes. The filler makes the last unit 3001 bytes, too long for a payload of 1400. Its
    // neighbouring bytes differ by 7 modulo 256, so two zeros in a row, and with them a false
    // start code, cannot occur.
    Block video = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 1, 0x68, 4, 0, 0, 0, 1, 0x65};
    for (int i = 0; i < 3000; ++i) video.push_back(static_cast<uint8_t>(i * 7 + 1));
    const Block aac(200, 0x21);
    const Block pcmu(400, 0x7F);
    struct Case {
        int iKind;
        const Block* pFrame;
        int32_t iMaxPayload;
    } cases[] = {
        {1, &video, rtp::kMaxInterleavedPayload}, {1, &video, 1400}, {2, &aac, 1400}, {3, &pcmu, 160}};
    for (const Case& c : cases) {
        // Kind and limit make one number that names the failing case: 101400 is H.264 with a
        // payload limit of 1400.
        SCOPED_TRACE(c.iKind * 100000 + c.iMaxPayload);
        SRTPTrackParameters track;
        track.uchPayloadType = c.iKind == 1 ? 97 : c.iKind == 2 ? 96 : 0;
        track.dwSSRC = 0x51560110;
        track.iMaxPayload = c.iMaxPayload;
        CRTPFramePackets packets;
        const int32_t iSize = static_cast<int32_t>(c.pFrame->size());
        ASSERT_TRUE(c.iKind == 1   ? packets.LayOutH264(track, c.pFrame->data(), iSize, 0x01020304)
                    : c.iKind == 2 ? packets.LayOutAAC(track, c.pFrame->data(), iSize, 0x01020304)
                                   : packets.LayOutPlainAudio(track, c.pFrame->data(), iSize, 0x01020304));
        // The second guest starts just below the 16-bit limit, so its packets are numbered 65534,
        // 65535 and then 0. Both forms must wrap alike.
        const struct {
            int32_t iChannel;
            uint16_t wSequence;
        } guests[] = {{0, 0}, {2, 0xFFFE}, {6, 1234}};
        for (const auto& guest : guests) {
            const std::vector<Block> expected =
                GuestPackets(track, guest.iChannel, guest.wSequence, c.iKind, *c.pFrame, 0x01020304);
            // The counts must agree before the loop, which uses one index for both sets of
            // packets.
            ASSERT_EQ(expected.size(), static_cast<size_t>(packets.Count()));
            uint16_t wSequence = guest.wSequence;
            for (int32_t i = 0; i < packets.Count(); ++i) {
                const uint8_t* pBlock = packets.Data() + packets.Offset(i);
                // The guest's first bytes go into a separate buffer, with the shared block only
                // read. The rest of the packet is appended from the block at the point where those
                // bytes end.
                Block own(CRTPFramePackets::kGuestBytes);
                CRTPFramePackets::WriteGuestBytes(pBlock, static_cast<uint8_t>(guest.iChannel), wSequence,
                                                  own.data());
                Block interleaved = own;
                interleaved.insert(interleaved.end(), pBlock + CRTPFramePackets::kGuestBytes,
                                   pBlock + packets.Length(i));
                EXPECT_EQ(expected[static_cast<size_t>(i)], interleaved);
                Block datagram(pBlock + rtp::kInterleavedPrefixSize, pBlock + packets.Length(i));
                // The sequence is set in the copied datagram, whose first byte is the start of the
                // RTP header now that the prefix is left off.
                CRTPFramePackets::SetSequence(datagram.data(), wSequence);
                EXPECT_EQ(Block(expected[static_cast<size_t>(i)].begin() + rtp::kInterleavedPrefixSize,
                                expected[static_cast<size_t>(i)].end()),
                          datagram);
                ++wSequence;
            }
        }
        EXPECT_GT(packets.Size(), iSize);
    }
    // A frame the packetizer refuses leaves nothing laid out.
    CRTPFramePackets packets;
    SRTPTrackParameters track;
    // A successful layout comes first, so the zero count and size below show that a refusal also
    // drops the earlier packets.
    ASSERT_TRUE(packets.LayOutPlainAudio(track, pcmu.data(), 10, 0));
    const Block tooLong(9000, 1);
    EXPECT_FALSE(packets.LayOutAAC(track, tooLong.data(), static_cast<int32_t>(tooLong.size()), 0));
    EXPECT_EQ(0, packets.Count());
    EXPECT_EQ(0, packets.Size());
}

}  // namespace
