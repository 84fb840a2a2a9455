/*
 * Round-trip checks for live media packets: helpers make a payload and an info struct,
 * CreateMediaPacket turns them into a buffer, and the bytes are compared with a wire image that
 * Expected assembles independently. The buffer then goes through Parse and GetMediaPacketInfo, so
 * writer and reader are held to one layout. Further cases rebuild a parsed packet after a field
 * change, offer the payload as a separate buffer, and cut or extend the wire bytes. Info structs
 * and parsed packets point into memory owned elsewhere, so those owners must live until the last
 * comparison.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/ByteOrder.h"
#include "records/BinaryPacketFields.h"

// Live media packets are written and read directly, beside the table-driven path every other type
// takes. These tests hold the two to the same bytes and the same members.

namespace {

constexpr uint32_t kLiveMediaTypes[] = {1, 2, 6, 7, 9, 10, 12, 13, 14};  // media type numbers

// Bytes step by 13 modulo 256, so byte 20 is 261 - 256 = 5. As 13 is odd, the pattern repeats only
// after 256 bytes, and a payload copied one byte off does not compare equal.
std::vector<uint8_t> Payload(uint32_t length) {
    std::vector<uint8_t> payload(length);
    for (uint32_t i = 0; i < length; ++i) payload[i] = static_cast<uint8_t>(i * 13 + 1);
    return payload;
}

// The result borrows the payload's memory, so the vector must outlive it; an empty payload becomes
// a null pointer with length 0.
SMediaPacketInfo Info(uint32_t mediaType, const std::vector<uint8_t>& payload) {
    SMediaPacketInfo info;
    info.m_dwMediaType = mediaType;
    info.m_dwDeviceID = 0x01020304;
    info.m_dwChannel = 0x0A0B0C0D;
    info.m_dwIndex = 0xFFFFFFF0;
    info.m_dwFlags = 0x80000001;
    info.m_qwTimestamp = 0x1122334455667788ULL;
    info.m_pPayload = payload.empty() ? nullptr : payload.data();
    info.m_dwPayloadLength = static_cast<uint32_t>(payload.size());
    return info;
}

// The wire form written out field by field: "QVX", type, version 2, device id, channel, index, flags,
// payload length, timestamp, payload.
std::vector<uint8_t> Expected(uint32_t packetType, const SMediaPacketInfo& info, bool withPayload) {
    // 33 fixed bytes: 3 + 1 + 1, then five 4-byte fields, then the 8-byte timestamp.
    std::vector<uint8_t> wire(33 + (withPayload ? info.m_dwPayloadLength : 0));
    std::memcpy(wire.data(), "QVX", 3);
    wire[3] = static_cast<uint8_t>(packetType);
    wire[4] = 2;
    WriteUInt32LE(&wire[5], info.m_dwDeviceID);
    WriteUInt32LE(&wire[9], info.m_dwChannel);
    WriteUInt32LE(&wire[13], info.m_dwIndex);
    WriteUInt32LE(&wire[17], info.m_dwFlags);
    WriteUInt32LE(&wire[21], info.m_dwPayloadLength);
    WriteUInt64LE(&wire[25], info.m_qwTimestamp);
    // With no payload the vector ends at byte 33, so &wire[33] would index past its end and the
    // source would be null.
    if (withPayload && info.m_dwPayloadLength != 0)
        std::memcpy(&wire[33], info.m_pPayload, info.m_dwPayloadLength);
    return wire;
}

std::vector<uint8_t> Wire(const SBinaryPacketFields& p) {
    return {p.m_pBuffer, p.m_pBuffer + p.m_iPacketLength};
}

}  // namespace

TEST(BinaryPacketLiveMediaTest, EveryLiveTypeBuildsTheFieldByFieldBytesAndReadsThemBack) {
    for (const uint32_t mediaType : kLiveMediaTypes) {
        for (const uint32_t length : {0u, 1u, 1067u}) {
            const std::vector<uint8_t> payload = Payload(length);
            const SMediaPacketInfo info = Info(mediaType, payload);
            SBinaryPacketFields out;
            ASSERT_TRUE(out.CreateMediaPacket(info)) << mediaType;
            // Taken from the built packet, so the choice of packet type is checked through the
            // media type read back below.
            const uint32_t packetType = out.m_bptPacketType;
            EXPECT_EQ(Wire(out), Expected(packetType, info, true)) << mediaType << " " << length;

            SBinaryPacketFields in;
            ASSERT_EQ(in.Parse(out.m_pBuffer, out.m_iPacketLength), bpprValid) << mediaType;
            SMediaPacketInfo got;
            ASSERT_TRUE(in.GetMediaPacketInfo(got));
            EXPECT_EQ(got.m_dwMediaType, mediaType);
            EXPECT_EQ(got.m_dwDeviceID, info.m_dwDeviceID);
            EXPECT_EQ(got.m_dwChannel, info.m_dwChannel);
            EXPECT_EQ(got.m_dwIndex, info.m_dwIndex);
            EXPECT_EQ(got.m_dwFlags, info.m_dwFlags);
            EXPECT_EQ(got.m_qwTimestamp, info.m_qwTimestamp);
            EXPECT_EQ(got.m_dwPayloadLength, length);
            // Parse leaves the payload where it is: the pointer leads into out's buffer, which
            // must outlive in.
            EXPECT_EQ(got.m_pPayload, out.m_pBuffer + 33);
            EXPECT_TRUE(in.m_bInlinePayload);
            EXPECT_TRUE(in.m_bValid);
        }
    }
}

TEST(BinaryPacketLiveMediaTest, RebuildFromItsOwnMemoryGivesTheSameBytes) {
    // A received packet made owned and built again has its payload inside its own memory: that build
    // takes the table-driven path, and must give what the direct path gave.
    const std::vector<uint8_t> payload = Payload(300);
    const SMediaPacketInfo info = Info(1, payload);
    SBinaryPacketFields out;
    ASSERT_TRUE(out.CreateMediaPacket(info));
    const std::vector<uint8_t> wire = Wire(out);

    SBinaryPacketFields p;
    ASSERT_EQ(p.Parse(wire.data(), static_cast<uint32_t>(wire.size())), bpprValid);
    ASSERT_TRUE(p.MakeBufferOwned());
    // Changing one field, 0xFFFFFFF0 to 0xFFFFFFF1, proves that the bytes were written again and
    // not just kept.
    p.Index += 1;
    ASSERT_TRUE(p.CreatePacketFromInfo());
    SMediaPacketInfo changed = info;
    changed.m_dwIndex += 1;
    EXPECT_EQ(Wire(p), Expected(1, changed, true));
}

TEST(BinaryPacketLiveMediaTest, PayloadOfferedAsTrailingBufferLeavesOnlyTheFixedFields) {
    const std::vector<uint8_t> payload = Payload(500);
    const SMediaPacketInfo info = Info(2, payload);
    SBinaryPacketFields out;
    // Has to be set before the build, which then leaves the payload out of the packet's own
    // buffer.
    out.m_bInlinePayload = false;
    ASSERT_TRUE(out.CreateMediaPacket(info));
    EXPECT_EQ(Wire(out), Expected(out.m_bptPacketType, info, false));  // the length field still says 500
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(out.GetTrailingBuffer(1, &data, &length), 1u);
    // The caller's own pointer comes back, so the payload must stay alive until the trailing
    // buffer has been used.
    EXPECT_EQ(data, payload.data());
    EXPECT_EQ(length, 500u);
}

TEST(BinaryPacketLiveMediaTest, ShortOrMismatchedBuffersAreRefused) {
    const std::vector<uint8_t> payload = Payload(20);
    SBinaryPacketFields out;
    ASSERT_TRUE(out.CreateMediaPacket(Info(1, payload)));
    const std::vector<uint8_t> wire = Wire(out);
    struct Case {
        uint32_t length;
        int32_t result;
    };
    // The full packet is 33 + 20 = 53 bytes: 32 cuts the fixed part, 33 leaves 0 of the 20
    // declared payload bytes, and 52 leaves 19.
    const Case cases[] = {
        {32, bpprShorterThanFixed}, {33, bpprPayloadMismatch}, {52, bpprPayloadMismatch}, {53, bpprValid}};
    for (const Case& c : cases) {
        SBinaryPacketFields in;
        EXPECT_EQ(in.Parse(wire.data(), c.length), c.result) << c.length;
        EXPECT_EQ(in.m_bValid, c.result == bpprValid) << c.length;
        // The payload length reports what was present even on a mismatch, 19 for a length of 52.
        // Below 33 the subtraction would wrap, hence the guard.
        if (c.length >= 33) EXPECT_EQ(in.m_iPayloadLength, c.length - 33) << c.length;
    }
    // A longer buffer than declared fails too.
    std::vector<uint8_t> longer = wire;
    longer.push_back(0);
    SBinaryPacketFields in;
    EXPECT_EQ(in.Parse(longer.data(), static_cast<uint32_t>(longer.size())), bpprPayloadMismatch);
}
