/*
 * Checks a binary packet codec in both directions: members written to wire bytes, and wire bytes
 * read back into members. The round trip is driven by a table of layouts: each row is built from
 * distinct member values, parsed from the built buffer and compared member by member. The parser
 * tests start from raw bytes instead, a zero-filled packet with single fields patched in, and
 * state which result each fault gives. The scaling tests read the integers straight off the wire
 * at fixed offsets. The tests share constant tables only, and a parsed packet points into the
 * buffer it was parsed from, so that buffer must outlive it unchanged.
 */
#include "records/BinaryPacketFields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/ByteOrder.h"

namespace {

// Integer members of the packet by name, so a table can say which members a type carries.
struct SMemberAccess {
    // Compared word by word with the list in Case::members, so both spellings must agree.
    const char* name;
    std::function<uint64_t(const SBinaryPacketFields&)> get;
    // Narrows the 64-bit value to the type given in the MEMBER line, so a value too wide for that
    // type would lose its upper bits.
    std::function<void(SBinaryPacketFields&, uint64_t)> set;
};

// The name and both accessors come from the same token, so a row cannot read one member and report
// another. The lambdas capture nothing and work on whichever packet they are handed.
#define MEMBER(m, T)                                                      \
    SMemberAccess {                                                       \
        #m, [](const SBinaryPacketFields& p) { return uint64_t(p.m); },   \
            [](SBinaryPacketFields& p, uint64_t v) { p.m = static_cast<T>(v); } \
    }

// Built once, on the first call. The order matters to the round trip, which numbers the members
// from 0x11 upwards: DeviceID gets 0x11, Flags as the fifth gets 0x15, and Count as the 36th would
// get 0x34. A member missing here is not compared at all, so a new integer member needs a row.
const std::vector<SMemberAccess>& Members() {
    static const std::vector<SMemberAccess> members = {
        MEMBER(DeviceID, uint32_t),       MEMBER(Value, uint32_t),        MEMBER(Index, uint32_t),
        MEMBER(Channel, uint32_t),        MEMBER(Flags, uint32_t),        MEMBER(PlaybackValue1, uint32_t),
        MEMBER(PlaybackValue4, uint32_t), MEMBER(ConnectionToken, uint32_t), MEMBER(CRC, uint32_t),
        MEMBER(FileID, uint32_t),         MEMBER(AckSerial, uint32_t),    MEMBER(AuxValue, uint32_t),
        MEMBER(PlaybackValue2, uint32_t), MEMBER(Count2, uint32_t),       MEMBER(FrameSize, uint32_t),
        MEMBER(DeviceValue, uint32_t),    MEMBER(ValueB, uint32_t),       MEMBER(ValueC, uint32_t),
        MEMBER(AuxValue2, uint32_t),      MEMBER(Value36, uint32_t),      MEMBER(Value51, uint32_t),
        MEMBER(ByteB, uint8_t),           MEMBER(ByteA, uint8_t),         MEMBER(ByteC, uint8_t),
        MEMBER(ByteD, uint8_t),           MEMBER(Session, uint8_t),       MEMBER(Size, uint64_t),
        MEMBER(Offset, uint64_t),         MEMBER(Timestamp, uint64_t),    MEMBER(Value64A, uint64_t),
        MEMBER(Value64B, uint64_t),       MEMBER(ChunkSize, uint64_t),    MEMBER(ValueA, uint32_t),
        MEMBER(ByteE, uint32_t),          MEMBER(MediaType, uint32_t),    MEMBER(Count, uint32_t),
    };
    return members;
}
#undef MEMBER

// Every type with a layout: its fixed length without lists, the width of its payload-length field,
// whether it starts with a monitor list, the integer members it carries, and whether it carries
// coordinates or battery values. Written from the format's table, independently of the code's table.
struct Case {
    uint32_t type;
    // Counts the 5 header bytes, the payload-length field and, for list types, the 4-byte list
    // count, but no list entries. Type 22 gives 5 + 4 + 4 (FileID) + 4 (DeviceID) = 17.
    uint32_t fixedLength;
    // In bytes; 0 means the type takes no payload. The tests only ask whether it is zero, and the
    // width itself is checked through fixedLength: type 13 is 5 + 2 = 7.
    uint32_t payloadWidth;
    // The list is a 4-byte count at offset 5 followed by 4-byte ids, so it shifts every later
    // field by 4 bytes per id.
    bool monitorList;
    // Names separated by spaces. A member left out must parse as 0, so a forgotten or misspelled
    // name makes the round trip fail instead of passing unnoticed.
    const char* members;
    // Off by default, so that only the few rows with coordinates or battery values have to mention
    // these two.
    bool coordinates = false;
    bool battery = false;
};

// One row per type, in any order. A new type needs its row here, and the row count asserted in the
// round trip has to follow.
const Case kCases[] = {
    {1, 33, 4, false, "DeviceID Channel Index Flags Timestamp"},
    {2, 33, 4, false, "DeviceID Channel Index Flags Timestamp"},
    {4, 9, 0, false, "Value"},
    {5, 9, 0, false, "Value"},
    {6, 53, 4, true, "PlaybackValue1 PlaybackValue2 Size PlaybackValue4 DeviceID Channel Index Flags Timestamp"},
    {7, 53, 4, true, "PlaybackValue1 PlaybackValue2 Size PlaybackValue4 DeviceID Channel Index Flags Timestamp"},
    {8, 45, 0, false, "Flags Count Count2 FrameSize Value64A Value64B Size"},
    {9, 5, 0, false, ""},
    {10, 9, 0, false, "ConnectionToken"},
    {11, 5, 0, false, ""},
    {13, 7, 2, false, ""},
    {14, 25, 4, false, "FileID Offset CRC"},
    {15, 41, 4, true, "Size DeviceID FileID Offset CRC"},
    {16, 5, 0, false, ""},
    {17, 5, 0, false, ""},
    {18, 19, 2, false, "Flags Index AckSerial"},
    {19, 25, 0, false, "Flags DeviceID", true},
    {20, 10, 0, false, "DeviceID ByteB"},
    {21, 33, 4, false, "DeviceID Channel Index Flags Timestamp"},
    {22, 17, 0, true, "FileID DeviceID"},
    {23, 17, 0, true, "FileID DeviceID"},
    {24, 9, 0, false, "FileID"},
    {25, 13, 4, false, "FileID"},
    {26, 13, 4, false, "FileID"},
    {27, 13, 0, false, "DeviceID AuxValue"},
    {28, 25, 0, false, "DeviceID Flags DeviceValue", false, true},
    {29, 37, 0, false, "Timestamp AuxValue Flags DeviceID", true},
    {31, 13, 0, false, "DeviceID DeviceValue"},
    {32, 46, 0, true, "Timestamp Flags DeviceID PlaybackValue4 Channel ByteE", true},
    {33, 33, 0, true, "DeviceID FileID Offset ChunkSize"},
    {34, 29, 0, false, "DeviceID Channel ValueA ValueB ValueC Flags"},
    {35, 41, 0, false, "AuxValue2 Timestamp AuxValue Flags DeviceID", true},
    {36, 22, 1, false, "DeviceID Flags Value36 ByteA ByteB ByteC ByteD"},
    {37, 25, 0, true, "DeviceID FileID Offset"},
    {38, 53, 4, true, "PlaybackValue1 PlaybackValue2 Size PlaybackValue4 DeviceID Channel Index Flags Timestamp"},
    {39, 33, 4, false, "DeviceID Channel Index Flags Timestamp"},
    {40, 23, 0, false, "DeviceID Channel MediaType Index Timestamp"},
    {41, 19, 0, false, "DeviceID Channel MediaType Index Count2"},
    {42, 33, 4, false, "DeviceID Channel Index Flags Timestamp"},
    {43, 9, 0, false, "DeviceID"},
    {44, 12, 2, false, "Session Index"},
    {45, 10, 0, false, "Session Index"},
    {46, 6, 0, false, "Session"},
    {47, 10, 0, false, "Session PlaybackValue2 FrameSize"},
    {48, 10, 0, false, "Session PlaybackValue2 FrameSize"},
    {49, 6, 0, false, "Session"},
    {50, 33, 4, false, "DeviceID Channel Index Flags Timestamp"},
    {51, 13, 0, false, "DeviceID Channel Value51"},
    {52, 33, 4, false, "DeviceID Channel Index Flags Timestamp"},
    {53, 8, 0, false, "Session Count"},
    {54, 10, 0, false, "Session Flags"},
    {55, 19, 0, true, "DeviceID FileID Count"},
    {62, 6, 0, false, "Session"},
    {63, 33, 4, false, "DeviceID Channel Index Flags Timestamp"},
    {64, 33, 4, false, "DeviceID Channel Index Flags Timestamp"},
    {65, 23, 4, true, "DeviceID Channel FileID"},
    {66, 23, 4, true, "DeviceID Channel FileID"},
};

// Compares whole words, because some names contain others: type 41 carries Count2 but not Count,
// and a substring search would find both. An empty list carries nothing.
bool Carries(const Case& c, const std::string& name) {
    std::istringstream in(c.members);
    std::string word;
    while (in >> word)
        if (word == name) return true;
    return false;
}

// A copy, so the bytes can still be compared after another packet has been built.
std::vector<uint8_t> Bytes(const SBinaryPacketFields& p) { return {p.m_pBuffer, p.m_pBuffer + p.m_iPacketLength}; }

// Goes through the layout table with a fresh sender and receiver per row. An ASSERT ends the whole
// test, so a failure there leaves the later types unchecked; the trace names the type it stopped
// at.
TEST(BinaryPacketFieldsTest, EveryTypeIsBuiltAndParsedBackIntoTheSameMembers) {
    const uint8_t payload[] = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03};
    // Room for three 8-byte offsets (type 55). Type 53 reads the same bytes as 4-byte numbers and
    // uses only the first 12. No two bytes are equal, so a wrong index or width shows.
    uint8_t listBytes[3 * 8];
    for (uint32_t i = 0; i < sizeof listBytes; ++i) listBytes[i] = static_cast<uint8_t>(0xA0 + i);
    // Catches a row dropped from the table, which the loop alone would not notice.
    ASSERT_EQ(std::size(kCases), 57u);  // 66 numbers less the 9 without a layout (3, 12, 30, 56-61)

    for (const Case& c : kCases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        SBinaryPacketFields out;
        out.m_bptPacketType = c.type;
        // Distinct values that fit every wire width they may travel in (a signed byte included).
        uint64_t v = 0x11;
        // Fills every member, also those the type does not carry. Only then does a 0 on the
        // receiving side prove that the member did not travel. The 36 values end at 0x34, well
        // below 0x7F.
        for (const SMemberAccess& m : Members()) m.set(out, v++);
        // Replaces the running number, since Count says how many list entries are read and
        // listBytes holds exactly three offsets. Types that carry Count as a plain field are
        // expected to give 3 as well.
        out.Count = 3;
        out.MultiAckNumbers = listBytes;
        out.BlockOffsets = listBytes;
        out.Latitude = 45.5;
        out.Longitude = -120.25;
        out.Altitude = 123.4;
        out.BatteryA = 3.75;
        out.BatteryB = 0.5;
        // Two ids, which is where the 8 extra bytes in the lengths below come from.
        if (c.monitorList) out.m_vItems = {7, 8};
        if (c.payloadWidth != 0) {
            out.m_pPayloadPtr = payload;
            out.m_iPayloadLength = sizeof payload;
        }
        // Must come after all members are set, as the buffer is laid out from them here.
        ASSERT_TRUE(out.CreatePacketFromInfo());
        ASSERT_TRUE(out.m_bValid);
        // Type 53 has 4 bytes per number and type 55 has 8 per offset; the other types write no
        // counted entries even though Count is 3.
        const uint32_t counted = c.type == 53 ? 3 * 4 : c.type == 55 ? 3 * 8 : 0;
        // Type 55 gives 19 + 8 + 24 = 51, and type 15 gives 41 + 8 + 7 = 56.
        const uint32_t expectedLength = c.fixedLength + (c.monitorList ? 8 : 0) + counted +
                                        (c.payloadWidth ? sizeof payload : 0);
        EXPECT_EQ(out.m_iPacketLength, expectedLength);
        // Despite its name the fixed length includes the lists as they are filled now; only the
        // payload is left out.
        EXPECT_EQ(static_cast<uint32_t>(out.GetFixedLength()), expectedLength - (c.payloadWidth ? sizeof payload : 0));

        SBinaryPacketFields in;
        // The receiver takes the sender's buffer without copying it, so `out` must not be rebuilt
        // while `in` is in use.
        ASSERT_EQ(in.Parse(out.m_pBuffer, out.m_iPacketLength), bpprValid);
        EXPECT_TRUE(in.m_bValid);
        EXPECT_EQ(in.m_bptPacketType, c.type);
        for (const SMemberAccess& m : Members()) {
            uint64_t expected = Carries(c, m.name) ? m.get(out) : 0;
            // A plain location comes back with bit 0x8 added: Flags was sent as 0x15, which lacks
            // that bit, and arrives as 0x1D.
            if (c.type == 19 && std::string(m.name) == "Flags") expected |= 0x8;
            EXPECT_EQ(m.get(in), expected) << m.name;
        }
        EXPECT_EQ(in.m_vItems, c.monitorList ? std::vector<uint32_t>({7, 8}) : std::vector<uint32_t>());
        if (c.coordinates) {
            // A coordinate is a scaled 32-bit integer. One step is about 4.2e-8 degrees of
            // latitude (90 / 2^31) and 8.4e-8 of longitude (180 / 2^31), so truncation stays
            // within 1e-7.
            EXPECT_NEAR(in.Latitude, 45.5, 1e-7);
            EXPECT_NEAR(in.Longitude, -120.25, 1e-7);
            EXPECT_NEAR(in.Altitude, 123.4, 0.1);
        } else {
            EXPECT_EQ(in.Latitude, 0.0);
        }
        // Exact comparison works because 3.75 and 0.5 become the whole numbers 375 and 5000 on the
        // wire.
        EXPECT_EQ(in.BatteryA, c.battery ? 3.75 : 0.0);
        EXPECT_EQ(in.BatteryB, c.battery ? 0.5 : 0.0);
        if (c.type == 53) {
            // The index counts from 0, so number 2 is the third and starts at byte 2 * 4 = 8.
            EXPECT_EQ(in.GetMultiAckNumber(2), ReadUInt32LE(listBytes + 8));
        }
        if (c.type == 55) {
            // The third offset starts at byte 2 * 8 = 16.
            EXPECT_EQ(in.GetBlockOffset(2), ReadUInt64LE(listBytes + 16));
        }
        if (c.payloadWidth != 0) {
            ASSERT_EQ(in.m_iPayloadLength, sizeof payload);
            EXPECT_EQ(0, std::memcmp(in.m_pPayloadPtr, payload, sizeof payload));
            // The payload is not copied by parsing: it points behind the fixed part of the
            // sender's buffer, for type 6 at 53 + 8 = 61.
            EXPECT_EQ(in.m_pPayloadPtr, out.m_pBuffer + c.fixedLength + (c.monitorList ? 8 : 0));
        } else {
            EXPECT_EQ(in.m_iPayloadLength, 0u);
        }

        // The parsed packet writes exactly the bytes it was parsed from (no scaled fields here lose
        // anything at these values; a plain location always carries 0x8, which the sender set too).
        if (!c.coordinates && !c.battery) {
            // Taken before `in` is rebuilt, so the comparison is against the bytes as they were
            // sent.
            const std::vector<uint8_t> original = Bytes(out);
            ASSERT_TRUE(in.CreatePacketFromInfo());
            EXPECT_EQ(Bytes(in), original);
        }
    }
}

// Building and parsing differ here: a bare 5-byte header can be built for a number without a
// layout, but the parser refuses it. The list covers the gaps in the table and values on both
// sides of it.
TEST(BinaryPacketFieldsTest, TypesWithoutLayoutHaveTheHeaderLengthAndAreRejectedAsUnknown) {
    for (uint32_t type : {0u, 3u, 12u, 30u, 56u, 57u, 58u, 59u, 60u, 61u, 67u, 200u}) {
        SCOPED_TRACE(type);
        SBinaryPacketFields p;
        p.m_bptPacketType = type;
        EXPECT_EQ(p.GetFixedLength(), 5);
        ASSERT_TRUE(p.CreatePacketFromInfo());
        EXPECT_EQ(p.m_iPacketLength, 5u);
        SBinaryPacketFields in;
        EXPECT_EQ(in.Parse(p.m_pBuffer, p.m_iPacketLength), bpprUnknownType);
        EXPECT_FALSE(in.m_bValid);
    }
}

// Makes a packet of `total` bytes that is zero behind the header, so every count and length field
// reads 0 until a test patches it.
std::vector<uint8_t> Header(uint8_t type, uint32_t total) {
    std::vector<uint8_t> b(total, 0);
    // Three magic bytes, the type at offset 3 and version 2 at offset 4; the tests below patch
    // these positions.
    const uint8_t head[] = {'Q', 'V', 'X', type, 2};
    // The shorter length keeps the copy inside the vector when total is under 5.
    std::memcpy(b.data(), head, total < 5 ? total : 5);
    return b;
}

// Several inputs break more than one rule, and the expected result tells which check must come
// first. Reordering the parser's checks changes these results even if the same packets are still
// refused.
TEST(BinaryPacketFieldsTest, ParserResultsFollowTheOrderOfItsChecks) {
    struct ParseCase {
        const char* what;
        std::vector<uint8_t> bytes;
        int32_t result;
    };
    std::vector<ParseCase> cases;
    cases.push_back({"empty", {}, bpprTooShort});
    // One byte short of the header, though the magic bytes are right.
    cases.push_back({"4 bytes", {'Q', 'V', 'X', 9}, bpprTooShort});
    {
        auto b = Header(9, 5);
        b[2] = 'Y';
        cases.push_back({"third magic byte", b, bpprBadMagic});
    }
    {
        auto b = Header(9, 5);
        b[4] = 3;
        cases.push_back({"version 3", b, bpprBadVersion});
    }
    {
        auto b = Header(200, 5);  // bad version wins over the unknown type
        b[4] = 1;
        cases.push_back({"version before type", b, bpprBadVersion});
    }
    cases.push_back({"type 3 header only", Header(3, 5), bpprUnknownType});
    cases.push_back({"type 0xC8", Header(0xC8, 5), bpprUnknownType});
    // Enough bytes for a body do not help: the type is refused before its length matters.
    cases.push_back({"type 57", Header(57, 40), bpprUnknownType});
    cases.push_back({"type 9 exact", Header(9, 5), bpprValid});
    // A type without payload has to match its length exactly; a spare byte is refused rather than
    // ignored.
    cases.push_back({"type 9 one byte more", Header(9, 6), bpprPayloadMismatch});
    // One byte under the 33 of the fixed part.
    cases.push_back({"media short of fixed", Header(1, 32), bpprShorterThanFixed});
    cases.push_back({"location one byte more", Header(19, 26), bpprPayloadMismatch});
    // A list type needs 9 bytes before its count can be read at all, so this is too short and not
    // merely shorter than the fixed part.
    cases.push_back({"list type under 9", Header(6, 8), bpprTooShort});
    {
        // Behind the 9 bytes of header and count there are 8 bytes left, while three ids take 12.
        auto b = Header(22, 17);
        WriteUInt32LE(b.data() + 5, 3);  // three ids announced, two fit
        cases.push_back({"list ids do not fit", b, bpprBadMonitorList});
    }
    {
        // The 221 bytes are just what 51 ids would need, so only the limit of 50 can refuse this
        // one.
        auto b = Header(22, 9 + 4 * 51 + 8);
        WriteUInt32LE(b.data() + 5, 51);
        cases.push_back({"51 monitors", b, bpprBadMonitorList});
    }
    {
        // The largest list accepted, in a packet of 17 + 200 = 217 bytes.
        auto b = Header(22, 17 + 4 * 50);
        WriteUInt32LE(b.data() + 5, 50);
        cases.push_back({"50 monitors", b, bpprValid});
    }
    {
        // Two ids need 17 + 8 = 25 bytes in all and 21 are present.
        auto b = Header(22, 9 + 8 + 4);  // two ids fit, the fixed fields behind them do not
        WriteUInt32LE(b.data() + 5, 2);
        cases.push_back({"list fixed fields short", b, bpprShorterThanCounts});
    }
    // 8 bytes match the fixed length of type 53, yet an acknowledgement without any number is
    // refused.
    cases.push_back({"multi-ack count 0", Header(53, 8), bpprTooShort});
    {
        // The 2-byte count is at offset 6, behind the session byte; one number makes 8 + 4 = 12
        // bytes.
        auto b = Header(53, 12);
        WriteUInt16LE(b.data() + 6, 1);
        cases.push_back({"multi-ack count 1", b, bpprValid});
    }
    {
        auto b = Header(53, 12);
        WriteUInt16LE(b.data() + 6, 2);  // two numbers announced, one present
        cases.push_back({"multi-ack numbers beyond the buffer", b, bpprPayloadMismatch});
    }
    {
        auto b = Header(53, 16);
        WriteUInt16LE(b.data() + 6, 2);
        cases.push_back({"multi-ack count 2", b, bpprValid});
    }
    cases.push_back({"blocks request under 27", Header(55, 26), bpprTooShort});
    {
        auto b = Header(55, 27 + 4);
        WriteUInt32LE(b.data() + 5, 6);  // 9 + 24 bytes needed for the ids alone
        cases.push_back({"blocks request ids beyond", b, bpprBadMonitorList});
    }
    {
        // One id moves the offset count from 17 to 21. The length is 19 + 4 for the id + 8 for the
        // offset = 31.
        auto b = Header(55, 27 + 4);
        WriteUInt32LE(b.data() + 5, 1);
        WriteUInt16LE(b.data() + 21, 1);
        cases.push_back({"blocks request 1 id 1 offset", b, bpprValid});
    }
    {
        // The announced offset count is 0 here, but two ids still raise the least length to 27 + 8
        // = 35, one more than the 34 bytes given.
        auto b = Header(55, 27 + 4 * 2 - 1);
        WriteUInt32LE(b.data() + 5, 2);
        cases.push_back({"blocks request short of counts", b, bpprShorterThanCounts});
    }
    {
        // Without ids the offset count is at 17. The 65,535 offsets would take 524,280 bytes, far
        // beyond the 27 present.
        auto b = Header(55, 27);
        WriteUInt16LE(b.data() + 17, 0xFFFF);  // 65,535 offsets announced
        cases.push_back({"blocks request offsets beyond the buffer", b, bpprPayloadMismatch});
    }
    {
        // The payload length is at offset 21. Added to 33 in 32 bits, 0xFFFFFFFF wraps round to 32
        // and would seem to fit in the 1033 bytes, so the comparison must not rest on such a sum.
        auto b = Header(1, 33 + 1000);
        WriteUInt32LE(b.data() + 21, 0xFFFFFFFF);
        cases.push_back({"media payload length huge", b, bpprPayloadMismatch});
    }
    {
        // The length field is the single byte at offset 21, the last of the 22 fixed ones, and 255
        // is the most it can hold.
        auto b = Header(36, 22 + 255);
        b[21] = 255;
        cases.push_back({"short data 255", b, bpprValid});
    }

    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A heap copy of exactly the bytes, so AddressSanitizer sees any read outside them.
        std::vector<uint8_t> exact(c.bytes);
        SBinaryPacketFields p;
        // The empty case passes a null pointer with length 0, which must be refused without being
        // read.
        EXPECT_EQ(p.Parse(exact.empty() ? nullptr : exact.data(), static_cast<uint32_t>(exact.size())), c.result);
        // The flag has to agree with the result: it is set for bpprValid and for no other.
        EXPECT_EQ(p.m_bValid, c.result == bpprValid);
    }
}

// A payload cut short is refused, but its pointer and length are still set. The length is cut to
// the 99 bytes present instead of the 100 declared, so reading by it stays inside the buffer.
TEST(BinaryPacketFieldsTest, MediaPayloadShortOfItsDeclaredLengthGivesSevenWithTheBytesPresent) {
    auto b = Header(1, 33 + 99);
    WriteUInt32LE(b.data() + 21, 100);
    SBinaryPacketFields p;
    EXPECT_EQ(p.Parse(b.data(), static_cast<uint32_t>(b.size())), bpprPayloadMismatch);
    EXPECT_EQ(p.m_iPayloadLength, 99u);
    EXPECT_EQ(p.m_pPayloadPtr, b.data() + 33);
}

// These packets send the channel and media type as one signed byte, while the members have 32
// bits. The parser must extend the sign: 0xFE becomes -2, not 254.
TEST(BinaryPacketFieldsTest, SignedBytesOfStreamPacketsBecomeNegativeMembers) {
    auto b = Header(41, 19);
    b[9] = 0xFE;   // channel
    b[10] = 0x81;  // media type
    SBinaryPacketFields p;
    ASSERT_EQ(p.Parse(b.data(), 19), bpprValid);
    EXPECT_EQ(static_cast<int32_t>(p.Channel), -2);
    EXPECT_EQ(static_cast<int32_t>(p.MediaType), -127);
    SResendRequestInfo info;
    ASSERT_TRUE(p.GetResendRequestInfo(info));
    EXPECT_EQ(static_cast<int32_t>(info.m_dwChannel), -2);

    // The type byte is extended the same way, and the member is set even though the type is
    // refused: 0x81 gives -127.
    auto t = Header(0x81, 5);
    EXPECT_EQ(p.Parse(t.data(), 5), bpprUnknownType);
    EXPECT_EQ(static_cast<int32_t>(p.m_bptPacketType), -127);
}

// CreateLocationPacket picks the packet type from the flags, and the richer types carry more
// fields. Each case is sent and read back to see which fields survive.
TEST(BinaryPacketFieldsTest, ReceivedPlainLocationAlwaysCarriesFlag8AndTheOthersKeepTheirFlags) {
    struct LocCase {
        uint32_t flags;
        uint32_t type;
        uint32_t receivedFlags;
    };
    // Flags 0x0 and 0x1 give type 19, 0x2 or 0x4 give type 29, and 0x10 gives type 35. In 0x16 all
    // three higher bits are set and 0x10 wins.
    const LocCase cases[] = {{0x0, 19, 0x8}, {0x1, 19, 0x9}, {0x2, 29, 0x2}, {0x4, 29, 0x4}, {0x10, 35, 0x10},
                             {0x16, 35, 0x16}};
    for (const LocCase& c : cases) {
        SDeviceLocation loc;
        loc.m_dwDeviceID = 77;
        loc.m_dwFlags = c.flags;
        loc.m_dLatitude = -45.0;
        loc.m_dLongitude = 179.5;
        loc.m_dAltitude = -12.5;
        // Each byte differs, so a mistake in byte order or width cannot go unnoticed.
        loc.m_qwTimestamp = 0x0102030405060708ull;
        loc.m_dwAuxValue = 5;
        loc.m_dwAuxValue2 = 6;
        SBinaryPacketFields out;
        ASSERT_TRUE(out.CreateLocationPacket(loc));
        EXPECT_EQ(out.m_bptPacketType, c.type);
        SBinaryPacketFields in;
        ASSERT_EQ(in.Parse(out.m_pBuffer, out.m_iPacketLength), bpprValid);
        SDeviceLocation got;
        // Preset to a value that must be overwritten; the reader sets the index to -1, since the
        // packet has none.
        got.m_iIndex = 9;
        ASSERT_TRUE(in.GetLocationInfo(got));
        EXPECT_EQ(got.m_dwFlags, c.receivedFlags);
        EXPECT_EQ(got.m_dwDeviceID, 77u);
        EXPECT_EQ(got.m_iIndex, -1);
        EXPECT_NEAR(got.m_dLatitude, -45.0, 1e-7);
        EXPECT_NEAR(got.m_dLongitude, 179.5, 1e-7);
        EXPECT_DOUBLE_EQ(got.m_dAltitude, -12.5);
        // Type 19 has no room for the time or the extra values, so they come back as 0; the second
        // extra value travels only in type 35.
        EXPECT_EQ(got.m_qwTimestamp, c.type == 19 ? 0u : 0x0102030405060708ull);
        EXPECT_EQ(got.m_dwAuxValue, c.type == 19 ? 0u : 5u);
        EXPECT_EQ(got.m_dwAuxValue2, c.type == 35 ? 6u : 0u);
    }
}

// Values are cut toward zero, not rounded. Reading the integers at offsets 13 and 17 shows this,
// where the decoded doubles alone could hide a difference of one step.
TEST(BinaryPacketFieldsTest, CoordinatesAndBatteryScaleByTruncation) {
    SDeviceLocation loc;
    loc.m_dLatitude = 90.0;
    loc.m_dLongitude = -45.0 * 2;  // -90 degrees of longitude
    SBinaryPacketFields p;
    ASSERT_TRUE(p.CreateLocationPacket(loc));
    // Full latitude maps to the largest signed 32-bit value, so 90 degrees fits and comes back
    // exactly.
    EXPECT_EQ(static_cast<int32_t>(ReadUInt32LE(p.m_pBuffer + 13)), 2147483647);
    // Half of 2147483647 is 1073741823.5; cutting toward zero gives -1073741823, where rounding
    // down would give -1073741824.
    EXPECT_EQ(static_cast<int32_t>(ReadUInt32LE(p.m_pBuffer + 17)), -1073741823);
    SBinaryPacketFields in;
    ASSERT_EQ(in.Parse(p.m_pBuffer, p.m_iPacketLength), bpprValid);
    EXPECT_EQ(in.Latitude, 90.0);

    loc.m_dLatitude = -45.0;
    ASSERT_TRUE(p.CreateLocationPacket(loc));
    // The same number as for -90 degrees of longitude, because latitude is scaled over 90 and
    // longitude over 180.
    EXPECT_EQ(static_cast<int32_t>(ReadUInt32LE(p.m_pBuffer + 13)), -1073741823);

    SBatteryInfo battery;
    battery.m_dwDeviceID = 3;
    battery.m_dValueA = 3.759;
    battery.m_dValueB = 0.12345;
    battery.m_dwValueC = 99;
    ASSERT_TRUE(p.CreateBatteryPacket(battery));
    // 3.759 is sent in hundredths, so 375.9 becomes 375 and is read back as 3.75.
    EXPECT_EQ(ReadUInt32LE(p.m_pBuffer + 13), 375u);
    // The second value is sent in ten-thousandths: 1234.5 becomes 1234.
    EXPECT_EQ(ReadUInt32LE(p.m_pBuffer + 17), 1234u);
    ASSERT_EQ(in.Parse(p.m_pBuffer, p.m_iPacketLength), bpprValid);
    SBatteryInfo got;
    ASSERT_TRUE(in.GetBatteryInfo(got));
    EXPECT_EQ(got.m_dValueA, 3.75);
    EXPECT_EQ(got.m_dValueB, 0.1234);
    EXPECT_EQ(got.m_dwValueC, 99u);
}

// Converting a double that does not fit the integer type is undefined in C++, so the limits must
// be applied before the conversion.
TEST(BinaryPacketFieldsTest, OutOfRangeScaledValuesSaturateInsteadOfWrapping) {
    struct ScaleCase {
        double latitude;
        double batteryA;
        int32_t wireLatitude;
        uint32_t wireBattery;
    };
    // 1000 degrees would scale to about 2.4e10 and stops at the signed limit. The battery value is
    // unsigned: -1 stops at 0 and 1e12 at the upper limit. NaN compares false with everything, so
    // it needs a case of its own and becomes 0.
    const ScaleCase cases[] = {{1000.0, -1.0, INT32_MAX, 0u},
                               {-1000.0, 1e12, INT32_MIN, UINT32_MAX},
                               {std::nan(""), std::nan(""), 0, 0u}};
    for (const ScaleCase& c : cases) {
        SBinaryPacketFields p;
        SDeviceLocation loc;
        loc.m_dLatitude = c.latitude;
        ASSERT_TRUE(p.CreateLocationPacket(loc));
        EXPECT_EQ(static_cast<int32_t>(ReadUInt32LE(p.m_pBuffer + 13)), c.wireLatitude);
        SBatteryInfo battery;
        battery.m_dValueA = c.batteryA;
        ASSERT_TRUE(p.CreateBatteryPacket(battery));
        EXPECT_EQ(ReadUInt32LE(p.m_pBuffer + 13), c.wireBattery);
    }
}

}  // namespace
