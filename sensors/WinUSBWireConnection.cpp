/*
 * Carries bytes to and from a coordinator through one write pipe and one read pipe, and lets
 * another thread close them while calls are waiting inside. Send and Receive enter a pipe through
 * EnterPipe, which counts them, and leave through LeavePipe; CloseLocked refuses new entries,
 * interrupts the pipes and waits for the count to reach zero before destroying them. The connect
 * mutex is taken before the state mutex, and the state mutex is not held during pipe I/O, since
 * closing needs it to interrupt that I/O.
 */
#include "sensors/WinUSBWireConnection.h"

#include <algorithm>
#include <cstring>

#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "network/ConnectionInterfaces.h"
#include "platform/ErrorCodes.h"

CWinUSBWireConnection::CWinUSBWireConnection(std::unique_ptr<IWireBus> bus)
    : m_pBus(std::move(bus)), m_transfer(kMaxTransferSize) {}

CWinUSBWireConnection::~CWinUSBWireConnection() {
    TRACE_FRAME("WUWC::~WUWC");
    // Runs before the members are destroyed, so the pipes are closed while the bus that opened
    // them still exists.
    Disconnect();
}

void CWinUSBWireConnection::SetLogger(IXMLLogger* pLogger) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_pLogger = pLogger;
}

bool CWinUSBWireConnection::Connect() {
    TRACE_FRAME("WUWC::Connect");
    std::lock_guard<std::mutex> connect(m_connectMutex);
    {
        std::unique_lock<std::mutex> lock(m_stateMutex);
        // Calls CloseLocked and not Disconnect, because this thread already holds m_connectMutex,
        // which is not recursive.
        CloseLocked(lock);
    }
    if (!m_pBus) return false;
    // Enumerated anew at every connect, so a coordinator plugged in again is found.
    const int32_t count = m_pBus->CountCoordinators();
    for (int32_t index = 0; index < count; ++index) {
        // Both pipes stay in locals until both are open, so other threads see either no link or a
        // complete one.
        std::unique_ptr<IWirePipe> write = m_pBus->OpenPipe(index, EWirePipe::kWrite);
        if (!write) continue;
        std::unique_ptr<IWirePipe> read = m_pBus->OpenPipe(index, EWirePipe::kRead);
        if (!read) continue;  // the write pipe closes as it goes
        std::lock_guard<std::mutex> lock(m_stateMutex);
        // Forgets what was left of the previous link's last transfer; otherwise the first Receive
        // on the new link would serve old bytes.
        m_transferLength = 0;
        m_transferOffset = 0;
        m_pWritePipe = std::move(write);
        m_pReadPipe = std::move(read);
        return true;
    }
    return false;
}

void CWinUSBWireConnection::Disconnect() {
    TRACE_FRAME("WUWC::Disconnect");
    std::lock_guard<std::mutex> connect(m_connectMutex);
    std::unique_lock<std::mutex> lock(m_stateMutex);
    CloseLocked(lock);
}

// Needs m_connectMutex held as well as `lock`: the state mutex is given up during the wait and
// again while the pipes are destroyed, and only the connect mutex keeps a second Connect or
// Disconnect out. Returns with `lock` held again.
void CWinUSBWireConnection::CloseLocked(std::unique_lock<std::mutex>& lock) {
    if (!m_pReadPipe && !m_pWritePipe) return;
    m_bClosing = true;
    // Interrupting is safe while calls are inside: the pipes stay until those calls have left.
    if (m_pReadPipe) m_pReadPipe->Interrupt();
    if (m_pWritePipe) m_pWritePipe->Interrupt();
    // There is no time limit, so this relies on Interrupt making the calls inside return.
    m_pipesLeft.wait(lock, [this] { return m_iInPipes == 0; });
    std::unique_ptr<IWirePipe> read = std::move(m_pReadPipe);
    std::unique_ptr<IWirePipe> write = std::move(m_pWritePipe);
    // The flag can be cleared before the pipes are destroyed: both members are null by now, so
    // EnterPipe still refuses.
    m_bClosing = false;
    lock.unlock();
    write.reset();
    read.reset();
    lock.lock();
}

IWirePipe* CWinUSBWireConnection::EnterPipe(EWirePipe which) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    IWirePipe* pipe = which == EWirePipe::kRead ? m_pReadPipe.get() : m_pWritePipe.get();
    // The test and the increment share one lock, so CloseLocked cannot see a count of zero between
    // them. The plain pointer returned stays valid until the matching LeavePipe.
    if (m_bClosing || pipe == nullptr) return nullptr;
    ++m_iInPipes;
    return pipe;
}

void CWinUSBWireConnection::LeavePipe() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (--m_iInPipes == 0) m_pipesLeft.notify_all();
}

int32_t CWinUSBWireConnection::Send(const void* data, int32_t length) {
    TRACE_FRAME("WUWC::Send");
    if (length < 0 || (length > 0 && data == nullptr)) return -1;
    // Held for the whole write, so concurrent messages do not interleave. A sender that waited
    // here while the link closed gets null from EnterPipe and returns -1.
    CMutualExclusionLock sendLock(m_sendLock);
    IWirePipe* pipe = EnterPipe(EWirePipe::kWrite);
    if (pipe == nullptr) return -1;
    const SWirePipeResult result =
        pipe->Write(static_cast<const uint8_t*>(data), static_cast<size_t>(length), kWriteTimeoutMs);
    // The pipe is left before any logging, so a slow logger does not hold up a thread waiting in
    // CloseLocked.
    LeavePipe();
    switch (result.Status) {
        case EWirePipeStatus::kDone:
            return static_cast<int32_t>(result.Bytes);
        case EWirePipeStatus::kInterrupted:
            return -1;
        case EWirePipeStatus::kTimedOut:
            LogResult(u"Failed to wait for USB write event", platform::kWaitTimeout);
            return static_cast<int32_t>(result.Bytes);
        case EWirePipeStatus::kFailed:
            break;
    }
    LogError(u"Error in writing to USB wire", result.Error);
    return static_cast<int32_t>(result.Bytes);
}

int32_t CWinUSBWireConnection::Receive(void* buffer, int32_t length) {
    TRACE_FRAME("WUWC::Receive");
    if (length < 0 || (length > 0 && buffer == nullptr)) return -1;
    IWirePipe* pipe = EnterPipe(EWirePipe::kRead);
    if (pipe == nullptr) return -1;
    if (length == 0) {  // nothing asked: no transfer is read for it
        LeavePipe();
        return 0;
    }
    int32_t served = 0;
    int error = 0;
    // A new transfer is read only when the last one is used up. With a 10-byte transfer and calls
    // asking for 4, the calls return 4, 4 and 2, and the fourth reads again.
    if (m_transferOffset >= m_transferLength) {
        const SWirePipeResult result = pipe->Read(m_transfer.data(), m_transfer.size());
        m_transferOffset = 0;
        // An interrupted read counts as an empty transfer, so the call returns 0; only a failed
        // read gives -1.
        m_transferLength = result.Status == EWirePipeStatus::kDone ? result.Bytes : 0;
        if (result.Status == EWirePipeStatus::kFailed) {
            served = -1;
            error = result.Error;
        }
    }
    if (served == 0 && length > 0) {
        const size_t count = std::min(static_cast<size_t>(length), m_transferLength - m_transferOffset);
        if (count > 0) std::memcpy(buffer, m_transfer.data() + m_transferOffset, count);
        m_transferOffset += count;
        served = static_cast<int32_t>(count);
    }
    LeavePipe();
    if (served < 0) LogError(u"Error in reading from USB wire", error);
    return served;
}

int32_t CWinUSBWireConnection::GetConnectionState() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    // A link being closed already reports disconnected, although its pipes still exist.
    return m_pReadPipe && !m_bClosing ? csConnected : csDisconnected;
}

int32_t CWinUSBWireConnection::GetCallsInPipes() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_iInPipes;
}

int32_t CWinUSBWireConnection::Reconnect() {
    TRACE_FRAME("WUWC::Reconnect");
    Disconnect();
    return Connect() ? kReconnected : kReconnectFailed;
}

void CWinUSBWireConnection::LogError(const char16_t* text, int error) {
    CStickyPtr<IXMLLogger> logger;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        // Takes its own reference under the lock and logs without it, so SetLogger may replace the
        // logger meanwhile.
        logger = m_pLogger;
    }
    if (!IsLogLevelEnabled(logger.Get(), kLogLevelFailure)) return;
    CXMLLogMessage message(text);
    message.AddParameter(u"Error Number", static_cast<int32_t>(error));
    message.AddParameter(u"Error String", platform::ErrorTextW(error));
    message.Log(logger.Get(), kLogLevelFailure);
}

void CWinUSBWireConnection::LogResult(const char16_t* text, int result) {
    CStickyPtr<IXMLLogger> logger;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        logger = m_pLogger;
    }
    if (!IsLogLevelEnabled(logger.Get(), kLogLevelFailure)) return;
    CXMLLogMessage message(text);
    message.AddParameter(u"Result", static_cast<int32_t>(result));
    message.Log(logger.Get(), kLogLevelFailure);
}
