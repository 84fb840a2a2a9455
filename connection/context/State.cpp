// The connection, the peer's addresses, the conversation's flags and counters, and the bound monitor.
#include "connection/MessagingConnectionContext.h"
#include "connection/context/DatagramMessagePackets.h"
#include "foundation/TraceFrame.h"
#include "network/NetworkConnectionsProvider.h"
#include "network/NetworkInterfaces.h"
#include "records/MonitorIdentification.h"
#include "security/StdSecureSession.h"

// The pointer is copied into the caller's holder under the lock. The returned pointer is the same
// object and is to be used only while the holder lives, since another thread may disconnect at any
// moment. Null means there is no connection.
IInternetConnection* CMessagingConnectionContext::GetConnection(CStickyPtr<IInternetConnection>& holder) {
    CMutualExclusionLock lock(m_mutexConnection);
    holder = m_pConnection.Get();
    return holder.Get();
}

// Works like GetConnection, but under the sender's own mutex; SendThroughPacketSender takes a null
// result as "no sender".
IPacketsSender* CMessagingConnectionContext::GetDatagramSender(CStickyPtr<IPacketsSender>& holder) {
    CMutualExclusionLock lock(m_mutexDatagramSender);
    holder = m_pDatagramSender.Get();
    return holder.Get();
}

// The old sender is only released, not disconnected, and that happens after the inner block has
// given the lock back.
void CMessagingConnectionContext::SetDatagramSender(IPacketsSender* pSender) {
    CStickyPtr<IPacketsSender> old;
    {
        CMutualExclusionLock lock(m_mutexDatagramSender);
        old = std::move(m_pDatagramSender);
        m_pDatagramSender = pSender;
    }
}

bool CMessagingConnectionContext::IsOwnConnection(IInternetConnection* pConnection) {
    TRACE_FRAME("MCC::IOC");
    // Without this check null would match the empty m_pConnection of a disconnected context.
    if (pConnection == nullptr) return false;
    CMutualExclusionLock lock(m_mutexConnection);
    // Connection events name the plain connection, also while a secure layer wraps it.
    return pConnection == m_pConnection.Get() || pConnection == m_pPlainConnection.Get();
}

// Returns true only to the caller whose call changed the state. The exchange reads and writes in
// one step, so of two threads reporting the same change one gets true and the other false.
bool CMessagingConnectionContext::ReportConnectionState(bool bConnected) {
    TRACE_FRAME("MCC::RCS");
    // One report per change, also when two threads report the same change at once.
    if (m_bConnected.exchange(bConnected) == bConnected) return false;
    if (bConnected) m_swConnected.Start();
    if (m_pStateListener) {
        // The local holder keeps the listener alive during the call.
        CStickyPtr<IConnectionProbe> listener = m_pStateListener;
        listener->HandleConnectionStateChange(this, m_strLocalAddress.c_str(), m_iRemoteId, bConnected);
    }
    return true;
}

// Takes the connection out of the context under the lock and disconnects it afterwards. A second
// call finds m_pConnection empty and returns, so each connection is disconnected here once.
void CMessagingConnectionContext::DisconnectRemoteConnection() {
    TRACE_FRAME("MCC::DRC");
    CStickyPtr<IInternetConnection> connection;
    CStickyPtr<IInternetConnection> plain;
    // Declared last and therefore destroyed first: the reader is gone before the holders of the
    // connections let go.
    std::unique_ptr<CBufferedConnectionReader> reader;
    {
        CMutualExclusionLock lock(m_mutexConnection);
        if (!m_pConnection) return;
        connection = std::move(m_pConnection);
        plain = std::move(m_pPlainConnection);
        // Cleared together with the connection, because CountReceivedBytes and
        // GetConnectionFormatName take a set pointer as a sign of a packet stream.
        m_pPacketStream = nullptr;
        reader = std::move(m_pReader);
    }
    // Called outside the lock: the connection may report back into this context.
    connection->Disconnect();
}

void CMessagingConnectionContext::DisconnectDatagramSender() {
    TRACE_FRAME("MCC::DDS");
    CStickyPtr<IPacketsSender> sender;
    {
        CMutualExclusionLock lock(m_mutexDatagramSender);
        // From here on GetDatagramSender gives null, so no new send picks up the sender that is
        // about to be disconnected.
        sender = std::move(m_pDatagramSender);
    }
    if (sender) sender->Disconnect();
}

void CMessagingConnectionContext::SetTransport(int32_t iTransport) {
    TRACE_FRAME("MCC::STr");
    if (iTransport == etTCP) m_iLinkMode = lmTCP;
    if (iTransport == etAny || iTransport == m_eTransport) return;
    // The first definite transport is kept, and a different one after it turns the value back to
    // etAny. Starting from etAny, etTCP gives etTCP; another etTCP has already returned above; a
    // different transport then gives etAny.
    m_eTransport = m_eTransport == etAny ? iTransport : etAny;
}

void CMessagingConnectionContext::SetNodeAttributes(uint32_t dw1, uint32_t dw2, uint32_t dw3, bool b1,
                                                    bool b2, bool b3) {
    m_adwNodeAttributes[0] = dw1;
    m_adwNodeAttributes[1] = dw2;
    m_adwNodeAttributes[2] = dw3;
    m_abNodeAttributeFlags[0] = b1;
    m_abNodeAttributeFlags[1] = b2;
    m_abNodeAttributeFlags[2] = b3;
}

void CMessagingConnectionContext::MarkForRelease() {
    TRACE_FRAME("MCC::MFR");
    // A repeated call must not set the count back to zero, or the closing would start over with
    // each call.
    if (m_bClosing) return;
    m_bClosing = true;
    m_iClosingCount = 0;
}

// On the server side a cleared flag means ready. On the client side the manager decides, and
// without a manager the answer is false.
bool CMessagingConnectionContext::IsMonitorMessageReady() {
    if (m_bServerSide) return !m_bMonitorMessageFlag;
    return m_pmpmProtocol && m_pmpmProtocol->IsClientMonitorMessageReady();
}

void CMessagingConnectionContext::CountReceivedBytes(int32_t iCount) {
    // Bytes that arrive while a packet stream is set are not added here.
    if (m_pPacketStream != nullptr) return;
    // The every-second task ends the interval on another thread: both counters are kept under the
    // send lock.
    CMutualExclusionLock lock(m_mutexSend);
    m_tcReceive.Add(iCount + kReceivedCountOverhead);
}

// Both intervals end under one lock, so no count can fall between the two calls.
void CMessagingConnectionContext::StartNewTrafficPeriod() {
    CMutualExclusionLock lock(m_mutexSend);
    m_tcReceive.EndInterval();
    m_tcSend.EndInterval();
}

// Judges by the bytes of the previous interval, not by those of the running one, and does nothing
// below kStreamReceiveBytes. The send lock and the connection lock are taken one after the other,
// never nested.
void CMessagingConnectionContext::DelayAcknowledgementsOfStream() {
    uint32_t dwReceived = 0;
    {
        CMutualExclusionLock lock(m_mutexSend);
        dwReceived = m_tcReceive.dwPreviousIntervalBytes;
    }
    if (dwReceived < kStreamReceiveBytes) return;
    CStickyPtr<IInternetConnection> plain;
    {
        CMutualExclusionLock lock(m_mutexConnection);
        // While a secure layer wraps the connection, the plain one beneath it is asked; without
        // such a layer m_pConnection is used.
        plain = m_pPlainConnection ? m_pPlainConnection : m_pConnection;
    }
    if (plain) plain->DelayAcknowledgements();
}

void CMessagingConnectionContext::GetConnectionFormatName(std::string& name) const {
    name = BuildConnectionFormatName(m_cfConnectionFormat, m_eTransport, m_pPacketStream != nullptr);
}

// The legacy session is looked at first and wins over the other. The last branch needs
// m_pTLSSession to be set whenever m_pSecureSession is set and there is no legacy session.
void CMessagingConnectionContext::GetEncryptionName(std::string& name) const {
    if (m_pLegacySecureSession) {
        name = "Random XOR";
    } else if (!m_pSecureSession) {
        name = "None";
    } else {
        m_pTLSSession->GetProtocolDescription(name);
    }
}

// Gives a reference, not a copy. SaveRemoteAddresses and UpdateRemoteAddress write the field under
// m_mutexAddressResolution, and the reachability checks hold that lock while they read it.
const std::string& CMessagingConnectionContext::GetDatagramAddress() const {
    return m_datagramAddresses.PeekField(&SDatagramAddressFields::m_strDatagramAddress);
}

const std::string& CMessagingConnectionContext::GetResolvedDatagramAddress() const {
    return m_datagramAddresses.PeekField(&SDatagramAddressFields::m_strResolvedDatagramAddress);
}

// Takes the first address that is not empty, in the order of the list: each address comes before
// its resolved form, and the remote address before the datagram one. When all four are empty, the
// text is cleared and the result is false.
bool CMessagingConnectionContext::GetRemoteAddressText(std::string& text) const {
    for (const std::string* p : {&m_strRemoteAddress, &GetDatagramAddress(), &m_strResolvedRemoteAddress,
                                 &GetResolvedDatagramAddress()}) {
        if (!p->empty()) {
            text = *p;
            return true;
        }
    }
    text.clear();
    return false;
}

// Copies the remote address and its resolved form into the datagram fields, both under one lock so
// that a reader holding it never sees a mixed pair.
void CMessagingConnectionContext::SaveRemoteAddresses() {
    CMutualExclusionLock lock(m_mutexAddressResolution);
    SDatagramAddressFields& addresses = DatagramAddresses();
    addresses.m_strDatagramAddress = m_strRemoteAddress;
    addresses.m_strResolvedDatagramAddress = m_strResolvedRemoteAddress;
}

bool CMessagingConnectionContext::UpdateRemoteAddress(const char* szAddress, uint32_t dwPort, bool bCheck) {
    TRACE_FRAME("MCC::URA");
    const std::string address = szAddress ? szAddress : "";
    CMutualExclusionLock lock(m_mutexAddressResolution);
    // The comparison is with the resolved remote address, not with the datagram fields written
    // below. On a match nothing changes, not even the port.
    if (bCheck && address == m_strResolvedRemoteAddress) return false;
    SDatagramAddressFields& addresses = DatagramAddresses();
    addresses.m_strDatagramAddress = address;
    addresses.m_strResolvedDatagramAddress = address;
    m_dwPeerPort = dwPort;
    // False does not always mean that nothing was stored: with port 0 the address and the port
    // have been taken over all the same.
    return dwPort != 0;
}

void CMessagingConnectionContext::SetDisplayName(const std::u16string& name) {
    // An empty name is ignored, so a name can be replaced through here but not cleared.
    if (!name.empty()) m_displayName.Get() = name;
}

const std::u16string& CMessagingConnectionContext::GetDisplayName() const {
    return m_displayName.PeekOrDefault();
}

// Null is stored as an empty text, which GetConnectionType reports as unknown unless the interface
// type is already set.
void CMessagingConnectionContext::SetLocalAddressText(const char* szAddress) {
    CMutualExclusionLock lock(m_mutexAddressResolution);
    m_strLocalAddress = szAddress ? szAddress : "";
}

void CMessagingConnectionContext::SetLocalInterfaceName(const char16_t* wszName) {
    CMutualExclusionLock lock(m_mutexAddressResolution);
    m_wstrInterfaceName = wszName ? wszName : u"";
}

void CMessagingConnectionContext::SetLocalTCPEndpoint(const char* szAddress, uint32_t dwPort) {
    SetLocalAddressText(szAddress);
    m_dwLocalTCPPort = dwPort;
}

// Null ends the reports, as ReportConnectionState checks the listener before it calls it.
void CMessagingConnectionContext::SetConnectionStateListener(IConnectionProbe* pListener) {
    m_pStateListener = pListener;
}

void CMessagingConnectionContext::SetMonitorChannel(IConversationMonitorChannel* pChannel) {
    // Done before the channel is put in place, so whoever finds the channel finds the conversation
    // already marked. Passing null later does not take the mark back here.
    if (pChannel != nullptr) MarkAuthenticated();  // a user logged in on this conversation
    CStickyPtr<IConversationMonitorChannel> previous(pChannel);  // swapped in; the old one is released unlocked
    {
        CMutualExclusionLock lock(m_mutexMonitorChannel);
        std::swap(previous, m_pMonitorChannel);
    }
}

IConversationMonitorChannel* CMessagingConnectionContext::GetMonitorChannel(
    CStickyPtr<IConversationMonitorChannel>& holder) {
    {
        CMutualExclusionLock lock(m_mutexMonitorChannel);
        holder = m_pMonitorChannel.Get();
    }
    return holder.Get();
}

// A channel alone is not enough, it must also carry a user identification. The channel is asked
// after the monitor lock has been given back.
bool CMessagingConnectionContext::IsMonitorLoggedIn() {
    CStickyPtr<IConversationMonitorChannel> channel;
    return GetMonitorChannel(channel) != nullptr && channel->HasUserIdentification();
}

// Keeps its own copy, so the caller's object may go away afterwards; null just clears it. The held
// copy is destroyed first, so the argument must not point to it.
void CMessagingConnectionContext::SetMonitorIdentification(const CMonitorIdentification* pIdentification) {
    m_pMonitorIdentification.reset();
    if (pIdentification != nullptr)
        m_pMonitorIdentification = std::make_unique<CMonitorIdentification>(*pIdentification);
}

// Format, state and both counters are set together, so nothing counted before the switch carries
// over into the new format.
void CMessagingConnectionContext::EnterWebSocketFormat() {
    TRACE_FRAME("MCC::EWSF");
    m_cfConnectionFormat = cfWebSocket;
    Web().m_ewsfsState = 1;
    m_aiWebSocketCounters[0] = m_aiWebSocketCounters[1] = 0;
    MessageBuffers()[0].mbData.EnsureSize(14);
}

// Zero stands both for a full queue and for no connection. IsAvailableForFileData needs to tell
// the two apart and therefore fetches the connection itself.
int32_t CMessagingConnectionContext::GetAvailableOutputSize() {
    CStickyPtr<IInternetConnection> connection;
    return GetConnection(connection) ? connection->GetAvailableWriteQueueLength() : 0;
}

bool CMessagingConnectionContext::IsAvailableForFileData() {
    TRACE_FRAME("MCC::IAFFD");
    // Push messaging is answered first, so neither a near disconnection nor pending devices hold
    // back its file data.
    if (m_iLinkMode == lmPushMessaging) return true;
    if (m_aiNearDisconnection[0] != ndNormal || m_aiNearDisconnection[1] != ndNormal) return false;
    if (HasPendingDevices()) return false;
    CStickyPtr<IInternetConnection> connection;
    // With a connection only its write queue counts, and the room must be more than the minimum;
    // the packet entries below matter only without one.
    if (GetConnection(connection))
        return connection->GetAvailableWriteQueueLength() > kFileDataMinimumWriteRoom;
    // Over datagrams the file blocks share the message packets' entries: they may go only while the
    // messages keep their share free. A conversation that never queued a message has all of them.
    CDatagramMessagePackets* pPackets = nullptr;
    {
        CMutualExclusionLock lock(m_mutexPacket);
        pPackets = m_pDatagramMessages.get();  // kept for the object's life once made
    }
    if (pPackets == nullptr) return true;
    // Exactly kFileDataFreeQueueEntries free entries are still enough, unlike the strict
    // comparison for the write queue above.
    return CMessagePacketLayer::kQueueEntries - pPackets->layer.GetQueuedMessages() >=
           kFileDataFreeQueueEntries;
}

void CMessagingConnectionContext::SetDeviceFeatures(const std::vector<int32_t>& features) {
    CMutualExclusionLock lock(m_mutexDevices);
    Devices().m_vecDeviceFeatures = features;
}

std::vector<int32_t> CMessagingConnectionContext::GetDeviceFeatures() {
    CMutualExclusionLock lock(m_mutexDevices);
    // Peek gives null when the device fields were never made, so a mere question does not create
    // them. The result is a copy and can be used without the lock.
    const SDeviceFields* pDevices = m_devices.Peek();
    return pDevices != nullptr ? pDevices->m_vecDeviceFeatures : std::vector<int32_t>();
}

// Null matches when no buffer is set.
bool CMessagingConnectionContext::IsOutputStreamBuffer(const CSafeStreamBuffer* pBuffer) {
    CMutualExclusionLock lock(m_mutexSend);
    return m_pOutputBuffer.Get() == pBuffer;
}

// Tries the cheapest source first: the interface type already stored, then the loopback prefix of
// the local address, and last the list of network interfaces. When none of them tells, the result
// is itUnknown.
int32_t CMessagingConnectionContext::GetConnectionType() {
    // Interface types and the connection types they stand for share their numbers: loopback is
    // "Local host", wired "Ethernet", wireless "WiFi", cellular "Cellular", tunnel "VPN".
    static_assert(itLoopback == 1 && itWired == 2 && itWireless == 3 && itCellular == 4 && itTunnel == 5);
    const int32_t iType = m_iInterfaceType.load();
    // Only a known type ends the search here: 3 is returned as wireless, while 6 lies above
    // itTunnel and leads on to the address.
    if (iType > itUnknown && iType <= itTunnel) return iType;
    std::string strLocal;
    {
        CMutualExclusionLock lock(m_mutexAddressResolution);
        // Copied under the lock so that the interface list is searched without holding it.
        strLocal = m_strLocalAddress;
    }
    if (strLocal.empty()) return itUnknown;
    if (strLocal.compare(0, 4, "127.") == 0) return itLoopback;
    INetworkConnectionsProvider* pProvider = m_pNetworkProvider.load();
    INetworkInterfaces* pInterfaces = pProvider != nullptr ? pProvider->GetNetworkInterfaces() : nullptr;
    if (pInterfaces == nullptr) return itUnknown;
    // The list may change between two calls: an entry that moved is simply not matched.
    for (int32_t i = 0, iCount = pInterfaces->GetCount(); i < iCount; ++i) {
        const char* szAddress = pInterfaces->GetAddress(i);
        if (szAddress == nullptr || strLocal != szAddress) continue;
        const int32_t iFound = pInterfaces->GetType(i);
        // The first entry with the same address text settles the answer, even if its type is out
        // of range; later entries are not tried.
        return iFound > itUnknown && iFound <= itTunnel ? iFound : itUnknown;
    }
    return itUnknown;
}
