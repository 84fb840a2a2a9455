/*
 * Cuts one media frame into RTP blocks kept back to back in a single buffer that several guests
 * read. Each lay-out call empties the buffer, then runs a packetizer whose sink appends every
 * block and records where it starts. The static writers then supply the bytes that belong to one
 * guest.
 */
#include "media/RTPFramePackets.h"

#include <cstring>

SRTPTrackParameters CRTPFramePackets::LayoutTrack(const SRTPTrackParameters& track) {
    Clear();
    SRTPTrackParameters layout = track;
    // A channel of 0 or more makes the packetizer write the 4-byte prefix; a negative one would
    // leave it out and shift every header position used here.
    layout.iInterleave = 0;
    // The packetizer advances this counter through the pointer, so the stored blocks carry 0, 1, 2
    // and so on until a guest's number replaces them.
    m_wDummySequence = 0;
    layout.pwSequence = &m_wDummySequence;
    return layout;
}

RTPPacketSink CRTPFramePackets::Sink() {
    return [this](const uint8_t* pBlock, int32_t iLength) {
        if (pBlock == nullptr || iLength < kGuestBytes) return false;
        // The offset is the size before appending: blocks of 100 and 60 bytes start at 0 and 100.
        // A pointer would dangle once the vector grows.
        m_packets.push_back(SPacket{static_cast<uint32_t>(m_bytes.size()), iLength});
        m_bytes.insert(m_bytes.end(), pBlock, pBlock + iLength);
        return true;
    };
}

void CRTPFramePackets::Clear() {
    m_bytes.clear();
    m_packets.clear();
}

bool CRTPFramePackets::LayOutH264(const SRTPTrackParameters& track, const uint8_t* pData, int32_t iSize,
                                  uint32_t dwTimestamp) {
    const SRTPTrackParameters layout = LayoutTrack(track);
    if (rtp::PacketizeH264Frame(layout, pData, iSize, dwTimestamp, true, Sink()) > 0) return true;
    // A frame refused midway has already stored some packets, which must not be sent.
    Clear();
    return false;
}

bool CRTPFramePackets::LayOutAAC(const SRTPTrackParameters& track, const uint8_t* pData, int32_t iSize,
                                 uint32_t dwTimestamp) {
    const SRTPTrackParameters layout = LayoutTrack(track);
    if (rtp::PacketizeAACFrame(layout, pData, iSize, dwTimestamp, Sink())) return true;
    Clear();
    return false;
}

bool CRTPFramePackets::LayOutPlainAudio(const SRTPTrackParameters& track, const uint8_t* pData, int32_t iSize,
                                        uint32_t dwTimestamp) {
    const SRTPTrackParameters layout = LayoutTrack(track);
    if (rtp::PacketizePlainAudio(layout, pData, iSize, dwTimestamp, Sink()) > 0) return true;
    Clear();
    return false;
}

void CRTPFramePackets::WriteGuestBytes(const uint8_t* pBlock, uint8_t uchChannel, uint16_t wSequence,
                                       uint8_t* pOut) {
    // "$", channel, 16-bit length | V=2, marker and payload type, 16-bit sequence number.
    std::memcpy(pOut, pBlock, kGuestBytes);
    // Length, marker and payload type stay as copied; only byte 1 and bytes 6 and 7 change.
    pOut[1] = uchChannel;
    SetSequence(pOut + rtp::kInterleavedPrefixSize, wSequence);
}

void CRTPFramePackets::SetSequence(uint8_t* pRTP, uint16_t wSequence) {
    pRTP[2] = static_cast<uint8_t>(wSequence >> 8);
    pRTP[3] = static_cast<uint8_t>(wSequence);
}
