// XML messages over datagram conversations: the message-packet layer wired to the conversation's
// packets sender and message dispatch, the acknowledgement and resend tasks, ping/pong tokens, the
// periodic keep-alive of the messaging formats and the end-of-conversation packet.
#include <cstring>

#include "connection/MessagingConnectionContext.h"
#include "connection/context/ConversationLock.h"
#include "connection/context/DatagramMessagePackets.h"
#include "connection/context/LogIfLevel.h"
#include "foundation/Compression.h"
#include "foundation/TraceFrame.h"
#include "records/BinaryPacketFields.h"
#include "records/MaintenanceMessage.h"

namespace {

constexpr uint32_t kContextFlagEndSession = 0x2;
constexpr int32_t kMaintenanceKeepAlive = 1;    // asks the peer to answer
constexpr int32_t kMaintenanceAliveNotice = 7;  // tells the peer we are here
constexpr int32_t kPingStageNone = 0;
constexpr int32_t kPingStageSent = 1;
constexpr int32_t kPingStageAnswered = 2;
constexpr uint32_t kMaxType13Payload = 0xFFFF;  // the payload length of a type-13 packet is 16-bit

}  // namespace

bool CDatagramMessagePackets::SendMessagePacket(const SBinaryPacketFields& packet) {
    const int32_t iLength = static_cast<int32_t>(packet.m_iPacketLength);
    return m_pContext->SendThroughPacketSender(packet.m_pBuffer, iLength, nullptr) == iLength;
}

void CDatagramMessagePackets::DeliverMessage(const uint8_t* pText, uint32_t dwLength) {
    m_delivered.emplace_back(reinterpret_cast<const char*>(pText), dwLength);
}

CDatagramMessagePackets* CMessagingConnectionContext::GetMessagePackets() {
    CMutualExclusionLock lock(m_mutexPacket);
    if (!m_pDatagramMessages)
        m_pDatagramMessages = std::make_unique<CDatagramMessagePackets>(this, m_pLogger.Get());
    return m_pDatagramMessages.get();
}

bool CMessagingConnectionContext::IsDatagramConversation() {
    if (m_iLinkMode != lmUDP || m_pPacketStream != nullptr) return false;
    CStickyPtr<IInternetConnection> connection;
    return GetConnection(connection) == nullptr;
}

bool CMessagingConnectionContext::SendCompressedMessagePacket(const void* pData, int32_t iLength,
                                                              IDataTransportHandler* pHandler,
                                                              uint32_t dwFlags) {
    TRACE_FRAME("MCC::SCMP");
    if (pData == nullptr || iLength <= 0) return false;
    bool bSent = false;
    if (dwFlags != 0) {
        CDatagramMessagePackets* pPackets = GetMessagePackets();
        bSent = pPackets->layer.QueueMessage(pData, iLength, dwFlags);
        if (bSent) {
            CMutualExclusionLock lock(m_mutexSend);
            m_iSendIdleCount = 0;
        }
        if (bSent) ScheduleResendTick();
    } else {
        // Once, deflated, in a type-13 packet: a message that may be lost.
        CMemBlockPtr compressed;
        uint32_t dwCompressed = static_cast<uint32_t>(iLength) + 100;
        uint8_t* pCompressed = compressed.EnsureSize(dwCompressed);
        if (pCompressed == nullptr) {
            LogIfLevel(m_pLogger.Get(), kLogLevelFailure, u"Compressed packet allocation failure (2)",
                       u"Length", iLength);
        } else if (const int iResult =
                       CompressBuffer(pCompressed, &dwCompressed, pData, static_cast<uint32_t>(iLength));
                   iResult != 0) {
            LogIfLevel(m_pLogger.Get(), kLogLevelFailure, u"Packet compression failure (2)", u"Result",
                       iResult);
        } else if (dwCompressed > kMaxType13Payload) {
            LogIfLevel(m_pLogger.Get(), kLogLevelFailure, u"Message Allocation Failure", u"Size",
                       dwCompressed);
        } else {
            SBinaryPacketFields packet;
            if (!packet.CreatePayloadPacket(pCompressed, dwCompressed)) {
                LogIfLevel(m_pLogger.Get(), kLogLevelFailure, u"Message Allocation Failure", u"Size",
                           dwCompressed);
            } else {
                const int32_t iPacket = static_cast<int32_t>(packet.m_iPacketLength);
                bSent = SendThroughPacketSender(packet.m_pBuffer, iPacket, nullptr) == iPacket;
                if (bSent) {
                    CMutualExclusionLock lock(m_mutexSend);
                    m_iSendIdleCount = 0;
                }
            }
        }
    }
    if (pHandler != nullptr) pHandler->HandleTransportData(pData, iLength, bSent ? 0 : -800);
    return bSent;
}

bool CMessagingConnectionContext::HandleCompressedMessagePacket(const SBinaryPacketFields& packet) {
    TRACE_FRAME("MCC::HCMP");
    CDatagramMessagePackets* pPackets = GetMessagePackets();
    const bool bHadQueue = pPackets->layer.GetQueuedMessages() != 0;
    const bool bResult = pPackets->layer.HandleContextPacket(packet);
    // An acknowledgement may have let the next fragment go; a resend tick follows it.
    if (pPackets->layer.HasFragmentInFlight()) ScheduleResendTick();
    for (const std::string& text : pPackets->TakeDelivered()) {
        if (!m_bActive) break;
        DispatchDatagramMessage(text);
    }
    // The acknowledgement of the last queued message lets the next device's information go.
    if (bHadQueue && m_bActive && pPackets->layer.GetQueuedMessages() == 0) SendPendingDeviceInfo();
    return bResult;
}

void CMessagingConnectionContext::DispatchDatagramMessage(const std::string& strText) {
    TRACE_FRAME("MCC::DDM");
    SMessageBuffer* pBuffer = &MessageBuffers()[1];
    const uint32_t dwLength = static_cast<uint32_t>(strText.size());
    uint8_t* pData = pBuffer->mbData.EnsureSize(dwLength + 1);
    if (pData == nullptr) {
        LogIfLevel(m_pLogger.Get(), kLogLevelFailure, u"Message Buffer Allocation Error", u"Size", dwLength);
        return;
    }
    std::memcpy(pData, strText.data(), dwLength);
    pData[dwLength] = 0;
    pBuffer->dwReadPosition = 0;
    pBuffer->dwDataLength = dwLength;
    const int32_t iState = m_emrsReadState;
    ProcessDataBuffer(pBuffer);
    m_emrsReadState = iState;
}

void CMessagingConnectionContext::ScheduleResendTick() {
    CDatagramMessagePackets* pPackets = GetMessagePackets();
    if (!m_pScheduler || pPackets->bResendScheduled.exchange(true)) return;
    int64_t llDelay = pPackets->layer.GetRoundTripTime();
    if (llDelay < kMinimumResendTickUs) llDelay = kMinimumResendTickUs;
    AddRef();
    if (!m_pScheduler->Schedule(llDelay, "resend packet message counter", TaskResendObject(), nullptr,
                                nullptr, reinterpret_cast<uintptr_t>(this), 0)) {
        pPackets->bResendScheduled.store(false);
        Release();
    }
}

void CMessagingConnectionContext::TaskCountMessageResend(IScheduler*, uintptr_t, uintptr_t, bool*) {
    TRACE_FRAME("MCC::TCMR");
    {
        // The manager link is cleared by ReleaseResources under this lock on another thread; the
        // scheduler never waits for a running task, so taking it here cannot meet a remover holding it.
        CConversationLock conversation(this);
        CDatagramMessagePackets* pPackets = GetMessagePackets();
        const bool bGoOn = m_bActive && m_pmpmProtocol && !m_pmpmProtocol->IsStopping();
        if (bGoOn) pPackets->layer.Tick();
        pPackets->bResendScheduled.store(false);
        // While a fragment is out the next tick is queued (one round-trip time later).
        if (bGoOn && pPackets->layer.HasFragmentInFlight()) ScheduleResendTick();
    }
    Release();  // the reference its scheduling took
}

void CMessagingConnectionContext::TaskSendAck(IScheduler*, uintptr_t, uintptr_t, bool*) {
    TRACE_FRAME("MCC::TSA");
    {
        CConversationLock conversation(this);
        if (m_bActive) SendAckPacket();
    }
    Release();
}

bool CMessagingConnectionContext::SendAckPacket() {
    TRACE_FRAME("MCC::SAP");
    if (!m_pmpmProtocol) return false;  // conversation lock held by the callers
    return GetMessagePackets()->layer.SendAckIfOwed();
}

void CMessagingConnectionContext::RestartMessagePackets(bool bKeepNumbers) {
    GetMessagePackets()->layer.Reset(bKeepNumbers);
    m_iPingStage.store(kPingStageNone);
    m_bPeerEnded.store(false);
}

int32_t CMessagingConnectionContext::GetQueuedMessagePackets() {
    return GetMessagePackets()->layer.GetQueuedMessages();
}

int32_t CMessagingConnectionContext::GetMessagesInFlight() {
    CDatagramMessagePackets* pPackets = nullptr;
    {
        CMutualExclusionLock lock(m_mutexPacket);
        pPackets = m_pDatagramMessages.get();  // kept for the object's life once made
    }
    return pPackets != nullptr ? pPackets->layer.GetQueuedMessages() : 0;
}

int64_t CMessagingConnectionContext::GetMessagePacketRoundTripTime() {
    return GetMessagePackets()->layer.GetRoundTripTime();
}

// ---- Ping and pong ----

namespace {

// Sends a token packet of `dwType` (25 carries the token) through the conversation.
bool SendTokenPacket(CMessagingConnectionContext* pContext, uint32_t dwType, uint32_t dwToken) {
    SBinaryPacketFields packet;
    packet.m_bptPacketType = dwType;
    packet.FileID = dwToken;
    if (!packet.CreatePacketFromInfo()) return false;
    const int32_t iLength = static_cast<int32_t>(packet.m_iPacketLength);
    return pContext->SendThroughPacketSender(packet.m_pBuffer, iLength, nullptr) == iLength;
}

}  // namespace

bool CMessagingConnectionContext::SendPing() {
    TRACE_FRAME("MCC::SP");
    return SendTokenPacket(this, bptPing, GetMessagePackets()->layer.NextPingToken());
}

bool CMessagingConnectionContext::SendKeepAlivePing() {
    TRACE_FRAME("MCC::SKAP");
    if (GetPacketsSentThroughSender() == 0 || m_iDatagramCount == 0) return false;
    const int32_t iStage = m_iPingStage.load();
    uint32_t dwType = bptPing;
    if (iStage != kPingStageAnswered) {
        if (m_iUDPIdleCount >= m_timeouts.iKeepAliveIdle) {
            dwType = bptSendRequest;
        } else if (iStage >= kPingStageSent) {
            dwType = bptEmpty9;
        }
    }
    const bool bSent = SendTokenPacket(this, dwType, GetMessagePackets()->layer.NextPingToken());
    if (bSent) {
        int32_t iExpected = kPingStageNone;
        m_iPingStage.compare_exchange_strong(iExpected, kPingStageSent);
        CMutualExclusionLock lock(m_mutexSend);
        m_iSendIdleCount = 0;
    }
    return bSent;
}

bool CMessagingConnectionContext::SendPingOrQueuedPacket() {
    TRACE_FRAME("MCC::SPOQP");
    CDatagramMessagePackets* pPackets = GetMessagePackets();
    if (pPackets->layer.GetQueuedMessages() == 0) return SendKeepAlivePing();
    // The peer asks for what it is missing: the fragment in flight goes again at once.
    for (int32_t i = 0; i < CMessagePacketLayer::kResendTicks; ++i) pPackets->layer.Tick();
    return true;
}

bool CMessagingConnectionContext::HandlePingPacket(uint32_t dwToken) {
    TRACE_FRAME("MCC::HPiP");
    m_iPingStage.store(kPingStageAnswered);
    if (!GetMessagePackets()->layer.HandlePing(dwToken)) return false;
    LeaveNearDisconnectionUDP();
    return true;
}

bool CMessagingConnectionContext::HandlePongPacket(uint32_t dwToken) {
    TRACE_FRAME("MCC::HPoP");
    m_iPingStage.store(kPingStageAnswered);
    if (!GetMessagePackets()->layer.HandlePong(dwToken)) return false;
    LeaveNearDisconnectionUDP();
    return true;
}

// ---- Periodic keep-alive and the end of a datagram conversation ----

bool CMessagingConnectionContext::MaintainMessagingConversation() {
    TRACE_FRAME("MCC::MMC");
    // A conversation over a packet stream keeps alive through the stream.
    if (HasPacketStream()) return MaintainPacketStreamConversation();
    bool bResult = true;
    CStickyPtr<IInternetConnection> connection;
    GetConnection(connection);
    CStickyPtr<IPacketsSender> sender;
    if (GetDatagramSender(sender)) {
        // Keep-alive datagrams follow the packet path's own idleness: writes over the connection
        // do not keep the datagram side alive at the peer.
        if (m_iSendIdleCount >= m_timeouts.iKeepAlive) {
            bResult = SendKeepAlivePing() && bResult;
        } else if (!connection && GetMessagePackets()->layer.GetQueuedMessages() == 0) {
            bResult = SendPendingDeviceInfo() != pdSendFailed && bResult;
        }
    }
    if (connection && connection->GetConnectionState() == csConnected) {
        const bool bWriteIdle = m_iWriteIdleCount >= m_timeouts.iKeepAlive;
        if (!bWriteIdle) {
            if (m_bReady) bResult = SendPendingDeviceInfo() != pdSendFailed && bResult;
            return bResult;
        }
        SMaintenanceMessage message;
        message.Type =
            m_iTCPIdleCount >= m_timeouts.iKeepAliveIdle ? kMaintenanceKeepAlive : kMaintenanceAliveNotice;
        if (connection->GetAvailableWriteQueueLength() == 0) return false;
        bResult = SendXMLMessage(message, 0) && bResult;
    }
    return bResult;
}

bool CMessagingConnectionContext::SendEndOfConversationPacket() {
    TRACE_FRAME("MCC::SEOCP");
    if (m_bPeerEnded.load()) return false;  // the peer ended it: no answer to its end
    CStickyPtr<IPacketsSender> sender;
    if (!GetDatagramSender(sender)) return false;
    SBinaryPacketFields packet;
    CDatagramMessagePackets* pPackets = GetMessagePackets();
    if (!packet.CreateContextPacket(nullptr, 0, kContextFlagEndSession,
                                    pPackets->layer.GetLastPacketNumber() + 1,
                                    pPackets->layer.GetLastSerialReceived()))
        return false;
    const int32_t iLength = static_cast<int32_t>(packet.m_iPacketLength);
    return SendThroughPacketSender(packet.m_pBuffer, iLength, nullptr) == iLength;
}
