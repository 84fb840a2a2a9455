// Two switches of the binary packet path: who hands live media to the local monitor handlers and the
// guests (the stream in sequence, or the intake on arrival), and the one-shot dump of the packet
// pool when a datagram finds it exhausted.
#include "foundation/TraceFrame.h"
#include "media/MediaStream.h"
#include "media/MediaStreamStatistics.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketsPool.h"
#include "server/MessagingProtocolManagement.h"
#include "server/collections/MonitorHandlersVector.h"

void CMessagingProtocolManagement::SetStreamDistribution(bool bOn) {
    m_bStreamDistribution.store(bOn, std::memory_order_release);
}

void CMessagingProtocolManagement::RequestPacketPoolDump() {
    m_bPacketPoolDump.store(true, std::memory_order_release);
}

void CMessagingProtocolManagement::DumpPacketPoolIfRequested() {
    if (!m_bPacketPoolDump.exchange(false, std::memory_order_acq_rel)) return;
    CBinaryPacketsPool* pPool = GetBinaryPacketsPool();
    if (pPool != nullptr) pPool->LogPackets(m_pLogger.Get());
}

void CMessagingProtocolManagement::DistributeArrivedMedia(CMediaStream* pStream, const SMediaPacketInfo& info,
                                                          SBinaryPacketFields* pPacket) {
    TRACE_FRAME("MPM::DAM");
    if (IsStreamDistributionOn() || pStream == nullptr || pPacket == nullptr || IsReleased()) return;
    SMediaStreamStatistics statistics;
    pStream->GetStatistics(statistics);
    int32_t iLocal = 0;
    int32_t iMonitors = 0;
    int32_t iGuests = 0;
    statistics.CountTargetsByKind(&iLocal, &iMonitors, &iGuests);
    if (iLocal > 0 && m_pMonitorHandlers) m_pMonitorHandlers->BroadcastMediaPacket(pPacket);
    if (iGuests > 0) DistributeGuestDeviceMedia(pStream, info, statistics.Targets);
}
