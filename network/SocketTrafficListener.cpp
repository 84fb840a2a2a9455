/*
 * Forwards each call to the one manager it owns, which does the waiting and the handler
 * bookkeeping; no state or locking is added here.
 */
#include "network/SocketTrafficListener.h"

#include "foundation/TraceFrame.h"

int32_t CSocketTrafficListener::Wait(uint32_t timeoutMs) {
    TRACE_FRAME("STL::Wait");
    return m_manager.Wait(timeoutMs);
}

int64_t CSocketTrafficListener::GetAndResetIdleTime() { return m_manager.GetAndResetIdleTime(); }

void CSocketTrafficListener::AddHandler(ISocketTrafficHandler* pHandler) {
    TRACE_FRAME("STL::AH");
    m_manager.AddHandler(pHandler);
}

void CSocketTrafficListener::RemoveHandler(ISocketTrafficHandler* pHandler) {
    TRACE_FRAME("STL::RH");
    m_manager.RemoveHandler(pHandler);
}

void CSocketTrafficListener::RemoveHandlerBeforeClose(ISocketTrafficHandler* pHandler) {
    // The extra true is all that sets this removal apart from RemoveHandler, which leaves that
    // argument at its default.
    m_manager.RemoveHandler(pHandler, true);
}

void CSocketTrafficListener::UpdateHandler(ISocketTrafficHandler* pHandler) { m_manager.UpdateHandler(pHandler); }

void CSocketTrafficListener::WakeWaiters() { m_manager.WakeWaiters(); }
