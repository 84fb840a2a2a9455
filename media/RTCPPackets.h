#pragma once
#include <cstdint>
#include <string>
#include <vector>

// RTCP packets of the RTSP guests (RFC 3550 section 6): the compound sender report this side sends for
// each RTP track (SR without report blocks, then SDES with one CNAME), and the reading of the compound
// packets a player or an outside server sends back (receiver reports, source descriptions, BYE).
//
// Plain functions over the caller's buffers; no state of their own. Thread-safe.

namespace rtcp {

constexpr uint8_t kSenderReport = 200;
constexpr uint8_t kReceiverReport = 201;
constexpr uint8_t kSourceDescription = 202;
constexpr uint8_t kGoodbye = 203;
constexpr uint8_t kApplication = 204;

constexpr int32_t kMaxCNAMELength = 255;     // one SDES item length byte
constexpr int32_t kMaxReportBlocks = 31;     // the 5-bit count of one SR/RR
constexpr int32_t kMaxCompoundPackets = 16;  // packets read from one compound packet

// Seconds from the NTP epoch (1900) to the Unix epoch (1970).
constexpr uint64_t kNTPUnixOffsetSeconds = 2'208'988'800ULL;

// The 64-bit NTP time (32.32 fixed point, seconds since 1900) of `llUnixMicroseconds`; times before
// 1970 count as 1970.
uint64_t NTPTimeOfUnixMicroseconds(int64_t llUnixMicroseconds);

// What a sender report states for one track.
struct SSenderInfo {
    uint32_t dwSSRC = 0;
    uint64_t qwNTPTime = 0;  // the wallclock instant the report describes
    uint32_t dwRTPTime = 0;  // the same instant on the track's RTP clock
    uint32_t dwPackets = 0;  // RTP packets sent on the track so far
    uint32_t dwOctets = 0;   // payload octets sent on the track so far
};

// Writes the compound packet SR + SDES(CNAME `strCNAME`) for `info` into `pOut` of `iSize` bytes.
// Returns the length written (a multiple of 4), or 0 when `pOut` is too small or the CNAME is empty or
// longer than 255 bytes.
int32_t BuildSenderReport(const SSenderInfo& info, const std::string& strCNAME, uint8_t* pOut, int32_t iSize);

// One report block of an SR or RR: how the receiver saw the source `dwSSRC`.
struct SReportBlock {
    uint32_t dwSSRC = 0;
    uint8_t uchFractionLost = 0;
    int32_t iCumulativeLost = 0;  // signed 24 bits
    uint32_t dwHighestSequence = 0;
    uint32_t dwJitter = 0;
    uint32_t dwLastSR = 0;
    uint32_t dwDelaySinceLastSR = 0;
};

// What one compound packet held.
struct SCompoundReport {
    int32_t iPackets = 0;  // RTCP packets read
    int32_t iSenderReports = 0;
    int32_t iReceiverReports = 0;
    int32_t iSourceDescriptions = 0;
    bool bGoodbye = false;
    uint32_t dwReporterSSRC = 0;       // the sender of the first SR or RR
    std::vector<SReportBlock> blocks;  // report blocks of every SR and RR, in order
};

enum EParseResult : int32_t {
    prOK = 0,
    prTooShort = 1,        // fewer than 4 bytes, or a header that announces more bytes than are left
    prBadVersion = 2,      // a packet whose version is not 2
    prBadLength = 3,       // an SR or RR whose length cannot hold its sender part and report blocks
    prTooManyPackets = 4,  // more than kMaxCompoundPackets packets
    prNotRTCP = 5,         // a packet type outside 200..204 (RTP, or not RTCP at all)
};

// Reads the compound packet `pData` of `iLength` bytes (untrusted) into `*pReport`. Every length is
// checked before it is used. Returns prOK, or the first check that failed (the report then holds the
// packets read before it).
int32_t ParseCompound(const uint8_t* pData, int32_t iLength, SCompoundReport* pReport);

}  // namespace rtcp
