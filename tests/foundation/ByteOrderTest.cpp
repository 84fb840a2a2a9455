/*
 * Checks the byte order helpers by writing known values, comparing the stored bytes and, for the
 * 16, 32 and 64 bit widths, reading the value back.
 */
#include "foundation/ByteOrder.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(ByteOrderTest, ReadsAndWritesEachWidthInBothOrders) {
    // Nine bytes hold the widest value, 8 bytes, at offset 1: it fills b[1] to b[8].
    uint8_t b[9] = {};
    // Offset 1: unaligned on purpose.
    WriteUInt16LE(b + 1, 0x1234);
    EXPECT_EQ(b[1], 0x34);
    EXPECT_EQ(b[2], 0x12);
    EXPECT_EQ(ReadUInt16LE(b + 1), 0x1234);
    WriteUInt16BE(b + 1, 0x1234);
    EXPECT_EQ(b[1], 0x12);
    EXPECT_EQ(ReadUInt16BE(b + 1), 0x1234);
    WriteUInt32LE(b + 1, 0x89ABCDEFu);
    const uint8_t le32[] = {0xEF, 0xCD, 0xAB, 0x89};
    EXPECT_EQ(std::memcmp(b + 1, le32, 4), 0);
    EXPECT_EQ(ReadUInt32LE(b + 1), 0x89ABCDEFu);
    WriteUInt32BE(b + 1, 0x89ABCDEFu);
    EXPECT_EQ(b[1], 0x89);
    EXPECT_EQ(ReadUInt32BE(b + 1), 0x89ABCDEFu);
    WriteUInt64LE(b + 1, 0x0102030405060708ull);
    EXPECT_EQ(b[1], 0x08);
    EXPECT_EQ(b[8], 0x01);
    EXPECT_EQ(ReadUInt64LE(b + 1), 0x0102030405060708ull);
    WriteUInt64BE(b + 1, 0xF102030405060708ull);
    EXPECT_EQ(b[1], 0xF1);
    EXPECT_EQ(b[8], 0x08);
    EXPECT_EQ(ReadUInt64BE(b + 1), 0xF102030405060708ull);
}

// The top bit of the first byte carries the sign, so a positive value loses its own bit 23:
// 0x00FF0000 is stored as 7F 00 00, while -2 becomes FF FF FE.
TEST(ByteOrderTest, Int24KeepsTheSignInTheTopBit) {
    struct Case {
        int32_t value;
        uint8_t bytes[3];
    };
    const Case cases[] = {
        {-1, {0xFF, 0xFF, 0xFF}}, {0x00123456, {0x12, 0x34, 0x56}}, {0, {0, 0, 0}},
        {0x7FFFFF, {0x7F, 0xFF, 0xFF}}, {-2, {0xFF, 0xFF, 0xFE}}, {0x00FF0000, {0x7F, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        uint8_t out[3];
        WriteInt24BE(out, c.value);
        EXPECT_EQ(std::memcmp(out, c.bytes, 3), 0) << c.value;
    }
}
