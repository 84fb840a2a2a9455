// Construction, initialisation, registrations, polling threads and shutdown of the manager.
#include <algorithm>
#include <memory>

#include "connection/UserSessionCookiesMap.h"
#include "connection/WebServerExtensions.h"
#include "device/CaptureDeviceHandler.h"
#include "foundation/Scheduler.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "network/EarthTime.h"
#include "network/HostAddressResolution.h"
#include "network/ManagementPollingThread.h"
#include "network/NetworkProvidersMap.h"
#include "platform/Clock.h"
#include "platform/NativeThread.h"
#include "platform/Thread.h"
#include "platform/Wait.h"
#include "recording/MediaRecordersCollection.h"
#include "records/BinaryPacketsPool.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/SoftwareUpdatesMap.h"
#include "server/MessagingProtocolManagement.h"
#include "server/channels/EventsHistory.h"
#include "server/channels/LocationsHistory.h"
#include "server/collections/AccessFile.h"
#include "server/collections/AccessLists.h"
#include "server/collections/AccessProfile.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "server/collections/DeviceLocationsMap.h"
#include "server/collections/MonitorChannelsMap.h"
#include "server/manager/ManagerCollections.h"
#include "server/messages/DeviceMessagingBridge.h"

namespace {

constexpr int32_t kMaxInitialsBlanks = 10;         // the initials take the character after at most 10 blanks
constexpr uint32_t kJoinPollMs = 1;                // how often start and shutdown look at the polling loops
constexpr int64_t kLoopStartLimitUs = 10'000'000;  // a started thread's loop runs within 10 s

}  // namespace

template <class T>
void SManagerMemberDeleter<T>::operator()(T* p) const {
    delete p;
}

template struct SManagerMemberDeleter<CConnectionContextsSet>;
template struct SManagerMemberDeleter<CCaptureDeviceHandlersVector>;
template struct SManagerMemberDeleter<CMonitorHandlersVector>;
template struct SManagerMemberDeleter<CSoftwareUpdatesMap>;
template struct SManagerMemberDeleter<CNetworkProvidersMap>;
template struct SManagerMemberDeleter<CWebServerExtensions>;
template struct SManagerMemberDeleter<CBinaryPacketsPool>;
template struct SManagerMemberDeleter<CUserSessionCookiesMap>;
template struct SManagerMemberDeleter<CEventsHistory>;
template struct SManagerMemberDeleter<CLocationsHistory>;
template struct SManagerMemberDeleter<CAccessLists>;
template struct SManagerMemberDeleter<CAccessProfile>;
template struct SManagerMemberDeleter<CCaptureDeviceChannelsMap>;
template struct SManagerMemberDeleter<CDeviceLocationsMap>;

CMessagingProtocolManagement::CMessagingProtocolManagement()
    : m_scratchBlock(kScratchBlockSize), m_llStartTimeUs(platform::MonotonicMicroseconds()) {}

CMessagingProtocolManagement::~CMessagingProtocolManagement() {
    TRACE_FRAME("MPM::~MPM");
    ReleaseAllResources();
    m_pMemoryBlock.reset();
    m_pConnectionContextsSet.reset();
    if (m_pConnectionsServer) {
        m_pConnectionsServer->Disconnect();
        m_pConnectionsServer = nullptr;
    }
    if (m_pEarthTime) {
        m_pEarthTime->SetGlobalTimeProbe(nullptr);
        m_pEarthTime->SetTimestampSyncProbe(nullptr);
        m_pEarthTime->Disconnect();
        m_pEarthTime = nullptr;
    }
    m_pAutomaticConnection = nullptr;
    m_pSoftwareUpdatesMap.reset();
    // The providers map removes its test task from the scheduler, which must still exist.
    m_pNetworkProvidersMap.reset();
    m_pDeviceHandlers.reset();
    m_pMonitorHandlers.reset();
    m_pLogger = nullptr;
    m_pWebServerExtensions.reset();
    m_pBinaryPacketsPool.reset();
    m_pScheduler = nullptr;
    m_pStorageScheduler = nullptr;
    m_pResendTask.reset();
    m_pHousekeepingTask.reset();
    m_pFileBlockTask.reset();
    m_pSessionCookies.reset();
    m_pEventsHistory.reset();
    m_pLocationsHistory.reset();
    m_pAccessLists.reset();
    m_pAccessProfile.reset();
}

void CMessagingProtocolManagement::Initialize() {
    TRACE_FRAME("MPM::Init");
    m_bReleased.store(false, std::memory_order_release);
    m_iMaxPlaybackDataSize = kDefaultMaxPlaybackDataSize;

    // The members every area uses first; then each area makes its own collections (the Initialize...
    // calls at the end: device and monitor channels, push, guests, the packet relay with its media
    // streams, recorders, trackers, file transfer, live viewers, playback, outside client streams).
    m_pDeviceHandlers.reset(new CCaptureDeviceHandlersVector());
    m_pMonitorHandlers.reset(new CMonitorHandlersVector());
    m_pConnectionContextsSet.reset(new CConnectionContextsSet());
    m_pSoftwareUpdatesMap.reset(new CSoftwareUpdatesMap());
    m_pNetworkProvidersMap.reset(new CNetworkProvidersMap());
    m_pNetworkProvidersMap->SetConnectionContextsSet(AsNetworkContextsSet(m_pConnectionContextsSet.get()));
    m_pMemoryBlock = std::make_unique<CMemBlockPtr>();
    m_pWebServerExtensions.reset(new CWebServerExtensions());
    m_pBinaryPacketsPool.reset(new CBinaryPacketsPool(m_iPacketPoolSize));
    m_pScheduler = MakeSticky<CScheduler>();

    m_pResendTask = std::make_unique<CTask>(this, &CMessagingProtocolManagement::TaskToResendMissingPackets,
                                            &CMessagingProtocolManagement::ReturnTaskPacket);
    m_pHousekeepingTask = std::make_unique<CTask>(
        this, &CMessagingProtocolManagement::TaskToHandleLocalRecordingConfigurationChange,
        &CMessagingProtocolManagement::ReleaseManagerReference);
    m_pFileBlockTask = std::make_unique<CTask>(this, &CMessagingProtocolManagement::TaskToSaveDownloadedBlock,
                                               &CMessagingProtocolManagement::ReturnTaskPacket);

    m_pEarthTime = MakeSticky<CEarthTime>();
    m_pEarthTime->SetTimestampSyncProbe(this);
    m_pEarthTime->SetGlobalTimeProbe(this);
    m_pEarthTime->SetResolverFactory(GetHostAddressResolutionFactory());

    m_pScheduler->Schedule(kEverySecondPeriodUs, "every second jobs", nullptr,
                           &CMessagingProtocolManagement::EverySecondTask, nullptr,
                           reinterpret_cast<uintptr_t>(this), 0);
    m_pNetworkProvidersMap->ScheduleNetworkChangesTest(m_pScheduler.Get(), kFirstNetworkChangesTestUs);

    m_pSessionCookies.reset(new CUserSessionCookiesMap());

    // The server's own histories (device 0), stamped by the server clock; without a data root they
    // write nothing.
    m_pEventsHistory.reset(new CEventsHistory());
    m_pEventsHistory->SetClock(&m_serverClock);
    m_pLocationsHistory.reset(new CLocationsHistory());
    m_pLocationsHistory->SetClock(&m_serverClock);
    ConfigureHistories();

    // As without an access file until LoadAccessFile reads one.
    m_pAccessLists.reset(new CAccessLists());
    m_pAccessProfile.reset(new CAccessProfile());
    InitializeDeviceChannels();
    InitializeMonitorChannels();
    InitializePush();
    InitializeGuestMonitors();
    InitializePacketRelay();
    InitializeRecorders();
    InitializeTrackerPackets();
    InitializeFileTransfer();
    InitializeLiveViewers();
    InitializePlayback();
    InitializeOutsideClientStreams();
}

bool CMessagingProtocolManagement::LoadAccessFile(const std::string& strPath) {
    TRACE_FRAME("MPM::LAF");
    if (!m_pAccessLists) return false;
    SAccessFile file;
    const bool bLoaded = !strPath.empty() && ::LoadAccessFile(strPath, file, m_pLogger.Get());
    // A file that is not loaded leaves `file` empty with the default settings.
    m_pAccessLists->ReplaceEntries(file.entries);
    // In place: the monitor channels map and every reader keep referring to the same profile, and
    // threads already deciding access (a local device's events) see the old settings or the new ones.
    std::unique_ptr<CAccessProfile> pLoaded =
        bLoaded ? std::make_unique<CAccessProfile>(file.settings) : std::make_unique<CAccessProfile>();
    if (m_pAccessProfile)
        m_pAccessProfile->Assign(*pLoaded);
    else
        m_pAccessProfile.reset(pLoaded.release());
    return bLoaded;
}

void CMessagingProtocolManagement::SetDataRoot(const std::u16string& wstrDataRoot) {
    TRACE_FRAME("MPM::SDR");
    m_wstrDataRoot = wstrDataRoot;
    m_dwFileRootsGeneration.fetch_add(1, std::memory_order_acq_rel);
    ConfigureHistories();
}

void CMessagingProtocolManagement::ConfigureHistories() {
    if (m_pEventsHistory) {
        // What was logged below the previous folder is written there first.
        m_pEventsHistory->WriteMemoryEventsToFile();
        m_pEventsHistory->CloseFile();
        m_pEventsHistory->Configure(m_wstrDataRoot, 0);
    }
    if (m_pLocationsHistory) {
        m_pLocationsHistory->WriteMemoryLocationsToFile(true);
        m_pLocationsHistory->CloseFile();
        m_pLocationsHistory->Configure(m_wstrDataRoot, 0);
    }
}

void CMessagingProtocolManagement::SetLogger(IXMLLogger* pLogger) {
    TRACE_FRAME("MPM::SetLog");
    if (m_pLogger.Get() == pLogger) return;
    m_pLogger = pLogger;  // the new reference is added before the old one goes
    if (m_pNetworkProvidersMap) m_pNetworkProvidersMap->SetLogger(pLogger);
    if (m_pEarthTime) m_pEarthTime->SetLogger(pLogger);
    if (m_pDeviceChannels) m_pDeviceChannels->SetLogger(pLogger);
    // The recorders collection passes it on to its old-files remover.
    if (CMediaRecordersCollection* pRecorders = GetMediaRecordersCollection()) pRecorders->SetLogger(pLogger);
    SetPushLogger(pLogger);
}

void CMessagingProtocolManagement::SetApplicationIdentity(uint32_t dwProductId,
                                                          const std::u16string& wstrLongName,
                                                          const std::u16string& wstrShortName,
                                                          uint32_t dwNumber1, uint32_t dwNumber2) {
    TRACE_FRAME("MPM::SAI");
    m_dwProductId = dwProductId;
    m_dwNumber1 = dwNumber1;
    m_dwNumber2 = dwNumber2;
    m_wstrApplicationLongName = wstrLongName;
    m_wstrApplicationShortName = wstrShortName;
    if (wstrShortName.find(u' ') == std::u16string::npos) {
        m_wstrApplicationInitials = wstrShortName;
        return;
    }
    m_wstrApplicationInitials.clear();
    if (!wstrShortName.empty()) m_wstrApplicationInitials.push_back(wstrShortName[0]);
    int32_t iBlanks = 0;
    for (size_t i = 0; i + 1 < wstrShortName.size() && iBlanks < kMaxInitialsBlanks; ++i) {
        if (wstrShortName[i] != u' ') continue;
        ++iBlanks;
        m_wstrApplicationInitials.push_back(wstrShortName[i + 1]);
    }
}

void CMessagingProtocolManagement::RegisterCaptureDeviceHandler(ICaptureDeviceHandler* pHandler) {
    TRACE_FRAME("MPM::RCDH");
    if (pHandler == nullptr || !m_pDeviceHandlers) return;
    AddDeviceHandler(m_pDeviceHandlers.get(), pHandler);
    ResumeLocalDeviceRecordings(pHandler);
    // Monitors already logged in learn of the new device at once; those that may not see it get
    // nothing (the monitor channels map checks each monitor's level).
    CMonitorChannelsMap* pMonitors = GetMonitorChannelsMap();
    const CCaptureDeviceConfiguration* pConfiguration = pHandler->GetConfiguration();
    if (pMonitors == nullptr || pMonitors->GetCount() == 0 || pConfiguration == nullptr) return;
    const int32_t iDeviceId = pConfiguration->DeviceID;
    std::vector<std::string> texts;
    if (!BuildDeviceConnectionMessagesForMonitor(iDeviceId, &texts, nullptr)) return;
    for (const std::string& text : texts) SendTextToDeviceMonitors(text, nullptr, iDeviceId);
}

int32_t CMessagingProtocolManagement::RegisterMonitorHandler(IMonitorHandler* pHandler) {
    TRACE_FRAME("MPM::RMH");
    if (pHandler == nullptr || !m_pMonitorHandlers) return 0;
    return AddMonitorHandler(m_pMonitorHandlers.get(), pHandler);
}

void CMessagingProtocolManagement::RegisterWebServerExtension(IWebServerExtension* pExtension) {
    TRACE_FRAME("MPM::RWSE");
    if (pExtension != nullptr && m_pWebServerExtensions)
        m_pWebServerExtensions->RegisterExtension(pExtension);
}

int32_t CMessagingProtocolManagement::StartPolling(ISocketTrafficListener* pListener, int32_t iCount) {
    TRACE_FRAME("MPM::StPoll");
    CMutualExclusionLock lock(m_mutexPolling);
    if (IsReleased() || !m_pScheduler) return 0;
    if (!m_pPollingThread) m_pPollingThread = MakeSticky<CManagementPollingThread>();
    if (m_pPollingThread->GetRunningLoops() == 0) {
        m_pPollingThread->SetContext(this);
        if (pListener != nullptr) m_pPollingThread->SetSocketTrafficListener(pListener);
    }
    if (iCount < 1) return 0;
    int32_t iStarted = 0;
    for (int32_t i = 0; i < iCount; ++i) {
        const int32_t iLoopsBefore = m_pPollingThread->GetRunningLoops();
        uint32_t dwThreadId = 0;
        if (!m_pPollingThread->Start(CManagementPollingThread::kThreadName, 0, &dwThreadId)) continue;
        // A new thread touches the thread object before its loop holds a reference to it: it is
        // counted as started only once its loop runs, so that shutdown never frees the object under
        // a thread that is still starting. The loop runs until Stop, which waits for this lock.
        const int64_t llDeadline = platform::MonotonicMicroseconds() + kLoopStartLimitUs;
        while (m_pPollingThread->GetRunningLoops() <= iLoopsBefore &&
               platform::MonotonicMicroseconds() < llDeadline) {
            platform::SleepMilliseconds(kJoinPollMs);
        }
        m_pollingThreadIds.push_back(dwThreadId);
        ++iStarted;
        ++m_iPollingThreadsStarted;
    }
    return iStarted;
}

bool CMessagingProtocolManagement::IsPollingThread() const {
    CMutualExclusionLock lock(m_mutexPolling);
    const uint32_t dwSelf = platform::CurrentThreadId();
    return std::find(m_pollingThreadIds.begin(), m_pollingThreadIds.end(), dwSelf) !=
           m_pollingThreadIds.end();
}

void CMessagingProtocolManagement::StopAndJoinPollingThreads() {
    TRACE_FRAME("MPM::SJPT");
    CStickyPtr<CManagementPollingThread> thread;
    {
        CMutualExclusionLock lock(m_mutexPolling);
        thread = m_pPollingThread;
        m_pPollingThread = nullptr;
    }
    if (!thread) return;
    thread->Stop();
    if (IsPollingThread()) {
        // A polling thread cannot wait for itself, and waiting for its siblings could wait for a
        // lock this thread holds: the loops end by themselves after their current pass.
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(u"Polling threads stopped from a polling thread");
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return;
    }
    while (thread->GetRunningLoops() > 0) platform::SleepMilliseconds(kJoinPollMs);
    thread->WaitForExit(INFINITE);
}

void CMessagingProtocolManagement::DisconnectEverything() {
    TRACE_FRAME("MPM::DisEv");
    CStickyPtr<IConnectionsListener> server;
    {
        CMutualExclusionLock lock(m_mutexGeneral);
        server = m_pConnectionsServer;
        m_pConnectionsServer = nullptr;
    }
    if (server) server->Disconnect();
    DropConnectionToServer();
    if (m_pNetworkProvidersMap) m_pNetworkProvidersMap->DeleteAllEntities();
    if (m_pConnectionContextsSet) m_pConnectionContextsSet->DisconnectAll();
    DisconnectPush();
}

void CMessagingProtocolManagement::ReleaseAllResources() {
    TRACE_FRAME("MPM::RAR");
    m_bReleased.store(true, std::memory_order_seq_cst);
    // An event of one of its connections may be under way on a thread the manager does not own (a
    // polling thread of another owner of the traffic listener, a name resolver): it finishes first.
    WaitForConnectionEvents();
    IScheduler* pTaskScheduler = GetTaskScheduler();
    IScheduler* pStorageScheduler = GetStorageScheduler();
    if (m_pSessionCookies && m_pScheduler) m_pSessionCookies->CancelExpiryTask(m_pScheduler.Get());
    if (pTaskScheduler != nullptr && m_pResendTask) pTaskScheduler->RemoveTask(m_pResendTask.get(), nullptr);
    if (pStorageScheduler != nullptr) {
        if (m_pHousekeepingTask)
            pStorageScheduler->RemoveTaskWithContexts(m_pHousekeepingTask.get(), nullptr, 0, 0);
        if (m_pFileBlockTask) pStorageScheduler->RemoveTask(m_pFileBlockTask.get(), nullptr);
    }
    // The threads are joined before anything they may still use is cleared.
    StopAndJoinPollingThreads();

    DisconnectEverything();
    CloseRememberedConnections();
    if (m_pNetworkProvidersMap) m_pNetworkProvidersMap->CancelNetworkChangesTest();
    if (m_pDeviceHandlers) ClearDeviceHandlers(m_pDeviceHandlers.get());
    if (m_pMonitorHandlers) ClearMonitorHandlers(m_pMonitorHandlers.get());
    ReleaseDeviceChannels();
    ReleaseMonitorChannels();
    ReleaseGuestMonitors();
    ReleasePacketRelay();
    ReleaseRecorders();
    ReleaseTrackerPackets();
    ReleaseFileTransfer();
    ReleaseLiveViewers();
    ReleasePlayback();
    ReleaseOutsideClientStreams();
    if (m_pScheduler) m_pScheduler->AbortAll();
    if (m_pStorageScheduler) m_pStorageScheduler->AbortAll();
    // The histories write what they still hold and close their files; they stay usable (a later
    // event opens the file again).
    if (m_pEventsHistory) {
        m_pEventsHistory->WriteMemoryEventsToFile();
        m_pEventsHistory->CloseFile();
    }
    if (m_pLocationsHistory) {
        m_pLocationsHistory->WriteMemoryLocationsToFile(true);
        m_pLocationsHistory->CloseFile();
    }
}
