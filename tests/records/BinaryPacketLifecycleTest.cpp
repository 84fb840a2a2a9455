// Building refusals, memory handling, and the packet's life with transports and its pool.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/ByteOrder.h"
#include "records/BinaryPacketFields.h"

namespace {

// The builder keeps the limits that the parser checks. Pairs on either side of a limit pin it
// down: 255 bytes fit a 1-byte length field and 256 do not, and the same holds for 65535 and 65536
// with 2 bytes.
TEST(BinaryPacketLifecycleTest, PacketsAReceiverMustRejectAreNotBuilt) {
    // At least as long as the largest payload in the table, so building never reads past it.
    std::vector<uint8_t> big(70000, 0x5A);
    const uint32_t twoMonitors = 2;
    struct Case {
        const char* what;
        uint32_t type;
        uint32_t payloadLength;
        uint32_t monitors;
        uint32_t count;
        bool built;
    };
    // Media has a 4-byte length field, which is why 70000 bytes pass there while a message stops
    // at 65535. Types without a length field refuse even one byte of payload.
    const Case cases[] = {
        {"short data 255 bytes", bptDeviceShortData, 255, 0, 0, true},
        {"short data 256 bytes", bptDeviceShortData, 256, 0, 0, false},
        {"message 65535 bytes", bptMessage, 65535, 0, 0, true},
        {"message 65536 bytes", bptMessage, 65536, 0, 0, false},
        {"context message 65536 bytes", bptContextMessage, 65536, 0, 0, false},
        {"stream data 65536 bytes", bptStreamData, 65536, 0, 0, false},
        {"media 70000 bytes", bptVideo, 70000, 0, 0, true},
        {"payload on a location", bptLocation, 1, 0, 0, false},
        {"payload on a header-only type", bptEchoRequest, 1, 0, 0, false},
        {"payload on a type without layout", 3, 1, 0, 0, false},
        {"50 monitors", bptDeviceFileStop, 0, 50, 0, true},
        {"51 monitors", bptDeviceFileStop, 0, 51, 0, false},
        {"65535 multi-ack numbers", bptStreamMultiAck, 0, 0, 65535, true},
        {"65536 multi-ack numbers", bptStreamMultiAck, 0, 0, 65536, false},
        {"65536 block offsets", bptFileBlocksRequest, 0, twoMonitors, 65536, false},
    };
    // Enough for 65536 offsets of 8 bytes, so the refusals come from the count and not from
    // missing data. The numbers of 4 bytes use at most half of it.
    std::vector<uint8_t> listValues(65536 * 8, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SBinaryPacketFields p;
        p.m_bptPacketType = c.type;
        // A null pointer is fine as long as the length is 0.
        p.m_pPayloadPtr = c.payloadLength ? big.data() : nullptr;
        p.m_iPayloadLength = c.payloadLength;
        // Gives the list that many ids, each with the value 9.
        p.m_vItems.assign(c.monitors, 9);
        p.Count = c.count;
        p.MultiAckNumbers = listValues.data();
        p.BlockOffsets = listValues.data();
        EXPECT_EQ(p.CreatePacketFromInfo(), c.built);
        // The flag must follow the outcome, so that a refused packet is not taken for one ready to
        // send.
        EXPECT_EQ(p.m_bValid, c.built);
        if (c.built) {
            SBinaryPacketFields in;
            // What could be built must also be accepted, including the largest list: 8 + 65535 * 4
            // = 262148 bytes.
            EXPECT_EQ(in.Parse(p.m_pBuffer, p.m_iPacketLength), bpprValid);
        }
    }
}

// A length or count that announces data behind a null pointer must be refused; otherwise the copy
// would read from null.
TEST(BinaryPacketLifecycleTest, APayloadLengthWithoutPayloadBytesIsNotBuilt) {
    SBinaryPacketFields p;
    p.m_bptPacketType = bptVideo;
    p.m_iPayloadLength = 10;
    EXPECT_FALSE(p.CreatePacketFromInfo());
    p.m_bInlinePayload = false;  // a trailing buffer needs its bytes as well
    EXPECT_FALSE(p.CreatePacketFromInfo());
    p.m_bptPacketType = bptStreamMultiAck;
    // Clears the earlier fault, so the missing number list is the only reason left to refuse.
    p.m_iPayloadLength = 0;
    p.Count = 2;  // numbers announced, none given
    EXPECT_FALSE(p.CreatePacketFromInfo());
}

// Media types 3, 4 and 8 do have packet types, but only recorded ones, so the live creator refuses
// them just like the numbers without any mapping.
TEST(BinaryPacketLifecycleTest, MediaTypeWithoutPacketTypeSetsTypeZeroAndBuildsNothing) {
    for (uint32_t media : {0u, 3u, 4u, 5u, 8u, 11u, 15u}) {
        SBinaryPacketFields p;
        // Starts from a real type, so the 0 below shows that the failed creator cleared it.
        p.m_bptPacketType = bptAudio;
        SMediaPacketInfo info;
        info.m_dwMediaType = media;
        EXPECT_FALSE(p.CreateMediaPacket(info)) << media;
        EXPECT_EQ(p.m_bptPacketType, 0u);
        EXPECT_FALSE(p.m_bValid);
    }
    SBinaryPacketFields p;
    SPlaybackPacketInfo playback;
    playback.m_dwMediaType = 1;  // live video has no recorded packet type
    EXPECT_FALSE(p.CreatePlaybackPacket(playback));
    EXPECT_EQ(p.m_bptPacketType, 0u);
}

// Live and recorded media are mapped to packet types by separate functions, while one function
// serves the way back. That works because no packet type occurs in both tables.
TEST(BinaryPacketLifecycleTest, EveryMediaTypeMapsToItsPacketTypeAndBack) {
    // Pairs of packet type and media type, in that order; the second table is laid out the same
    // way.
    const uint32_t live[][2] = {{1, 1}, {2, 2}, {21, 7}, {39, 9}, {42, 10}, {50, 6}, {52, 12}, {63, 13}, {64, 14}};
    for (const auto& m : live) {
        EXPECT_EQ(SBinaryPacketFields::LivePacketTypeOfMediaType(m[1]), m[0]);
        EXPECT_EQ(SBinaryPacketFields::MediaTypeOfPacketType(m[0]), m[1]);
    }
    const uint32_t playback[][2] = {{6, 3}, {7, 4}, {38, 8}};
    for (const auto& m : playback) {
        EXPECT_EQ(SBinaryPacketFields::PlaybackPacketTypeOfMediaType(m[1]), m[0]);
        EXPECT_EQ(SBinaryPacketFields::MediaTypeOfPacketType(m[0]), m[1]);
    }
}

// Each reader checks the packet type before it touches the caller's record, so a caller may keep
// its previous values when the reader returns false.
TEST(BinaryPacketLifecycleTest, ReadersRefuseOtherTypesAndLeaveTheirRecordAlone) {
    SBinaryPacketFields p;
    // A valid packet, so the refusals below are due to its type alone.
    ASSERT_TRUE(p.CreateDeviceMinutesPacket(4, 90));
    SDeviceLocation loc;
    // Preset to a value the packet does not contain, so any write to the record would show.
    loc.m_dwDeviceID = 55;
    EXPECT_FALSE(p.GetLocationInfo(loc));
    EXPECT_EQ(loc.m_dwDeviceID, 55u);
    SBatteryInfo battery;
    battery.m_dwValueC = 8;
    EXPECT_FALSE(p.GetBatteryInfo(battery));
    EXPECT_EQ(battery.m_dwValueC, 8u);
    SResendRequestInfo resend;
    EXPECT_FALSE(p.GetResendRequestInfo(resend));
    SType36Info t36;
    EXPECT_FALSE(p.GetType36Info(t36));
    SType51Info t51;
    EXPECT_FALSE(p.GetType51Info(t51));
    EXPECT_EQ(t51.m_dwFourth, 0u);
    SPlaybackLocationInfo played;
    EXPECT_FALSE(p.GetPlaybackLocationInfo(played));
    SMediaPacketInfo media;
    // The media reader is the exception: on refusal it sets the media type to 0, so the 2 placed
    // here does not survive.
    media.m_dwMediaType = 2;
    EXPECT_FALSE(p.GetMediaPacketInfo(media));
    EXPECT_EQ(media.m_dwMediaType, 0u);
}

// One sender is reused throughout. Parsing leaves `in` pointing into that sender's buffer, so its
// results have to be read before the next packet is created.
TEST(BinaryPacketLifecycleTest, SmallCreatorsFillTheirTypes) {
    const uint8_t body[] = {1, 2, 3};
    SBinaryPacketFields p, in;
    ASSERT_TRUE(p.CreateConnectionTokenPacket(0xCAFEBABE));
    ASSERT_EQ(in.Parse(p.m_pBuffer, p.m_iPacketLength), bpprValid);
    EXPECT_EQ(in.ConnectionToken, 0xCAFEBABEu);
    ASSERT_TRUE(p.CreateDeviceFlagPacket(12, 0xFF));
    ASSERT_EQ(in.Parse(p.m_pBuffer, p.m_iPacketLength), bpprValid);
    // This byte is unsigned, unlike the channel byte of the stream packets: 0xFF stays 255.
    EXPECT_EQ(in.ByteB, 0xFF);
    ASSERT_TRUE(p.CreateDeviceValuePacket(12, 777));
    ASSERT_EQ(in.Parse(p.m_pBuffer, p.m_iPacketLength), bpprValid);
    EXPECT_EQ(in.AuxValue, 777u);
    ASSERT_TRUE(p.CreatePayloadPacket(body, 3));
    ASSERT_EQ(in.Parse(p.m_pBuffer, p.m_iPacketLength), bpprValid);
    EXPECT_EQ(in.m_bptPacketType, bptMessage);
    EXPECT_EQ(in.m_iPayloadLength, 3u);
    // The order is flags, index, acknowledged serial; the three values differ, so swapped
    // arguments would show.
    ASSERT_TRUE(p.CreateContextPacket(body, 3, 0x11, 100, 99));
    ASSERT_EQ(in.Parse(p.m_pBuffer, p.m_iPacketLength), bpprValid);
    EXPECT_EQ(in.Flags, 0x11u);
    EXPECT_EQ(in.Index, 100u);
    EXPECT_EQ(in.AckSerial, 99u);
    // A payload-less creator after a payload packet does not carry the old payload along.
    ASSERT_TRUE(p.CreateDeviceValuePacket(1, 2));
    // 5 + 4 + 4 bytes. Had the three payload bytes of the earlier packet stayed set, the creator
    // would have been refused, as this type has no length field.
    EXPECT_EQ(p.m_iPacketLength, 13u);
    // The values go in by the order of the fields, so 1000 is the first index and 5 the count.
    // Reordering the struct would change their meaning here without a compile error.
    SResendRequestInfo resend{7, 2, 1, 1000, 5};
    ASSERT_TRUE(p.CreateResendRequestPacket(resend));
    ASSERT_EQ(in.Parse(p.m_pBuffer, p.m_iPacketLength), bpprValid);
    SResendRequestInfo got;
    ASSERT_TRUE(in.GetResendRequestInfo(got));
    EXPECT_EQ(got.m_dwFirstIndex, 1000u);
    EXPECT_EQ(got.m_dwCount, 5u);
    EXPECT_EQ(got.m_dwMediaType, 2u);
}

// With m_bInlinePayload off the payload is not copied behind the fixed part but handed out
// separately, so a sender can gather both pieces. The length field inside the packet still
// announces the payload.
TEST(BinaryPacketLifecycleTest, PayloadNotInlineIsOfferedAsTrailingBufferOne) {
    const uint8_t body[] = {9, 8, 7, 6};
    SBinaryPacketFields p;
    SMediaPacketInfo info;
    info.m_dwMediaType = 2;
    info.m_pPayload = body;
    info.m_dwPayloadLength = 4;
    // Has to be set before the packet is created, because it decides how much is written into the
    // buffer.
    p.m_bInlinePayload = false;
    ASSERT_TRUE(p.CreateMediaPacket(info));
    // Only the fixed part is counted, without the 4 payload bytes.
    EXPECT_EQ(p.m_iPacketLength, 33u);
    EXPECT_EQ(p.ComputePacketLength(), 33);
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(p.GetTrailingBuffer(1, &data, &length), 1u);
    // The caller's own bytes and not a copy, so they must stay alive until the packet has been
    // sent.
    EXPECT_EQ(data, body);
    EXPECT_EQ(length, 4u);
    // The fixed part and the trailing buffer together are the packet a receiver parses.
    std::vector<uint8_t> wire(p.m_pBuffer, p.m_pBuffer + p.m_iPacketLength);
    wire.insert(wire.end(), data, data + length);
    SBinaryPacketFields in;
    EXPECT_EQ(in.Parse(wire.data(), static_cast<uint32_t>(wire.size())), bpprValid);

    const uint8_t* untouched = nullptr;
    // The payload is buffer number 1; other numbers return 0 and leave the caller's pointer as it
    // was.
    EXPECT_EQ(p.GetTrailingBuffer(0, &untouched, &length), 0u);
    EXPECT_EQ(p.GetTrailingBuffer(2, &untouched, &length), 0u);
    EXPECT_EQ(untouched, nullptr);
    // Both functions go by the current setting: without a rebuild the trailing buffer is gone and
    // the computed length grows to 33 + 4 = 37. The buffer itself still holds the fixed part only.
    p.m_bInlinePayload = true;
    EXPECT_EQ(p.GetTrailingBuffer(1, &untouched, &length), 0u);
    EXPECT_EQ(p.ComputePacketLength(), 37);
}

// Parsing leaves the packet pointing into the receive buffer. Taking ownership copies the bytes
// and must move the payload pointer by the same distance, or it would still lead into the old
// buffer.
TEST(BinaryPacketLifecycleTest, MakeBufferOwnedMovesThePayloadPointerIntoTheCopy) {
    std::vector<uint8_t> wire(33 + 10);
    {
        // The sender lives only in this block, so afterwards `wire` holds the one remaining copy.
        SBinaryPacketFields out;
        const uint8_t body[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        SMediaPacketInfo info;
        info.m_dwMediaType = 1;
        info.m_pPayload = body;
        info.m_dwPayloadLength = 10;
        ASSERT_TRUE(out.CreateMediaPacket(info));
        std::memcpy(wire.data(), out.m_pBuffer, wire.size());
    }
    SBinaryPacketFields p;
    ASSERT_EQ(p.Parse(wire.data(), static_cast<uint32_t>(wire.size())), bpprValid);
    ASSERT_TRUE(p.MakeBufferOwned());
    EXPECT_NE(p.m_pBuffer, wire.data());
    EXPECT_EQ(p.m_pBuffer, p.m_mbMemory.GetData());
    // The payload keeps its distance from the start of the buffer, 33 bytes for this type.
    EXPECT_EQ(p.m_pPayloadPtr, p.m_pBuffer + 33);
    std::fill(wire.begin(), wire.end(), 0);  // the receive buffer is gone
    // Reads the last payload byte after the wipe: a pointer left in `wire` would give 0.
    EXPECT_EQ(p.m_pPayloadPtr[9], 10);
    EXPECT_TRUE(p.MakeBufferOwned());  // already owned: nothing to do
    EXPECT_EQ(p.m_pPayloadPtr, p.m_pBuffer + 33);
}

TEST(BinaryPacketLifecycleTest, MakeBufferOwnedMovesTheCountedListsToo) {
    // Type 53, version 2, session 7, a 2-byte count of 2, then the numbers 1 and 2 with the low
    // byte first. Together 8 + 2 * 4 = 16 bytes.
    std::vector<uint8_t> wire = {'Q', 'V', 'X', 53, 2, 7, 2, 0, 1, 0, 0, 0, 2, 0, 0, 0};
    SBinaryPacketFields p;
    ASSERT_EQ(p.Parse(wire.data(), static_cast<uint32_t>(wire.size())), bpprValid);
    ASSERT_TRUE(p.MakeBufferOwned());
    std::fill(wire.begin(), wire.end(), 0);
    // The list is read through a pointer as well; had it stayed in the wiped buffer, both numbers
    // would be 0.
    EXPECT_EQ(p.GetMultiAckNumber(0), 1u);
    EXPECT_EQ(p.GetMultiAckNumber(1), 2u);
}

// A packet can borrow memory for its buffer, as one from a pool does. It must give up that region
// and allocate by itself as soon as the contents do not fit, without writing past the end.
TEST(BinaryPacketLifecycleTest, PoolRegionIsUsedUntilThePacketOutgrowsIt) {
    std::vector<uint8_t> region(64, 0xEE);
    SBinaryPacketFields p;
    // The packet uses the region without owning it, so the vector must outlive the packet's use of
    // it.
    p.AttachMemory(region.data(), static_cast<uint32_t>(region.size()));
    std::vector<uint8_t> body(32, 0x42);
    SMediaPacketInfo info;
    info.m_dwMediaType = 1;
    info.m_pPayload = body.data();
    // One byte less than `body` holds, chosen to fill the region to its last byte.
    info.m_dwPayloadLength = 31;
    ASSERT_TRUE(p.CreateMediaPacket(info));  // 33 + 31 = 64: fits
    EXPECT_EQ(p.m_pBuffer, region.data());
    info.m_dwPayloadLength = 32;  // 65: the packet takes memory of its own, the region is untouched
    // Wipes the traces of the first build, so that a write by the second one becomes visible.
    std::fill(region.begin(), region.end(), 0xEE);
    ASSERT_TRUE(p.CreateMediaPacket(info));
    EXPECT_NE(p.m_pBuffer, region.data());
    // After growing, the packet owns its memory and no longer refers to the region.
    EXPECT_FALSE(p.m_mbMemory.IsAttached());
    EXPECT_EQ(region[0], 0xEE);
    SBinaryPacketFields in;
    EXPECT_EQ(in.Parse(p.m_pBuffer, p.m_iPacketLength), bpprValid);
}

TEST(BinaryPacketLifecycleTest, RebuildingAParsedOwnedPacketKeepsItsPayload) {
    // The payload lies in the packet's own memory; rebuilding as another type moves it, and
    // rebuilding into a region too small makes the packet grow while the payload is still read.
    std::vector<uint8_t> body(100);
    // Each byte holds its own index, so a payload shifted by even one byte would not compare
    // equal.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i);
    SBinaryPacketFields out;
    ASSERT_TRUE(out.CreatePayloadPacket(body.data(), 100));  // 7 + 100
    std::vector<uint8_t> wire(out.m_pBuffer, out.m_pBuffer + out.m_iPacketLength);

    // 110 bytes hold the message of 107, but not the same payload behind a longer fixed part.
    std::vector<uint8_t> region(110);
    SBinaryPacketFields p;
    p.AttachMemory(region.data(), static_cast<uint32_t>(region.size()));
    ASSERT_EQ(p.Parse(wire.data(), static_cast<uint32_t>(wire.size())), bpprValid);
    // Copies the packet into the attached region. From here on the payload to be rebuilt lies in
    // the very buffer that gets written.
    ASSERT_TRUE(p.MakeBufferOwned());
    EXPECT_EQ(p.m_pBuffer, region.data());

    p.m_bptPacketType = bptStreamData;  // 12 + 100 fits in 110? no: 112 grows out of the region
    p.Session = 1;
    p.Index = 2;
    // The old memory may only be given up after the payload has been copied out of it.
    ASSERT_TRUE(p.CreatePacketFromInfo());
    SBinaryPacketFields in;
    ASSERT_EQ(in.Parse(p.m_pBuffer, p.m_iPacketLength), bpprValid);
    EXPECT_EQ(std::vector<uint8_t>(in.m_pPayloadPtr, in.m_pPayloadPtr + in.m_iPayloadLength), body);

    p.m_bptPacketType = bptContextMessage;  // 19 + 100 in owned memory that must grow again
    ASSERT_TRUE(p.CreatePacketFromInfo());
    ASSERT_EQ(in.Parse(p.m_pBuffer, p.m_iPacketLength), bpprValid);
    EXPECT_EQ(std::vector<uint8_t>(in.m_pPayloadPtr, in.m_pPayloadPtr + in.m_iPayloadLength), body);

    p.m_bptPacketType = bptMessage;  // back to 7 + 100: the payload moves down inside the buffer
    // The 100 bytes move from offset 19 to offset 7 and so overlap themselves, which calls for a
    // move that allows overlap.
    ASSERT_TRUE(p.CreatePacketFromInfo());
    ASSERT_EQ(in.Parse(p.m_pBuffer, p.m_iPacketLength), bpprValid);
    EXPECT_EQ(std::vector<uint8_t>(in.m_pPayloadPtr, in.m_pPayloadPtr + in.m_iPayloadLength), body);
}

TEST(BinaryPacketLifecycleTest, RebuildingAReceivedBlocksRequestWithMoreMonitorsKeepsItsOffsets) {
    // Received into the packet's own memory (as a pool packet receives a datagram), then forwarded to
    // more monitors: the list in front of the offsets grows over them.
    uint8_t offsets[24];
    // Each offset needs more than 32 bits, so a lost upper half would show.
    for (int i = 0; i < 3; ++i) WriteUInt64LE(offsets + 8 * i, 0x1000000000ull * (i + 1));
    SBinaryPacketFields out;
    out.m_bptPacketType = bptFileBlocksRequest;
    out.m_vItems = {1};
    out.Count = 3;
    out.BlockOffsets = offsets;
    ASSERT_TRUE(out.CreatePacketFromInfo());

    std::vector<uint8_t> region(200);
    std::memcpy(region.data(), out.m_pBuffer, out.m_iPacketLength);
    SBinaryPacketFields p;
    p.AttachMemory(region.data(), 200);
    // Parsed in place: the packet's buffer is its own attached memory, and the offsets it refers
    // to lie inside it.
    ASSERT_EQ(p.Parse(region.data(), out.m_iPacketLength), bpprValid);
    // Four more ids take 16 bytes, so the offsets move from byte 23 to byte 39 and the packet
    // grows from 47 to 63 bytes, still within the region. The fourth and fifth id are written to
    // bytes 21 to 28, over the start of the old offsets, so the offsets have to be moved before
    // the ids are written.
    p.m_vItems = {1, 2, 3, 4, 5};
    ASSERT_TRUE(p.CreatePacketFromInfo());
    SBinaryPacketFields in;
    ASSERT_EQ(in.Parse(p.m_pBuffer, p.m_iPacketLength), bpprValid);
    ASSERT_EQ(in.Count, 3u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(in.GetBlockOffset(i), 0x1000000000ull * (i + 1));
}

// For a caller who has already put the payload in its final place: only the fields are written
// around it.
TEST(BinaryPacketLifecycleTest, WritingWithoutPayloadCopyLeavesThePayloadBytesAlone) {
    std::vector<uint8_t> region(64, 0x77);
    SBinaryPacketFields p;
    p.AttachMemory(region.data(), 64);
    p.m_bptPacketType = bptPing;
    p.FileID = 3;
    p.m_pPayloadPtr = region.data() + 13;  // the caller put 4 payload bytes in place already
    p.m_iPayloadLength = 4;
    // The fixed part of 13 bytes plus the 4 payload bytes.
    ASSERT_EQ(p.ComputePacketLength(), 17);
    // Set by hand, because PutInfoIntoPacket writes to the current buffer and
    // CreatePacketFromInfo, which would prepare it, is not called.
    p.m_pBuffer = region.data();
    ASSERT_TRUE(p.PutInfoIntoPacket(false));
    SBinaryPacketFields in;
    ASSERT_EQ(in.Parse(region.data(), 17), bpprValid);
    // The last payload byte still has the region's fill value, so nothing was written over it.
    EXPECT_EQ(in.m_pPayloadPtr[3], 0x77);
    EXPECT_EQ(in.FileID, 3u);
    p.m_pBuffer = nullptr;  // not the packet's memory: nothing is written
    EXPECT_FALSE(p.PutInfoIntoPacket(false));
}

// Returns null, as a reallocation does when memory runs out.
void* FailingReallocate(void*, size_t) { return nullptr; }

// Makes every memory block allocation fail for the life of the object.
class NoMemory {
public:
    // Setting the function returns the one in use before, which is kept for the destructor. That
    // way the old function comes back even if a failed ASSERT leaves the test early.
    NoMemory() : m_previous(SetMemBlockReallocateFunction(&FailingReallocate)) {}
    ~NoMemory() { SetMemBlockReallocateFunction(m_previous); }

private:
    MemBlockReallocateFunction m_previous;
};

// A failed allocation must leave the received packet usable: its pointers may only change once the
// copy exists.
TEST(BinaryPacketLifecycleTest, WithoutMemoryNothingIsBuiltOrCopiedAndTheReceivedBufferStays) {
    const uint8_t wire[] = {'Q', 'V', 'X', 43, 2, 1, 0, 0, 0};
    SBinaryPacketFields p;
    ASSERT_EQ(p.Parse(wire, sizeof wire), bpprValid);
    // Declared after the packet and so destroyed before it, which means the normal function is
    // back when the packet itself goes.
    NoMemory noMemory;
    EXPECT_FALSE(p.MakeBufferOwned());
    EXPECT_EQ(p.m_pBuffer, wire);
    // This type has no payload; the pointer marks the end of its 9 bytes and must not be read
    // through.
    EXPECT_EQ(p.m_pPayloadPtr, wire + 9);
    EXPECT_FALSE(p.CreateDeviceValuePacket(1, 2));
    // The packet was valid after parsing; the failed creator has to clear that.
    EXPECT_FALSE(p.m_bValid);
}

// There are two levels. Reset prepares a packet for its next use and keeps its members, status and
// memory; ResetFields returns the members to their initial values and lets go of the memory too.
TEST(BinaryPacketLifecycleTest, ResetsClearWhatTheyPromise) {
    std::vector<uint8_t> region(100);
    SBinaryPacketFields p;
    p.AttachMemory(region.data(), 100);
    ASSERT_TRUE(p.CreateDeviceValuePacket(5, 6));
    p.m_bNotifyOnTransmit = true;
    p.m_bInlinePayload = false;
    p.m_iPayloadLength = 9;
    p.m_ebpsPacketStatus = ebpsLock;
    p.Reset();
    EXPECT_FALSE(p.m_bValid);
    EXPECT_FALSE(p.m_bNotifyOnTransmit);
    EXPECT_TRUE(p.m_bInlinePayload);
    EXPECT_EQ(p.m_iPayloadLength, 0u);
    EXPECT_EQ(p.m_ebpsPacketStatus, ebpsLock);  // kept
    EXPECT_EQ(p.DeviceID, 5u);                  // kept
    // The attached region stays, so the packet can be built again without an allocation.
    EXPECT_EQ(p.m_mbMemory.GetData(), region.data());

    p.m_vItems = {1, 2};
    // A version other than the default, so the 2 below shows that it was restored and not merely
    // left alone.
    p.m_byVersion = 7;
    p.ResetFields();
    EXPECT_EQ(p.DeviceID, 0u);
    EXPECT_EQ(p.m_bptPacketType, 0u);
    EXPECT_EQ(p.m_byVersion, 2);
    EXPECT_TRUE(p.m_vItems.empty());
    // The packet only drops its reference; the region still belongs to the test.
    EXPECT_EQ(p.m_mbMemory.GetData(), nullptr);
    EXPECT_EQ(p.m_pPool, nullptr);
}

// Keeps every completion it is told about, so a test can check both that the handler was called
// and with which values.
class RecordingHandler : public IDataTransportHandler {
public:
    bool HandleTransportData(const void* pData, int32_t iLength, int32_t iResult) override {
        calls.push_back({pData, iLength, iResult});
        return true;
    }
    struct Call {
        // Stored only to be compared with the packet's address; it is not read through.
        const void* data;
        int32_t length;
        int32_t result;
    };
    std::vector<Call> calls;
};

// Stands in for the pool and notes which packets come back. It keeps them alive, so a test may
// still look at a packet after its return.
class RecordingPool : public IBinaryPacketsPool {
public:
    // Marks the packet as available again, as part of taking it back.
    void ReturnPacket(SBinaryPacketFields* pPacket) override {
        // The packet's own lock is not held when it comes back (the pool may destroy it in place).
        EXPECT_FALSE(pPacket->m_mutex.IsLocked());
        returned.push_back(pPacket);
        pPacket->m_ebpsPacketStatus = ebpsAvail;
    }
    std::vector<SBinaryPacketFields*> returned;
};

// A packet may be under way in several sends at once. Only the completion that brings the count to
// 0 ends the sending state, tells the handler and changes the status; the earlier ones just record
// their result.
TEST(BinaryPacketLifecycleTest, LastCompletedSendTellsTheHandlerAndKeepsAReservedPacket) {
    RecordingHandler handler;
    RecordingPool pool;
    SBinaryPacketFields p;
    p.m_pPool = &pool;
    p.m_pSentHandler = &handler;
    p.m_ebpsPacketStatus = ebpsSendReserved;
    p.m_iPendingSends = 2;
    p.m_bSending = true;
    // The first of two completions returns false: the count goes from 2 to 1, and apart from the
    // stored result nothing else changes.
    EXPECT_FALSE(p.HandleTransportData(&p, 40, 997));
    EXPECT_EQ(p.m_iPendingSends, 1);
    EXPECT_EQ(p.m_dwLastSendResult, 997u);
    EXPECT_TRUE(p.m_bSending);
    EXPECT_TRUE(handler.calls.empty());
    EXPECT_EQ(p.m_ebpsPacketStatus, ebpsSendReserved);

    // The handler gets the length and result of this last completion, 41 and 0, not those of the
    // first.
    EXPECT_TRUE(p.HandleTransportData(&p, 41, 0));
    EXPECT_EQ(p.m_iPendingSends, 0);
    EXPECT_FALSE(p.m_bSending);
    ASSERT_EQ(handler.calls.size(), 1u);
    EXPECT_EQ(handler.calls[0].data, &p);
    EXPECT_EQ(handler.calls[0].length, 41);
    EXPECT_EQ(handler.calls[0].result, 0);
    EXPECT_EQ(p.m_ebpsPacketStatus, ebpsReserved);
    // A reserved packet stays with whoever reserved it; only its status goes back from sending to
    // reserved.
    EXPECT_TRUE(pool.returned.empty());
}

// A packet sent once returns to its pool when its last send completes, also when that send failed.
// No handler is set here, which is allowed.
TEST(BinaryPacketLifecycleTest, SendOncePacketGoesBackToItsPoolWhenSent) {
    RecordingPool pool;
    SBinaryPacketFields p;
    p.m_pPool = &pool;
    p.m_ebpsPacketStatus = ebpsSendOnce;
    p.m_iPendingSends = 1;
    EXPECT_TRUE(p.HandleTransportData(nullptr, 0, -787));
    ASSERT_EQ(pool.returned.size(), 1u);
    EXPECT_EQ(pool.returned[0], &p);
    // The result is stored unsigned, so -787 is kept as 4294966509 and has to be cast for the
    // comparison.
    EXPECT_EQ(p.m_dwLastSendResult, static_cast<uint32_t>(-787));

    // A free-standing packet has nowhere to go; a locked one changes no status.
    SBinaryPacketFields alone;
    alone.m_ebpsPacketStatus = ebpsSendOnce;
    alone.m_iPendingSends = 1;
    EXPECT_TRUE(alone.HandleTransportData(nullptr, 0, 0));
    EXPECT_EQ(alone.m_ebpsPacketStatus, ebpsSendOnce);
    // The pool is still set, so the lock status alone keeps the packet from going back a second
    // time.
    p.m_ebpsPacketStatus = ebpsLock;
    p.m_iPendingSends = 1;
    EXPECT_TRUE(p.HandleTransportData(nullptr, 0, 0));
    EXPECT_EQ(p.m_ebpsPacketStatus, ebpsLock);
    EXPECT_EQ(pool.returned.size(), 1u);
}

// A completion too many is treated like the last one and returns true, but the count stays at 0.
// At -1 the next real send would bring it to 0 while that send is still under way.
TEST(BinaryPacketLifecycleTest, ACompletionWithoutPendingSendsDoesNotDriveTheCountNegative) {
    SBinaryPacketFields p;
    EXPECT_TRUE(p.HandleTransportData(nullptr, 0, 0));
    EXPECT_EQ(p.m_iPendingSends, 0);
}

// The texts are fixed strings that are shown as they are, with one of them abbreviated. A number
// that is none of the five statuses gives a question mark instead of reading past the names.
TEST(BinaryPacketLifecycleTest, StatusNamesAreTheDisplayTexts) {
    EXPECT_STREQ(GetBinaryPacketStatusName(ebpsAvail), "Avail");
    EXPECT_STREQ(GetBinaryPacketStatusName(ebpsLock), "Lock");
    EXPECT_STREQ(GetBinaryPacketStatusName(ebpsSendReserved), "Send Res.");
    EXPECT_STREQ(GetBinaryPacketStatusName(ebpsSendOnce), "Send Once");
    EXPECT_STREQ(GetBinaryPacketStatusName(ebpsReserved), "Reserved");
    EXPECT_STREQ(GetBinaryPacketStatusName(5), "?");
}

}  // namespace
