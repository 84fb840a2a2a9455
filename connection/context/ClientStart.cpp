// The conversations this side opens: the starts over datagrams and over the push client, the datagram
// target, the client packet stream, the start-connection message and the device connection messages
// owed to the peer.
#include "connection/MessagingConnectionContext.h"
#include "connection/WebServerExtension.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "network/BiPacketStream.h"
#include "network/HostResolverRegistry.h"
#include "foundation/Utf8.h"
#include "records/MaintenanceMessage.h"
#include "records/MonitorIdentification.h"

namespace {

// Prepares a context for a conversation this side opens and carries it to its first messages. The
// start methods record link mode, transport, format and addresses; InitPacketSending then finds or
// opens the datagram sender and gives it a target, and StartPacketStream can lay a client stream
// over that sender only once it exists. StartClientConversationByFormat sends the opening that
// fits the format, while OnReadyToSend lets queued device messages go. A device moves from pending
// through sending to sent, and a refused one is queued again after a countdown; these sets are
// shared between threads under m_mutexDevices.
constexpr uint32_t kReliableMessage = 4;        // send flag: reliable message packets on datagram links
constexpr uint32_t kReliableClientMessage = 5;  // the start-connection message of a client conversation

}  // namespace

// Only records the parameters and resets the conversation: no sender is opened and no address
// looked up here. A null manager fails the start before any member has changed. A null or empty
// resolved address is accepted, because InitPacketSending looks the name up when it finds none
// stored.
bool CMessagingConnectionContext::StartUDPClientConnection(IMessagingProtocolManager* pManager,
                                                           bool bServerSide, const char* szDatagramAddress,
                                                           const char* szResolvedAddress, uint32_t dwPeerPort,
                                                           IXMLLogger* pLogger,
                                                           INetworkConnectionsProvider* pProvider,
                                                           int32_t iFormat) {
    TRACE_FRAME("MCC::SUDPCC");
    if (pManager == nullptr) return false;
    SetProtocolManager(pManager);
    m_bServerSide = bServerSide;
    m_iLinkMode = lmUDP;
    m_eTransport = etUDP;
    const std::string strResolved = szResolvedAddress ? szResolvedAddress : "";
    {
        CMutualExclusionLock lock(m_mutexAddressResolution);
        SDatagramAddressFields& addresses = DatagramAddresses();
        addresses.m_strDatagramAddress = szDatagramAddress ? szDatagramAddress : "";
        addresses.m_strResolvedDatagramAddress = strResolved;
        // The remote and local addresses, like the two ports zeroed below, are emptied so that
        // values of an earlier use of this context do not carry over into the new conversation.
        m_strRemoteAddress.clear();
        m_strResolvedRemoteAddress.clear();
    }
    {
        CMutualExclusionLock lock(m_mutexAddressResolution);
        m_strLocalAddress.clear();
    }
    m_dwRemotePort = 0;
    m_dwLocalTCPPort = 0;
    m_bWaitForReadiness = false;
    m_pLogger = pLogger;
    m_pNetworkProvider = pProvider;
    m_cfConnectionFormat = iFormat;
    m_pScheduler = pManager->GetScheduler();
    {
        CMutualExclusionLock lock(m_mutexDevices);
        SDeviceFields& devices = Devices();
        devices.m_setPeerAddresses.clear();
        // Only a complete pair counts as a known peer address: a resolved address with port 0, or
        // a port with no resolved address, leaves the set empty.
        if (!strResolved.empty() && dwPeerPort != 0) devices.m_setPeerAddresses.emplace(strResolved, dwPeerPort);
    }
    ResetConversation();
    // Assigned after ResetConversation, so the port given by the caller stands whatever the reset
    // does to the conversation's fields.
    m_dwPeerPort = dwPeerPort;
    return true;
}

// Runs the other overload, then reuses an already open receiver for sending. The presence of a
// receiver is what makes the context server side. Without one the start still succeeds with the
// recorded state alone, and a receiver that yields no sender does not fail it either.
bool CMessagingConnectionContext::StartUDPClientConnection(
    IMessagingProtocolManager* pManager, IPacketsReceiver* pReceiver, const char* szDatagramAddress,
    const char* szResolvedAddress, uint32_t dwPeerPort, IXMLLogger* pLogger,
    INetworkConnectionsProvider* pProvider, int32_t iFormat) {
    TRACE_FRAME("MCC::SUDPCCR");
    if (!StartUDPClientConnection(pManager, pReceiver != nullptr, szDatagramAddress, szResolvedAddress,
                                  dwPeerPort, pLogger, pProvider, iFormat))
        return false;
    if (pReceiver == nullptr) return true;
    CStickyPtr<IPacketsSender> sender = pReceiver->CreateSender();
    if (sender) {
        // The resolved address is preferred, since it needs no lookup. When it is null or empty
        // the datagram address takes its place, and if that is null too the target is an empty
        // string.
        const char* szTarget =
            szResolvedAddress && *szResolvedAddress ? szResolvedAddress : szDatagramAddress;
        sender->SetTarget(szTarget ? szTarget : "", false, false, dwPeerPort);
        SetDatagramSender(sender.Get());
    }
    // With a port other than 0 stored here, InitPacketSending keeps it instead of asking the
    // sender for its port.
    m_dwLocalUDPPort = static_cast<uint32_t>(pReceiver->GetPort());
    return true;
}

// A push conversation has no addresses or ports to set; the application and sender strings take
// their place, null being stored as empty. The link mode set here matters later:
// SendPendingDeviceInfo then needs neither a connection nor a datagram sender, and may send
// several devices in one call.
bool CMessagingConnectionContext::StartFCMClientConnection(IMessagingProtocolManager* pManager,
                                                           IXMLLogger* pLogger, const char* szApplication,
                                                           const char* szSender) {
    TRACE_FRAME("MCC::SFCMCC");
    if (pManager == nullptr) return false;
    SPushFields& push = Push();
    SetProtocolManager(pManager);
    m_pLogger = pLogger;
    push.m_strFCMApplication = szApplication ? szApplication : "";
    push.m_strFCMSender = szSender ? szSender : "";
    m_eTransport = etAny;
    m_cfConnectionFormat = cfFCM;
    m_iLinkMode = lmPushMessaging;
    m_bServerSide = false;
    // A fresh identification replaces the one of any earlier conversation, which the unique
    // pointer destroys.
    m_pMonitorIdentification = std::make_unique<CMonitorIdentification>();
    m_pScheduler = pManager->GetScheduler();
    ResetConversation();
    return true;
}

// Creates the resolver on first use and hands the same one to later callers, so the socket type,
// provider, local address and interface count only in the call that creates it. It takes
// m_mutexAddressResolution itself, and InitPacketSending calls it with that lock released.
CStickyPtr<IHostAddressResolver> CMessagingConnectionContext::TakeAddressResolver(int32_t iSocketType) {
    CMutualExclusionLock lock(m_mutexAddressResolution);
    if (!m_pAddressResolution) {
        IHostAddressResolverFactory* pFactory =
            m_pResolverFactory ? m_pResolverFactory : GetHostResolverFactory();
        m_pAddressResolution = pFactory->CreateResolver(
            iSocketType, m_pNetworkProvider, m_strLocalAddress.c_str(), m_wstrInterfaceName.c_str());
    }
    // Raised before the caller starts its lookup, so an answer that comes quickly already finds
    // the resolution marked as pending. A caller that gets its answer at once lowers the mark
    // again.
    if (m_pAddressResolution) m_bResolutionPending = true;
    return m_pAddressResolution;
}

// Two results are reported. The return value tells whether a sender exists: it is false when there
// is no manager to open one or the opening fails. bTargetSet tells whether that sender knows where
// to send. True with bTargetSet false therefore means that the start is still waiting for the
// address, not that it failed.
bool CMessagingConnectionContext::InitPacketSending(bool& bTargetSet) {
    TRACE_FRAME("MCC::IPS");
    bTargetSet = false;
    CStickyPtr<IPacketsSender> sender;
    {
        CMutualExclusionLock lock(m_mutexDatagramSender);
        if (!m_pDatagramSender) {
            if (!m_pmpmProtocol) return false;
            m_pDatagramSender = m_pmpmProtocol->OpenPacketsReceiver(
                m_pNetworkProvider, m_strLocalAddress.c_str(), m_dwLocalUDPPort);
            if (!m_pDatagramSender) return false;
        }
        // The local handle keeps the sender usable for the rest of the method without holding the
        // lock, even if another thread replaces the member.
        sender = m_pDatagramSender;
    }
    // Local port 0 leaves the choice open when the sender is created. The port it reports is
    // stored, so a later opening from this context asks for the same one.
    if (m_dwLocalUDPPort == 0) m_dwLocalUDPPort = sender->GetPort();
    std::string strTarget;
    {
        CMutualExclusionLock lock(m_mutexAddressResolution);
        strTarget = GetResolvedDatagramAddress();
    }
    if (strTarget.empty() && !GetDatagramAddress().empty()) {
        // The answer of a lookup that cannot complete now arrives through HandleAddressResolution,
        // which sets the sender's target and starts the conversation.
        CStickyPtr<IHostAddressResolver> resolver = TakeAddressResolver(kResolverForDatagrams);
        std::string strAddress;
        // The lookup runs outside the lock, which is taken again only to store an immediate
        // answer. That answer also withdraws the pending mark set by TakeAddressResolver.
        if (resolver && resolver->Resolve(GetDatagramAddress().c_str(), m_dwPeerPort, &strAddress, this)) {
            CMutualExclusionLock lock(m_mutexAddressResolution);
            DatagramAddresses().m_strResolvedDatagramAddress = strAddress;
            m_bResolutionPending = false;
            strTarget = strAddress;
        } else if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelDetail)) {
            CXMLLogMessage message(u"Pending target address host name resolution");
            message.AddParameter(u"Name", GetDatagramAddress());
            message.Log(m_pLogger.Get(), kLogLevelDetail);
        }
    }
    if (strTarget.empty()) {
        // A dotted address can be set now; a name waits for its resolution (the sender never looks
        // names up itself).
        bTargetSet = sender->SetTarget(GetDatagramAddress().c_str(), false, false, m_dwPeerPort);
    } else {
        bTargetSet = sender->SetTarget(strTarget.c_str(), false, false, m_dwPeerPort);
    }
    // The datagram side starts idle now.
    m_iSendIdleCount = 0;
    // A name still being looked up: the start waits for it, and a name that never resolves is told.
    if (!bTargetSet) AwaitServerAnswer();
    return true;
}

// Removes an earlier packet stream and, for a client, puts a new one in its place. With bClient
// false the work ends after the removal and still counts as success. It fails without a datagram
// sender or manager, in which case the earlier stream stays untouched; a missing packet source is
// noticed only after the earlier stream is gone.
bool CMessagingConnectionContext::StartPacketStream(bool bClient) {
    TRACE_FRAME("MCC::SPS");
    CStickyPtr<IPacketsSender> sender;
    if (!GetDatagramSender(sender) || !m_pmpmProtocol) return false;
    CStickyPtr<IInternetConnection> old;
    // Both are declared outside the locked block, so disconnecting and destroying them happens
    // without m_mutexConnection held. The reader is declared last and is therefore destroyed
    // first, while the handle to the stream it reads from still exists.
    std::unique_ptr<CBufferedConnectionReader> oldReader;
    {
        CMutualExclusionLock lock(m_mutexConnection);
        // A null m_pPacketStream means the current connection is not a packet stream, so it is
        // neither taken out nor disconnected here.
        if (m_pPacketStream != nullptr) {
            old = std::move(m_pConnection);
            oldReader = std::move(m_pReader);
            m_pPacketStream = nullptr;
        }
    }
    if (old) old->Disconnect();
    if (!bClient) return true;
    IBinaryPacketSource* pSource = m_pmpmProtocol->GetBinaryPacketSource();
    if (pSource == nullptr) return false;
    std::string strTarget;
    {
        CMutualExclusionLock lock(m_mutexAddressResolution);
        strTarget = GetResolvedDatagramAddress();
    }
    // The stream gets its logger, sender, packet pool, window and remote address before it becomes
    // a member. Other threads that reach it through m_pConnection thus never meet it half
    // configured.
    CStickyPtr<CBiPacketStream> stream = MakeSticky<CBiPacketStream>();
    stream->SetLogger(m_pLogger.Get());
    stream->SetDatagramSender(sender.Get());
    stream->SetPacketPool(pSource);
    stream->AllocatePacketMaps(m_pmpmProtocol->GetPacketStreamWindow());
    stream->SetRemoteAddress(strTarget.c_str(), m_dwPeerPort);
    AwaitServerAnswer();  // the stream repeats its start until the server answers
    CMutualExclusionLock lock(m_mutexConnection);
    // The connection, its packet stream pointer and its reader change together under one lock.
    // They must refer to the same stream, because the removal above uses m_pPacketStream to decide
    // whether m_pConnection and m_pReader belong to it.
    m_pConnection = stream.Get();
    m_pPacketStream = stream.Get();
    m_pReader = std::make_unique<CBufferedConnectionReader>(stream.Get(), kReaderBufferSize);
    return true;
}

void CMessagingConnectionContext::StartPacketStreamForClient() {
    TRACE_FRAME("MCC::SPSFC");
    StartPacketStream(true);
}

// The stream is put in place before the secure session starts; the returned result is that of the
// session start alone.
bool CMessagingConnectionContext::StartClientConversation() {
    TRACE_FRAME("MCC::SCC");
    StartPacketStreamForClient();
    return StartSecureClientSession();
}

// From the first call on, m_bReady lets QueueDeviceToSend send at once instead of only queueing. A
// context that is closing returns before the flag is set. On links other than push, one call sends
// at most one pending device, so a queue of three needs at least three calls to empty.
void CMessagingConnectionContext::OnReadyToSend() {
    TRACE_FRAME("MCC::ORTS");
    if (m_bClosing) return;
    m_bReady = true;
    switch (m_cfConnectionFormat) {
        case cfXML:
        case cfBinary:
        case cfWebSocket:
            SendPendingDeviceInfo();
            return;
        case cfHTTP:
            if (IWebClientAgent* pAgent = GetWebClientAgent(); pAgent != nullptr) pAgent->ContinueWithReadBlock();
            return;
        default:
            return;
    }
}

// Zero generally means that the opening was not sent and 1 that it was. A client HTTP stream is
// the exception: the manager's own value is passed on, 0 included. The read state goes back to
// idle first, so the peer's reply is read from the beginning of a message.
int32_t CMessagingConnectionContext::StartClientConversationByFormat() {
    TRACE_FRAME("MCC::SCCBF");
    m_emrsReadState = mrsIdle;
    // A keep-alive of an earlier connection is answered no more.
    if (SWebFields* pWeb = m_web.Peek(); pWeb != nullptr) pWeb->m_iKeepAliveRTSPSequence = 0;
    // The attempts count restarts only once the peer speaks the protocol (NotePeerRecognized): a
    // program on the port that accepts and closes does not earn an immediate new attempt.
    switch (m_cfConnectionFormat) {
        case cfXML:
        case cfBinary:
        case cfFCM:
            return SendConnectionMessage() ? 1 : 0;
        case cfHTTP: {
            // A client stream sends its own request head; any other HTTP client starts with HEAD.
            CStickyPtr<IMessagingProtocolManager> manager = m_pmpmProtocol;
            // A negative value means that this is not a client stream, and a missing manager is
            // treated alike. With -1 the flag becomes false and the HEAD request decides the
            // result; with 0 or more the flag becomes true and no HEAD is sent.
            const int32_t iStream = manager ? manager->StartHTTPClientStream(this) : -1;
            Web().m_bHTTPClientStream = iStream >= 0;
            if (iStream >= 0) return iStream;
            return SendHTTPHeadRequest() ? 1 : 0;
        }
        case cfRTMP:
            return StartRTMPClientHandshake() ? 1 : 0;
        case cfRTSP: {
            CStickyPtr<IMessagingProtocolManager> manager = m_pmpmProtocol;
            return manager && manager->HandleRTSPClientConnect(this) ? 1 : 0;
        }
        case cfWebRequest1: {
            // The reply that follows answers this request: the reader hands its body to the manager.
            if (!m_pHTTPRequest) m_pHTTPRequest = std::make_unique<SHTTPRequestFields>();
            m_pHTTPRequest->eClientRequest = SHTTPRequestFields::crWebRequest;
            CStickyPtr<IMessagingProtocolManager> manager = m_pmpmProtocol;
            // The cast gives null both for a missing manager and for one that does not route web
            // requests, so the single null test below covers both.
            IHTTPRequestRouter* pRouter = dynamic_cast<IHTTPRequestRouter*>(manager.Get());
            return pRouter != nullptr && pRouter->SendWebRequest(this, Web().m_uWebRequestContext) ? 1 : 0;
        }
        default:
            return 0;
    }
}

// Sends the application identity that opens the conversation, preceded on some links by further
// connection messages. The result and m_bConnectionMessageSent describe the identity message only.
bool CMessagingConnectionContext::SendConnectionMessage() {
    TRACE_FRAME("MCC::SCM");
    CStickyPtr<IMessagingProtocolManager> manager = m_pmpmProtocol;
    IMessagingProtocolManager* pManager = manager.Get();
    TRACE_VARIABLE("m_pmpmProtocol", &pManager, tvtPointer);
    if (!manager) return false;
    // This range test relies on the order of the link mode values: a mode added outside lmUDP to
    // lmPushMessaging is refused here.
    if (m_iLinkMode < lmUDP || m_iLinkMode > lmPushMessaging) {
        LogXMLTextIfLevel(m_pLogger.Get(), kLogLevelNormal,
                          u"Invalid protocol for sending client connection message.");
        return false;
    }
    // These messages go ahead of the identity and only when no packet stream carries the link.
    // Whether they could be sent does not influence what follows.
    if (m_iLinkMode == lmTCPAny && m_pPacketStream == nullptr) {
        std::vector<std::string> texts;
        manager->BuildConnectionMessages(this, &texts);
        SendXMLTextMessages(texts, kReliableMessage);
    }
    std::string text;
    // The length is passed on as a signed 32-bit number, so a text longer than INT32_MAX is held
    // back rather than cast to a wrong length. An empty text counts as not sent.
    bool bSent = manager->BuildApplicationIdentityMessage(this, &text) && !text.empty() &&
                 text.size() <= static_cast<size_t>(INT32_MAX);
    if (bSent) {
        bSent = SendMessageByFormat(text.data(), static_cast<int32_t>(text.size()), nullptr,
                                    m_bServerSide ? kReliableMessage : kReliableClientMessage);
    }
    m_bConnectionMessageSent = bSent;
    const int32_t iLevel = bSent ? kLogLevelChatter : kLogLevelNormal;
    if (IsLogLevelEnabled(m_pLogger.Get(), iLevel)) {
        CXMLLogMessage message(u"Sending start connection message");
        message.AddParameter(u"Sent", bSent);
        AddRemoteAddressParameter(message);
        message.Log(m_pLogger.Get(), iLevel);
    }
    return bSent;
}

// Takes pending devices one at a time, builds their messages and sends them. The lock is held only
// around changes to the sets, never while building or sending, so other threads can queue, forget
// or mark devices meanwhile. A push link goes on to the next device after a success, while other
// links stop after one.
int32_t CMessagingConnectionContext::SendPendingDeviceInfo() {
    TRACE_FRAME("MCC::SPDI");
    // Devices are only ever queued into these fields: without them there is nothing to send.
    SDeviceFields* pDevices = m_devices.Peek();
    if (pDevices == nullptr) return pdNothing;
    SDeviceFields& devices = *pDevices;
    {
        CMutualExclusionLock lock(m_mutexDevices);
        if (devices.m_setPendingDevices.empty()) return pdNothing;
    }
    if (m_iLinkMode != lmPushMessaging) {
        CStickyPtr<IInternetConnection> connection;
        CStickyPtr<IPacketsSender> sender;
        // An existing connection is enough by itself. Without one, the datagram sender is used,
        // but only when no messages are in flight; otherwise the devices stay pending for a later
        // call.
        if (!GetConnection(connection) && (!GetDatagramSender(sender) || GetMessagesInFlight() > 0))
            return pdNothing;
    }
    CStickyPtr<IMessagingProtocolManager> manager = m_pmpmProtocol;
    if (!manager) return pdNothing;
    for (;;) {
        uint32_t dwDeviceId = 0;
        {
            CMutualExclusionLock lock(m_mutexDevices);
            if (devices.m_setPendingDevices.empty()) return pdNothing;
            dwDeviceId = *devices.m_setPendingDevices.begin();
            // Taken out in the same locked step that picks it, so a second thread in this method
            // cannot pick the same device.
            devices.m_setPendingDevices.erase(devices.m_setPendingDevices.begin());
            // Until its messages are queued, a relay of the device's state (another thread's status)
            // must not go ahead of them: QueueDeviceToSend turns it away and notes it.
            devices.m_mapSendingDevices[dwDeviceId] = false;
        }
        std::vector<std::string> texts;
        if (!manager->BuildConnectionMessagesForDevice(static_cast<int32_t>(dwDeviceId), &texts, this)) {
            {
                // The sending entry has to go here, or QueueDeviceToSend would keep answering that
                // the device is already queued and it could not be queued again.
                CMutualExclusionLock lock(m_mutexDevices);
                devices.m_mapSendingDevices.erase(dwDeviceId);
            }
            if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
                CXMLLogMessage message(u"Build Device Connection Messages Failure");
                message.AddParameter(u"Device ID", dwDeviceId);
                message.Log(m_pLogger.Get(), kLogLevelFailure);
            }
            continue;  // a device whose messages cannot be built does not count
        }
        const bool bSent = SendXMLTextMessages(texts, kReliableMessage);
        bool bMissed = false;
        {
            CMutualExclusionLock lock(m_mutexDevices);
            devices.m_iDeviceMessagesSent += static_cast<int32_t>(texts.size());
            const auto sending = devices.m_mapSendingDevices.find(dwDeviceId);
            if (sending != devices.m_mapSendingDevices.end()) {
                // Forgotten meanwhile (ForgetDevice erased it): the device is not marked.
                bMissed = sending->second && bSent;
                devices.m_mapSendingDevices.erase(sending);
                // A relay turned away while the messages were built may be newer than what they
                // carry: the device goes again, whole, with its newest state.
                if (bMissed) {
                    devices.m_setPendingDevices.insert(dwDeviceId);
                } else {
                    devices.m_setSentDevices.insert(dwDeviceId);
                }
            }
        }
        if (!bSent) {
            if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
                CXMLLogMessage message(u"Send Device Connection Messages Failure");
                message.AddParameter(u"Device ID", dwDeviceId);
                message.Log(m_pLogger.Get(), kLogLevelFailure);
            }
            return pdSendFailed;
        }
        // The next readiness sends the next device; a device queued again is never sent twice in a
        // row by one call.
        if (m_iLinkMode != lmPushMessaging || bMissed) return pdSent;
    }
}

// Queues a device unless it is already sent, being sent or pending, and tries to send at once when
// the context is ready. A request during sending is not lost: it sets the entry that
// SendPendingDeviceInfo checks afterwards. The lock is released before sending, since that method
// takes it itself.
int32_t CMessagingConnectionContext::QueueDeviceToSend(uint32_t dwDeviceId) {
    TRACE_FRAME("MCC::QDTS");
    SDeviceFields& devices = Devices();
    {
        CMutualExclusionLock lock(m_mutexDevices);
        if (devices.m_setSentDevices.count(dwDeviceId) != 0) return qdAlreadySent;
        if (const auto sending = devices.m_mapSendingDevices.find(dwDeviceId);
            sending != devices.m_mapSendingDevices.end()) {
            sending->second = true;
            return qdAlreadyQueued;
        }
        if (!devices.m_setPendingDevices.insert(dwDeviceId).second) return qdAlreadyQueued;
    }
    if (!m_bReady) return qdQueued;
    // The call may have sent a different device: if 3 was pending when 9 was queued, 3 may go
    // first and 9 stay behind. So success is reported only when this very device is marked as
    // sent.
    if (SendPendingDeviceInfo() == pdSent && IsDeviceSent(dwDeviceId)) return qdSentNow;
    return qdQueued;
}

// Removing the sending entry is how a send in progress learns of this: SendPendingDeviceInfo finds
// no entry afterwards and neither marks the device as sent nor queues it again.
void CMessagingConnectionContext::ForgetDevice(uint32_t dwDeviceId) {
    CMutualExclusionLock lock(m_mutexDevices);
    SDeviceFields* pDevices = m_devices.Peek();
    if (pDevices == nullptr) return;
    pDevices->m_setPendingDevices.erase(dwDeviceId);
    pDevices->m_setSentDevices.erase(dwDeviceId);
    pDevices->m_mapSendingDevices.erase(dwDeviceId);
}

// Removes the sent mark, without which QueueDeviceToSend would turn the later retry away as
// already sent. Returns true only for the first refusal noted for a device, so a caller can report
// it once; a repeated refusal restarts the countdown but returns false.
bool CMessagingConnectionContext::NoteDeviceRefused(uint32_t dwDeviceId) {
    CMutualExclusionLock lock(m_mutexDevices);
    SDeviceFields& devices = Devices();
    devices.m_setSentDevices.erase(dwDeviceId);
    // ReintroduceRefusedDevices counts down before it tests. Were kReconnectPeriods 3, the entry
    // would start at 4, pass 3, 2 and 1, and come due on the fourth call, so at least three whole
    // intervals between calls go by.
    devices.m_mapRefusedDevices[dwDeviceId] = kReconnectPeriods + 1;
    return devices.m_setRefusalsTold.insert(dwDeviceId).second;
}

// Each call takes one step off every refused device's countdown, so the wait is measured in calls,
// not in time. Devices that come due are collected first and queued after the lock is released,
// because QueueDeviceToSend takes the same lock and may send.
void CMessagingConnectionContext::ReintroduceRefusedDevices() {
    std::vector<uint32_t> due;
    {
        CMutualExclusionLock lock(m_mutexDevices);
        SDeviceFields* pDevices = m_devices.Peek();
        if (pDevices == nullptr) return;
        for (auto it = pDevices->m_mapRefusedDevices.begin(); it != pDevices->m_mapRefusedDevices.end();) {
            if (--it->second > 0) {
                ++it;
                continue;
            }
            due.push_back(it->first);
            // Erasing invalidates the iterator, so the loop continues from the one that erase
            // returns; that is why the loop header has no increment.
            it = pDevices->m_mapRefusedDevices.erase(it);
        }
    }
    for (uint32_t dwDeviceId : due) QueueDeviceToSend(dwDeviceId);
}

// The set keeps an equal pair once, while the same address with another port is a separate entry.
// A null address is stored as an empty string.
void CMessagingConnectionContext::AddPeerAddress(const char* szAddress, uint32_t dwPort) {
    CMutualExclusionLock lock(m_mutexDevices);
    Devices().m_setPeerAddresses.emplace(szAddress ? szAddress : "", dwPort);
}

// Appends to the addresses already in the message and leaves it unchanged when this context has no
// device fields.
void CMessagingConnectionContext::AppendPeerAddresses(SMaintenanceMessage& message) {
    CMutualExclusionLock lock(m_mutexDevices);
    const SDeviceFields* pDevices = m_devices.Peek();
    if (pDevices == nullptr) return;
    for (const auto& [address, port] : pDevices->m_setPeerAddresses)
        message.NetworkAppAddresses.push_back({UTF8ToWide(address), static_cast<int32_t>(port)});
}

// Records a device as sent without sending anything here. Dropping it from the pending set keeps
// SendPendingDeviceInfo from sending it, and the sent mark makes QueueDeviceToSend turn it away.
void CMessagingConnectionContext::MarkDeviceSent(uint32_t dwDeviceId) {
    SDeviceFields& devices = Devices();
    CMutualExclusionLock lock(m_mutexDevices);
    devices.m_setPendingDevices.erase(dwDeviceId);
    devices.m_setSentDevices.insert(dwDeviceId);
}

// A device whose messages are just being built or sent has left the pending set and may not be
// marked yet, so both this and IsDeviceSent can answer false for it. The answer holds only for the
// moment of the call, as the lock is released on return.
bool CMessagingConnectionContext::IsDevicePending(uint32_t dwDeviceId) {
    CMutualExclusionLock lock(m_mutexDevices);
    const SDeviceFields* pDevices = m_devices.Peek();
    return pDevices != nullptr && pDevices->m_setPendingDevices.count(dwDeviceId) != 0;
}

bool CMessagingConnectionContext::IsDeviceSent(uint32_t dwDeviceId) {
    CMutualExclusionLock lock(m_mutexDevices);
    const SDeviceFields* pDevices = m_devices.Peek();
    return pDevices != nullptr && pDevices->m_setSentDevices.count(dwDeviceId) != 0;
}
