#include "sensors/WSDevice.h"

#include "foundation/TraceFrame.h"
#include "sensors/WSParameterCatalog.h"

CWSDevice::CWSDevice(uint16_t address) : m_wAddress(address) {
    m_parameters.SetAddress(address);
}

CWSDevice::~CWSDevice() {
    TRACE_FRAME("WSD::~WSD");
    // The blocks are shared: emptying the table frees those no one else holds.
    m_parameters.Clear();
}

void CWSDevice::HandleReport(const SWireFrameHeader& header, const uint8_t* data,
                             CWSParameterChanges& changes) {
    TRACE_FRAME("WSD::HR");
    if (header.Command != wcReport) return;
    if (header.Index == kWireIndexUart) {
        QueueUartInput(data, header.Size);
    } else {
        m_parameters.Set(header.Index, header.Size, data, changes);
        // An empty bundle: the sensor has nothing more to send.
        if (header.Index == kWireIndexBundle && header.Size == 0) m_parameters.SetMissingParameters(false);
    }
    const uint16_t reported = m_parameters.GetAddress();
    if (reported != m_wAddress.load()) m_wAddress.store(reported);
}

CStickyPtr<CSafeStreamBuffer> CWSDevice::GetUartInputQueue() const {
    CMutualExclusionLock lock(m_queueMutex);
    return m_pUartInputQueue;
}

void CWSDevice::QueueUartInput(const uint8_t* data, int32_t length) {
    if (length <= 0) return;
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
