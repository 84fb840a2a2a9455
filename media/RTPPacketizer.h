#pragma once
#include <cstdint>
#include <functional>

// RTP packets of the guest viewers (RFC 3550 header, H.264 per RFC 6184 in packetization mode 1 with
// FU-A, AAC per RFC 3640 AAC-hbr with one AU per packet, G.711 and other audio as plain payload).
//
// Every packet is handed to a sink as one block: over a connection the block starts with the 4-byte
// interleaved prefix ("$", channel, 16-bit big-endian length), over UDP it is the bare RTP packet.
// A NAL unit that does not fit one packet of the transport's payload limit is cut into FU-A fragments,
// on both transports (an interleaved block carries at most 65535 bytes). Sequence numbers come from the
// caller's per-track counter, one number per packet written.
//
// Plain functions over the caller's data; no state of their own. Thread-safe.

// Where the packets go: one call per packet; false stops the frame (the rest is not written).
using RTPPacketSink = std::function<bool(const uint8_t* pBlock, int32_t iLength)>;

struct SRTPTrackParameters {
    uint8_t uchPayloadType = 97;
    uint32_t dwSSRC = 0;
    int32_t iInterleave = -1;        // interleave channel id; negative: UDP (no prefix)
    int32_t iMaxPayload = 1400;      // payload bytes per packet, RTP header excluded
    uint16_t* pwSequence = nullptr;  // the track's counter, advanced once per packet
};

namespace rtp {

constexpr int32_t kHeaderSize = 12;
constexpr int32_t kInterleavedPrefixSize = 4;
constexpr int32_t kMaxInterleavedPayload = 65535 - kHeaderSize - 2;  // 16-bit block length, FU bytes
constexpr int32_t kDefaultUDPPayload = 1400;                         // below a 1500-byte MTU

// RTP timestamp of a time in microseconds at `iClockRate`: low 32 bits of floor(us × rate / 10^6).
uint32_t TimestampOf(int64_t llMicroseconds, int32_t iClockRate);

// Writes the H.264 units of `pData` (Annex B: units behind 3- or 4-byte start codes; data without a
// leading start code is one unit). The marker bit goes on the last packet of the last unit when
// `bEndsFrame`. Returns the packets written, -1 when the sink refused one.
int32_t PacketizeH264Frame(const SRTPTrackParameters& track, const uint8_t* pData, int32_t iSize,
                           uint32_t dwTimestamp, bool bEndsFrame, const RTPPacketSink& sink);

// One fragment of a NAL unit that arrives in several packets (UDP delivery as packets arrive).
// `uchNALHeader` is the unit's header byte; `pData` is the fragment without start code and, for the
// first fragment, without the header byte. Sent as FU-A packets (cut further when longer than the
// payload limit). Returns the packets written, -1 when the sink refused one.
int32_t PacketizeH264Fragment(const SRTPTrackParameters& track, uint8_t uchNALHeader, const uint8_t* pData,
                              int32_t iSize, bool bFirst, bool bLast, uint32_t dwTimestamp,
                              const RTPPacketSink& sink);

// One AAC frame (ADTS header already removed) behind the AU header section 00 10 (one 13-bit size,
// index 0). False when the frame is empty, longer than 8191 bytes or the limit, or the sink refused.
bool PacketizeAACFrame(const SRTPTrackParameters& track, const uint8_t* pData, int32_t iSize,
                       uint32_t dwTimestamp, const RTPPacketSink& sink);

// Audio without an AU header (G.711, PCM): the payload as it is, cut at the payload limit.
int32_t PacketizePlainAudio(const SRTPTrackParameters& track, const uint8_t* pData, int32_t iSize,
                            uint32_t dwTimestamp, const RTPPacketSink& sink);

// The length of the ADTS header at `p` (7, or 9 with a CRC) and the frame length it announces;
// false when `p` does not start with a valid ADTS header.
bool ReadADTSHeader(const uint8_t* p, int32_t iSize, int32_t* piHeaderLength, int32_t* piFrameLength);

}  // namespace rtp
