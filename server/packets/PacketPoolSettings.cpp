// The packet pool's settings (its size and the reserve margin of multi-packet allocations) and the
// multi-packet allocation that uses them: from the pool when it has them all, else together with
// reserved media packets nobody is sending, never a partial set.
#include <algorithm>
#include <vector>

#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketsPool.h"
#include "server/packets/PacketRelayState.h"

bool CMessagingProtocolManagement::SetPacketPoolSize(int32_t iSize) {
    if (m_pBinaryPacketsPool || iSize < kMinimumPacketPoolSize || iSize > kMaximumPacketPoolSize)
        return false;
    m_iPacketPoolSize = iSize;
    return true;
}

void CMessagingProtocolManagement::SetMultiplePacketsReserveMargin(int32_t iMargin) {
    m_iMultiplePacketsReserveMargin.store(std::max(iMargin, 0), std::memory_order_relaxed);
}

int32_t CMessagingProtocolManagement::GetMultiplePacketsReserveMargin() const {
    return m_iMultiplePacketsReserveMargin.load(std::memory_order_relaxed);
}

bool CMessagingProtocolManagement::AllocateMultipleBinaryPackets(int32_t iCount, SBinaryPacketFields** ppOut,
                                                                 uint32_t dwType) {
    TRACE_FRAME("MPM::AMBP");
    if (!m_pBinaryPacketsPool || ppOut == nullptr || iCount <= 0) return false;
    int32_t iTaken = 0;
    int32_t iFree = 0;
    int32_t iReserved = 0;
    std::vector<SBinaryPacketFields*> reclaimed;
    {
        CMutualExclusionLock lock(m_mutexPackets);
        iTaken = m_pBinaryPacketsPool->GetMultipleAvailable(iCount, iCount, ppOut);
        if (iTaken != iCount) iFree = m_pBinaryPacketsPool->GetAvailableCount();
        if (iTaken != iCount && m_pPacketRelay) {
            auto& reserved = m_pPacketRelay->reserved;
            iReserved = static_cast<int32_t>(std::min<size_t>(reserved.size(), INT32_MAX));
            const int64_t llMargin = std::max(GetMultiplePacketsReserveMargin(), 1);
            // Reserved packets are the streams' resend store: they are given up only when enough of
            // them would remain beyond this request.
            if (static_cast<int64_t>(iFree) + iReserved > static_cast<int64_t>(iCount) + llMargin) {
                if (iFree > 0)
                    iTaken = m_pBinaryPacketsPool->GetMultipleAvailable(1, std::min(iFree, iCount), ppOut);
                for (auto position = reserved.begin(); position != reserved.end() && iTaken < iCount;) {
                    SBinaryPacketFields* pCandidate = position->second;
                    CMutualExclusionLock packetLock(pCandidate->m_mutex);
                    if (pCandidate->m_ebpsPacketStatus != ebpsReserved || pCandidate->m_iPendingSends > 0) {
                        ++position;  // still being sent: it stays
                        continue;
                    }
                    pCandidate->m_ebpsPacketStatus = ebpsLock;
                    position = reserved.erase(position);
                    reclaimed.push_back(pCandidate);
                    ppOut[iTaken++] = pCandidate;
                }
            }
        }
    }
    // Outside the pool lock: the streams forget the packets reclaimed from their store.
    for (SBinaryPacketFields* pPacket : reclaimed) {
        RemoveReclaimedFromStream(pPacket);
        pPacket->Reset();
    }
    const bool bHelped = iTaken == iCount;
    if (!reclaimed.empty() && IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(u"Removed reserved media packets for multiple packet allocation");
        message.AddParameter(u"Packets-Removed", static_cast<int32_t>(reclaimed.size()));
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
        ppOut[i]->m_ebpsPacketStatus.store(ebpsLock, std::memory_order_release);
        ppOut[i]->m_bptPacketType = dwType;
    }
    return true;
}
