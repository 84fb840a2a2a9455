// The UART-over-TCP bridge of one sensor (see WSDevice.h).
#include <algorithm>

#include "foundation/TraceFrame.h"
#include "sensors/WSDevice.h"
#include "sensors/WSParameterCatalog.h"
#include "sensors/WSUartPortRouter.h"

void CWSDevice::SetBridgeServices(IWiredSender* pSender, INetworkConnectionsProvider* pProvider,
                                  IScheduler* pScheduler) {
    CMutualExclusionLock lock(m_bridgeMutex);
    // Stopping is final: services given afterwards are not stored, so no new references are held.
    if (m_bBridgeStopped) return;
    m_pSender = pSender;
    m_pProvider = pProvider;
    m_pScheduler = pScheduler;
}

// Works in three steps so that m_bridgeMutex is free during outside calls: the old state is moved
// out under the lock, then closed and the new listener opened without it, and finally the lock is
// taken again to store the listener.
void CWSDevice::UpdateUartTcpPort() {
    TRACE_FRAME("WSD::UUTP");
    const CWSParameterBlock value = m_parameters.Get(wspUartTcpPort);
    if (!value || value->size() != 2) return;
    // Low byte first: 0x90,0x1F gives 0x1F90, port 8080.
    const uint16_t port = static_cast<uint16_t>((*value)[0] | ((*value)[1] << 8));

    uint16_t oldPort;
    CStickyPtr<IConnectionsListener> oldListener;
    std::vector<CStickyPtr<IInternetConnection>> oldConnections;
    INetworkConnectionsProvider* provider;
    {
        CMutualExclusionLock lock(m_bridgeMutex);
        if (m_bBridgeStopped || port == m_wUartTcpPort) return;
        oldPort = m_wUartTcpPort;
        oldListener = std::move(m_pListener);
        oldConnections.swap(m_connections);
        // Set together with emptying the listener and the client list, so from here OnConnected
        // turns away late connections of the old port.
        m_wUartTcpPort = port;
        provider = m_pProvider;
    }
    CloseBridgeObjects(oldPort, std::move(oldListener), std::move(oldConnections));
    if (port == 0 || provider == nullptr) return;

    CWSUartPortRouter& router = CWSUartPortRouter::Instance();
    // The route comes first: the listener may accept before CreateConnectionsServer returns.
    if (!router.Register(port, this)) return;
    uint32_t listenPort = port;
    CStickyPtr<IConnectionsListener> listener =
        provider->CreateConnectionsServer(nullptr, &listenPort, &router);
    // Without a listener the route has no use, and leaving it would keep the router's reference to
    // this sensor.
    if (!listener) {
        router.Unregister(port, this);
        return;
    }
    {
        CMutualExclusionLock lock(m_bridgeMutex);
        // The lock was free while the listener opened, so StopUartBridge may have run; it could
        // not see this listener, which therefore has to be closed here.
        if (!m_bBridgeStopped && m_wUartTcpPort == port) {
            m_pListener = std::move(listener);
            return;
        }
    }
    // Stopped (or moved on) meanwhile: this listener is not wanted.
    CloseBridgeObjects(port, std::move(listener), {});
}

uint16_t CWSDevice::GetUartTcpPort() const {
    CMutualExclusionLock lock(m_bridgeMutex);
    return m_wUartTcpPort;
}

bool CWSDevice::IsUartListening() const {
    CMutualExclusionLock lock(m_bridgeMutex);
    return static_cast<bool>(m_pListener);
}

int32_t CWSDevice::GetUartClientCount() const {
    CMutualExclusionLock lock(m_bridgeMutex);
    return static_cast<int32_t>(m_connections.size());
}

void CWSDevice::StopUartBridge() {
    TRACE_FRAME("WSD::SUB");
    uint16_t port;
    CStickyPtr<IConnectionsListener> listener;
    std::vector<CStickyPtr<IInternetConnection>> connections;
    CStickyPtr<IScheduler> scheduler;
    {
        CMutualExclusionLock lock(m_bridgeMutex);
        // Set under the same lock that empties the state: an UpdateUartTcpPort still opening a
        // listener finds the flag and closes it itself, and ScheduleUartSend gives up when it sees
        // it.
        m_bBridgeStopped = true;
        port = m_wUartTcpPort;
        listener = std::move(m_pListener);
        connections.swap(m_connections);
        scheduler = std::move(m_pScheduler);
        m_pSender = nullptr;
        m_pProvider = nullptr;
    }
    CloseBridgeObjects(port, std::move(listener), std::move(connections));
    // The route may exist without a listener (a failed listen is unregistered at once, so only briefly).
    CWSUartPortRouter::Instance().Unregister(port, this);
    // The queued paced send holds a reference; its abort drops it.
    if (scheduler) scheduler->RemoveTaskWithContexts(&m_sendTask, nullptr, 0, 0);
}

void CWSDevice::CloseBridgeObjects(uint16_t port, CStickyPtr<IConnectionsListener> listener,
                                   std::vector<CStickyPtr<IInternetConnection>> connections) {
    if (listener) {
        // The route goes first, so an accept already under way finds no sensor and closes its socket.
        CWSUartPortRouter::Instance().Unregister(port, this);
        listener->Disconnect();
    }
    // These connections have already left m_connections, so a disconnect event for one of them
    // finds nothing to remove in OnDisconnected.
    for (const CStickyPtr<IInternetConnection>& connection : connections) connection->Disconnect();
}

// Every path returns 0, also for a null connection or an ignored event.
int32_t CWSDevice::ManageConnectionProtocol(bool, const char*, const char*, uint32_t, const char*,
                                            uint32_t dwLocalPort, IInternetConnection* pConnection,
                                            int32_t iEvent, INetworkConnectionsProvider*) {
    TRACE_FRAME("WSD::MCP");
    if (pConnection == nullptr) return 0;
    switch (iEvent) {
        case ceConnected:
            OnConnected(dwLocalPort, pConnection);
            break;
        case ceDataToRead:
            OnDataToRead(pConnection);
            break;
        case ceDisconnected:
            OnDisconnected(pConnection);
            break;
        default:
            break;
    }
    return 0;
}

void CWSDevice::OnConnected(uint32_t dwLocalPort, IInternetConnection* pConnection) {
    bool bKept = false;
    {
        CMutualExclusionLock lock(m_bridgeMutex);
        // The limit is tested under the same lock as the insertion, so two connections accepted at
        // once cannot both take the last place.
        if (!m_bBridgeStopped && m_pListener && dwLocalPort == m_wUartTcpPort &&
            static_cast<int32_t>(m_connections.size()) < kMaxUartClients) {
            m_connections.emplace_back(pConnection);
            bKept = true;
        }
    }
    // A connection of a port the bridge no longer follows, or one client too many.
    if (!bKept) pConnection->Disconnect();
}

bool CWSDevice::IsClient(IInternetConnection* pConnection) {
    CMutualExclusionLock lock(m_bridgeMutex);
    return std::any_of(
        m_connections.begin(), m_connections.end(),
        [pConnection](const CStickyPtr<IInternetConnection>& c) { return c.Get() == pConnection; });
}

void CWSDevice::OnDataToRead(IInternetConnection* pConnection) {
    // Covers connections that were refused or that a port change or stop took out of the set;
    // their bytes must not reach the sensor. IsClient releases m_bridgeMutex before m_outputMutex
    // is taken below, which keeps the lock order.
    if (!IsClient(pConnection)) {
        pConnection->Disconnect();
        return;
    }
    bool bCommitted = false;
    bool bWasEmpty = false;
    {
        CMutualExclusionLock lock(m_outputMutex);
        // The queue is created on the first data event and published only once its memory is
        // reserved; if that fails, a later event tries again.
        if (!m_pUartOutputQueue) {
            CStickyPtr<CSafeStreamBuffer> created = MakeSticky<CSafeStreamBuffer>();
            if (!created->Reserve(kUartQueueSize)) return;
            m_pUartOutputQueue = created;
        }
        CSafeStreamBuffer& queue = *m_pUartOutputQueue;
        // Sampled before this event adds bytes, because it decides whether the first message gets
        // the shorter delay.
        bWasEmpty = !queue.IsDataAvailable();
        for (int32_t i = 0; i < kMaxReadsPerEvent; ++i) {
            const int32_t available = pConnection->GetAvailableReadQueueLength();
            if (available <= 0) break;
            // What does not fit stays in the connection (the client's sending waits) until the paced
            // sender has made room.
            const int32_t size = std::min(available, queue.GetContiguousFreeSize());
            if (size <= 0) break;
            uint8_t* block = queue.AllocateBlock(size);
            if (block == nullptr) break;
            const int32_t received = pConnection->Receive(block, size);
            if (received <= 0) {
                // An allocated block must be committed even when nothing was received; committing
                // 0 of `size` bytes adds no data.
                queue.CommitWriteBlock(block, 0, size);
                break;
            }
            queue.CommitWriteBlock(block, received, size);
            bCommitted = true;
        }
    }
    // Called after the block above, since ScheduleUartSend takes m_outputMutex itself.
    if (bCommitted) ScheduleUartSend(bWasEmpty);
}

void CWSDevice::OnDisconnected(IInternetConnection* pConnection) {
    // Declared before the lock and so destroyed after it: if this is the last reference, the
    // connection is destroyed with m_bridgeMutex free.
    CStickyPtr<IInternetConnection> released;  // dropped after the lock
    CMutualExclusionLock lock(m_bridgeMutex);
    auto found = std::find_if(
        m_connections.begin(), m_connections.end(),
        [pConnection](const CStickyPtr<IInternetConnection>& c) { return c.Get() == pConnection; });
    if (found == m_connections.end()) return;
    released = std::move(*found);
    m_connections.erase(found);
}

void CWSDevice::SendUartToTcpClients(const uint8_t* bytes, int32_t length) {
    TRACE_FRAME("WSD::SUTTC");
    if (bytes == nullptr || length <= 0) return;
    std::vector<CStickyPtr<IInternetConnection>> connections;
    {
        CMutualExclusionLock lock(m_bridgeMutex);
        // Copying the counted pointers keeps each connection alive through the sends, even if it
        // is dropped from the set meanwhile.
        connections = m_connections;
    }
    // Sends copy into each connection's queue and never wait, so a slow client holds up no one.
    for (const CStickyPtr<IInternetConnection>& connection : connections)
        connection->Send(bytes, length, nullptr);
}

int64_t CWSDevice::GetUartSendDelay(int32_t waiting, uint32_t baudIndex, bool first) {
    const int32_t baud = GetWSBaudRate(baudIndex);
    if (baud <= 0) return -1;
    // At 9600 baud a later message waits 96 * 8,000,000 / 9600 = 80,000 us, the time the sensor
    // needs to put out a full message. A first message with 10 bytes waiting lacks 86 and waits
    // 71,666 us; with 96 or more waiting it goes without delay.
    const int64_t chars = first ? (waiting < kUartChunkSize ? kUartChunkSize - waiting : 0) : kUartChunkSize;
    return chars * kUartBitTimesPerCharUs / baud;
}

void CWSDevice::ScheduleUartSend(bool first) {
    TRACE_FRAME("WSD::SUS");
    CStickyPtr<IScheduler> scheduler;
    int64_t delay;
    {
        // Checking and setting the armed flag under one lock keeps two threads from both queueing
        // a run. m_bridgeMutex is taken inside it, in the order the class requires.
        CMutualExclusionLock lock(m_outputMutex);
        if (m_bSendArmed || !m_pUartOutputQueue) return;
        const int32_t waiting = m_pUartOutputQueue->GetDataSize();
        if (waiting <= 0) return;
        const uint32_t baudIndex = m_parameters.GetUInt16(wspUartBaudRate, kWSDefaultBaudRateIndex);
        delay = GetUartSendDelay(waiting, baudIndex, first);
        if (delay < 0) return;  // no such baud rate: the bytes wait
        {
            CMutualExclusionLock bridgeLock(m_bridgeMutex);
            if (m_bBridgeStopped) return;
            scheduler = m_pScheduler;
        }
        if (!scheduler) return;
        // Set before Schedule is called, because the run may start at once on the scheduler thread
        // and clears the flag itself.
        m_bSendArmed = true;
    }
    AddRef();  // the queued run's reference
    // The reference is given back exactly once: by ExecuteUartSend after a run, by AbortUartSend
    // when the task is removed, or here when scheduling fails.
    if (!scheduler->Schedule(delay, "send uart to sensor", &m_sendTask, nullptr, nullptr, 0, 0)) {
        {
            CMutualExclusionLock lock(m_outputMutex);
            m_bSendArmed = false;
        }
        Release();
    }
}

void CWSDevice::SendUartChunk() {
    TRACE_FRAME("WSD::SUC");
    CStickyPtr<CSafeStreamBuffer> queue = GetUartOutputQueue();
    CStickyPtr<IWiredSender> sender;
    {
        CMutualExclusionLock lock(m_bridgeMutex);
        // The local reference keeps the sender alive for this message even if StopUartBridge lets
        // go of it now.
        sender = m_pSender;
    }
    if (queue && sender) {
        int32_t size = 0;
        const uint8_t* block = queue->PeekBlockToRead(&size);
        if (block != nullptr && size > 0) {
            const int32_t count = std::min(size, kUartChunkSize);
            // `block` points into the queue, so it is sent before its bytes are released. Only
            // `count` bytes are released: with 200 readable, 96 go now and 104 stay for later
            // runs.
            sender->SendToWire(wcSet, kWireIndexUart, GetAddress(), static_cast<uint16_t>(count), block);
            queue->ReleaseReadBlock(block, count);
        }
    }
    {
        CMutualExclusionLock lock(m_outputMutex);
        // Must be cleared before ScheduleUartSend below, which returns at once while the flag is
        // set and would end the chain of messages.
        m_bSendArmed = false;
    }
    ScheduleUartSend(false);
}

void CWSDevice::ExecuteUartSend(IScheduler*, uintptr_t, uintptr_t, bool*) {
    SendUartChunk();
    // A follow-up run armed by SendUartChunk has taken its own reference by now, so the sensor
    // outlives this release while one is queued.
    Release();  // the run's reference; may destroy the sensor
}

// Stands in for ExecuteUartSend when the queued task is dropped: nothing is sent or armed again,
// but the flag and the reference are given back just the same. Release comes after the lock's
// scope because it may destroy the sensor together with its mutex.
void CWSDevice::AbortUartSend(IScheduler*, uintptr_t, uintptr_t) {
    {
        CMutualExclusionLock lock(m_outputMutex);
        m_bSendArmed = false;
    }
    Release();
}
