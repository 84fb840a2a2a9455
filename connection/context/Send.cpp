// Raw sends on the conversation's connection and the choice of the send path by format.
#include <cstring>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"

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
    // Copy mode: the transport keeps the caller's pointer until it completes, so the bytes are copied
    // into the context, which keeps itself alive until its HandleTransportData. One copied send at a
    // time: the transport-source mark is taken atomically, and a second one is refused.
    bool bCopied = false;
    if (pHandler == nullptr && (m_dwInterfaceOptionFlags & kOptionCopyRawSends) != 0) {
        if (!ClaimTransportSource(tsRawSend)) return false;
        uint8_t* pCopy = m_pMessageBuffers[0].mbCopy.EnsureSize(static_cast<uint32_t>(iLength));
        if (pCopy == nullptr) {
            m_iTransportSource.store(tsNone, std::memory_order_release);
            return false;
        }
        std::memcpy(pCopy, pData, static_cast<size_t>(iLength));
        pData = pCopy;
        pHandler = this;
        AddRef();
        bCopied = true;
    }
    m_bReady = false;
    if (pConnection->Send(pData, iLength, pHandler) != iLength) {
        // A refused send is never completed by the transport: give the mark and the reference back.
        if (bCopied) {
            m_iTransportSource.store(tsNone, std::memory_order_release);
            Release();
        }
        return false;
    }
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
    TRACE_FRAME("MCC::HTD");
    // The copied send is done with the transport: the next one may go, and the reference that kept
    // the copy alive is dropped (last, since it may be the final one).
    m_iTransportSource.store(tsNone, std::memory_order_release);
    Release();
    return true;
}

bool CMessagingConnectionContext::ClaimTransportSource(int32_t iSource) {
    int32_t iExpected = tsNone;
    return m_iTransportSource.compare_exchange_strong(iExpected, iSource, std::memory_order_acq_rel);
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
