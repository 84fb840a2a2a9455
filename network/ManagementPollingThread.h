#pragma once
#include <atomic>
#include <cstdint>

#include "foundation/ManualResetEvent.h"
#include "foundation/MutualExclusion.h"
#include "foundation/SimpleThread.h"
#include "foundation/Sticky.h"
#include "network/PollingContext.h"
#include "network/SocketTrafficHandler.h"

// The worker loop that drives the relay server's timed work and its sockets. Each pass runs the
// owner's scheduler's due tasks, then lets the socket traffic listener wait for socket readiness for
// at most 100 ms (less when the next task is due sooner) and serve the ready sockets; without a
// listener, or when it has nothing to wait for, the pass waits on the object's own wake event instead.
//
// Created as AutoDeleteThreadObjectImpl<CManagementPollingThread>. The owner sets the context and the
// listener while the object is not running, then calls Start(kThreadName, 0) once per thread wanted:
// every thread runs the same loop (the scheduler skips a pass when another thread holds it, and the
// listener gives each socket to one thread at a time). Each running loop holds a reference to the
// object. Stop ends every loop: at once for a loop waiting on the event, after the listener's wait
// (at most 100 ms) otherwise.
class CManagementPollingThread : public CSimpleThread, public virtual ISticky {
public:
    static constexpr const char* kThreadName = "QVX Polling";
    static constexpr uint32_t kMaxWaitMs = 100;  // the longest a pass waits before it polls the scheduler again

    CManagementPollingThread() = default;
    // Releases the owner context. The loops hold references, so none runs any more.
    ~CManagementPollingThread() override = default;

    // Replaces the counted owner reference (the new one is added before the old one goes). Call while
    // no loop runs.
    void SetContext(IPollingContext* pOwner);
    // The readiness loop the passes wait on (not counted; it must outlive the loops). Null: none.
    void SetSocketTrafficListener(ISocketTrafficListener* pListener);
    // Ends every loop and wakes the ones waiting on the event; it does not wait for them. Final: loops
    // started after Stop end at once. Any thread.
    void Stop();
    // Ticks spent waiting: the loops' own event waits plus the listener's blocked time (when a listener
    // is set); both counts restart from 0. Any thread.
    int64_t GetAndResetIdleTime();
    // The loops running now (for orderly shutdown and tests). Any thread.
    int32_t GetRunningLoops() const { return m_iRunningLoops.load(std::memory_order_acquire); }

protected:
    // The loop; the parameter is ignored. Returns 0.
    uint32_t Run(uintptr_t parameter) override;

private:
    bool ShouldRun() const {
        return m_bRunning.load(std::memory_order_acquire) && !m_bStopRequested.load(std::memory_order_acquire);
    }

    CStickyPtr<IPollingContext> m_pOwner;
    std::atomic<ISocketTrafficListener*> m_pListener{nullptr};
    std::atomic<int64_t> m_llIdleTime{0};
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bStopRequested{false};
    std::atomic<int32_t> m_iRunningLoops{0};
    CManualResetEvent m_wakeEvent;
};
