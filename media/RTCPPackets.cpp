/*
 * Turns sender reports into bytes and received compound packets into counts and report blocks, in
 * network byte order. The builder checks the room for both packets first, clears the space, then
 * writes the SR and right after it the SDES. The reader walks the buffer packet by packet, using
 * each header's length field to find the next one, and appends the report blocks to one list. No
 * state is kept between calls.
 */
#include "media/RTCPPackets.h"

#include <cstring>

namespace rtcp {
namespace {

// Most significant byte first; bits above the low 16 are dropped.
void Put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The bytes are widened to unsigned before the shift, because a byte of 0x80 or more shifted by 24
// would not fit a signed int.
uint32_t Get32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

constexpr int32_t kSenderReportSize = 28;  // header 4, SSRC 4, NTP 8, RTP 4, packets 4, octets 4
constexpr int32_t kReportBlockSize = 24;

// Report blocks at `p` (`iCount` of them, the caller checked the room).
void ReadBlocks(const uint8_t* p, int32_t iCount, SCompoundReport* pReport) {
    for (int32_t i = 0; i < iCount; ++i, p += kReportBlockSize) {
        SReportBlock block;
        block.dwSSRC = Get32(p);
        block.uchFractionLost = p[4];
        // Cumulative loss: signed 24 bits.
        int32_t iLost = (p[5] << 16) | (p[6] << 8) | p[7];
        // Bit 23 is the sign: bytes FF FF FE read as 16777214, and minus 16777216 that gives -2.
        // Duplicated packets can make the loss negative.
        if (iLost & 0x800000) iLost -= 0x1000000;
        block.iCumulativeLost = iLost;
        block.dwHighestSequence = Get32(p + 8);
        block.dwJitter = Get32(p + 12);
        block.dwLastSR = Get32(p + 16);
        block.dwDelaySinceLastSR = Get32(p + 20);
        pReport->blocks.push_back(block);
    }
}

}  // namespace

uint64_t NTPTimeOfUnixMicroseconds(int64_t llUnixMicroseconds) {
    // Must come before the casts below, which would turn a negative time into a huge unsigned one.
    if (llUnixMicroseconds < 0) llUnixMicroseconds = 0;
    const uint64_t qwSeconds = static_cast<uint64_t>(llUnixMicroseconds) / 1'000'000 + kNTPUnixOffsetSeconds;
    const uint64_t qwMicros = static_cast<uint64_t>(llUnixMicroseconds) % 1'000'000;
    // Fraction: microseconds × 2^32 / 10^6 (fits 64 bits: below 10^6 × 2^32).
    const uint64_t qwFraction = (qwMicros << 32) / 1'000'000;
    // 1,500,000 µs gives 2,208,988,801 seconds and the fraction 0x80000000, one half. The shift
    // keeps the low 32 bits of the seconds, so they wrap around in 2036.
    return (qwSeconds << 32) | qwFraction;
}

int32_t BuildSenderReport(const SSenderInfo& info, const std::string& strCNAME, uint8_t* pOut,
                          int32_t iSize) {
    const int32_t iName = static_cast<int32_t>(strCNAME.size());
    if (pOut == nullptr || iName == 0 || iName > kMaxCNAMELength) return 0;
    // SDES chunk: SSRC, item CNAME (type 1, length, text), end item (0), padded to 32 bits.
    const int32_t iChunk = (4 + 2 + iName + 1 + 3) & ~3;
    // A 5-byte CNAME makes a 12-byte chunk and a total of 28 + 4 + 12 = 44; a 6-byte one needs 16
    // and 48.
    const int32_t iTotal = kSenderReportSize + 4 + iChunk;
    // Checked before the first write, so a refused call leaves the buffer as it was.
    if (iSize < iTotal) return 0;
    std::memset(pOut, 0, static_cast<size_t>(iTotal));
    uint8_t* p = pOut;
    // SR: V=2, P=0, RC=0; PT 200; length in 32-bit words minus one.
    p[0] = 0x80;
    p[1] = kSenderReport;
    Put16(p + 2, kSenderReportSize / 4 - 1);
    Put32(p + 4, info.dwSSRC);
    Put32(p + 8, static_cast<uint32_t>(info.qwNTPTime >> 32));
    Put32(p + 12, static_cast<uint32_t>(info.qwNTPTime));
    Put32(p + 16, info.dwRTPTime);
    Put32(p + 20, info.dwPackets);
    Put32(p + 24, info.dwOctets);
    p += kSenderReportSize;
    // SDES: V=2, P=0, SC=1; PT 202.
    p[0] = 0x81;
    p[1] = kSourceDescription;
    Put16(p + 2, static_cast<uint32_t>((4 + iChunk) / 4 - 1));
    // The same SSRC as in the SR, which ties the CNAME to that sender.
    Put32(p + 4, info.dwSSRC);
    p[8] = 1;  // CNAME
    p[9] = static_cast<uint8_t>(iName);
    std::memcpy(p + 10, strCNAME.data(), static_cast<size_t>(iName));
    // The end item and the padding are the zeros already there.
    return iTotal;
}

int32_t ParseCompound(const uint8_t* pData, int32_t iLength, SCompoundReport* pReport) {
    if (pReport == nullptr) return prTooShort;
    *pReport = SCompoundReport();
    if (pData == nullptr || iLength < 4) return prTooShort;
    int32_t iAt = 0;
    while (iAt < iLength) {
        // Tested only while bytes are left, so exactly 16 packets still pass and a 17th fails.
        if (pReport->iPackets >= kMaxCompoundPackets) return prTooManyPackets;
        if (iLength - iAt < 4) return prTooShort;
        const uint8_t* p = pData + iAt;
        if ((p[0] >> 6) != 2) return prBadVersion;
        const uint8_t uchType = p[1];
        if (uchType < kSenderReport || uchType > kApplication) return prNotRTCP;
        // A length field of 0 means 4 bytes, so the loop moves forward with every packet; the
        // largest, 65535, means 262144 and cannot overflow.
        const int32_t iPacketLength = (((p[2] << 8) | p[3]) + 1) * 4;
        if (iPacketLength > iLength - iAt) return prTooShort;
        const int32_t iCount = p[0] & 0x1F;
        if (uchType == kSenderReport || uchType == kReceiverReport) {
            const int32_t iFixed = uchType == kSenderReport ? kSenderReportSize : 8;
            // An RR with one block needs 8 + 24 = 32 bytes. A longer packet is accepted and the
            // bytes after its blocks are skipped.
            if (iPacketLength < iFixed + iCount * kReportBlockSize) return prBadLength;
            // The counters are raised only after this test, so it holds for the first SR or RR
            // alone.
            if (pReport->iSenderReports + pReport->iReceiverReports == 0)
                pReport->dwReporterSSRC = Get32(p + 4);
            ReadBlocks(p + iFixed, iCount, pReport);
            ++(uchType == kSenderReport ? pReport->iSenderReports : pReport->iReceiverReports);
        } else if (uchType == kSourceDescription) {
            // Only counted: the items inside are not read.
            ++pReport->iSourceDescriptions;
        } else if (uchType == kGoodbye) {
            pReport->bGoodbye = true;
        }
        ++pReport->iPackets;
        iAt += iPacketLength;
    }
    return prOK;
}

}  // namespace rtcp
