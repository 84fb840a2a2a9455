#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "foundation/ManualResetEvent.h"
#include "foundation/MutualExclusion.h"
#include "foundation/SimpleThread.h"
#include "foundation/Sticky.h"
#include "network/PollingContext.h"
#include "network/SocketTrafficHandler.h"

// The worker loop that drives the relay server's timed work and its sockets. Each pass runs the
// owner's scheduler's due tasks, then lets the socket traffic listener wait for socket readiness for
// at most 100 ms (less when the next task is due sooner, rounded up to whole milliseconds so that a
// task not due yet never makes a zero wait) and serve the ready sockets; without a
// listener, or when it has nothing to wait for, the pass waits on the object's own wake event instead.
// Once kQuietPassesBeforeIdle passes in a row served no socket, a wait may last up to the idle limit
// (1 s unless SetIdleMaxWait says otherwise) instead of 100 ms, until a pass serves a socket again: an
// idle program wakes for its due tasks only. (A pass whose listener had nothing to wait for still
// waits at most 100 ms: the listener cannot wake a loop that is not waiting in it.) A run scheduled from
// another thread that becomes the next one due wakes the waits (the loops install a hook in the owner's
// scheduler while they run: one polling object per scheduler), as does a socket registered with the listener
// meanwhile.
//
// Created as AutoDeleteThreadObjectImpl<CManagementPollingThread>. The owner sets the context and the
// listener while the object is not running, then calls Start(kThreadName, 0) once per thread wanted:
// every thread runs the same loop (the scheduler skips a pass when another thread holds it, and the
// listener gives each socket to one thread at a time). Each started thread holds a reference to the
// object from its start to the end of its loop. Stop ends every loop: at once for a loop waiting on
// the event or on the listener (which it wakes), else after the pass under way (a thread's first wait
// on the listener, which the listener cannot wake yet, may run to its time-out, at most 100 ms);
// WaitForExit then waits for every thread the object started, so that the last reference, and with it
// the owner context, is dropped by the joining thread and never by a polling thread after the join.
class CManagementPollingThread : public CSimpleThread, public virtual ISticky {
public:
    static constexpr const char* kThreadName = "QVX Polling";
    static constexpr uint32_t kMaxWaitMs = 100;  // the longest a pass waits before it polls the scheduler again
    static constexpr int32_t kQuietPassesBeforeIdle = 10;  // passes without a served socket before the idle limit
    static constexpr uint32_t kIdleMaxWaitMs = 1000;       // the default idle limit

    CManagementPollingThread();
    // Releases the owner context. The started threads hold references, so no loop runs any more.
    ~CManagementPollingThread() override;

    // Starts one more loop on a new thread named `name` (the parameter is ignored by the loop). The new
    // thread takes a reference to the object before it starts and is counted until its loop has
    // ended and dropped what it held. Returns true when the thread runs; `threadId` as for
    // CSimpleThread::Start. On failure nothing is counted or held. Call from one thread at a time.
    // (Hides CSimpleThread::Start, which keeps one handle only.)
    bool Start(const char* name, uintptr_t parameter, uint32_t* threadId = nullptr);
    // Waits at most `timeoutMs` (INFINITE: no limit) until every thread the object started has left its
    // loop and dropped its references (to the object, the owner context and its scheduler), then
    // joins the most recently started thread (its exit code in `exitCode` when given; a later call,
    // with nothing left to join, leaves it as it is). True when all have ended; false on time-out,
    // when no thread was ever started, or at once when called from one of the object's own loops.
    // Any thread other than the loops; call Stop first. (Hides CSimpleThread::WaitForExit, which
    // waits for the last started thread only.)
    bool WaitForExit(uint32_t timeoutMs, uint32_t* exitCode = nullptr);
    // Replaces the counted owner reference (the new one is added before the old one goes). Call while
    // no loop runs.
    void SetContext(IPollingContext* pOwner);
    // The readiness loop the passes wait on (not counted; it must stay alive while a loop may call it).
    // Stop and the wakes call it only while a loop is in its listener section (from computing its
    // wait until the listener's Wait has returned); after Stop no loop enters that section again.
    // Null: none.
    void SetSocketTrafficListener(ISocketTrafficListener* pListener);
    // Ends every loop and wakes the ones waiting on the event; it does not wait for them. Final: loops
    // started after Stop end at once. Any thread.
    void Stop();
    // The longest wait of an idle loop (see the class comment), at least kMaxWaitMs. Any thread.
    void SetIdleMaxWait(uint32_t dwMilliseconds);
    // Ticks spent waiting: the loops' own event waits plus the listener's blocked time (when a listener
    // is set); both counts restart from 0. Any thread.
    int64_t GetAndResetIdleTime();
    // The loops running now (for orderly shutdown and tests). Any thread.
    int32_t GetRunningLoops() const { return m_iRunningLoops.load(std::memory_order_acquire); }
    // The loops in their listener section now (see SetSocketTrafficListener; for tests). Any thread.
    int32_t GetLoopsInListenerSection() const;
    // The threads started and not yet done: counted from Start until the thread's loop has dropped
    // every reference it held. Any thread.
    int32_t GetUnfinishedThreads() const;

protected:
    // The loop; the parameter is ignored. Returns 0.
    uint32_t Run(uintptr_t parameter) override;

private:
    class CStartedThreads;

    bool ShouldRun() const {
        return m_bRunning.load(std::memory_order_acquire) && !m_bStopRequested.load(std::memory_order_acquire);
    }

    // The scheduler's next-run hook: wakes the loops waiting on the event or the listener.
    static void WakeLoops(void* pContext);
    // Wakes the listener's waits when a loop is in its listener section (from before it computes its
    // wait until the listener's Wait has returned); touches the listener only then. Any thread; takes
    // the section lock, then the listener's innermost locks.
    void WakeListenerWaits();
    void EnterListenerSection();
    void LeaveListenerSection();

    CStickyPtr<IPollingContext> m_pOwner;
    std::atomic<uint32_t> m_dwIdleMaxWaitMs{kIdleMaxWaitMs};
    std::atomic<ISocketTrafficListener*> m_pListener{nullptr};
    std::atomic<int64_t> m_llIdleTime{0};
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bStopRequested{false};
    std::atomic<int32_t> m_iRunningLoops{0};
    // Loops in their listener section; guarded by m_listenerSectionMutex, which a loop takes only to
    // count itself in and out.
    mutable std::mutex m_listenerSectionMutex;
    int32_t m_iLoopsInListenerSection = 0;
    // Whether the last started thread's handle still waits for its join.
    static constexpr int32_t kNeverStarted = 0, kJoinPending = 1, kJoined = 2;
    std::atomic<int32_t> m_iJoinState{kNeverStarted};
    CManualResetEvent m_wakeEvent;
    // Shared with every started thread, which holds it past its last use of the object. Set once at
    // construction.
    const CStickyPtr<CStartedThreads> m_pStartedThreads;
};
