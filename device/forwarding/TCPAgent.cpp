/*
 * Carries one tunnelled TCP connection between a target and the requesting monitor. Connect starts
 * the attempts; OnConnectionEvent, reached through the event router, lets the first that connects
 * win, relays the target's bytes and ends the tunnel. m_lock guards the connection and the data
 * waiting for the target, m_receiveLock the data the monitor refused; where both are held,
 * m_receiveLock is taken first. Refused data stops further reading until the retry task has
 * delivered it; a target that closes meanwhile is reported after that, or when the retries run
 * out. Close is final: the closed flag is never cleared.
 */
#include "device/forwarding/TCPAgent.h"

#include <algorithm>

#include "device/forwarding/ForwardingEventRouter.h"
#include "device/forwarding/TCPAgentsCollection.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "network/NetworkConnectionsProvider.h"
#include "network/NetworkInterfaces.h"
#include "records/MonitorMessage.h"

namespace {

// With kMaxReadPerMessage this limits one data event to 16 * 61440 = 983040 bytes.
constexpr int32_t kMaxReadsPerEvent = 16;  // reads per data event before yielding the thread

}  // namespace

CTCPAgent::CTCPAgent(IDeviceMessagingManager* pRelay, IXMLLogger* pLogger,
                     const SCaptureDeviceCommand& command, CTCPAgentsCollection* pOwner)
    : m_pRelay(pRelay), m_pLogger(pLogger), m_command(command), m_pOwner(pOwner) {
    // The attachment is borrowed from the message that carried the command: never kept.
    m_command.BinaryData = nullptr;
    m_command.BinaryDataSize = 0;
}

CTCPAgent::~CTCPAgent() {
    Close();
}

bool CTCPAgent::Matches(const SCaptureDeviceCommand& command) const {
    return command.MonitorsChain == m_command.MonitorsChain &&
           command.ReceiveToken == m_command.ReceiveToken && command.Index == m_command.Index;
}

bool CTCPAgent::IsConnected() const {
    CMutualExclusionLock lock(m_lock);
    return m_pConnection.Get() != nullptr;
}

// Counts what the connection has not accepted yet: a waiting block of 10000 bytes with 4000
// already sent counts as 6000. Data refused by the monitor is not included.
size_t CTCPAgent::GetPendingBytes() const {
    CMutualExclusionLock lock(m_lock);
    return m_waitingBytes;
}

bool CTCPAgent::Connect(INetworkConnectionsProvider* pProvider, const std::string& host, uint32_t port) {
    TRACE_FRAME("TCPA::Con");
    if (pProvider == nullptr || IsClosed()) return false;
    CForwardingEventRouter& router = CForwardingEventRouter::Instance();
    INetworkInterfaces* interfaces = pProvider->GetNetworkInterfaces();
    if (interfaces == nullptr) {
        // One attempt, which is the agent's connection at once.
        CStickyPtr<IInternetConnection> connection = pProvider->CreateReliableConnection();
        if (!connection) return false;
        {
            CMutualExclusionLock lock(m_lock);
            m_pConnection = connection;
        }
        // Registered before Connect, since the router drops events of a connection it does not
        // know. m_lock is free by now: an event raised inside Connect takes it.
        router.RegisterConnection(connection.Get(), this);
        if (connection->Connect(host.c_str(), true, port, &router)) return true;
        router.UnregisterConnection(connection.Get());
        CMutualExclusionLock lock(m_lock);
        // Close may have emptied m_pConnection meanwhile, so it is cleared only if it still holds
        // this attempt.
        if (m_pConnection.Get() == connection.Get()) m_pConnection = nullptr;
        return false;
    }
    const int32_t count = interfaces->GetCount();
    bool started = false;
    for (int32_t i = 0; i < count; ++i) {
        // Copied at once: the list may be refreshed by another thread.
        std::u16string name;
        std::string address;
        {
            const SNetworkInterfaceEntry* entry = interfaces->GetEntry(i);
            if (entry == nullptr) continue;
            name = entry->m_wszName;
            address = entry->m_szAddress;
        }
        CStickyPtr<IInternetConnection> connection = pProvider->CreateReliableConnection();
        if (!connection) continue;
        connection->SetLocalInterfaceName(name.c_str());
        connection->SetLocalAddress(address.c_str());
        router.RegisterConnection(connection.Get(), this);
        if (!connection->Connect(host.c_str(), true, port, &router)) {
            router.UnregisterConnection(connection.Get());
            continue;
        }
        started = true;
        bool drop = false;
        {
            CMutualExclusionLock lock(m_lock);
            // A connect that completed at once may already have won (event 1 on this thread).
            if (m_pConnection.Get() == connection.Get()) continue;
            // This attempt was not in m_pending yet, so neither the winner's event nor Close could
            // drop it. Close sets its flag before taking m_lock, so an attempt either sees the
            // flag here or is already listed when Close empties m_pending.
            if (m_pConnection || IsClosed()) {
                drop = true;
            } else {
                m_pending.push_back(connection);
            }
        }
        // Unregistering first means an event raised by Disconnect no longer reaches the agent.
        if (drop) {
            router.UnregisterConnection(connection.Get());
            connection->Disconnect();
        }
    }
    return started;
}

void CTCPAgent::FillMessage(SMonitorMessage& message, int32_t type) const {
    message.Type = type;
    message.DeviceID = m_command.DeviceID;
    message.MonitorsChain = m_command.MonitorsChain;
    message.Index = m_command.Index;
    message.ReceiveToken = m_command.ReceiveToken;
}

int32_t CTCPAgent::SendMessage(int32_t type, const uint8_t* pData, int32_t length) {
    if (!m_pRelay) return 0;
    SMonitorMessage message;
    FillMessage(message, type);
    message.BinaryData = pData;
    message.BinaryDataSize = length;
    return m_pRelay->DistributeMonitorMessage(message, kForwardingSendMode);
}

void CTCPAgent::LogEvent(const char16_t* text, const char* szAddress, uint32_t port) const {
    if (!IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) return;
    CXMLLogMessage message(text);
    message.AddParameter(u"Address", szAddress != nullptr ? szAddress : "");
    message.AddParameter(u"Port", port);
    message.Log(m_pLogger.Get(), kLogLevelNormal);
}

void CTCPAgent::OnConnectionEvent(IInternetConnection* pConnection, const char* szRemoteAddress,
                                  uint32_t dwRemotePort, int32_t iEvent) {
    TRACE_FRAME("TCPA::MCP");
    if (IsClosed() || pConnection == nullptr) return;
    // Keeps the agent alive through the event, whatever the collection does meanwhile.
    CStickyPtr<CTCPAgent> self(this);
    switch (iEvent) {
        case ceConnected: {
            std::vector<CStickyPtr<IInternetConnection>> losers;
            {
                CMutualExclusionLock lock(m_lock);
                if (m_pConnection) return;  // already connected: a later winner or the single attempt
                m_pConnection = pConnection;
                // The winner may be missing from m_pending if it connected before Connect could
                // list it. The losers leave the list under the lock, so their later disconnect
                // events find no entry and are ignored.
                for (auto& attempt : m_pending) {
                    if (attempt.Get() != pConnection) losers.push_back(attempt);
                }
                m_pending.clear();
            }
            LogEvent(u"Port forwarding client successful connection!", szRemoteAddress, dwRemotePort);
            SendMessage(kMonitorMessageClientConnected, nullptr, 0);
            CForwardingEventRouter& router = CForwardingEventRouter::Instance();
            for (auto& loser : losers) {
                router.UnregisterConnection(loser.Get());
                loser->Disconnect();
            }
            break;
        }
        case ceDataToRead:
            RelayTargetData(pConnection);
            break;
        case ceOutputDrained: {
            CMutualExclusionLock lock(m_lock);
            if (m_pConnection.Get() == pConnection) FlushPendingLocked();
            break;
        }
        case ceDisconnected: {
            bool lastAttemptFailed = false;
            CStickyPtr<IInternetConnection> attempt;  // kept until the router let go of it
            {
                CMutualExclusionLock lock(m_lock);
                if (m_pConnection.Get() != pConnection) {
                    // A losing or failed attempt. When it was the last one and none connected, the
                    // tunnel can never open: it ends as a disconnection (below).
                    auto it = std::find_if(m_pending.begin(), m_pending.end(),
                                           [&](const auto& entry) { return entry.Get() == pConnection; });
                    if (it == m_pending.end()) return;
                    attempt = std::move(*it);
                    m_pending.erase(it);
                    lastAttemptFailed = m_pending.empty() && !m_pConnection;
                }
            }
            if (attempt) {
                CForwardingEventRouter::Instance().UnregisterConnection(attempt.Get());
                if (!lastAttemptFailed) return;
            }
            if (!lastAttemptFailed) {
                LogEvent(u"Port forwarding disconnection from server.", szRemoteAddress, dwRemotePort);
            }
            if (IsClosed()) return;  // closed meanwhile by "Disconnect": that end reported nothing
            if (!lastAttemptFailed) {
                // Set first: a retry under way when the target closed must see it.
                m_bTargetEnded.store(true, std::memory_order_release);
                // Data events may have left bytes unread in the connection, because of a refusal
                // or the read limit, so the rest is relayed before the end is reported.
                if (!DrainEndedTarget(pConnection)) {
                    ScheduleRetry();  // its run ends the tunnel once the last data went
                    return;
                }
            }
            // Also reached when the last attempt failed, so the monitor can get "Client
            // Disconnected" without a "Client Connected" before it.
            EndTunnel();
            break;
        }
        default:
            break;
    }
}

// m_receiveLock is held through reading and sending, so the event thread and the retry task cannot
// relay out of order. m_lock is held only for the check of the connection, not while the relay is
// called.
void CTCPAgent::RelayTargetData(IInternetConnection* pConnection) {
    CMutualExclusionLock receiveLock(m_receiveLock);
    {
        CMutualExclusionLock lock(m_lock);
        if (m_pConnection.Get() != pConnection) return;
    }
    // Data refused before goes first; until it went, the target waits.
    if (!m_undelivered.empty()) return;
    for (int32_t reads = 0; reads < kMaxReadsPerEvent && !IsClosed(); ++reads) {
        const int32_t available = pConnection->GetAvailableReadQueueLength();
        if (available <= 0) return;
        // With 150000 bytes available, three rounds read 61440, 61440 and 27120 bytes, and the
        // third returns because it took all that was available.
        const int32_t wanted = std::min(available, kMaxReadPerMessage);
        if (m_receiveBuffer.size() < static_cast<size_t>(wanted)) m_receiveBuffer.resize(wanted);
        const int32_t received = pConnection->Receive(m_receiveBuffer.data(), wanted);
        if (received <= 0) return;
        // These bytes have left the connection's queue, so they are copied aside before the buffer
        // is reused; a non-empty m_undelivered then blocks further reads.
        if (SendMessage(kMonitorMessageClientData, m_receiveBuffer.data(), received) <= 0) {
            m_undelivered.assign(m_receiveBuffer.data(), m_receiveBuffer.data() + received);
            ScheduleRetry();
            return;
        }
        if (received >= available) return;
    }
}

// RelayTargetData stops after kMaxReadsPerEvent reads, so this calls it until the queue is empty.
// 2000000 bytes take three rounds, leaving 1016960, 33920 and 0. A refusal shows up as a non-empty
// m_undelivered at the start of the next round.
bool CTCPAgent::DrainEndedTarget(IInternetConnection* pConnection) {
    for (;;) {
        if (IsClosed()) return true;
        {
            CMutualExclusionLock receiveLock(m_receiveLock);
            if (!m_undelivered.empty()) return false;
        }
        const int32_t before = pConnection->GetAvailableReadQueueLength();
        if (before <= 0) return true;
        RelayTargetData(pConnection);
        // Every round reads some of what the closed connection holds, or nothing more can be read.
        const int32_t after = pConnection->GetAvailableReadQueueLength();
        if (after >= before) {
            CMutualExclusionLock receiveLock(m_receiveLock);
            return m_undelivered.empty();
        }
    }
}

// The event thread and the retry task may both get here; the exchange lets only the first report
// and close.
void CTCPAgent::EndTunnel() {
    CStickyPtr<CTCPAgentsCollection> owner;
    {
        CMutualExclusionLock lock(m_lock);
        owner = m_pOwner;
    }
    if (IsClosed() || m_bEnding.exchange(true, std::memory_order_acq_rel)) return;  // reported once
    ReportDisconnected();
    if (owner) {
        owner->CloseAgent(this);
    } else {
        Close();
    }
}

bool CTCPAgent::RetryTargetData() {
    TRACE_FRAME("TCPA::RTD");
    CStickyPtr<IInternetConnection> connection;
    {
        CMutualExclusionLock receiveLock(m_receiveLock);
        if (IsClosed()) return false;
        if (!m_undelivered.empty()) {
            if (SendMessage(kMonitorMessageClientData, m_undelivered.data(),
                            static_cast<int32_t>(m_undelivered.size())) <= 0) {
                return true;
            }
            m_undelivered.clear();
        }
        // A delivery starts the count afresh, so kMaxRetries limits refusals in a row, not over
        // the tunnel's life.
        m_iRetries.store(0, std::memory_order_release);
        CMutualExclusionLock lock(m_lock);
        connection = m_pConnection;
    }
    // What the target sent meanwhile was not announced again: read it now.
    if (connection) RelayTargetData(connection.Get());
    // The read above may have been refused in turn. Its own ScheduleRetry does nothing during a
    // run of the task, as the flag is still set, so the result here has to keep the task going.
    CMutualExclusionLock receiveLock(m_receiveLock);
    return !m_undelivered.empty();
}

void CTCPAgent::ScheduleRetry() {
    IScheduler* scheduler = m_pRelay ? m_pRelay->GetScheduler() : nullptr;
    if (scheduler == nullptr || m_bRetryScheduled.exchange(true, std::memory_order_acq_rel)) return;
    AddRef();  // held by the queued retry; given back by its last run or its abort
    scheduler->Schedule(kRetryDelayUs, "port forwarding data retry", nullptr, &RetryTask, &RetryAbort,
                        reinterpret_cast<uintptr_t>(this), 0);
}

void CTCPAgent::RetryTask(IScheduler*, uintptr_t context1, uintptr_t, bool* pbReschedule) {
    auto* self = reinterpret_cast<CTCPAgent*>(context1);
    *pbReschedule = false;
    const bool bWaiting = self->RetryTargetData();
    if (!bWaiting && self->m_bTargetEnded.load(std::memory_order_acquire) && !self->IsClosed()) {
        // The target had closed: its last data went, now the disconnection follows.
        CStickyPtr<IInternetConnection> connection;
        {
            CMutualExclusionLock lock(self->m_lock);
            connection = self->m_pConnection;
        }
        // When draining is refused again, the tunnel stays open and the recheck at the end queues
        // another run.
        if (!connection || self->DrainEndedTarget(connection.Get())) {
            self->EndTunnel();
        }
    }
    if (bWaiting) {
        // fetch_add returns the old count: the 2999th refusal in a row still reschedules, the
        // 3000th ends the tunnel. m_bRetryScheduled stays set across reschedules, so no second
        // task is queued.
        if (self->m_iRetries.fetch_add(1, std::memory_order_acq_rel) + 1 < kMaxRetries) {
            *pbReschedule = true;  // the run keeps its reference
            return;
        }
        // The requester takes nothing any more: this tunnel ends, the others go on.
        self->EndTunnel();
    }
    self->m_bRetryScheduled.store(false, std::memory_order_release);
    // A refusal that came between the last check and the flag scheduled nothing: look once more.
    // So did a target that closed while this run was under way.
    if (!self->IsClosed()) {
        CMutualExclusionLock receiveLock(self->m_receiveLock);
        if (!self->m_undelivered.empty() || self->m_bTargetEnded.load(std::memory_order_acquire))
            self->ScheduleRetry();
    }
    // May destroy the agent, so it comes after the last use of self and after the lock above is
    // released.
    self->Release();
}

void CTCPAgent::RetryAbort(IScheduler*, uintptr_t context1, uintptr_t) {
    auto* self = reinterpret_cast<CTCPAgent*>(context1);
    self->m_bRetryScheduled.store(false, std::memory_order_release);
    self->Release();
}

void CTCPAgent::FlushPendingLocked() {
    IInternetConnection* connection = m_pConnection.Get();
    if (connection == nullptr) return;
    while (!m_waiting.empty()) {
        std::vector<uint8_t>& front = m_waiting.front();
        // With a block of 10000 bytes, an offset of 4000 and room for 2500, left is 6000 and chunk
        // 2500; the offset becomes 6500 and the block stays in front.
        const int32_t left = static_cast<int32_t>(front.size() - m_waitingOffset);
        const int32_t room =
            std::min(connection->GetAvailableWriteQueueLength(), connection->GetMaximalWriteQueueLength());
        const int32_t chunk = std::min(left, room);
        if (chunk <= 0) return;
        // The offset and the count move only after the whole chunk was taken, so otherwise the
        // same bytes are offered again at the next flush.
        if (connection->Send(front.data() + m_waitingOffset, chunk, nullptr) != chunk) return;
        m_waitingOffset += static_cast<size_t>(chunk);
        m_waitingBytes -= static_cast<size_t>(chunk);
        if (m_waitingOffset == front.size()) {
            m_waiting.pop_front();
            m_waitingOffset = 0;
        }
    }
}

EForwardResult CTCPAgent::SendToTarget(const uint8_t* pData, int32_t length) {
    TRACE_FRAME("TCPA::Send");
    // Close may still run between this check and the lock; it empties m_pConnection, so data then
    // gets NotReady and is not queued.
    if (IsClosed()) return EForwardResult::Closed;
    CMutualExclusionLock lock(m_lock);
    if (!m_pConnection) return length <= 0 ? EForwardResult::Taken : EForwardResult::NotReady;
    if (length <= 0 || pData == nullptr) return EForwardResult::Taken;
    // With 4194000 bytes waiting, a block of 304 still fits and one of 305 is refused whole; what
    // already waits stays.
    if (m_waitingBytes + static_cast<size_t>(length) > kMaxPendingBytes) return EForwardResult::Stuck;
    m_waiting.emplace_back(pData, pData + length);
    m_waitingBytes += static_cast<size_t>(length);
    FlushPendingLocked();
    return EForwardResult::Taken;
}

// Works on a closed agent too, because Close leaves m_pRelay and m_command alone; FindAgent in the
// collection relies on that.
void CTCPAgent::ReportDisconnected() {
    SendMessage(kMonitorMessageClientDisconnected, nullptr, 0);
}

// Everything is moved out under m_lock and disconnected after unlocking. The collection and its
// agents refer to each other by counted references; giving up m_pOwner here breaks that cycle.
void CTCPAgent::Close() {
    if (m_bClosed.exchange(true, std::memory_order_acq_rel)) return;
    CStickyPtr<IInternetConnection> connection;
    std::vector<CStickyPtr<IInternetConnection>> pending;
    CStickyPtr<CTCPAgentsCollection> owner;
    {
        CMutualExclusionLock lock(m_lock);
        connection = std::move(m_pConnection);
        pending.swap(m_pending);
        owner = std::move(m_pOwner);
        m_waiting.clear();
        m_waitingOffset = 0;
        m_waitingBytes = 0;
    }
    {
        // Not nested in m_lock: RelayTargetData takes m_receiveLock first, and the opposite order
        // could deadlock.
        CMutualExclusionLock receiveLock(m_receiveLock);
        m_undelivered.clear();
    }
    CForwardingEventRouter& router = CForwardingEventRouter::Instance();
    if (connection) {
        router.UnregisterConnection(connection.Get());
        connection->Disconnect();
    }
    for (auto& attempt : pending) {
        router.UnregisterConnection(attempt.Get());
        attempt->Disconnect();
    }
}
