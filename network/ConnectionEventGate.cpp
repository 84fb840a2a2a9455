/*
 * Orders connection events through compare-and-exchange steps on one atomic word, the phase in its
 * low four bits and kept events above, and gives each send handler a single report by clearing its
 * pointer.
 */
#include "network/ConnectionEventGate.h"

#include "foundation/TraceFrame.h"

bool CConnectionEventGate::Admit(int32_t iEvent) {
    switch (iEvent) {
        case ceConnected:
            return Move(phAttempt, phConnecting);
        case ceDataToRead:
            if (GetPhase() == phConnected) return true;
            Defer(dfInput);
            return false;
        case ceOutputDrained:
            if (GetPhase() == phConnected) return true;
            Defer(dfOutput);
            return false;
        case ceDisconnected:
            if (Move(phConnected, phClosed) || Move(phAttempt, phClosed)) return true;
            Defer(dfDisconnect);
            return false;
        default:
            return false;
    }
}

bool CConnectionEventGate::Defer(int32_t iBit) {
    int32_t state = m_state.load(std::memory_order_acquire);
    // A failed exchange reloads `state`, so the phase is tested again before a bit is kept.
    while ((state & kPhaseMask) == phConnecting) {
        if (m_state.compare_exchange_weak(state, state | iBit, std::memory_order_acq_rel)) return true;
    }
    return false;
}

int32_t CConnectionEventGate::FinishConnected() {
    int32_t state = m_state.load(std::memory_order_acquire);
    while ((state & kPhaseMask) == phConnecting) {
        // Storing the bare phase clears the kept bits in the same step that returns them: 0x54
        // becomes 2 and yields 0x50, input and disconnection.
        if (m_state.compare_exchange_weak(state, phConnected, std::memory_order_acq_rel)) return state & ~kPhaseMask;
    }
    return 0;
}

CSendCompletion& CSendCompletion::operator=(CSendCompletion&& other) noexcept {
    if (this != &other) {
        // The block still pending here must be reported before its handler is overwritten.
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
    // Cleared before the call, so a nested Complete from the handler returns false.
    m_pHandler = nullptr;
    handler->HandleTransportData(m_pData, iBytesSent, iResult);
    return true;
}
