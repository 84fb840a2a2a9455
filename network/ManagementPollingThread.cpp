#include "network/ManagementPollingThread.h"

#include "foundation/Stopwatch.h"
#include "foundation/TraceFrame.h"

void CManagementPollingThread::SetContext(IPollingContext* pOwner) {
    TRACE_FRAME("MPT::SC");
    m_pOwner = pOwner;
}

void CManagementPollingThread::SetSocketTrafficListener(ISocketTrafficListener* pListener) {
    m_pListener.store(pListener, std::memory_order_release);
}

void CManagementPollingThread::Stop() {
    TRACE_FRAME("MPT::Stop");
    m_bStopRequested.store(true, std::memory_order_release);
    m_bRunning.store(false, std::memory_order_release);
    m_wakeEvent.Set();
}

int64_t CManagementPollingThread::GetAndResetIdleTime() {
    int64_t idle = m_llIdleTime.exchange(0, std::memory_order_acq_rel);
    ISocketTrafficListener* listener = m_pListener.load(std::memory_order_acquire);
    if (listener != nullptr) idle += listener->GetAndResetIdleTime();
    return idle;
}

uint32_t CManagementPollingThread::Run(uintptr_t) {
    TRACE_FRAME("MPT::Run");
    const char* szState = "start";
    TRACE_VARIABLE("szState", &szState, tvtString);
    CStickyPtr<CManagementPollingThread> self(this);  // the loop keeps the object alive
    m_iRunningLoops.fetch_add(1, std::memory_order_acq_rel);
    m_bRunning.store(true, std::memory_order_release);

    IPollingContext* owner = m_pOwner.Get();
    if (owner != nullptr) {
        CStickyPtr<IScheduler> scheduler(owner->GetScheduler());
        // A Stop that came before this loop started is seen after the reset: it is never lost.
        m_wakeEvent.Reset();
        while (scheduler && ShouldRun()) {
            uint32_t waitMs = kMaxWaitMs;
            szState = "poll scheduler";
            scheduler->Poll();
            if (!ShouldRun()) break;
            szState = "time to next task";
            int64_t llMicroseconds = 0;
            if (scheduler->GetTimeToNextTask(&llMicroseconds)) {
                const int64_t llMilliseconds = llMicroseconds / 1000;
                if (llMilliseconds < static_cast<int64_t>(kMaxWaitMs)) {
                    waitMs = llMilliseconds > 0 ? static_cast<uint32_t>(llMilliseconds) : 0;
                }
            }
            ISocketTrafficListener* listener = m_pListener.load(std::memory_order_acquire);
            if (listener != nullptr) {
                szState = "wait on sockets";
                const int32_t result = listener->Wait(waitMs);
                // The time went by waiting on the sockets or serving them.
                if (result == ISocketTrafficListener::kWaitHandled ||
                    result == ISocketTrafficListener::kWaitTimedOut) {
                    continue;
                }
            }
            szState = "wait on event";
            const int64_t llBefore = GetClockTicks();
            m_wakeEvent.Wait(waitMs);
            m_llIdleTime.fetch_add(GetClockTicks() - llBefore, std::memory_order_acq_rel);
        }
    }
    szState = "end";
    m_iRunningLoops.fetch_sub(1, std::memory_order_acq_rel);
    return 0;
}
