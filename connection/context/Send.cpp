// Raw sends on the conversation's connection and the choice of the send path by format.
#include <cstring>

#include "connection/MessagingConnectionContext.h"
#include "connection/context/ConversationLock.h"
#include "foundation/TraceFrame.h"

namespace {

// Devices one run of the pending-devices task sends before it lets other tasks run.
constexpr int32_t kPendingDevicesPerRun = 64;

}  // namespace

bool CMessagingConnectionContext::SendMessage(const void* pData, int32_t iLength,
                                              IDataTransportHandler* pHandler) {
    TRACE_FRAME("MCC::SM");
    const int32_t iShared = WriteSharedOutput(pData, iLength);
    if (iShared != IMessagingProtocolManager::soNotShared) {
        if (iShared != IMessagingProtocolManager::soWritten) return false;
        if (pHandler != nullptr) pHandler->HandleTransportData(pData, iLength, 0);
        return true;
    }
    return SendToConnection(pData, iLength, pHandler);
}

bool CMessagingConnectionContext::SendToConnection(const void* pData, int32_t iLength,
                                                   IDataTransportHandler* pHandler) {
    TRACE_FRAME("MCC::STC");
    CStickyPtr<IInternetConnection> connection;
    if (!GetConnection(connection)) return false;
    return SendOnConnection(connection.Get(), pData, iLength, pHandler);
}

bool CMessagingConnectionContext::SendGatheredWhenIdle(const void* const* ppData, const int32_t* piLength,
                                                       int32_t iCount) {
    TRACE_FRAME("MCC::SGWI");
    if ((m_dwInterfaceOptionFlags & kOptionCopyRawSends) != 0 || IsClosingAfterReply())
        return false;
    CStickyPtr<IInternetConnection> connection;
    if (!GetConnection(connection)) return false;
    int64_t llTotal = 0;
    for (int32_t i = 0; i < iCount; ++i) llTotal += piLength[i];
    m_bReady = false;  // as in SendOnConnection: set again below when nothing stays queued
    const int32_t iSent = connection->SendGatheredWhenIdle(ppData, piLength, iCount);
    if (iSent <= 0 || iSent != llTotal) {
        if (connection->GetCurrentWriteQueueLength() <= 0) m_bReady = true;
        return false;
    }
    {
        CMutualExclusionLock lock(m_mutexSend);
        m_tcSend.Add(iSent + kReceivedCountOverhead);
        m_iWriteIdleCount = 0;
    }
    if (connection->GetCurrentWriteQueueLength() <= 0) {
        m_bReady = true;
        if (HasPendingDevices()) ScheduleSendPendingDevices(0);
    }
    return true;
}

bool CMessagingConnectionContext::FileRangeConnection(CStickyPtr<IInternetConnection>& connection) {
    if ((m_dwInterfaceOptionFlags & kOptionCopyRawSends) != 0) return false;
    // Shared output: WriteSharedOutput takes bytes only.
    if (m_bSharesOutput.load(std::memory_order_acquire)) return false;
    return GetConnection(connection) && connection->AcceptsFileRanges();
}

bool CMessagingConnectionContext::AcceptsFileRanges() {
    CStickyPtr<IInternetConnection> connection;
    return FileRangeConnection(connection);
}

int32_t CMessagingConnectionContext::SendFileRange(ISharedFile* pFile, int64_t llOffset, int32_t iLength,
                                                   IDataTransportHandler* pHandler) {
    TRACE_FRAME("MCC::SFR");
    if (pFile == nullptr || iLength < 1) return frNoRoom;
    CStickyPtr<IInternetConnection> connection;
    if (!FileRangeConnection(connection)) return frNotHere;
    m_bReady = false;  // as in SendOnConnection: set again when nothing stays queued
    const int32_t iQueued = connection->SendFileRange(pFile, llOffset, iLength, pHandler);
    if (iQueued != iLength) {
        if (connection->GetCurrentWriteQueueLength() <= 0) m_bReady = true;
        return iQueued == IInternetConnection::kFileRangesRefused ? frNotHere : frNoRoom;
    }
    NoteSent(connection.Get(), nullptr, iLength);
    return frQueued;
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
        uint8_t* pCopy = MessageBuffers()[0].mbCopy.EnsureSize(static_cast<uint32_t>(iLength));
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
    // Not ready while this send may fill the output; ready again below when the connection took it
    // all, else when the connection reports its output drained (OnReadyToSend). Every sender clears
    // the mark before its send and looks at the queue after it, so the last one leaves it right.
    m_bReady = false;
    if (pConnection->Send(pData, iLength, pHandler) != iLength) {
        // A refused send is never completed by the transport: give the mark and the reference back.
        if (bCopied) {
            m_iTransportSource.store(tsNone, std::memory_order_release);
            Release();
        }
        return false;
    }
    NoteSent(pConnection, pData, iLength);
    return true;
}

void CMessagingConnectionContext::NoteSent(IInternetConnection* pConnection, const void* pData, int32_t iLength) {
    {
        CMutualExclusionLock lock(m_mutexSend);
        m_tcSend.Add(iLength + kReceivedCountOverhead);
        m_iWriteIdleCount = 0;
        if (IsClosingAfterReply()) {
            if (pData != nullptr)
                TrackReplyBytes(pData, iLength);
            else
                TrackReplyLength(iLength);
        }
    }
    if (pConnection->GetCurrentWriteQueueLength() <= 0) {
        // The socket took everything: no drained event will come, so the conversation is ready now,
        // and devices queued meanwhile (possibly while another send had cleared the mark) go out.
        m_bReady = true;
        if (HasPendingDevices()) ScheduleSendPendingDevices(0);
    }
}

bool CMessagingConnectionContext::HasPendingDevices() {
    CMutualExclusionLock lock(m_mutexDevices);
    const SDeviceFields* pDevices = m_devices.Peek();
    return pDevices != nullptr && !pDevices->m_setPendingDevices.empty();
}

void CMessagingConnectionContext::ScheduleSendPendingDevices(uintptr_t uRetry) {
    TRACE_FRAME("MCC::SSPD");
    if (!m_pScheduler || m_bPendingDevicesTaskScheduled.exchange(true)) return;
    AddRef();  // released by the task or its abort
    if (!m_pScheduler->Schedule(0, "send pending devices", TaskSendPendingDevicesObject(), nullptr, nullptr,
                                reinterpret_cast<uintptr_t>(this), uRetry)) {
        m_bPendingDevicesTaskScheduled = false;
        Release();
    }
}

void CMessagingConnectionContext::TaskSendPendingDevices(IScheduler*, uintptr_t, uintptr_t uRetry, bool*) {
    TRACE_FRAME("MCC::TSPD");
    int32_t iSent = 0;
    {
        // The sends read the manager link and the connection, which ReleaseResources clears under
        // this lock; the scheduler never waits for a running task, so taking it here is safe.
        CConversationLock conversation(this);
        // Each device's messages are sent whole; a send that leaves output queued clears readiness
        // and ends the run, and the connection's drained event (OnReadyToSend) goes on from there.
        while (iSent < kPendingDevicesPerRun && m_bReady.load() && SendPendingDeviceInfo() == pdSent) ++iSent;
    }
    // Cleared before the last look, so a send that restored readiness during this run and found the
    // task still marked is not lost: this look sees its devices. A run that sent nothing (no
    // connection or manager any more) looks again once only, so nothing spins.
    m_bPendingDevicesTaskScheduled = false;
    if ((iSent > 0 || uRetry == 0) && m_bReady.load() && HasPendingDevices())
        ScheduleSendPendingDevices(iSent > 0 ? 0 : 1);
    Release();  // the reference its scheduling took
}

void CMessagingConnectionContext::AbortPendingDevicesTask(IScheduler*, uintptr_t, uintptr_t) {
    TRACE_FRAME("MCC::APDT");
    m_bPendingDevicesTaskScheduled = false;
    Release();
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

bool CMessagingConnectionContext::SendSharedMessageByFormat(ISharedBytes* pText, uint32_t dwFlags) {
    TRACE_FRAME("MCC::SSMBF");
    if (pText == nullptr || pText->GetLength() < 1) return false;
    const void* pData = pText->GetBytes();
    const int32_t iLength = pText->GetLength();
    // Only plain XML goes out as the text is; a shared output or copied raw sends take their own path.
    if (m_cfConnectionFormat != cfXML || m_bSharesOutput.load(std::memory_order_acquire) ||
        (m_dwInterfaceOptionFlags & kOptionCopyRawSends) != 0) {
        return SendMessageByFormat(pData, iLength, nullptr, dwFlags);
    }
    CStickyPtr<IInternetConnection> connection;
    if (!GetConnection(connection)) return false;
    m_bReady = false;  // as in SendOnConnection: set again when nothing stays queued
    const int32_t iQueued = connection->SendShared(pText, nullptr);
    if (iQueued == IInternetConnection::kSharedBytesRefused) {
        // A layer that changes the bytes (TLS) takes a copy.
        return SendOnConnection(connection.Get(), pData, iLength, nullptr);
    }
    if (iQueued != iLength) {
        if (connection->GetCurrentWriteQueueLength() <= 0) m_bReady = true;
        return false;
    }
    NoteSent(connection.Get(), pData, iLength);
    return true;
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
    // Over datagrams nothing tells a failed start but the server's silence, and over TCP a server may
    // take the connection and never answer (stopped, or the start was lost with an earlier
    // connection): the answer is waited for.
    if (m_iLinkMode == lmUDP && !m_bServerSide) {
        AwaitServerAnswer();
    } else if (IsTCPMessagingClient()) {
        AwaitServerAnswer();
    }
    const uintptr_t self = reinterpret_cast<uintptr_t>(this);
    CStickyPtr<ISticky> keep(static_cast<ILink*>(this));
    m_pScheduler->RemoveTaskWithContexts(TaskClientConversationObject(), nullptr, self, 0);
    AddRef();
    if (!m_pScheduler->Schedule(0, "start qvx client conversation", TaskClientConversationObject(), nullptr,
                                nullptr, self, 0)) {
        Release();
        return false;
    }
    return true;
}
