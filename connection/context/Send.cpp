// Raw sends on the conversation's connection and the choice of the send path by format.
#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"

namespace {

constexpr uint32_t kCopyRawSends = 0x1;  // interface option: copy raw sends and complete them later

}  // namespace

bool CMessagingConnectionContext::SendMessage(const void* pData, int32_t iLength,
                                              IDataTransportHandler* pHandler) {
    TRACE_FRAME("MCC::SM");
    CStickyPtr<IInternetConnection> connection;
    if (!GetConnection(connection)) return false;
    return SendOnConnection(connection.Get(), pData, iLength, pHandler);
}

bool CMessagingConnectionContext::SendOnConnection(IInternetConnection* pConnection, const void* pData,
                                                   int32_t iLength, IDataTransportHandler* pHandler) {
    TRACE_FRAME("MCC::SOC");
    if (pConnection == nullptr || pData == nullptr || iLength < 1) return false;
    // The copy mode completes through the message-packet layer, which is not part of this build: a
    // send that would need it is refused rather than sent without its completion.
    if (pHandler == nullptr && (m_dwInterfaceOptionFlags & kCopyRawSends) != 0) return false;
    m_bReady = false;
    if (pConnection->Send(pData, iLength, pHandler) != iLength) return false;
    CMutualExclusionLock lock(m_mutexSend);
    m_tcSend.Add(iLength + kReceivedCountOverhead);
    m_iWriteIdleCount = 0;
    return true;
}

bool CMessagingConnectionContext::SendMessageByFormat(const void* pData, int32_t iLength,
                                                      IDataTransportHandler* pHandler, uint32_t dwFlags) {
    TRACE_FRAME("MCC::SMBF");
    switch (m_cfConnectionFormat) {
        case cfXML:
            return SendMessage(pData, iLength, pHandler);
        case cfBinary:
            return SendCompressedMessage(pData, iLength, pHandler, dwFlags);
        case cfWebSocket: {
            const bool bSent = SendWebSocketFrame(1, pData, iLength);
            if (pHandler != nullptr) pHandler->HandleTransportData(pData, iLength, bSent ? 0 : -800);
            return bSent;
        }
        case cfFCM:
        case cfExternalMessaging:
            return SendCompressedFrame(pData, iLength, pHandler);
        default:
            return false;
    }
}

bool CMessagingConnectionContext::HandleTransportData(const void*, int32_t, int32_t) {
    // Completions of copied sends arrive here; this build makes none (see SendOnConnection).
    return true;
}

bool CMessagingConnectionContext::StartQVXClientConversation() {
    TRACE_FRAME("MCC::SQVXCC");
    if (!m_pScheduler) return false;
    const uintptr_t self = reinterpret_cast<uintptr_t>(this);
    CStickyPtr<ISticky> keep(static_cast<ILink*>(this));
    m_pScheduler->RemoveTaskWithContexts(m_pTaskClientConversation.get(), nullptr, self, 0);
    AddRef();
    if (!m_pScheduler->Schedule(0, "start qvx client conversation", m_pTaskClientConversation.get(), nullptr,
                                nullptr, self, 0)) {
        Release();
        return false;
    }
    return true;
}
