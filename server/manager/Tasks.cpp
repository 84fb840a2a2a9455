// The manager's own scheduled work: the every-second jobs with the hourly time query, the network
// changes trigger, and the three task objects of the packet path.
#include "connection/MessagingConnectionContext.h"
#include "connection/WebServerExtensions.h"
#include "foundation/Compression.h"
#include "foundation/TraceFrame.h"
#include "media/MediaStreamsMap.h"
#include "network/EarthTime.h"
#include "network/ManagementPollingThread.h"
#include "network/NetworkProvidersMap.h"
#include "platform/Clock.h"
#include "platform/Memory.h"
#include "recording/MediaRecordersCollection.h"
#include "recording/DownloadAgentsCollection.h"
#include "recording/UploadAgentsCollection.h"
#include "records/BinaryPacketFields.h"
#include "records/MonitorMessage.h"
#include "server/MessagingProtocolManagement.h"
#include "server/channels/EventsHistory.h"
#include "server/messages/EventsIntakeGuard.h"
#include "server/collections/CaptureDeviceHandlersVector.h"
#include "server/manager/ManagerCollections.h"

namespace {

// A thread's compression memory (a device's commands, a monitor's messages) goes back to the system
// once the thread has not compressed for this long; a thread compressing every second keeps it.
constexpr int64_t kIdleCompressionMemoryUs = 1'500'000;

}  // namespace

void CMessagingProtocolManagement::EverySecondTask(IScheduler* pScheduler, uintptr_t context1,
                                                   uintptr_t context2, bool* pbReschedule) {
    (void)pScheduler;
    (void)context2;
    auto* pManager = reinterpret_cast<CMessagingProtocolManagement*>(context1);
    if (pManager->IsReleased()) return;  // not rescheduled: the manager is going
    pManager->DoEverySecondJobs();
    *pbReschedule = true;
}

void CMessagingProtocolManagement::DoEverySecondJobs() {
    TRACE_FRAME("MPM::DESJ");
    const char* szStage = "per-second counters";
    TRACE_VARIABLE("szStage", &szStage, tvtString);
    if (CUploadAgentsCollection* pUploads = GetUploadAgents()) pUploads->RollPerSecondCounters();
    if (CDownloadAgentsCollection* pDownloads = GetDownloadAgents()) pDownloads->RollPerSecondCounters();
    if (CMediaStreamsMap* pStreams = GetMediaStreamsMap()) pStreams->HandlePerSecondCounters();
    szStage = "poll contexts";
    // One walk of the conversations: each closes its traffic interval, then takes its periodic step.
    const bool bConversationLeft = m_pConnectionContextsSet && m_pConnectionContextsSet->Poll() == 2;
    PruneRememberedConnections(bConversationLeft);
    szStage = "departed devices";
    FreeDepartedDevicesPackets();
    szStage = "web extension contexts";
    ForgetEndedWebExtensionContexts();
    szStage = "routing statistics";
    SendDeviceRoutingStatistics();
    szStage = "hourly sync";
    if (m_bHourlyTimeSync) {
        const int32_t iCount = m_iHourlyCounter.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (iCount >= kHourlySyncRuns) {
            m_iHourlyCounter.store(0, std::memory_order_release);
            SendTimeQueries();
        }
    }
    szStage = "events history";
    // Events the volume refused wait in the history's cache; they are written, in order, as soon as it
    // takes lines again, even when no new event comes to carry them.
    if (m_pEventsHistory && m_pEventsHistory->GetUnwrittenCount() > 0) m_pEventsHistory->WriteMemoryEventsToFile();
    // Rate-limit episodes of conversations that went quiet end, and counted refusals are logged.
    if (m_pEventsIntake) m_pEventsIntake->Sweep(platform::MonotonicMicroseconds(), m_pLogger.Get());
    szStage = "freed memory";
    ReturnFreedMemoryAfterChurn();
    ReleaseIdleCompressionMemory(kIdleCompressionMemoryUs);
    szStage = "idle time";
    CStickyPtr<CManagementPollingThread> thread;
    {
        CMutualExclusionLock lock(m_mutexPolling);
        thread = m_pPollingThread;
    }
    if (thread) m_llPollingIdleTime.store(thread->GetAndResetIdleTime(), std::memory_order_release);
}

void CMessagingProtocolManagement::ForgetEndedWebExtensionContexts() {
    if (!m_pWebServerExtensions || !m_pConnectionContextsSet) return;
    // A conversation this side closed (a reply that ends it, a refused request) gets no disconnection
    // event, so the web extensions' context of it, which holds the conversation, is dropped here once
    // the conversation has left the set. Without this every such HTTP conversation stayed in memory.
    for (IWebServerConnectionContext* pConnection : m_pWebServerExtensions->GetConnections()) {
        auto* pContext = dynamic_cast<CMessagingConnectionContext*>(pConnection);
        if (pContext == nullptr || !m_pConnectionContextsSet->IsMember(pContext))
            m_pWebServerExtensions->RemoveConnection(pConnection);
    }
}

void CMessagingProtocolManagement::ReturnFreedMemoryAfterChurn() {
    // What ended conversations gave back stays with the allocator, which returns little of it by
    // itself (freed blocks lie between live ones): after a flood of conversations the process would
    // keep its peak. Once many have ended and the churn has settled, the free memory goes back.
    const uint64_t qwEnded = CMessagingConnectionContext::GetEndedConversationCount();
    const uint64_t qwLastSecond = qwEnded - m_qwEndedConversationsSeen;
    m_qwEndedConversationsSeen = qwEnded;
    if (qwEnded - m_qwEndedConversationsReturned < kTrimAfterEndedConversations ||
        qwLastSecond >= kSettledEndsPerSecond)
        return;
    m_qwEndedConversationsReturned = qwEnded;
    platform::ReturnFreeMemoryToSystem();
}

void CMessagingProtocolManagement::SendTimeQueries() {
    if (m_pfnSendTimeQueries != nullptr) {
        m_pfnSendTimeQueries(this);
        return;
    }
    if (m_pEarthTime) m_pEarthTime->SendTimeQueries();
}

void CMessagingProtocolManagement::RequestTimeSync() {
    m_iHourlyCounter.store(kHourlySyncRuns - 1, std::memory_order_release);
}

void CMessagingProtocolManagement::ReportTimestampSync(uint64_t qwServerNtpTime,
                                                       int64_t llLocalUtcMicroseconds) {
    TRACE_FRAME("MPM::RTSS");
    m_iHourlyCounter.store(0, std::memory_order_release);
    if (!m_pDeviceHandlers || m_pDeviceHandlers->GetCount() == 0) return;
    // Each local device's monitors learn the pair ("Device Timestamp Sync"), so that they can map the
    // device's own clock to network time.
    struct SHost final : ILocalDevicesHost {
        explicit SHost(CMessagingProtocolManagement* pManager) : m_pManager(pManager) {}
        void DistributeMonitorMessage(SMonitorMessage* pMessage, int32_t iPriority) override {
            m_pManager->DistributeMonitorMessage(*pMessage, iPriority);
        }
        void SetTime(const SDateTime&) override {}  // never asked for here
        CMessagingProtocolManagement* m_pManager;
    } host(this);
    SMonitorMessage message;
    message.Type = kMonitorMessageDeviceTimestampSync;
    message.NTPTime = static_cast<int64_t>(qwServerNtpTime);
    message.Timestamp = llLocalUtcMicroseconds;
    m_pDeviceHandlers->DistributeMonitorMessage(&host, &message, 0);
}

void CMessagingProtocolManagement::HandleGlobalTime(int64_t llUnixSeconds) {
    (void)llUnixSeconds;
    // Taking the time from the server is off in this program: nothing to do.
}

void CMessagingProtocolManagement::HandleNetworkChange() {
    TRACE_FRAME("MPM::HNC");
    if (m_pNetworkProvidersMap && m_pScheduler)
        m_pNetworkProvidersMap->ScheduleNetworkChangesTest(m_pScheduler.Get(), 0);
}

void CMessagingProtocolManagement::TaskToResendMissingPackets(IScheduler* pScheduler, uintptr_t context1,
                                                              uintptr_t context2, bool* pbReschedule) {
    (void)pScheduler;
    (void)pbReschedule;
    RunResendMissingPackets(reinterpret_cast<SBinaryPacketFields*>(context1),
                            static_cast<uint32_t>(context2));
}

void CMessagingProtocolManagement::TaskToHandleLocalRecordingConfigurationChange(IScheduler* pScheduler,
                                                                                 uintptr_t context1,
                                                                                 uintptr_t context2,
                                                                                 bool* pbReschedule) {
    (void)pbReschedule;
    // The recording storage is checked again (its free-space state follows), the recorders apply
    // their configuration again, and the reference the scheduling took is given back.
    if (!IsReleased()) {
        CheckStorageFunctionalState();
        if (CMediaRecordersCollection* pRecorders = GetMediaRecordersCollection())
            pRecorders->HandleConfigurationChange();
    }
    ReleaseManagerReference(pScheduler, context1, context2);
}

void CMessagingProtocolManagement::ReleaseManagerReference(IScheduler* pScheduler, uintptr_t context1,
                                                           uintptr_t context2) {
    (void)pScheduler;
    (void)context1;
    (void)context2;
    Release();
}

void CMessagingProtocolManagement::TaskToSaveDownloadedBlock(IScheduler* pScheduler, uintptr_t context1,
                                                             uintptr_t context2, bool* pbReschedule) {
    (void)pbReschedule;
    // A file block whose write was moved off the reading thread: its download agent writes it now
    // (none once the manager is released). The packet goes back to its pool either way.
    if (!IsReleased()) SaveDeferredFileBlock(reinterpret_cast<SBinaryPacketFields*>(context1));
    ReturnTaskPacket(pScheduler, context1, context2);
}

void CMessagingProtocolManagement::ReturnTaskPacket(IScheduler* pScheduler, uintptr_t context1,
                                                    uintptr_t context2) {
    (void)pScheduler;
    (void)context2;
    ReturnPacketToPool(reinterpret_cast<SBinaryPacketFields*>(context1));
}
