#include "media/RTPPacketizer.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace rtp {
namespace {

// Builds one packet (prefix when interleaved, RTP header, `pHead` bytes, then `pBody`) and hands it
// to the sink.
bool EmitPacket(const SRTPTrackParameters& track, bool bMarker, uint32_t dwTimestamp, const uint8_t* pHead,
                int32_t iHeadLength, const uint8_t* pBody, int32_t iBodyLength, const RTPPacketSink& sink) {
    const bool bInterleaved = track.iInterleave >= 0;
    const int32_t iRTPLength = kHeaderSize + iHeadLength + iBodyLength;
    if (bInterleaved && iRTPLength > 65535) return false;
    thread_local std::vector<uint8_t> block;
    block.resize(static_cast<size_t>(iRTPLength + (bInterleaved ? kInterleavedPrefixSize : 0)));
    uint8_t* p = block.data();
    if (bInterleaved) {
        // "$", channel id, RTP packet length (16-bit big-endian).
        *p++ = 0x24;
        *p++ = static_cast<uint8_t>(track.iInterleave);
        *p++ = static_cast<uint8_t>(iRTPLength >> 8);
        *p++ = static_cast<uint8_t>(iRTPLength);
    }
    const uint16_t wSequence = track.pwSequence ? (*track.pwSequence)++ : 0;
    // Version 2, no padding/extension/CSRC; marker and payload type; sequence; timestamp; SSRC.
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>((bMarker ? 0x80 : 0x00) | (track.uchPayloadType & 0x7F));
    p[2] = static_cast<uint8_t>(wSequence >> 8);
    p[3] = static_cast<uint8_t>(wSequence);
    p[4] = static_cast<uint8_t>(dwTimestamp >> 24);
    p[5] = static_cast<uint8_t>(dwTimestamp >> 16);
    p[6] = static_cast<uint8_t>(dwTimestamp >> 8);
    p[7] = static_cast<uint8_t>(dwTimestamp);
    p[8] = static_cast<uint8_t>(track.dwSSRC >> 24);
    p[9] = static_cast<uint8_t>(track.dwSSRC >> 16);
    p[10] = static_cast<uint8_t>(track.dwSSRC >> 8);
    p[11] = static_cast<uint8_t>(track.dwSSRC);
    p += kHeaderSize;
    if (iHeadLength > 0) std::memcpy(p, pHead, static_cast<size_t>(iHeadLength));
    if (iBodyLength > 0) std::memcpy(p + iHeadLength, pBody, static_cast<size_t>(iBodyLength));
    return sink(block.data(), static_cast<int32_t>(block.size()));
}

int32_t PayloadLimit(const SRTPTrackParameters& track) {
    int32_t iLimit = track.iMaxPayload > 0 ? track.iMaxPayload : kDefaultUDPPayload;
    if (track.iInterleave >= 0) iLimit = std::min(iLimit, kMaxInterleavedPayload);
    return std::max(iLimit, 16);
}

// FU-A packets for `pBody` (unit bytes after the header byte). The start bit goes on the first
// packet only when `bFirst`, the end bit and the marker on the last only when `bLast` (and `bMarker`).
int32_t EmitFragments(const SRTPTrackParameters& track, uint8_t uchNALHeader, const uint8_t* pBody,
                      int32_t iSize, bool bFirst, bool bLast, bool bMarker, uint32_t dwTimestamp,
                      const RTPPacketSink& sink) {
    const int32_t iChunk = PayloadLimit(track) - 2;
    int32_t iWritten = 0;
    int32_t iOffset = 0;
    do {
        const int32_t iLength = std::min(iChunk, iSize - iOffset);
        const bool bStart = bFirst && iOffset == 0;
        const bool bEnd = bLast && iOffset + iLength >= iSize;
        // FU indicator: F and NRI of the unit, type 28; FU header: S, E, the unit's type.
        const uint8_t fu[2] = {
            static_cast<uint8_t>((uchNALHeader & 0xE0) | 28),
            static_cast<uint8_t>((bStart ? 0x80 : 0) | (bEnd ? 0x40 : 0) | (uchNALHeader & 0x1F))};
        if (!EmitPacket(track, bEnd && bMarker, dwTimestamp, fu, 2, pBody + iOffset, iLength, sink))
            return -1;
        ++iWritten;
        iOffset += iLength;
    } while (iOffset < iSize);
    return iWritten;
}

// The start code at `i` (3 or 4 bytes) or 0.
int32_t StartCodeAt(const uint8_t* p, int32_t iSize, int32_t i) {
    if (i + 3 <= iSize && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return 3;
    if (i + 4 <= iSize && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 1) return 4;
    return 0;
}

}  // namespace

uint32_t TimestampOf(int64_t llMicroseconds, int32_t iClockRate) {
    // 128-bit product: times of many days at rates up to 192 kHz stay exact.
    const __int128 product = static_cast<__int128>(llMicroseconds) * iClockRate;
    __int128 quotient = product / 1'000'000;
    if (product < 0 && quotient * 1'000'000 != product) --quotient;  // floor for negative times
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(quotient)));
}

int32_t PacketizeH264Frame(const SRTPTrackParameters& track, const uint8_t* pData, int32_t iSize,
                           uint32_t dwTimestamp, bool bEndsFrame, const RTPPacketSink& sink) {
    if (pData == nullptr || iSize <= 0) return 0;
    // Unit boundaries: each unit runs from after a start code up to the next start code.
    int32_t iPosition = StartCodeAt(pData, iSize, 0);
    int32_t iWritten = 0;
    while (iPosition < iSize) {
        int32_t iEnd = iPosition;
        int32_t iNextCode = 0;
        while (iEnd < iSize) {
            if (pData[iEnd] == 0 && (iNextCode = StartCodeAt(pData, iSize, iEnd)) != 0) break;
            ++iEnd;
        }
        const uint8_t* pUnit = pData + iPosition;
        const int32_t iUnitLength = iEnd - iPosition;
        iPosition = iEnd + iNextCode;
        if (iUnitLength <= 0) continue;
        const bool bLastUnit = iPosition >= iSize;
        const bool bMarker = bEndsFrame && bLastUnit;
        int32_t iCount;
        if (iUnitLength <= PayloadLimit(track)) {
            iCount = EmitPacket(track, bMarker, dwTimestamp, nullptr, 0, pUnit, iUnitLength, sink) ? 1 : -1;
        } else {
            iCount = EmitFragments(track, pUnit[0], pUnit + 1, iUnitLength - 1, true, true, bMarker,
                                   dwTimestamp, sink);
        }
        if (iCount < 0) return -1;
        iWritten += iCount;
    }
    return iWritten;
}

int32_t PacketizeH264Fragment(const SRTPTrackParameters& track, uint8_t uchNALHeader, const uint8_t* pData,
                              int32_t iSize, bool bFirst, bool bLast, uint32_t dwTimestamp,
                              const RTPPacketSink& sink) {
    if (iSize < 0 || (iSize > 0 && pData == nullptr)) return -1;
    if (iSize == 0 && !bFirst && !bLast) return 0;
    return EmitFragments(track, uchNALHeader, pData, iSize, bFirst, bLast, bLast, dwTimestamp, sink);
}

bool PacketizeAACFrame(const SRTPTrackParameters& track, const uint8_t* pData, int32_t iSize,
                       uint32_t dwTimestamp, const RTPPacketSink& sink) {
    if (pData == nullptr || iSize <= 0 || iSize > 8191 || iSize + 4 > PayloadLimit(track)) return false;
    // AU-headers-length 16 bits; one AU header: 13-bit size, 3-bit index 0.
    const uint8_t head[4] = {0x00, 0x10, static_cast<uint8_t>(iSize >> 5),
                             static_cast<uint8_t>((iSize & 0x1F) << 3)};
    return EmitPacket(track, true, dwTimestamp, head, 4, pData, iSize, sink);
}

int32_t PacketizePlainAudio(const SRTPTrackParameters& track, const uint8_t* pData, int32_t iSize,
                            uint32_t dwTimestamp, const RTPPacketSink& sink) {
    if (pData == nullptr || iSize <= 0) return 0;
    const int32_t iChunk = PayloadLimit(track);
    int32_t iWritten = 0;
    for (int32_t iOffset = 0; iOffset < iSize; iOffset += iChunk) {
        const int32_t iLength = std::min(iChunk, iSize - iOffset);
        if (!EmitPacket(track, iOffset + iLength >= iSize, dwTimestamp, nullptr, 0, pData + iOffset, iLength,
                        sink)) {
            return -1;
        }
        ++iWritten;
    }
    return iWritten;
}

bool ReadADTSHeader(const uint8_t* p, int32_t iSize, int32_t* piHeaderLength, int32_t* piFrameLength) {
    if (p == nullptr || iSize < 7 || p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return false;
    const int32_t iHeader = (p[1] & 0x01) ? 7 : 9;  // protection absent: no CRC
    // Frame length: 13 bits from the low 2 bits of byte 3, byte 4 and the high 3 bits of byte 5.
    const int32_t iFrame = ((p[3] & 0x03) << 11) | (p[4] << 3) | (p[5] >> 5);
    if (iFrame < iHeader) return false;
    if (piHeaderLength) *piHeaderLength = iHeader;
    if (piFrameLength) *piFrameLength = iFrame;
    return true;
}

}  // namespace rtp
