// The packet pool's settings (its size and the reserve margin of multi-packet allocations) and the
// multi-packet allocation that uses them: from the pool when it has them all, else together with
// reserved media packets nobody is sending, never a partial set.
#include <algorithm>
#include <vector>

#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "platform/Clock.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketsPool.h"
#include "server/packets/PacketRelayState.h"

// Takes a new size only while no pool exists, since a pool already created would not follow it.
// Both bounds are themselves allowed, and a refused size leaves the former setting in place.
bool CMessagingProtocolManagement::SetPacketPoolSize(int32_t iSize) {
    if (m_pBinaryPacketsPool || iSize < kMinimumPacketPoolSize || iSize > kMaximumPacketPoolSize)
        return false;
    m_iPacketPoolSize = iSize;
    return true;
}

// A negative margin is stored as 0. AllocateMultipleBinaryPackets raises whatever it reads to at
// least 1, so 0 and 1 act alike there. Relaxed order is enough because no other data is published
// along with the number.
void CMessagingProtocolManagement::SetMultiplePacketsReserveMargin(int32_t iMargin) {
    m_iMultiplePacketsReserveMargin.store(std::max(iMargin, 0), std::memory_order_relaxed);
}

int32_t CMessagingProtocolManagement::GetMultiplePacketsReserveMargin() const {
    return m_iMultiplePacketsReserveMargin.load(std::memory_order_relaxed);
}

// With a hold of 0, a departure is due at the next FreeDepartedDevicesPackets call, because an
// elapsed time of zero is not below the hold.
void CMessagingProtocolManagement::SetDepartedDevicePacketsHold(int64_t llMicroseconds) {
    m_llDepartedPacketsHoldUs.store(std::max<int64_t>(llMicroseconds, 0), std::memory_order_relaxed);
}

// A second departure of the same device overwrites the first time, so the hold starts again from
// the latest one.
void CMessagingProtocolManagement::NoteDeviceDeparture(int32_t iDeviceId) {
    if (!m_pPacketRelay) return;
    CMutualExclusionLock lock(m_mutexPackets);
    m_pPacketRelay->departed[iDeviceId] = platform::MonotonicMicroseconds();
}

// Works in two steps: under the pool lock it moves the due device ids out of the departure map,
// then it frees their packets with the lock released. The result counts devices, not packets.
int32_t CMessagingProtocolManagement::FreeDepartedDevicesPackets() {
    TRACE_FRAME("MPM::FDDP");
    if (!m_pPacketRelay) return 0;
    const int64_t llNow = platform::MonotonicMicroseconds();
    const int64_t llHold = m_llDepartedPacketsHoldUs.load(std::memory_order_relaxed);
    std::vector<int32_t> due;
    {
        CMutualExclusionLock lock(m_mutexPackets);
        auto& departed = m_pPacketRelay->departed;
        for (auto position = departed.begin(); position != departed.end();) {
            // With a hold of 5,000,000 and a departure at 10,000,000, a call at 14,999,999 still
            // waits and one at 15,000,000 frees. A departure noted after llNow was read gives a
            // negative difference and waits too.
            if (llNow - position->second < llHold) {
                ++position;
                continue;
            }
            due.push_back(position->first);
            // The entry goes even if the device turns out to be back, so its packets come up again
            // only after a new departure is noted. erase returns the next position, which is why
            // this path does not advance.
            position = departed.erase(position);
        }
    }
    int32_t iFreed = 0;
    for (const int32_t iDeviceId : due) {
        // A device that came back keeps its packets: its streams go on with them.
        if ((m_pDeviceChannels && m_pDeviceChannels->HasDevice(iDeviceId)) || IsLocalDevice(iDeviceId)) continue;
        RemoveAllDeviceMediaPacketsFromReservedMap(iDeviceId);
        ++iFreed;
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(u"Reserved media packets of a departed device freed");
            message.AddParameter(u"Device ID", iDeviceId);
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
    }
    return iFreed;
}

// ppOut must have room for iCount pointers. On true every one of them is set and its packet is in
// Lock status; on false the slots may still hold pointers to packets already given back, so the
// caller must not use them.
bool CMessagingProtocolManagement::AllocateMultipleBinaryPackets(int32_t iCount, SBinaryPacketFields** ppOut,
                                                                 uint32_t dwType) {
    TRACE_FRAME("MPM::AMBP");
    if (!m_pBinaryPacketsPool || ppOut == nullptr || iCount <= 0) return false;
    int32_t iTaken = 0;
    int32_t iFree = 0;
    int32_t iReserved = 0;
    int32_t iReclaimed = 0;
    bool bTryReserved = false;
    {
        CMutualExclusionLock lock(m_mutexPackets);
        iTaken = m_pBinaryPacketsPool->GetMultipleAvailable(iCount, iCount, ppOut);
        if (iTaken != iCount && m_pPacketRelay) {
            // Both counts are read under the same lock as the attempt above, so they describe the
            // state in which it fell short.
            iFree = m_pBinaryPacketsPool->GetAvailableCount();
            iReserved = static_cast<int32_t>(std::min<size_t>(m_pPacketRelay->reserved.size(), INT32_MAX));
            // The sums are done in 64 bits so that large counts cannot overflow. For 20 packets
            // and a margin of 10, 5 free and 26 reserved make 31, more than 30, and the attempt
            // goes on; with 25 reserved the sum is just 30 and the request fails.
            const int64_t llMargin = std::max(GetMultiplePacketsReserveMargin(), 1);
            // Reserved packets are the streams' resend store: they are given up only when enough of
            // them would remain beyond this request.
            bTryReserved = static_cast<int64_t>(iFree) + iReserved > static_cast<int64_t>(iCount) + llMargin;
            // Free packets are used before any reserved one is given up: with 5 free and 20
            // wanted, the loop below has 15 left to reclaim.
            if (bTryReserved && iFree > 0)
                iTaken = m_pBinaryPacketsPool->GetMultipleAvailable(1, std::min(iFree, iCount), ppOut);
        }
    }
    // Outside the pool lock: each reclaimed packet's stream forgets it (see ReclaimReservedPacket).
    while (bTryReserved && iTaken < iCount) {
        SBinaryPacketFields* pPacket = ReclaimReservedPacket();
        // The reserve may have shrunk since it was counted, as the lock is no longer held.
        // Stopping here leaves iTaken short, and the set is then given back below.
        if (pPacket == nullptr) break;
        ppOut[iTaken++] = pPacket;
        ++iReclaimed;
    }
    const bool bHelped = iTaken == iCount;
    if (iReclaimed > 0 && IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(u"Removed reserved media packets for multiple packet allocation");
        message.AddParameter(u"Packets-Removed", iReclaimed);
        message.AddParameter(u"Helped", bHelped);
        message.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    if (!bHelped) {
        // Never a partial set: what was taken goes back.
        for (int32_t i = 0; i < iTaken; ++i) ReturnPacketToPool(ppOut[i]);
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(u"Multiple packets not available");
            message.AddParameter(u"Num-Packets", iCount);
            message.AddParameter(u"Num-Free", iFree);
            message.AddParameter(u"Num-Reserved", iReserved);
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return false;
    }
    for (int32_t i = 0; i < iCount; ++i) {
        // In Lock status the relay's AddPendingSends refuses the packet, so it is not sent as
        // media while the caller still fills it.
        ppOut[i]->m_ebpsPacketStatus.store(ebpsLock, std::memory_order_release);
        ppOut[i]->m_bptPacketType = dwType;
    }
    return true;
}
