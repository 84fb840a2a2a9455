// Conversations carried by a packet stream over datagrams: the server side of a stream a peer opens,
// the stream's control packets, its keep-alive, and the connection-token packet of a datagram side.
#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "network/BiPacketStream.h"
#include "records/BinaryPacketFields.h"

namespace {

// Data packets are taken only while the pool keeps this many free packets, so that the receive
// buffers of the polling threads and the stream's own acknowledgements always find one.
constexpr int32_t kMinFreePacketsForData = 4;

}  // namespace

CBiPacketStream* CMessagingConnectionContext::GetPacketStream(CStickyPtr<CBiPacketStream>& holder) {
    CMutualExclusionLock lock(m_mutexConnection);
    holder = static_cast<CBiPacketStream*>(m_pPacketStream);
    return holder.Get();
}

bool CMessagingConnectionContext::StartServerPacketStream() {
    TRACE_FRAME("MCC::SSPS");
    CStickyPtr<IPacketsSender> sender;
    if (!GetDatagramSender(sender) || !m_pmpmProtocol) return false;
    IBinaryPacketSource* pSource = m_pmpmProtocol->GetBinaryPacketSource();
    if (pSource == nullptr) return false;
    std::string strTarget;
    {
        CMutualExclusionLock lock(m_mutexAddressResolution);
        strTarget =
            GetResolvedDatagramAddress().empty() ? GetDatagramAddress() : GetResolvedDatagramAddress();
    }
    CStickyPtr<CBiPacketStream> stream = MakeSticky<CBiPacketStream>();
    stream->SetLogger(m_pLogger.Get());
    stream->SetDatagramSender(sender.Get());
    stream->SetPacketPool(pSource);
    stream->AllocatePacketMaps(m_pmpmProtocol->GetPacketStreamWindow());
    stream->SetRemoteAddress(strTarget.c_str(), m_dwPeerPort);
    CStickyPtr<IInternetConnection> old;
    std::unique_ptr<CBufferedConnectionReader> oldReader;
    {
        CMutualExclusionLock lock(m_mutexConnection);
        old = std::move(m_pConnection);
        oldReader = std::move(m_pReader);
        m_pConnection = stream.Get();
        m_pPacketStream = stream.Get();
        m_pReader = std::make_unique<CBufferedConnectionReader>(stream.Get(), kReaderBufferSize);
    }
    if (old) old->Disconnect();
    // What the peer speaks over the stream is told by its first byte, as on an accepted TCP connection.
    m_cfConnectionFormat = cfUnknown;
    m_emrsReadState = mrsReset;
    return true;
}

bool CMessagingConnectionContext::HandleControlPacket(SBinaryPacketFields* pPacket, bool* pbMayReturn) {
    TRACE_FRAME("MCC::HCP");
    if (pPacket == nullptr) return false;
    const uint32_t dwType = pPacket->m_bptPacketType;
    CStickyPtr<CBiPacketStream> stream;
    if (!GetPacketStream(stream)) {
        if (dwType != bptStreamClientStart || !m_bServerSide || !StartServerPacketStream() ||
            !GetPacketStream(stream))
            return false;
    }
    bool bMayReturn = true;
    switch (dwType) {
        case bptStreamData: {
            if (!m_pmpmProtocol) break;
            IBinaryPacketSource* pSource = m_pmpmProtocol->GetBinaryPacketSource();
            if (pSource == nullptr || pSource->GetNumberOfFreePackets() < kMinFreePacketsForData) break;
            bool bStored = false;
            bool bInOrder = false;
            if (!stream->HandleDataPacket(pPacket, &bMayReturn, &bStored, &bInOrder)) break;
            LeaveNearDisconnectionUDP();
            LeaveNearDisconnectionTCP();
            if (bInOrder && !Converse())
                LogXMLTextIfLevel(m_pLogger.Get(), kLogLevelDetail, u"Conversation failure");
            break;
        }
        case bptStreamAck:
        case bptStreamMultiAck: {
            bool bAll = false;
            bool bAcknowledged = false;
            bool bRoom = false;
            const bool bAccepted = dwType == bptStreamAck
                                       ? stream->HandleAckPacket(pPacket, &bAll, &bAcknowledged, &bRoom)
                                       : stream->HandleMultiAckPacket(pPacket, &bAll, &bAcknowledged, &bRoom);
            if (!bAccepted) break;
            LeaveNearDisconnectionUDP();
            if (bAcknowledged) OnReadyToSend();
            break;
        }
        case bptStreamReset: {
            const bool bAccepted = stream->IsCurrentSession(pPacket->Session);
            if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
                CXMLLogMessage message(u"Stream reset packet received");
                message.AddParameter(u"Session", static_cast<uint32_t>(pPacket->Session));
                message.AddParameter(u"Accepted", bAccepted);
                AddRemoteAddressParameter(message, true);
                message.Log(m_pLogger.Get(), kLogLevelNormal);
            }
            if (bAccepted) EndStreamConversation(stream.Get());
            break;
        }
        case bptStreamClientStart: {
            // Only a session that began begins the conversation again: a copy of its start (a server
            // resumed after a pause reads every start the client repeated meanwhile) must not undo
            // what the conversation already exchanged on it.
            bool bBegan = false;
            stream->HandleClientStartPacket(pPacket, &bBegan);
            if (bBegan) RestartStreamConversation(false);
            break;
        }
        case bptStreamServerStart: {
            bool bBegan = false;
            stream->HandleServerStartPacket(pPacket, &bBegan);
            if (bBegan) RestartStreamConversation(true);
            break;
        }
        case bptStreamEnd:
            if (stream->HandleEndPacket(pPacket)) EndStreamConversation(stream.Get());
            break;
        case bptStreamFeatures:
            stream->HandleFeaturesPacket(pPacket);
            break;
        case bptStreamAlive:
            if (stream->HandleAlivePacket(pPacket, &bMayReturn)) LeaveNearDisconnectionUDP();
            break;
        default:
            break;  // other types are not the stream's
    }
    if (pbMayReturn != nullptr) *pbMayReturn = bMayReturn;
    return true;
}

void CMessagingConnectionContext::EndStreamConversation(CBiPacketStream* pStream) {
    TRACE_FRAME("MCC::ESC");
    if (ReportConnectionState(false) && m_pmpmProtocol) {
        CStickyPtr<IMessagingProtocolManager> manager = m_pmpmProtocol;
        if (!manager->HandleConnectionTermination(this)) return;
    }
    if (m_bServerSide) {
        // The peer's end is the end: no end packet goes back to it.
        ReleaseResources();
        return;
    }
    // A client begins a new session on the same datagram path; the stream's start task repeats the
    // client start until the server answers (told not reachable when it does not).
    ResetConversation();
    AwaitServerAnswer();
    pStream->Reconnect();
}

void CMessagingConnectionContext::RestartStreamConversation(bool bServerStart) {
    TRACE_FRAME("MCC::RSC");
    if (ReportConnectionState(false) && m_pmpmProtocol) {
        CStickyPtr<IMessagingProtocolManager> manager = m_pmpmProtocol;
        if (!manager->HandleConnectionTermination(this)) return;
    }
    ResetConversation();
    if (m_bServerSide) {
        // A new session may speak another format: its first byte decides again.
        m_cfConnectionFormat = cfUnknown;
        m_emrsReadState = mrsReset;
    }
    ReportConnectionState(true);
    if (!m_bServerSide && bServerStart) StartQVXClientConversation();
}

bool CMessagingConnectionContext::MaintainPacketStreamConversation() {
    TRACE_FRAME("MCC::MPSC");
    CStickyPtr<CBiPacketStream> stream;
    if (!GetPacketStream(stream)) return true;
    if (stream->GetConnectionState() != csConnected) return true;
    // An alive packet only once both the packets and the connection have been idle for 0.3 T.
    if (m_iSendIdleCount < m_timeouts.iKeepAlive || m_iWriteIdleCount < m_timeouts.iKeepAlive) {
        if (m_bReady && stream->IsQueueEmpty()) return SendPendingDeviceInfo() != pdSendFailed;
        return true;
    }
    if (stream->SendAlivePacket()) {
        m_iSendIdleCount = 0;
        m_iWriteIdleCount = 0;
        return true;
    }
    // A peer without alive packets hears a ping datagram instead (a sent ping restarts the packets'
    // idle count).
    return SendPing();
}

bool CMessagingConnectionContext::SendConnectionTokenPacket(uint32_t dwOwnToken) {
    TRACE_FRAME("MCC::SCTP");
    const uint32_t dwToken = dwOwnToken != 0 ? dwOwnToken : GetRemoteConnectionToken();
    if (dwToken == 0) {
        LogXMLTextIfLevel(m_pLogger.Get(), kLogLevelNormal, u"Missing remote connection token");
        return false;
    }
    CStickyPtr<IPacketsSender> sender;
    if (!GetDatagramSender(sender)) {
        LogXMLTextIfLevel(m_pLogger.Get(), kLogLevelNormal, u"Missing datagram sending object");
        return false;
    }
    SBinaryPacketFields* pPacket = TakePoolPacket(bptConnectionToken);
    if (pPacket == nullptr) return false;
    pPacket->CreateConnectionTokenPacket(dwToken);
    return SendPoolPacketOnDatagramSide(pPacket);
}
