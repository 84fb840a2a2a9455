/*
 * Spots a change of the H.264 sequence parameter set in a video stream and holds what the next
 * file needs after it. Scan compares and remembers the differing set, BeginNewSequence adopts it
 * and may keep the packet, and TakeCarriedPacket hands that packet out once. BeginNewSequence
 * relies on what the last reporting Scan stored, so both must get the same packet.
 */
#include "recording/H264SequenceTracker.h"

#include <cstring>

#include "media/H264Units.h"

bool CH264SequenceTracker::Scan(const uint8_t* data, uint32_t size, bool* pAnySlice) {
    uint32_t position = 0;
    const uint8_t* unit = nullptr;
    uint32_t length = 0;
    const uint8_t* changed = nullptr;
    uint32_t changedLength = 0;
    bool anySlice = false;
    while (NextH264Unit(data, size, &position, &unit, &length)) {
        const uint32_t type = H264UnitType(unit);
        if (type == kH264UnitSlice || type == kH264UnitIDRSlice) anySlice = true;
        if (type != kH264UnitSPS) continue;
        if (m_parameterPacket.GetSize() == 0) {
            m_parameterPacket.SetData(unit, length);
        } else if (m_parameterPacket.GetSize() != length ||
                   std::memcmp(m_parameterPacket.GetData(), unit, length) != 0) {
            // With several differing sets in one packet the last one wins; the kept set stays the
            // reference for the comparisons.
            changed = unit;
            changedLength = length;
        }
    }
    if (pAnySlice != nullptr) *pAnySlice = anySlice;
    if (changed == nullptr) return false;
    m_changedSequence.SetData(changed, changedLength);
    m_bChangedHasSlice = anySlice;
    return true;
}

void CH264SequenceTracker::BeginNewSequence(const uint8_t* data, uint32_t size, int64_t time,
                                            uint32_t flags) {
    m_parameterPacket.SetData(m_changedSequence.GetData(), m_changedSequence.GetSize());
    if (m_bChangedHasSlice) {
        // The picture that came with the new parameters opens the next file.
        m_bHasCarriedPacket = m_carriedPacket.SetData(data, size);
        m_iCarriedTime = time;
        m_dwCarriedFlags = flags;
    } else {
        // Nothing is carried without a picture, so parameter sets not read here would be lost to
        // the picture order reader.
        m_pictureOrder.ReadAccessUnit(data, size, nullptr);
    }
}

bool CH264SequenceTracker::TakeCarriedPacket(const uint8_t** ppData, uint32_t* pSize, int64_t* pTime,
                                             uint32_t* pFlags) {
    if (!m_bHasCarriedPacket) return false;
    m_bHasCarriedPacket = false;
    *ppData = m_carriedPacket.GetData();
    *pSize = m_carriedPacket.GetSize();
    *pTime = m_iCarriedTime;
    *pFlags = m_dwCarriedFlags;
    return true;
}
