/*
 * Checks the building and parsing of 48-byte SNTP packets and the arithmetic on their timestamps,
 * with packets made by hand and no network. The nonce ties the two directions together: a request
 * carries it at byte 40, and a reply must bring it back at byte 24 to be accepted. Timestamps are
 * 64-bit values with seconds in the high half and the fraction in the low half.
 */
#include "network/SntpPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// All eight bytes differ, so a swapped or shifted byte cannot go unnoticed.
constexpr uint64_t kNonce = 0x0123456789ABCDEFull;

void PutTimestamp(std::vector<uint8_t>& packet, size_t offset, uint64_t value) {
    // Writes the highest byte first: i = 0 shifts by 56 and i = 7 by 0, which is network byte
    // order.
    for (int i = 0; i < 8; ++i) packet[offset + i] = static_cast<uint8_t>(value >> (56 - 8 * i));
}

// A well-formed server reply to a request carrying kNonce.
std::vector<uint8_t> GoodReply() {
    std::vector<uint8_t> packet(48, 0);
    packet[0] = 0x24;  // version 4, mode 4
    packet[1] = 2;     // stratum
    PutTimestamp(packet, 24, kNonce);
    PutTimestamp(packet, 32, 0xE900000000000000ull);
    // One and a half seconds after the receive time: 1 in the seconds and 0x80000000, one half, in
    // the fraction.
    PutTimestamp(packet, 40, 0xE900000180000000ull);
    return packet;
}

TEST(SntpPacketTest, RequestIsVersion4ClientModeCarryingTheNonce) {
    uint8_t request[kSntpPacketSize];
    // Filled with a non-zero pattern so that a byte the builder fails to write shows up in the
    // zero checks.
    std::memset(request, 0xAA, sizeof(request));
    BuildSntpRequest(kNonce, request);
    EXPECT_EQ(request[0], 0x23);
    for (size_t i = 1; i < 40; ++i) EXPECT_EQ(request[i], 0) << i;
    EXPECT_EQ(ReadNtpTimestamp(request + 40), kNonce);
}

TEST(SntpPacketTest, RepliesAreCheckedBeforeUse) {
    // The low three bits of byte0 are the mode: 0x1C is version 3 with mode 4 and 0x25 is version
    // 4 with mode 5, both accepted, while modes 3 and 1 are refused.
    struct Case {
        const char* what;
        size_t length;
        uint8_t byte0;
        uint8_t stratum;
        uint64_t originate;
        uint64_t transmit;
        ESntpReplyCheck expected;
    } const cases[] = {
        {"server mode", 48, 0x1C, 2, kNonce, 1, srcAccepted},
        {"broadcast mode", 48, 0x25, 2, kNonce, 1, srcAccepted},
        {"longer datagram", 60, 0x24, 2, kNonce, 1, srcAccepted},
        {"47 bytes", 47, 0x24, 2, kNonce, 1, srcTooShort},
        {"empty", 0, 0x24, 2, kNonce, 1, srcTooShort},
        {"client mode", 48, 0x1B, 2, kNonce, 1, srcWrongMode},
        {"symmetric mode", 48, 0x21, 2, kNonce, 1, srcWrongMode},
        {"kiss of death", 48, 0x24, 0, kNonce, 1, srcZeroStratum},
        {"no transmit time", 48, 0x24, 2, kNonce, 0, srcZeroTransmit},
        {"another request", 48, 0x24, 2, kNonce + 1, 1, srcWrongOriginate},
        {"zero originate", 48, 0x24, 2, 0, 1, srcWrongOriginate},
    };
    for (const Case& c : cases) {
        // The buffer has at least 48 bytes even when the case claims fewer, so the timestamps can
        // be written and only the length passed in is short.
        std::vector<uint8_t> packet(std::max<size_t>(c.length, 48), 0);
        packet[0] = c.byte0;
        packet[1] = c.stratum;
        PutTimestamp(packet, 24, c.originate);
        PutTimestamp(packet, 32, 7);
        PutTimestamp(packet, 40, c.transmit);
        SSntpReply reply;
        EXPECT_EQ(ParseSntpReply(packet.data(), c.length, kNonce, reply), c.expected) << c.what;
        if (c.expected == srcAccepted) {
            EXPECT_EQ(reply.Receive, 7u) << c.what;
            EXPECT_EQ(reply.Transmit, c.transmit) << c.what;
        } else {
            EXPECT_EQ(reply.Transmit, 0u) << c.what;  // untouched
        }
    }
    SSntpReply reply;
    // A null packet is reported as too short even though the length given is enough.
    EXPECT_EQ(ParseSntpReply(nullptr, 48, kNonce, reply), srcTooShort);
    const std::vector<uint8_t> good = GoodReply();
    EXPECT_EQ(ParseSntpReply(good.data(), good.size(), kNonce, reply), srcAccepted);
    EXPECT_EQ(reply.Stratum, 2);
    EXPECT_EQ(reply.Mode, 4);
}

TEST(SntpPacketTest, MidpointKeepsTheCarryInEveryEra) {
    // The results match the first time plus half the signed difference, modulo 2^64. For
    // 0xE9000000 and 1.5 seconds later, half is 0.75, a fraction of 0xC0000000. Across the era
    // boundary the times are 2 seconds apart, so one second after 0xFFFFFFFF wraps to 0.
    struct Case {
        uint64_t t2;
        uint64_t t3;
        uint64_t expected;
    } const cases[] = {
        {0x0000001000000000ull, 0x0000001080000000ull, 0x0000001040000000ull},
        // After 1968 the seconds of two timestamps add up past 2^32: the carry must not be lost.
        {0xE900000000000000ull, 0xE900000180000000ull, 0xE9000000C0000000ull},
        {0xE900000000000000ull, 0xE900000000000000ull, 0xE900000000000000ull},
        // A transmit time before the receive time gives a point before the receive time.
        {0xE900000200000000ull, 0xE900000000000000ull, 0xE900000100000000ull},
        // Across the 2036 era boundary.
        {0xFFFFFFFF00000000ull, 0x0000000100000000ull, 0x0000000000000000ull},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NtpMidpoint(c.t2, c.t3), c.expected) << std::hex << c.t2 << " " << c.t3;
    }
}

TEST(SntpPacketTest, UnixSecondsOfTheTransmitTime) {
    // 3909091328 less the 2208988800 seconds between 1900 and 1970 is 1700102528.
    EXPECT_EQ(NtpSecondsToUnix(static_cast<uint64_t>(3'909'091'328u) << 32), 1'700'102'528u);
    // The fraction is almost a full second and is still dropped, not rounded up to 1.
    EXPECT_EQ(NtpSecondsToUnix(static_cast<uint64_t>(kNtpToUnixSeconds) << 32 | 0xFFFFFFFFu), 0u);
}

}  // namespace
