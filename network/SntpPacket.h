#pragma once
#include <cstddef>
#include <cstdint>

// The SNTP client exchange (RFC 4330, packet layout of RFC 5905). NTP timestamps are 64-bit:
// seconds since 1900-01-01 in the high 32 bits, 2^-32 s units in the low 32 bits. Stateless and
// reentrant.
//
// Packet layout (48 bytes, big-endian fields):
//   0      LI (2 bits) | version (3 bits) | mode (3 bits)
//   1      stratum (0: unspecified or "kiss-of-death", never a time source)
//   2      poll, 3 precision
//   4..7   root delay, 8..11 root dispersion, 12..15 reference id
//   16..23 reference timestamp
//   24..31 originate timestamp: the client's transmit timestamp, echoed by the server
//   32..39 receive timestamp (T2): when the request reached the server
//   40..47 transmit timestamp (T3): when the reply left the server

constexpr size_t kSntpPacketSize = 48;
constexpr uint32_t kSntpPort = 123;
constexpr uint8_t kSntpClientRequestByte0 = 0x23;  // LI 0, version 4, mode 3 (client)
// Seconds from 1900-01-01 to 1970-01-01.
constexpr uint32_t kNtpToUnixSeconds = 2'208'988'800u;

// Writes the 48-byte client request into `packet`: all zero except byte 0 and the transmit timestamp,
// which carries `qwTransmitNonce` (a random value the reply must echo as its originate timestamp).
void BuildSntpRequest(uint64_t qwTransmitNonce, uint8_t (&packet)[kSntpPacketSize]);

// Why a reply was refused (or 0 when it was taken).
enum ESntpReplyCheck : int32_t {
    srcAccepted = 0,
    srcTooShort = 1,       // fewer than 48 bytes
    srcWrongMode = 2,      // not 4 (server) or 5 (broadcast)
    srcZeroStratum = 3,    // stratum 0: the server has no time to give
    srcZeroTransmit = 4,   // no transmit timestamp
    srcWrongOriginate = 5, // not an answer to our request
};

// The fields of a reply that the client uses.
struct SSntpReply {
    uint8_t Mode = 0;
    uint8_t Stratum = 0;
    uint64_t Originate = 0;
    uint64_t Receive = 0;   // T2
    uint64_t Transmit = 0;  // T3
};

// Reads and checks a reply of `length` bytes to a request sent with `qwTransmitNonce`. Returns
// srcAccepted and fills `reply` only when it is at least 48 bytes long, in mode 4 or 5, has a
// non-zero stratum and transmit time, and echoes the nonce as its originate timestamp. Any length
// is safe; nothing beyond byte 47 is read.
ESntpReplyCheck ParseSntpReply(const uint8_t* data, size_t length, uint64_t qwTransmitNonce, SSntpReply& reply);

// The NTP timestamp halfway between `t2` and `t3`: t2 + (t3 - t2) / 2, with the difference taken as a
// signed 64-bit value, so no carry is lost whatever the era and a t3 before t2 gives a point before t2.
uint64_t NtpMidpoint(uint64_t t2, uint64_t t3);

// The Unix seconds of an NTP timestamp's 32-bit seconds (modulo 2^32, as the wire carries them).
uint32_t NtpSecondsToUnix(uint64_t ntpTimestamp);

// Reads a 64-bit big-endian value.
uint64_t ReadNtpTimestamp(const uint8_t* data);
