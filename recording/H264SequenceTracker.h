#pragma once
#include <cstdint>

#include "foundation/MemBlock.h"
#include "media/H264PictureOrder.h"

// The H.264 sequence state a recording writer keeps across its files: the last sequence parameter set
// seen, the picture order of the stream, and the packet that brought changed sequence parameters
// together with its pictures ("carried" to the next file, so that file starts decodable).
//
// Use per video packet: Scan; when it reports a change, the writer closes its file, then calls
// BeginNewSequence with the same packet; when the next file is open, TakeCarriedPacket gives the packet
// to write first. One thread at a time (the writer's).
class CH264SequenceTracker {
  public:
    // Scans the units of `data` (a video packet with start codes). The first sequence parameter set
    // ever seen is kept; true when the packet brings one that differs from the kept one (which stays
    // until BeginNewSequence). `*pAnySlice` tells whether the packet holds a picture (a slice).
    bool Scan(const uint8_t* data, uint32_t size, bool* pAnySlice);
    // After a change Scan reported for `data`: keeps the new sequence parameter set, and the packet with
    // `time` and `flags` for the next file when it holds a picture; else reads it into the picture order.
    void BeginNewSequence(const uint8_t* data, uint32_t size, int64_t time, uint32_t flags);
    bool HasCarriedPacket() const { return m_bHasCarriedPacket; }
    // Takes the carried packet: false when there is none. The bytes stay valid until the next
    // BeginNewSequence.
    bool TakeCarriedPacket(const uint8_t** ppData, uint32_t* pSize, int64_t* pTime, uint32_t* pFlags);
    // The picture order of the stream, kept across files as the parameter sets are.
    CH264PictureOrder& PictureOrder() { return m_pictureOrder; }

  private:
    CMemBlockPtr m_parameterPacket;  // the last sequence parameter set seen
    CMemBlockPtr m_changedSequence;  // the differing one Scan found last
    CMemBlockPtr m_carriedPacket;
    int64_t m_iCarriedTime = 0;
    uint32_t m_dwCarriedFlags = 0;
    bool m_bHasCarriedPacket = false;
    bool m_bChangedHasSlice = false;
    CH264PictureOrder m_pictureOrder;
};
