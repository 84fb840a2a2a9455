#include "network/ManagementPollingThread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "foundation/Stopwatch.h"
#include "foundation/TraceFrame.h"

// The count of an object's threads that have not finished. It lives apart from the object: a thread
// holds the count while it drops its reference to the object (possibly the last one) and counts
// itself out afterwards, so a joiner that sees zero knows no thread of the object touches it again.
class CManagementPollingThread::CStartedThreads : public virtual ISticky {
public:
    void Enter() {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_iCount;
    }
    void Leave() {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (--m_iCount == 0) m_allDone.notify_all();
    }
    // True once the count is 0; false when `timeoutMs` went by first.
    bool WaitForNone(uint32_t timeoutMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto none = [this] { return m_iCount == 0; };
        if (timeoutMs == INFINITE) {
            m_allDone.wait(lock, none);
            return true;
        }
        return m_allDone.wait_for(lock, std::chrono::milliseconds(timeoutMs), none);
    }
    int32_t Count() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_iCount;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_allDone;
    int32_t m_iCount = 0;
};

namespace {

// The polling object whose loop runs on this thread, so a wait called from a loop never waits for
// itself.
constinit thread_local const CManagementPollingThread* t_pCurrentLoop = nullptr;

}  // namespace

CManagementPollingThread::CManagementPollingThread() : m_pStartedThreads(MakeSticky<CStartedThreads>()) {}

CManagementPollingThread::~CManagementPollingThread() = default;

bool CManagementPollingThread::Start(const char* name, uintptr_t parameter, uint32_t* threadId) {
    TRACE_FRAME("MPT::Start");
    // Counted and referenced before the thread exists: a joiner never misses a thread that is still
    // starting, and the object outlives everything the new thread does with it.
    m_pStartedThreads->Enter();
    AddRef();  // the new thread's, taken over by Run
    if (CSimpleThread::Start(name, parameter, threadId)) {
        m_iJoinState.store(kJoinPending, std::memory_order_release);
        return true;
    }
    m_pStartedThreads->Leave();
    Release();  // the caller's reference keeps the object
    return false;
}

bool CManagementPollingThread::WaitForExit(uint32_t timeoutMs, uint32_t* exitCode) {
    TRACE_FRAME("MPT::WFE");
    if (t_pCurrentLoop == this) return false;
    const int64_t llStart = GetClockTicks();
    if (!m_pStartedThreads->WaitForNone(timeoutMs)) return false;
    uint32_t remainingMs = timeoutMs;
    if (timeoutMs != INFINITE) {
        const int64_t llSpentMs = ClockTicksToMicroseconds(GetClockTicks() - llStart) / 1000;
        remainingMs = llSpentMs >= timeoutMs ? 0 : timeoutMs - static_cast<uint32_t>(llSpentMs);
    }
    // Every loop is done; the last thread has only its own cleanup left, which the join waits for.
    const int32_t iJoinState = m_iJoinState.load(std::memory_order_acquire);
    if (iJoinState != kJoinPending) return iJoinState == kJoined;
    if (!CSimpleThread::WaitForExit(remainingMs, exitCode)) return false;
    m_iJoinState.store(kJoined, std::memory_order_release);
    return true;
}

int32_t CManagementPollingThread::GetUnfinishedThreads() const {
    return m_pStartedThreads->Count();
}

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
    // Loops waiting on the sockets end their waits now instead of at the waits' time-out; a loop that
    // enters its listener section after this sees the stop there.
    WakeListenerWaits();
}

void CManagementPollingThread::WakeLoops(void* pContext) {
    auto* self = static_cast<CManagementPollingThread*>(pContext);
    // A loop's own schedules are seen at its next pass, which computes its wait afresh.
    if (t_pCurrentLoop == self) return;
    self->m_wakeEvent.Set();
    self->WakeListenerWaits();
}

void CManagementPollingThread::WakeListenerWaits() {
    // Under the section lock a loop counted in its section cannot leave it, so the listener it uses is
    // alive: the wake never reaches a listener that no loop uses any more (one destroyed after the
    // loops left it, or one whose owner went while the loops wait on their event).
    std::lock_guard<std::mutex> guard(m_listenerSectionMutex);
    if (m_iLoopsInListenerSection == 0) return;
    ISocketTrafficListener* listener = m_pListener.load(std::memory_order_acquire);
    if (listener != nullptr) listener->WakeWaiters();
}

int32_t CManagementPollingThread::GetLoopsInListenerSection() const {
    std::lock_guard<std::mutex> guard(m_listenerSectionMutex);
    return m_iLoopsInListenerSection;
}

void CManagementPollingThread::EnterListenerSection() {
    std::lock_guard<std::mutex> guard(m_listenerSectionMutex);
    ++m_iLoopsInListenerSection;
}

void CManagementPollingThread::LeaveListenerSection() {
    std::lock_guard<std::mutex> guard(m_listenerSectionMutex);
    --m_iLoopsInListenerSection;
}

void CManagementPollingThread::SetIdleMaxWait(uint32_t dwMilliseconds) {
    m_dwIdleMaxWaitMs.store(std::max(dwMilliseconds, kMaxWaitMs), std::memory_order_release);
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
    // Held past the object: counting out is the thread's last step.
    const CStickyPtr<CStartedThreads> started = m_pStartedThreads;
    {
        CStickyPtr<CManagementPollingThread> self;
        self.Attach(this);  // the reference Start took for this thread
        t_pCurrentLoop = this;
        m_iRunningLoops.fetch_add(1, std::memory_order_acq_rel);
        m_bRunning.store(true, std::memory_order_release);

        IPollingContext* owner = m_pOwner.Get();
        if (owner != nullptr) {
            CStickyPtr<IScheduler> scheduler(owner->GetScheduler());
            // A run scheduled from elsewhere that becomes the next one due wakes the loops' waits.
            if (scheduler) scheduler->SetNextRunHook(&CManagementPollingThread::WakeLoops, this);
            // A Stop that came before this loop started is seen after the reset: it is never lost.
            m_wakeEvent.Reset();
            int32_t iQuietPasses = 0;  // passes in a row that served no socket
            while (scheduler && ShouldRun()) {
                const uint32_t capMs = iQuietPasses >= kQuietPassesBeforeIdle
                                           ? m_dwIdleMaxWaitMs.load(std::memory_order_acquire)
                                           : kMaxWaitMs;
                uint32_t waitMs = capMs;
                szState = "poll scheduler";
                scheduler->Poll();
                if (!ShouldRun()) break;
                ISocketTrafficListener* listener = m_pListener.load(std::memory_order_acquire);
                // Counted in the listener section before the wait is computed: a Stop or a run scheduled
                // from now on wakes the listener's waits (an earlier one is seen below).
                if (listener != nullptr) {
                    EnterListenerSection();
                    if (!ShouldRun()) {
                        LeaveListenerSection();
                        break;
                    }
                }
                szState = "time to next task";
                int64_t llMicroseconds = 0;
                // Rounded up: a task less than a millisecond away waits 1 ms instead of spinning on
                // zero waits until it is due.
                if (scheduler->GetTimeToNextTask(&llMicroseconds))
                    waitMs = WaitMillisecondsUntilDue(llMicroseconds, capMs);
                if (listener != nullptr) {
                    szState = "wait on sockets";
                    const int32_t result = listener->Wait(waitMs);
                    LeaveListenerSection();
                    if (result == ISocketTrafficListener::kWaitHandled)
                        iQuietPasses = 0;
                    else if (iQuietPasses < kQuietPassesBeforeIdle)
                        ++iQuietPasses;
                    // The time went by waiting on the sockets or serving them.
                    if (result == ISocketTrafficListener::kWaitHandled ||
                        result == ISocketTrafficListener::kWaitTimedOut) {
                        continue;
                    }
                    // The listener wakes only threads waiting in it: a socket registered (or one whose
                    // wishes changed) from another thread while it had nothing to wait for is seen at
                    // this loop's next pass, which therefore comes within the usual 100 ms.
                    if (result == ISocketTrafficListener::kWaitNothingToWait)
                        waitMs = std::min(waitMs, kMaxWaitMs);
                } else if (iQuietPasses < kQuietPassesBeforeIdle) {
                    ++iQuietPasses;
                }
                szState = "wait on event";
                const int64_t llBefore = GetClockTicks();
                // Set by Stop (seen at the loop's top) or by a run scheduled meanwhile: cleared for the
                // next wait.
                if (m_wakeEvent.Wait(waitMs)) m_wakeEvent.Reset();
                m_llIdleTime.fetch_add(GetClockTicks() - llBefore, std::memory_order_acq_rel);
            }
        }
        szState = "release";
        // The last loop takes the hook away while the object is alive (held by `self`).
        if (m_iRunningLoops.fetch_sub(1, std::memory_order_acq_rel) == 1 && owner != nullptr) {
            CStickyPtr<IScheduler> scheduler(owner->GetScheduler());
            if (scheduler) scheduler->SetNextRunHook(nullptr, nullptr);
        }
        t_pCurrentLoop = nullptr;
        // The scheduler went at the end of its block; `self` goes here, possibly the last reference.
    }
    szState = "end";
    started->Leave();
    return 0;
}
