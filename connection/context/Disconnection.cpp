// Ending a conversation, releasing its resources, the disconnection time, the queue and round-trip
// queries, and the log records of connection beginnings and endings.
#include "connection/MessagingConnectionContext.h"
#include "connection/context/ConversationLock.h"
#include "connection/context/DatagramMessagePackets.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "network/BiPacketStream.h"

// Acts once: the first call clears m_bActive under the conversation lock, so a later or nested
// call returns at the test. The peer is told first, then the transports are closed, then the
// manager hears of the end, and the links are cleared last.
void CMessagingConnectionContext::Disconnect() {
    TRACE_FRAME("MCC::Disc");
    // Declared before the lock so that it is destroyed after it: the object outlives the unlocking
    // even if the calls below drop the other references to it.
    CStickyPtr<ISticky> keep(static_cast<ILink*>(this));
    CConversationLock conversation(this);
    if (!m_bActive) return;
    m_bActive = false;
    CStickyPtr<IPacketsSender> sender;
    // Must precede DisconnectDatagramSender, since the packet leaves through that sender. It is
    // skipped while a packet stream is attached, and the callee sends nothing if the peer ended
    // first.
    if (GetDatagramSender(sender) && m_pPacketStream == nullptr) SendEndOfConversationPacket();
    DisconnectRemoteConnection();
    DisconnectDatagramSender();
    if (m_pmpmProtocol) {
        // The local reference keeps the manager alive through the call even if m_pmpmProtocol is
        // cleared meanwhile.
        CStickyPtr<IMessagingProtocolManager> manager = m_pmpmProtocol;
        manager->HandleConnectionTermination(this);
    }
    ReleaseResources();
}

// A counter of zero or more marks a drain as pending: HandleOutputDrained then disconnects once
// the queue is empty. Values below 1 are raised to 1, so 0 becomes 1 while 5 stays 5.
void CMessagingConnectionContext::DisconnectWhenDrained(int32_t iMaxPeriods) {
    TRACE_FRAME("MCC::DWD");
    m_iDrainPeriodsLeft.store(iMaxPeriods > 0 ? iMaxPeriods : 1);
    // A drained event between the store and this check ends it too: Disconnect acts once.
    if (GetCurrentWriteQueueLength() == 0) Disconnect();
}

// Also reached from Disconnect with the conversation lock already held, which works because that
// lock is recursive. m_bActive is cleared again here for callers that come directly.
void CMessagingConnectionContext::ReleaseResources() {
    TRACE_FRAME("MCC::RR");
    CStickyPtr<ISticky> keep(static_cast<ILink*>(this));
    CConversationLock conversation(this);
    m_bActive = false;
    LeavePendingSessions();
    RemovePendingTasks();
    m_pStateListener = nullptr;
    SetProtocolManager(nullptr);
    SetMonitorChannel(nullptr);
    SetPreferredConnectionProvider(nullptr);  // the chooser holds this conversation too
    CStickyPtr<IHostAddressResolver> resolver;
    {
        CMutualExclusionLock lock(m_mutexAddressResolution);
        // Moved out under the mutex but disconnected after it is released, so the call out does
        // not run with m_mutexAddressResolution held.
        resolver = std::move(m_pAddressResolution);
    }
    if (resolver) resolver->Disconnect();
    // These locals receive the members and outlive the inner block, so their destructors run after
    // m_mutexConnection is released. The reader, declared later, is destroyed before the
    // connection.
    CStickyPtr<IInternetConnection> connection;
    std::unique_ptr<CBufferedConnectionReader> reader;
    {
        CMutualExclusionLock lock(m_mutexConnection);
        connection = std::move(m_pConnection);
        // Cleared in the same locked step as m_pConnection, because it points to that same object;
        // GetLastRoundTripTime reads both under this mutex.
        m_pPacketStream = nullptr;
        reader = std::move(m_pReader);
    }
    CStickyPtr<IInternetConnection> plain;
    {
        CMutualExclusionLock lock(m_mutexConnection);
        plain = std::move(m_pPlainConnection);
    }
    CMutualExclusionLock lock(m_mutexDevices);
    if (SDeviceFields* pDevices = m_devices.Peek(); pDevices != nullptr) {
        pDevices->m_setPendingDevices.clear();
        pDevices->m_setSentDevices.clear();
    }
}

// Only ever lengthens the time: with 40 seconds in force, a request for 30 changes nothing. The
// cap is applied before the comparison, so once the cap is in force larger requests return early
// too.
void CMessagingConnectionContext::SetDisconnectionTime(int32_t iSeconds) {
    TRACE_FRAME("MCC::SDT");
    const int32_t iCapped = iSeconds > kMaxDisconnectionSeconds ? kMaxDisconnectionSeconds : iSeconds;
    if (iCapped <= m_timeouts.iDisconnect) return;
    SetTimeouts(iCapped, m_bServerSide);
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelDetail)) {
        CXMLLogMessage message(u"Disconnection time change");
        message.AddParameter(u"Disconnection time", iCapped);
        AddRemoteAddressParameter(message);
        message.Log(m_pLogger.Get(), kLogLevelDetail);
    }
}

// The idle count restarts on every call, even in the normal state; only the log record and the
// state change are kept for a real transition. Slot 0 of m_aiNearDisconnection is TCP, slot 1 UDP.
void CMessagingConnectionContext::LeaveNearDisconnectionTCP() {
    m_iTCPIdleCount = 0;
    m_bMessageReceived = true;
    NoteServerSpeaksAgain();
    if (m_aiNearDisconnection[0] == ndNormal) return;
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelDetail)) {
        CXMLLogMessage message(u"Leaving near disconnection state (TCP)");
        AddEndpointParameters(message);
        message.Log(m_pLogger.Get(), kLogLevelDetail);
    }
    m_aiNearDisconnection[0] = ndNormal;
}

// Ping and pong handlers come here only after the layer accepted the token. The count reset here
// is the one SendKeepAlivePing compares with iKeepAliveIdle to choose its packet type.
void CMessagingConnectionContext::LeaveNearDisconnectionUDP() {
    m_iUDPIdleCount = 0;
    NoteServerSpeaksAgain();
    if (m_aiNearDisconnection[1] == ndNormal) return;
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelDetail)) {
        CXMLLogMessage message(u"Leaving near disconnection state (UDP)");
        AddEndpointParameters(message);
        message.Log(m_pLogger.Get(), kLogLevelDetail);
    }
    m_aiNearDisconnection[1] = ndNormal;
}

void CMessagingConnectionContext::LogReliableConnectionBeginning() {
    LogConnectionEvent(u"Reliable Connection Beginning");
    m_bConnectionEnded = false;
    m_bConnectionBegun = true;
}

// The record is written only if a beginning was noted, so repeated endings log once; the ended
// flag is set regardless.
void CMessagingConnectionContext::LogReliableConnectionEnding() {
    if (m_bConnectionBegun) LogConnectionEvent(u"Reliable Connection Ending");
    m_bConnectionBegun = false;
    m_bConnectionEnded = true;
}

void CMessagingConnectionContext::LogConnectionEvent(const char16_t* wszText) {
    if (!IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) return;
    CXMLLogMessage message(wszText);
    AddRemoteAddressParameter(message, true);
    message.Log(m_pLogger.Get(), kLogLevelNormal);
}

// Returns the used share of the write queue, from 0.0 (empty) to 1.0 (full), or -1.0 when there is
// none to report. With a maximum of 1000 and 250 available it is 750 / 1000 = 0.75.
double CMessagingConnectionContext::GetQueueStatus() {
    TRACE_FRAME("MCC::GQS");
    CStickyPtr<IInternetConnection> connection;
    if (!GetConnection(connection)) return -1.0;
    if (m_pPacketStream == nullptr && m_iLinkMode != lmTCP) return -1.0;
    const int32_t iMaximum = connection->GetMaximalWriteQueueLength();
    const int32_t iAvailable = connection->GetAvailableWriteQueueLength();
    // Rules out a division by zero and any share outside 0 to 1.
    if (iMaximum <= 0 || iAvailable < 0 || iAvailable > iMaximum) return -1.0;
    return static_cast<double>(iMaximum - iAvailable) / iMaximum;
}

// Counts the connection's queue if there is one, else the bytes queued in the message-packet
// layer. It reads the member instead of calling GetMessagePackets, which would create the layer
// just for a query. The drain logic takes 0 as drained.
int32_t CMessagingConnectionContext::GetCurrentWriteQueueLength() {
    CStickyPtr<IInternetConnection> connection;
    if (GetConnection(connection)) return connection->GetCurrentWriteQueueLength();
    CDatagramMessagePackets* pPackets = nullptr;
    {
        CMutualExclusionLock lock(m_mutexPacket);
        pPackets = m_pDatagramMessages.get();  // kept for the object's life once made
    }
    return pPackets != nullptr ? pPackets->layer.GetQueuedBytes() : 0;
}

uint32_t CMessagingConnectionContext::GetAvailableWriteQueueLength() {
    CStickyPtr<IInternetConnection> connection;
    if (!GetConnection(connection)) return 0;
    const int32_t iAvailable = connection->GetAvailableWriteQueueLength();
    // A negative length must not reach the cast: -1 would turn into 4294967295.
    return iAvailable > 0 ? static_cast<uint32_t>(iAvailable) : 0;
}

int64_t CMessagingConnectionContext::GetOutputQueueDelayTime() {
    CStickyPtr<IInternetConnection> connection;
    return GetConnection(connection) ? connection->GetOutputQueueDelayTime() : 0;
}

// Sources in order: the attached packet stream, then 0 for a connection without one, then the
// datagram side.
int64_t CMessagingConnectionContext::GetLastRoundTripTime() {
    CStickyPtr<IInternetConnection> connection;
    {
        // Held through the stream's call as well, so ReleaseResources cannot detach the stream in
        // between.
        CMutualExclusionLock lock(m_mutexConnection);
        connection = m_pConnection;
        // The packet stream is the connection object itself while one is attached.
        if (m_pPacketStream != nullptr) return static_cast<CBiPacketStream*>(m_pPacketStream)->GetRoundTripTime();
    }
    if (connection) return 0;
    // Over datagrams: the message-packet layer's measurement once the layer is made (on the first
    // datagram message), else the last time recorded.
    CDatagramMessagePackets* pPackets = nullptr;
    {
        CMutualExclusionLock lock(m_mutexPacket);
        pPackets = m_pDatagramMessages.get();  // kept for the object's life once made
    }
    return pPackets != nullptr ? pPackets->layer.GetRoundTripTime() : m_iRoundTripTime;
}

void CMessagingConnectionContext::AddRemoteAddressParameter(CXMLLogMessage& message, bool bWithPort) const {
    std::string address;
    GetRemoteAddressText(address);
    message.AddParameter(u"Remote Address", address);
    // A conversation over datagrams has no TCP port: its peer's UDP port is the one it talks to.
    if (bWithPort)
        message.AddParameter(u"Port",
                             m_dwRemotePort != 0 ? static_cast<uint32_t>(m_dwRemotePort) : GetPeerPort());
}

void CMessagingConnectionContext::AddEndpointParameters(CXMLLogMessage& message) const {
    AddRemoteAddressParameter(message);
    std::u16string interfaceName;
    {
        // A datagram that finds this conversation may name its interface on another thread; the lock
        // guards the name, not the conversation's state, so taking it in this const query is sound.
        CMutualExclusionLock lock(const_cast<CMutualExclusion&>(m_mutexAddressResolution));
        // Copied so that the message is built without holding the mutex.
        interfaceName = m_wstrInterfaceName;
    }
    if (!interfaceName.empty()) message.AddParameter(u"Interface", interfaceName);
    if (!m_strLocalAddress.empty()) message.AddParameter(u"Local Address", m_strLocalAddress);
    // The TCP port wins when both are set; if both are 0 the parameter is left out.
    const uint32_t dwLocalPort = m_dwLocalTCPPort != 0 ? m_dwLocalTCPPort : m_dwLocalUDPPort;
    if (dwLocalPort != 0) message.AddParameter(u"Local Port", dwLocalPort);
}
