// Sending one built binary packet on a conversation: a binary frame on a stream, a datagram otherwise.
#include <cstring>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "network/BinaryPacketSource.h"
#include "records/BinaryPacketFields.h"

namespace {

// Lays the packet's wire form (and its payload held by reference, when not inline) behind `iHeader`
// bytes of `buffer`. False when the packet is not built or too long.
bool GatherPacketBytes(SBinaryPacketFields* pPacket, std::vector<uint8_t>& buffer, uint32_t dwHeader,
                       uint32_t dwMaximum) {
    if (!pPacket->m_bValid || pPacket->m_pBuffer == nullptr || pPacket->m_iPacketLength == 0) return false;
    uint32_t dwTrailing = 0;
    const uint8_t* pTrailing = nullptr;
    if (!pPacket->m_bInlinePayload && pPacket->GetTrailingBuffer(1, &pTrailing, &dwTrailing) == 0)
        dwTrailing = 0;
    const uint64_t qwTotal = static_cast<uint64_t>(pPacket->m_iPacketLength) + dwTrailing;
    if (qwTotal > dwMaximum) return false;
    buffer.resize(dwHeader + static_cast<size_t>(qwTotal));
    std::memcpy(buffer.data() + dwHeader, pPacket->m_pBuffer, pPacket->m_iPacketLength);
    if (dwTrailing > 0 && pTrailing != nullptr)
        std::memcpy(buffer.data() + dwHeader + pPacket->m_iPacketLength, pTrailing, dwTrailing);
    return true;
}

}  // namespace

bool CMessagingConnectionContext::SendPacketWithHandler(SBinaryPacketFields* pPacket,
                                                        IDataTransportHandler* pHandler) {
    TRACE_FRAME("MCC::SPWH");
    if (pPacket == nullptr) return false;
    thread_local std::vector<uint8_t> buffer;
    // A conversation of message packets over datagrams reads binary too, but has no stream to frame
    // the packet on: it goes as a datagram of its own.
    if (m_cfConnectionFormat == cfBinary && !IsDatagramConversation()) {
        if (!GatherPacketBytes(pPacket, buffer, kBinaryFrameHeaderLength, kMaxBinaryBodyLength)) return false;
        const uint32_t dwBody = static_cast<uint32_t>(buffer.size()) - kBinaryFrameHeaderLength;
        std::memcpy(buffer.data(), kBinaryFrameMarker, 4);
        for (int i = 0; i < 4; ++i) buffer[4 + i] = static_cast<uint8_t>(dwBody >> (8 * i));
        CStickyPtr<IInternetConnection> connection;
        if (!GetConnection(connection)) return false;
        // The connection copies the bytes, so the packet is done with once they are taken: its pool
        // slot never waits for a slow peer (the peer's output queue alone holds the bytes).
        const int32_t iSize = static_cast<int32_t>(buffer.size());
        if (connection->Send(buffer.data(), iSize, nullptr) != iSize) return false;
        if (pHandler != nullptr) pHandler->HandleTransportData(buffer.data(), iSize, 0);
        return true;
    }
    CStickyPtr<IPacketsSender> sender;
    if (!GetDatagramSender(sender)) return false;
    constexpr uint32_t kMaxDatagram = 65507;
    if (!GatherPacketBytes(pPacket, buffer, 0, kMaxDatagram)) return false;
    return SendThroughPacketSender(buffer.data(), static_cast<int32_t>(buffer.size()), pHandler) ==
           static_cast<int32_t>(buffer.size());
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
