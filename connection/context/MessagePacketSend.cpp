// Sending one built binary packet on a conversation: framed (a binary frame on a stream, a binary
// WebSocket message, a push or external message) or as a datagram of its own, now or from the
// scheduler ("send binary packet").
//
// Frame written by SendBinaryPacketAsMessage (little-endian):
//   offset 0  4 bytes  marker 01 2A 53 E8
//   offset 4  4 bytes  body length (the packet and its trailing buffers)
//   offset 8  body     the packet's wire form, then trailing buffers 1, 2, ... in order
// Formats 11, 12 and 13 send the body alone: their own framing carries the length.
#include <cstring>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "network/BinaryPacketSource.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketInterfaces.h"

namespace {

constexpr int32_t kConnectionOpen = 3;  // EConnectionState: open
constexpr uint8_t kWebSocketBinary = 2;
constexpr uint32_t kMaxDatagram = 65507;
constexpr uint32_t kMaxTrailingBuffers = 16;  // a provider offering more is refused

void Complete(IDataTransportHandler* pHandler, const void* pData, int32_t iLength, int32_t iResult) {
    if (pHandler != nullptr) pHandler->HandleTransportData(pData, iLength, iResult);
}

// A packet with a wire form to send.
bool IsWrittenPacket(const SBinaryPacketFields* pPacket) {
    return pPacket != nullptr && pPacket->m_bValid && pPacket->m_pBuffer != nullptr &&
           pPacket->m_iPacketLength != 0 && pPacket->m_iPacketLength <= static_cast<uint32_t>(INT32_MAX);
}

}  // namespace

int32_t CMessagingConnectionContext::SendBinaryPacketAsMessage(const void* pData, int32_t iLength,
                                                               IDataTransportHandler* pHandler,
                                                               ITrailingBuffersProvider* pProvider) {
    TRACE_FRAME("MCC::SBPAM");
    if (pData == nullptr || iLength < 1) return 0;
    // The formats that never write to the connection do not ask it anything.
    const bool bUsesConnection = m_iLinkMode != lmPushMessaging && m_cfConnectionFormat != cfExternalMessaging;
    CStickyPtr<IInternetConnection> connection;
    if (bUsesConnection) {
        if (!GetConnection(connection)) {
            Complete(pHandler, pData, 0, kSendNoConnection);
            return 0;
        }
        if (connection->GetConnectionState() != kConnectionOpen) {
            Complete(pHandler, pData, 0, kSendConnectionNotOpen);
            return 0;
        }
    }

    // The trailing buffers, asked for in index order until the provider has no more.
    const uint8_t* apTrailing[kMaxTrailingBuffers] = {};
    uint32_t adwTrailing[kMaxTrailingBuffers] = {};
    uint32_t dwTrailingCount = 0;
    uint64_t qwTotal = static_cast<uint64_t>(iLength) + kBinaryFrameHeaderLength;
    if (pProvider != nullptr) {
        for (uint32_t dwIndex = 1;; ++dwIndex) {
            const uint8_t* pTrailing = nullptr;
            uint32_t dwTrailing = 0;
            if (pProvider->GetTrailingBuffer(dwIndex, &pTrailing, &dwTrailing) == 0) break;
            if (dwTrailingCount == kMaxTrailingBuffers || (dwTrailing > 0 && pTrailing == nullptr)) {
                Complete(pHandler, pData, 0, kSendOutputAllocationFailed);
                return 0;
            }
            apTrailing[dwTrailingCount] = pTrailing;
            adwTrailing[dwTrailingCount] = dwTrailing;
            ++dwTrailingCount;
            qwTotal += dwTrailing;
        }
    }
    if (qwTotal > kMaxAttachedMessageLength + static_cast<uint64_t>(kBinaryFrameHeaderLength)) {
        LogIfWriteRefused(u"Write output allocation failure", qwTotal);
        Complete(pHandler, pData, 0, kSendOutputAllocationFailed);
        return 0;
    }
    const uint32_t dwTotal = static_cast<uint32_t>(qwTotal);

    if (bUsesConnection) {
        // A negative answer means the queue has no limit.
        const int32_t iRoom = connection->GetAvailableWriteQueueLength();
        if (iRoom >= 0 && static_cast<uint32_t>(iRoom) < dwTotal) {
            if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
                CXMLLogMessage message(u"Write queue not long enough");
                message.AddParameter(u"Rem-Queue-Length", iRoom);
                message.AddParameter(u"Write-Length", dwTotal);
                AddRemoteAddressParameter(message);
                message.Log(m_pLogger.Get(), kLogLevelNormal);
            }
            Complete(pHandler, pData, 0, kSendWriteQueueTooShort);
            return 0;
        }
    }

    SMessageBuffer* pBuffer = &MessageBuffers()[0];
    CMutualExclusionLock lock(pBuffer->mutexOutput);  // held through the send: the block is shared
    uint8_t* pFrame = pBuffer->mbOutput.EnsureSize(dwTotal);
    if (pFrame == nullptr) {
        LogIfWriteRefused(u"Write output allocation failure", dwTotal);
        Complete(pHandler, pData, 0, kSendOutputAllocationFailed);
        return 0;
    }
    const uint32_t dwBody = dwTotal - kBinaryFrameHeaderLength;
    std::memcpy(pFrame, kBinaryFrameMarker, sizeof(kBinaryFrameMarker));
    for (int i = 0; i < 4; ++i) pFrame[4 + i] = static_cast<uint8_t>(dwBody >> (8 * i));
    uint8_t* pOut = pFrame + kBinaryFrameHeaderLength;
    std::memcpy(pOut, pData, static_cast<size_t>(iLength));
    pOut += iLength;
    for (uint32_t i = 0; i < dwTrailingCount; ++i) {
        if (adwTrailing[i] > 0) std::memcpy(pOut, apTrailing[i], adwTrailing[i]);
        pOut += adwTrailing[i];
    }
    const uint8_t* pBody = pFrame + kBinaryFrameHeaderLength;

    bool bSent = false;
    switch (m_cfConnectionFormat) {
        case cfBinary:
            bSent = SendOnConnection(connection.Get(), pFrame, static_cast<int32_t>(dwTotal), pHandler);
            if (!bSent) Complete(pHandler, pData, 0, kSendBinaryFormatFailed);
            return bSent ? iLength : 0;
        case cfWebSocket:
            bSent = SendWebSocketFrame(kWebSocketBinary, pBody, static_cast<int32_t>(dwBody));
            break;
        case cfFCM:
            bSent = SendPushBody(pBody, dwBody);
            break;
        case cfExternalMessaging:
            bSent = SendExternalBody(pBody, dwBody);
            break;
        default:
            Complete(pHandler, pData, 0, kSendNoBinaryPath);
            return 0;
    }
    const int32_t iResult = bSent ? iLength : 0;
    Complete(pHandler, pData, iResult, bSent ? 0 : kSendFailed);
    return iResult;
}

void CMessagingConnectionContext::LogIfWriteRefused(const char16_t* wszText, uint64_t qwLength) {
    if (!IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) return;
    CXMLLogMessage message(wszText);
    message.AddParameter(u"Write-Length", static_cast<int64_t>(qwLength));
    AddRemoteAddressParameter(message);
    message.Log(m_pLogger.Get(), kLogLevelNormal);
}

bool CMessagingConnectionContext::SendPushBody(const void* pBody, uint32_t dwLength) {
    CStickyPtr<IMessagingProtocolManager> manager = m_pmpmProtocol;
    const SPushFields& push = Push();
    return manager && dwLength <= static_cast<uint32_t>(INT32_MAX) &&
           manager->EnqueueFCMDataMessage(push.m_strFCMApplication, push.m_strFCMSender, pBody,
                                          static_cast<int32_t>(dwLength));
}

bool CMessagingConnectionContext::SendExternalBody(const void* pBody, uint32_t dwLength) {
    CStickyPtr<IExternalMessagingInterface> external;
    {
        CMutualExclusionLock lock(m_mutexSend);
        if (const SPushFields* pPush = m_push.Peek(); pPush != nullptr) external = pPush->m_pExternalMessaging;
    }
    return external && dwLength <= static_cast<uint32_t>(INT32_MAX) &&
           external->SendExternalMessage(pBody, static_cast<int32_t>(dwLength));
}

void CMessagingConnectionContext::SetExternalMessagingInterface(IExternalMessagingInterface* pInterface) {
    CStickyPtr<IExternalMessagingInterface> old;
    CMutualExclusionLock lock(m_mutexSend);
    SPushFields& push = Push();
    old = std::move(push.m_pExternalMessaging);
    push.m_pExternalMessaging = pInterface;
}

bool CMessagingConnectionContext::SendPacketWithHandler(SBinaryPacketFields* pPacket,
                                                        IDataTransportHandler* pHandler, bool bResetIdle) {
    TRACE_FRAME("MCC::SPWH");
    if (!IsWrittenPacket(pPacket)) return false;
    const int32_t iLength = static_cast<int32_t>(pPacket->m_iPacketLength);
    ITrailingBuffersProvider* pTrailing = pPacket->m_bInlinePayload ? nullptr : pPacket;
    if (HasFramedPacketPath()) {
        // Framed: the bytes are copied on the way (into the connection's queue, a WebSocket frame, a
        // push or external message), so the packet is done with once they are taken and its pool
        // slot never waits for a slow peer. Refusals are the caller's to complete (the handler is
        // told nothing), so none is passed down.
        if (SendBinaryPacketAsMessage(pPacket->m_pBuffer, iLength, nullptr, pTrailing) != iLength) return false;
        Complete(pHandler, pPacket->m_pBuffer, iLength, 0);
        return true;
    }
    // A datagram of its own (a datagram conversation, or the datagram side of a stream conversation
    // whose format frames no packets, like XML).
    return SendPacketAsDatagram(pPacket, pHandler, bResetIdle);
}

bool CMessagingConnectionContext::SendPacketAsDatagram(SBinaryPacketFields* pPacket,
                                                       IDataTransportHandler* pHandler, bool bResetIdle) {
    TRACE_FRAME("MCC::SPAD");
    if (!IsWrittenPacket(pPacket)) return false;
    const int32_t iLength = static_cast<int32_t>(pPacket->m_iPacketLength);
    ITrailingBuffersProvider* pTrailing = pPacket->m_bInlinePayload ? nullptr : pPacket;
    // The payload held by reference is laid behind the packet's bytes.
    thread_local std::vector<uint8_t> buffer;
    uint32_t dwTrailing = 0;
    const uint8_t* pTrailingData = nullptr;
    if (pTrailing != nullptr && pTrailing->GetTrailingBuffer(1, &pTrailingData, &dwTrailing) == 0) dwTrailing = 0;
    const uint64_t qwTotal = static_cast<uint64_t>(iLength) + dwTrailing;
    if (qwTotal > kMaxDatagram) return false;
    buffer.resize(static_cast<size_t>(qwTotal));
    std::memcpy(buffer.data(), pPacket->m_pBuffer, static_cast<size_t>(iLength));
    if (dwTrailing > 0 && pTrailingData != nullptr)
        std::memcpy(buffer.data() + iLength, pTrailingData, dwTrailing);
    CStickyPtr<IPacketsSender> sender;
    if (!GetDatagramSender(sender)) return false;
    // The sender tells a handler of every outcome, a refused datagram too; the handler is told here
    // instead, once and only for a datagram taken whole, so that a refusal stays the caller's to
    // complete (a handler told twice would give a shared packet back while others still send it).
    const bool bSent = SendThroughPacketSender(buffer.data(), static_cast<int32_t>(buffer.size()), nullptr) ==
                       static_cast<int32_t>(buffer.size());
    if (!bSent) return false;
    if (bResetIdle) m_iSendIdleCount = 0;
    Complete(pHandler, pPacket->m_pBuffer, iLength, 0);
    return true;
}

bool CMessagingConnectionContext::HasFramedPacketPath() {
    switch (m_cfConnectionFormat) {
        case cfBinary:
        case cfWebSocket:
        case cfFCM:
        case cfExternalMessaging:
            return !IsDatagramConversation();
        default:
            return false;
    }
}

bool CMessagingConnectionContext::SendPacketDirect(SBinaryPacketFields* pPacket, bool bResetIdle) {
    return SendPacketWithHandler(pPacket, nullptr, bResetIdle);
}

namespace {

// The second context of a "send binary packet" task.
constexpr uintptr_t kTaskResetIdle = 0x1;
constexpr uintptr_t kTaskDatagramSide = 0x2;

}  // namespace

bool CMessagingConnectionContext::SendBinaryPacket(SBinaryPacketFields* pPacket, bool bResetIdle,
                                                   bool bDatagramSide) {
    TRACE_FRAME("MCC::SBP");
    if (pPacket == nullptr) return false;
    if (bResetIdle) m_iSendIdleCount = 0;
    {
        CMutualExclusionLock lock(pPacket->m_mutex);
        pPacket->m_bSending = true;
        if (pPacket->m_iPendingSends < 1) pPacket->m_iPendingSends = 1;
    }
    const uintptr_t uFlags = (bResetIdle ? kTaskResetIdle : 0) | (bDatagramSide ? kTaskDatagramSide : 0);
    AddRef();  // dropped by the task or its abort
    if (!m_pScheduler ||
        !m_pScheduler->Schedule(0, "send binary packet", TaskSendBinaryPacketObject(), nullptr, nullptr,
                                reinterpret_cast<uintptr_t>(pPacket), uFlags)) {
        pPacket->HandleTransportData(pPacket->m_pBuffer, kSendNotScheduled, 0);
        Release();
        return false;
    }
    return true;
}

void CMessagingConnectionContext::TaskSendBinaryPacket(IScheduler*, uintptr_t uPacket, uintptr_t uFlags,
                                                       bool*) {
    TRACE_FRAME("MCC::TSBP");
    auto* pPacket = reinterpret_cast<SBinaryPacketFields*>(uPacket);
    pPacket->m_ebpsPacketStatus = ebpsSendOnce;
    const bool bResetIdle = (uFlags & kTaskResetIdle) != 0;
    // The packet is its own completion: told once, sent or not, it goes back to its pool.
    const bool bSent = (uFlags & kTaskDatagramSide) != 0
                           ? SendPacketAsDatagram(pPacket, pPacket, bResetIdle)
                           : SendPacketWithHandler(pPacket, pPacket, bResetIdle);
    if (!bSent) pPacket->HandleTransportData(pPacket->m_pBuffer, 0, kSendFailed);
    Release();  // the reference its scheduling took
}

SBinaryPacketFields* CMessagingConnectionContext::TakePoolPacket(uint32_t dwType) {
    CStickyPtr<IMessagingProtocolManager> manager = m_pmpmProtocol;
    IBinaryPacketSource* pSource = manager ? manager->GetBinaryPacketSource() : nullptr;
    return pSource != nullptr ? pSource->AllocateBinaryPacket(dwType) : nullptr;
}

bool CMessagingConnectionContext::SendPoolPacketOnDatagramSide(SBinaryPacketFields* pPacket) {
    if (pPacket == nullptr) return false;
    if (!pPacket->m_bValid) {
        pPacket->ReturnToPool();
        return false;
    }
    return SendBinaryPacket(pPacket, true, true);
}

void CMessagingConnectionContext::AbortSendBinaryPacket(IScheduler*, uintptr_t uPacket, uintptr_t) {
    TRACE_FRAME("MCC::ASBP");
    auto* pPacket = reinterpret_cast<SBinaryPacketFields*>(uPacket);
    {
        CMutualExclusionLock lock(pPacket->m_mutex);
        pPacket->m_iPendingSends = 0;
        pPacket->m_bSending = false;
    }
    pPacket->ReturnToPool();
    Release();
}

void CMessagingConnectionContext::HandleEmbeddedPacket(const uint8_t* pBody, uint32_t dwLength) {
    TRACE_FRAME("MCC::HEP");
    CStickyPtr<IMessagingProtocolManager> manager = m_pmpmProtocol;
    IBinaryPacketSource* pSource = manager ? manager->GetBinaryPacketSource() : nullptr;
    constexpr uint32_t kPurposeFramePacket = 57;
    SBinaryPacketFields* pPacket =
        pSource != nullptr ? pSource->AllocateBinaryPacket(kPurposeFramePacket) : nullptr;
    if (pPacket == nullptr) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
            CXMLLogMessage message(u"Embedded packet dropped: no free packet");
            message.AddParameter(u"Size", dwLength);
            AddRemoteAddressParameter(message);
            message.Log(m_pLogger.Get(), kLogLevelFailure);
        }
        return;
    }
    const int32_t iResult = pPacket->Parse(pBody, dwLength);
    if (iResult != bpprValid || !pPacket->m_bValid || !pPacket->MakeBufferOwned()) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(u"Invalid embedded packet");
            message.AddParameter(u"Size", dwLength);
            message.AddParameter(u"Error", iResult);
            AddRemoteAddressParameter(message);
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        pPacket->ReturnToPool();
        return;
    }
    bool bReturnToPool = true;
    const bool bHandled = manager->ProcessContextPacket(this, pPacket, bReturnToPool);
    if (!bHandled && IsLogLevelEnabled(m_pLogger.Get(), kLogLevelDetail)) {
        CXMLLogMessage message(u"Embedded packet not handled");
        message.AddParameter(u"Type", pPacket->m_bptPacketType);
        message.AddParameter(u"Size", dwLength);
        AddRemoteAddressParameter(message);
        message.Log(m_pLogger.Get(), kLogLevelDetail);
    }
    if (bReturnToPool) pPacket->ReturnToPool();
}
