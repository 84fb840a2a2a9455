/*
 * Writes a 48-byte SNTP request and turns the bytes of a reply into checked, host-order fields.
 * The nonce stored at byte 40 of the request must come back at byte 24 of the reply, so the caller
 * keeps it from one call to the next. The last two functions do modular arithmetic on the parsed
 * timestamps.
 */
#include "network/SntpPacket.h"

#include <cstring>

namespace {

constexpr size_t kOriginateOffset = 24;
constexpr size_t kReceiveOffset = 32;
constexpr size_t kTransmitOffset = 40;
constexpr uint8_t kModeServer = 4;
constexpr uint8_t kModeBroadcast = 5;

}  // namespace

uint64_t ReadNtpTimestamp(const uint8_t* data) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | data[i];
    return value;
}

void BuildSntpRequest(uint64_t qwTransmitNonce, uint8_t (&packet)[kSntpPacketSize]) {
    std::memset(packet, 0, sizeof(packet));
    packet[0] = kSntpClientRequestByte0;
    for (int i = 0; i < 8; ++i) packet[kTransmitOffset + i] = static_cast<uint8_t>(qwTransmitNonce >> (56 - 8 * i));
}

ESntpReplyCheck ParseSntpReply(const uint8_t* data, size_t length, uint64_t qwTransmitNonce, SSntpReply& reply) {
    if (data == nullptr || length < kSntpPacketSize) return srcTooShort;
    // Filled locally, so a refused packet leaves the caller's reply untouched.
    SSntpReply read;
    read.Mode = data[0] & 0x07;
    if (read.Mode != kModeServer && read.Mode != kModeBroadcast) return srcWrongMode;
    read.Stratum = data[1];
    if (read.Stratum == 0) return srcZeroStratum;
    read.Originate = ReadNtpTimestamp(data + kOriginateOffset);
    read.Receive = ReadNtpTimestamp(data + kReceiveOffset);
    read.Transmit = ReadNtpTimestamp(data + kTransmitOffset);
    if (read.Transmit == 0) return srcZeroTransmit;
    if (read.Originate != qwTransmitNonce) return srcWrongOriginate;
    reply = read;
    return srcAccepted;
}

uint64_t NtpMidpoint(uint64_t t2, uint64_t t3) {
    // The unsigned difference reinterpreted as signed, halved towards zero, added modulo 2^64.
    const int64_t difference = static_cast<int64_t>(t3 - t2);
    // With t2 = 10 and t3 = 7 the difference is -3, its half -1, the result 9.
    return t2 + static_cast<uint64_t>(difference / 2);
}

uint32_t NtpSecondsToUnix(uint64_t ntpTimestamp) {
    return static_cast<uint32_t>(ntpTimestamp >> 32) - kNtpToUnixSeconds;
}
