#pragma once
#include <cstdint>
#include <vector>

#include "media/RTPPacketizer.h"

// The RTP packets of one frame, laid out once for every RTSP guest of the frame. Each packet is kept
// in its interleaved form (4-byte prefix "$", channel, 16-bit length, then the RTP packet) with
// channel 0 and sequence number 0 in place of a guest's own: a guest's packets of the frame differ
// from these only there, in the first kGuestBytes bytes of each block. An interleaved guest sends its
// own first bytes of each packet and the rest from here; a UDP guest sends the RTP packet (the block
// without its prefix) with its own sequence number.
//
// Not thread-safe: one distribution thread lays out and reads it.
class CRTPFramePackets {
  public:
    // The bytes of a block that are each guest's own: the prefix and the RTP header up to and with
    // its sequence number.
    static constexpr int32_t kGuestBytes = rtp::kInterleavedPrefixSize + 4;

    // Lays out the packets of one frame, as the packetizers cut it (`track`'s payload type, SSRC and
    // payload limit; its interleave channel and sequence counter are not used): an H.264 access unit
    // in Annex B form, an AAC frame without its ADTS header, or other audio as it is. Earlier
    // packets are forgotten. False (nothing laid out) when the packetizer refuses the frame.
    bool LayOutH264(const SRTPTrackParameters& track, const uint8_t* pData, int32_t iSize,
                    uint32_t dwTimestamp);
    bool LayOutAAC(const SRTPTrackParameters& track, const uint8_t* pData, int32_t iSize,
                   uint32_t dwTimestamp);
    bool LayOutPlainAudio(const SRTPTrackParameters& track, const uint8_t* pData, int32_t iSize,
                          uint32_t dwTimestamp);
    void Clear();

    int32_t Count() const { return static_cast<int32_t>(m_packets.size()); }
    // Every block, one after the other; Size() bytes.
    const uint8_t* Data() const { return m_bytes.data(); }
    int32_t Size() const { return static_cast<int32_t>(m_bytes.size()); }
    // Where block `i` (0 <= i < Count()) begins in Data(), and its length with the prefix.
    uint32_t Offset(int32_t i) const { return m_packets[static_cast<size_t>(i)].dwOffset; }
    int32_t Length(int32_t i) const { return m_packets[static_cast<size_t>(i)].iLength; }

    // A guest's first kGuestBytes bytes of a block laid out at `pBlock` (Data() + Offset(i)), with its
    // interleave channel and sequence number, into `pOut`.
    static void WriteGuestBytes(const uint8_t* pBlock, uint8_t uchChannel, uint16_t wSequence, uint8_t* pOut);
    // Puts `wSequence` into the RTP packet at `pRTP` (a block past its prefix).
    static void SetSequence(uint8_t* pRTP, uint16_t wSequence);

  private:
    struct SPacket {
        uint32_t dwOffset = 0;
        int32_t iLength = 0;
    };
    // The packetizers' parameters for laying out (`track` with interleave channel 0, a dummy counter)
    // and the sink that keeps their blocks.
    SRTPTrackParameters LayoutTrack(const SRTPTrackParameters& track);
    RTPPacketSink Sink();

    std::vector<uint8_t> m_bytes;
    std::vector<SPacket> m_packets;
    uint16_t m_wDummySequence = 0;
};
