#include "sensors/WSDevice.h"

#include "foundation/TraceFrame.h"
#include "sensors/WSParameterCatalog.h"

CWSDevice::CWSDevice(uint16_t address)
    : m_wAddress(address), m_sendTask(this, &CWSDevice::ExecuteUartSend, &CWSDevice::AbortUartSend) {
    m_parameters.SetAddress(address);
}

CWSDevice::~CWSDevice() {
    TRACE_FRAME("WSD::~WSD");
    // No paced send is queued and no port is routed here (each would hold a reference); a listener
    // whose route could not be made, and its connections, may remain.
    CStickyPtr<IConnectionsListener> listener;
    std::vector<CStickyPtr<IInternetConnection>> connections;
    {
        CMutualExclusionLock lock(m_bridgeMutex);
        m_bBridgeStopped = true;
        listener = std::move(m_pListener);
        connections.swap(m_connections);
    }
    if (listener) listener->Disconnect();
    for (const CStickyPtr<IInternetConnection>& connection : connections) connection->Disconnect();
    // The blocks are shared: emptying the table frees those no one else holds.
    m_parameters.Clear();
}

void CWSDevice::HandleReport(const SWireFrameHeader& header, const uint8_t* data,
                             CWSParameterChanges& changes) {
    TRACE_FRAME("WSD::HR");
    if (header.Command != wcReport) return;
    if (header.Index == kWireIndexUart) {
        QueueUartInput(data, header.Size);
        if (data != nullptr && header.Size > 0) SendUartToTcpClients(data, header.Size);
    } else {
        m_parameters.Set(header.Index, header.Size, data, changes);
        // An empty bundle: the sensor has nothing more to send.
        if (header.Index == kWireIndexBundle && header.Size == 0) m_parameters.SetMissingParameters(false);
    }
    const uint16_t reported = m_parameters.GetAddress();
    if (reported != m_wAddress.load()) m_wAddress.store(reported);
    UpdateUartTcpPort();
}

CStickyPtr<CSafeStreamBuffer> CWSDevice::GetUartInputQueue() const {
    CMutualExclusionLock lock(m_queueMutex);
    return m_pUartInputQueue;
}

CStickyPtr<CSafeStreamBuffer> CWSDevice::GetUartOutputQueue() const {
    CMutualExclusionLock lock(m_outputMutex);
    return m_pUartOutputQueue;
}

bool CWSDevice::ServeUartInput(const std::function<bool(const uint8_t*, int32_t)>& send) {
    TRACE_FRAME("WSD::SUI");
    CStickyPtr<CSafeStreamBuffer> queue = GetUartInputQueue();
    CMutualExclusionLock lock(m_inputReadMutex);
    int32_t size = 0;
    const uint8_t* block = queue ? queue->PeekBlockToRead(&size) : nullptr;
    if (block == nullptr || size <= 0) return send(nullptr, 0);
    if (!send(block, size)) return false;
    queue->ReleaseReadBlock(block, size);
    return true;
}

void CWSDevice::QueueUartInput(const uint8_t* data, int32_t length) {
    if (data == nullptr || length <= 0) return;
    CStickyPtr<CSafeStreamBuffer> queue;
    {
        CMutualExclusionLock lock(m_queueMutex);
        if (!m_pUartInputQueue) {
            CStickyPtr<CSafeStreamBuffer> created = MakeSticky<CSafeStreamBuffer>();
            if (!created->Reserve(kUartQueueSize)) return;
            m_pUartInputQueue = created;
        }
        queue = m_pUartInputQueue;
    }
    // A full queue keeps what fits: the page reads the oldest bytes first.
    queue->Write(data, length);
}
