// The binary packet path: datagram intake, packet routes, media relay, the reserved media map,
// tracker reports, file blocks and playback. Only taking packets from the pool and giving them back
// is built; every route does what a released manager does: it keeps nothing, so the caller's
// return-to-pool flag stays set and the packet goes back to the pool.
#include "foundation/TraceFrame.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketInterfaces.h"
#include "records/BinaryPacketsPool.h"
#include "server/MessagingProtocolManagement.h"

SBinaryPacketFields* CMessagingProtocolManagement::AllocateBinaryPacket(uint32_t dwType) {
    if (!m_pBinaryPacketsPool) return nullptr;
    SBinaryPacketFields* pPacket = nullptr;
    {
        CMutualExclusionLock lock(m_mutexPackets);
        pPacket = m_pBinaryPacketsPool->GetAvailable();
    }
    if (pPacket == nullptr) return nullptr;
    pPacket->m_ebpsPacketStatus.store(ebpsLock, std::memory_order_release);
    pPacket->m_bptPacketType = dwType;
    return pPacket;
}

bool CMessagingProtocolManagement::AllocateMultipleBinaryPackets(int32_t iCount, SBinaryPacketFields** ppOut,
                                                                 uint32_t dwType) {
    if (!m_pBinaryPacketsPool || ppOut == nullptr || iCount <= 0) return false;
    int32_t iTaken = 0;
    {
        CMutualExclusionLock lock(m_mutexPackets);
        iTaken = m_pBinaryPacketsPool->GetMultipleAvailable(iCount, iCount, ppOut);
    }
    if (iTaken != iCount) {
        // Never a partial set: what was taken goes back.
        for (int32_t i = 0; i < iTaken; ++i) ReturnPacketToPool(ppOut[i]);
        return false;
    }
    for (int32_t i = 0; i < iCount; ++i) {
        ppOut[i]->m_ebpsPacketStatus.store(ebpsLock, std::memory_order_release);
        ppOut[i]->m_bptPacketType = dwType;
    }
    return true;
}

void CMessagingProtocolManagement::ReturnPacketToPool(SBinaryPacketFields* pPacket) {
    if (pPacket != nullptr) pPacket->ReturnToPool();
}

int32_t CMessagingProtocolManagement::ProcessPacket(IPacketsReceiver*, INetworkConnectionsProvider*,
                                                    const char*, uint32_t, const void*, int32_t,
                                                    IReturnablePacket* pPacket) {
    if (pPacket != nullptr) pPacket->ReturnToPool();  // the datagram is dropped
    return 0;
}

IReturnablePacket* CMessagingProtocolManagement::AllocatePacketBuffer(void** ppData, int32_t* piSize) {
    (void)ppData;
    (void)piSize;
    return nullptr;  // the listener reads into its own buffer
}

bool CMessagingProtocolManagement::ProcessContextPacket(CMessagingConnectionContext*, SBinaryPacketFields*,
                                                        bool& bReturnToPool) {
    bReturnToPool = true;
    return false;
}
bool CMessagingProtocolManagement::HandleDeviceFileBlockReplyPacket(CMessagingConnectionContext*,
                                                                    SBinaryPacketFields*,
                                                                    bool& bReturnToPool) {
    bReturnToPool = true;
    return false;
}
bool CMessagingProtocolManagement::SendFileBlockReplyPacket(SBinaryPacketFields*,
                                                            CMessagingConnectionContext*, int32_t) {
    return false;
}
bool CMessagingProtocolManagement::SendPlaybackPacket(SBinaryPacketFields*, const int32_t*, int32_t) {
    return false;
}
bool CMessagingProtocolManagement::SendPlaybackList(const SMonitorMessage&, const int32_t*, int32_t) {
    return false;
}
bool CMessagingProtocolManagement::DistributeDevicePacketToRelevantMonitors(int32_t, SBinaryPacketFields*,
                                                                            int32_t, bool) {
    return false;
}
bool CMessagingProtocolManagement::SendDevicePacketToMonitors(SBinaryPacketFields*, CMediaStream*) {
    return false;
}
void CMessagingProtocolManagement::DistributeStreamRelatedDeviceMedia(CMediaStream*, const SMediaPacketInfo&,
                                                                      SBinaryPacketFields*,
                                                                      SMediaStreamStatistics&) {}
bool CMessagingProtocolManagement::StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields*) {
    return false;
}
void CMessagingProtocolManagement::FreeDeviceMediaPacketFromReservedMap(const SMediaPacketInfo&) {}
void CMessagingProtocolManagement::RemoveAllDeviceMediaPacketsFromReservedMap(int32_t) {}
int32_t CMessagingProtocolManagement::GetDeviceWorstReceiverQueue(int32_t) {
    return -1;
}
void CMessagingProtocolManagement::ConnectPeers(CMessagingConnectionContext*, CMessagingConnectionContext*) {}
