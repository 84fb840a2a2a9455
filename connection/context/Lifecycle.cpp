// Construction, start, reset and destruction of a conversation, its timeout record and its
// scheduled tasks.
#include "connection/MessagingConnectionContext.h"
#include "connection/context/DatagramMessagePackets.h"
#include "connection/context/ConversationLock.h"
#include "foundation/SystemHelpers.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "network/SecureInternetConnection.h"
#include "network/NetworkConnectionsProvider.h"
#include "records/MonitorIdentification.h"

namespace {

std::atomic<uint64_t> g_qwEndedConversations{0};

}  // namespace

uint64_t CMessagingConnectionContext::GetEndedConversationCount() {
    return g_qwEndedConversations.load(std::memory_order_relaxed);
}

CMessagingConnectionContext::CMessagingConnectionContext(bool bClient)
    : m_bClient(bClient) {
    TRACE_FRAME("MCC::MCC");
}

CMessagingConnectionContext::~CMessagingConnectionContext() {
    TRACE_FRAME("MCC::~MCC");
    // Queued tasks hold a reference each, so none can be queued when the last reference goes.
    m_pStateListener = nullptr;
    DisconnectDatagramSender();
    m_pMonitorIdentification.reset();
    m_pReader.reset();
    SetProtocolManager(nullptr);
    delete[] m_pMessageBuffers.exchange(nullptr, std::memory_order_acq_rel);
    ReleaseInput();
    LeavePendingSessions();
    m_pMonitorChannel = nullptr;
    g_qwEndedConversations.fetch_add(1, std::memory_order_relaxed);
    if (m_pAddressResolution) {
        m_pAddressResolution->Disconnect();
        m_pAddressResolution = nullptr;
    }
    // The older wrapper reads through m_pLegacyReader, which goes with this object: detach it first.
    if (m_pLegacyWrapper != nullptr) m_pLegacyWrapper->SetConnection(nullptr, nullptr);
    m_pLegacySecureSession = nullptr;
    m_pPlainConnection = nullptr;
    m_pOutputBuffer = nullptr;
    m_bSharesOutput.store(false, std::memory_order_release);
    m_pConnection = nullptr;
    m_pScheduler = nullptr;
    m_pLogger = nullptr;
}

SMessageBuffer* CMessagingConnectionContext::MessageBuffers() {
    SMessageBuffer* pBuffers = m_pMessageBuffers.load(std::memory_order_acquire);
    if (pBuffers != nullptr) return pBuffers;
    auto made = std::make_unique<SMessageBuffer[]>(2);
    if (m_pMessageBuffers.compare_exchange_strong(pBuffers, made.get(), std::memory_order_acq_rel,
                                                  std::memory_order_acquire))
        return made.release();
    return pBuffers;  // another thread made them first
}

bool CMessagingConnectionContext::StartTCPClientConnection(
    IMessagingProtocolManager* pManager, IInternetConnection* pConnection, bool bServerSide,
    const char* szRemoteAddress, const char* szResolvedAddress, uint32_t dwRemotePort, bool bWaitForReadiness,
    IXMLLogger* pLogger, INetworkConnectionsProvider* pProvider, int32_t iFormat, bool bSecure) {
    TRACE_FRAME("MCC::STCPCC");
    if (pManager == nullptr || pConnection == nullptr) return false;
    SetProtocolManager(pManager);
    m_iLinkMode = m_eTransport == etTCP ? lmTCP : lmTCPAny;
    m_bServerSide = bServerSide;
    {
        CMutualExclusionLock lock(m_mutexAddressResolution);
        m_strRemoteAddress = szRemoteAddress ? szRemoteAddress : "";
        m_strResolvedRemoteAddress = szResolvedAddress ? szResolvedAddress : "";
        m_strLocalAddress.clear();
    }
    m_dwLocalTCPPort = 0;
    m_dwRemotePort = dwRemotePort;
    m_bWaitForReadiness = bWaitForReadiness;
    m_pLogger = pLogger;
    m_pNetworkProvider = pProvider;
    // The connection providers offer no interface option flags: none are set.
    m_dwInterfaceOptionFlags = 0;
    m_cfConnectionFormat = bServerSide ? cfUnknown : iFormat;
    m_pScheduler = pManager->GetScheduler();
    bool bResult = true;
    // What the previous start left goes after the lock is released.
    CStickyPtr<IInternetConnection> previousPlain, previousTLS, previousLegacy;
    std::unique_ptr<CBufferedConnectionReader> previousReader, previousLegacyReader;
    {
        CMutualExclusionLock lock(m_mutexConnection);
        const bool bOverLegacy = m_pLegacySecureSession && m_pConnection == m_pLegacySecureSession.Get();
        if (!bSecure || !bOverLegacy) {
            // A new connection starts without the secure layers of the previous one. Their readers
            // must not disconnect what they wrapped: it may be this very connection, started again.
            previousReader = std::move(m_pReader);
            if (previousReader) previousReader->SetDisconnectOnDestroy(false);
            if (m_pLegacyWrapper != nullptr) m_pLegacyWrapper->SetConnection(nullptr, nullptr);
            m_pLegacyWrapper = nullptr;
            previousLegacy = std::move(m_pLegacySecureSession);
            previousLegacyReader = std::move(m_pLegacyReader);
            previousTLS = std::move(m_pSecureSession);
            m_pTLSSession = nullptr;
            previousPlain = std::move(m_pPlainConnection);
            m_pConnection = pConnection;
            m_pReader = std::make_unique<CBufferedConnectionReader>(pConnection, kReaderBufferSize);
        }
    }
    if (bSecure && !StartSecureClientSession()) bResult = false;
    ResetConversation();
    return bResult;
}

void CMessagingConnectionContext::ResetConversation() {
    TRACE_FRAME("MCC::RC");
    m_bClosing = false;
    m_bConnectionEnded = false;
    m_bReady = false;
    m_bResetToOneA = true;
    m_bResetToOneB = true;
    m_abNodeAttributeFlags[0] = m_abNodeAttributeFlags[1] = false;
    // A new connection is a new introduction: the peer's version and features are taken again and
    // "Ready" goes out again, so that the devices this side carries are introduced on every connection.
    m_bHandshakeMarks = 0;
    m_bPeerVersionChecked = false;
    m_iRoundTripTime = m_bServerSide ? kAcceptedRoundTripTimeUs : kDefaultRoundTripTimeUs;
    m_dwLastReceivedSerial = 0;
    m_dwLastSentSerial = 0;
    m_iLastReceivedPingToken = -1;
    m_adwNodeAttributes[0] = m_adwNodeAttributes[1] = m_adwNodeAttributes[2] = 0;
    m_aiNearDisconnection[0] = m_aiNearDisconnection[1] = ndNormal;
    m_bServerSilenceTold.store(false);  // a new conversation tells its return when it is recognized
    m_swConnection.Start();
    m_iTCPIdleCount = 0;
    m_bMessageReceived = false;
    m_iUDPIdleCount = 0;
    m_iPeriodCount = 0;
    m_iSecondPeriodCount = 0;
    {
        CMutualExclusionLock lock(m_mutexConnection);
        if (m_pReader) m_pReader->Reset();
    }
    {
        // The traffic counters' lock: a datagram that finds this conversation counts under it.
        CMutualExclusionLock lock(m_mutexSend);
        m_tcReceive.Clear();
        m_tcSend.Clear();
    }
    // Buffers an earlier connection used are emptied; a conversation that never used them makes none.
    if (SMessageBuffer* pBuffers = m_pMessageBuffers.load(std::memory_order_acquire); pBuffers != nullptr)
        for (int32_t i = 0; i < 2; ++i) pBuffers[i].Reset();
    ReleaseInput();
    m_bAuthenticated = false;
    m_iAuthenticatedDevice = 0;
    m_bBinaryBodyUnidentified = false;
    m_bClosedHere.store(false, std::memory_order_release);
    if (SLoginFields* pLogin = m_login.Peek(); pLogin != nullptr) pLogin->m_pHeldIdentification.reset();
    DropStreamDocument();
    {
        CMutualExclusionLock lock(m_mutexDevices);
        if (SDeviceFields* pDevices = m_devices.Peek(); pDevices != nullptr) {
            pDevices->m_setPendingDevices.clear();
            pDevices->m_setSentDevices.clear();
            pDevices->m_mapRefusedDevices.clear();
            pDevices->m_setRefusalsTold.clear();
        }
    }
    {
        CMutualExclusionLock lock(m_mutexSend);
        if (m_pRingSent) m_pRingSent->Clear();
    }
    m_emrsReadState = mrsReset;
    m_aiWebSocketCounters[0] = m_aiWebSocketCounters[1] = 0;
    m_bActive = true;
    CStickyPtr<IConversationMonitorChannel> channel;
    {
        CMutualExclusionLock lock(m_mutexMonitorChannel);
        std::swap(channel, m_pMonitorChannel);
    }
    if (channel) channel->HandleConversationGone(this);
}


void CMessagingConnectionContext::SetTimeouts(int32_t iBaseSeconds, bool bShort) {
    TRACE_FRAME("MCC::ST");
    m_timeouts.iDisconnect = iBaseSeconds;
    m_timeouts.iNearDisconnect = static_cast<int32_t>(iBaseSeconds * 0.75);
    m_timeouts.iKeepAlive = static_cast<int32_t>(iBaseSeconds * (bShort ? 0.35 : 0.3));
    m_timeouts.iKeepAliveIdle = static_cast<int32_t>(iBaseSeconds * (bShort ? 0.5 : 0.6));
}

void CMessagingConnectionContext::RemovePendingTasks() {
    TRACE_FRAME("MCC::RPT");
    IScheduler* pScheduler = m_pScheduler.Get();
    if (pScheduler == nullptr) return;
    const uintptr_t self = reinterpret_cast<uintptr_t>(this);
    // Each removal runs the task's abort, which drops the reference its scheduling took; keep one of
    // our own so that the last of them cannot destroy the object under this call.
    CStickyPtr<ISticky> keep(static_cast<ILink*>(this));
    // A task that was never made was never scheduled: there is nothing of it to remove.
    for (CTask* pTask : {m_taskSendAck.Peek(), m_taskClientConversation.Peek(), m_taskResend.Peek()}) {
        if (pTask == nullptr) continue;
        while (pScheduler->RemoveTaskWithContexts(pTask, nullptr, self, 0)) {
        }
    }
    for (CTask* pTask : {m_taskSendBinaryPacket.Peek(), m_taskSendPendingDevices.Peek()})
        if (pTask != nullptr) pScheduler->RemoveTask(pTask, nullptr);
}

bool CMessagingConnectionContext::ScheduleAckTask() {
    TRACE_FRAME("MCC::SAT");
    if (!m_pScheduler) return false;
    AddRef();
    if (!m_pScheduler->Schedule(0, "send ack", TaskSendAckObject(), nullptr, nullptr,
                                reinterpret_cast<uintptr_t>(this), 0)) {
        Release();
        return false;
    }
    return true;
}

void CMessagingConnectionContext::TaskStartClientConversation(IScheduler*, uintptr_t, uintptr_t, bool*) {
    TRACE_FRAME("MCC::TSCC");
    {
        // The start reads the manager link and the conversation's state, which ReleaseResources clears
        // under this lock from another thread; the scheduler never waits for a running task, so taking
        // it here cannot meet a remover holding it.
        CConversationLock conversation(this);
        StartClientConversationByFormat();
    }
    Release();  // the reference its scheduling took
}

void CMessagingConnectionContext::AbortReleasingReference(IScheduler*, uintptr_t, uintptr_t) {
    TRACE_FRAME("MCC::ARR");
    Release();
}

void CMessagingConnectionContext::Sleep(uint32_t dwMilliseconds) const {
    if (m_pfnSleep != nullptr) {
        m_pfnSleep(dwMilliseconds);
    } else {
        SleepMS(dwMilliseconds);
    }
}
