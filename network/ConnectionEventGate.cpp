#include "network/ConnectionEventGate.h"

#include "foundation/TraceFrame.h"

bool CConnectionEventGate::Admit(int32_t iEvent) {
    switch (iEvent) {
        case ceConnected:
            return Move(phAttempt, phConnected);
        case ceDataToRead:
        case ceOutputDrained:
            return m_phase.load(std::memory_order_acquire) == phConnected;
        case ceDisconnected:
            return Move(phConnected, phClosed) || Move(phAttempt, phClosed);
        default:
            return false;
    }
}

CSendCompletion& CSendCompletion::operator=(CSendCompletion&& other) noexcept {
    if (this != &other) {
        Complete(0, kTransportDroppedOnClose);
        m_pData = other.m_pData;
        m_pHandler = other.m_pHandler;
        other.m_pHandler = nullptr;
    }
    return *this;
}

bool CSendCompletion::Complete(int32_t iBytesSent, int32_t iResult) {
    TRACE_FRAME("SC::Comp");
    IDataTransportHandler* handler = m_pHandler;
    if (handler == nullptr) return false;
    m_pHandler = nullptr;
    handler->HandleTransportData(m_pData, iBytesSent, iResult);
    return true;
}
