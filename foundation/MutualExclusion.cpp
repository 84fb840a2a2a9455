#include "foundation/MutualExclusion.h"

#include <cstdio>

#include "foundation/TraceFrame.h"
#include "platform/Clock.h"
#include "platform/CrashReport.h"
#include "platform/Thread.h"
#include "platform/WordWait.h"

namespace {

// The calling thread's id, cached in this file so the lock reads it with one thread-local load.
// 0 until the thread first locks (kernel thread ids are never 0).
constinit thread_local uint32_t t_dwThreadId = 0;

uint32_t ThisThreadId() {
    uint32_t id = t_dwThreadId;
    if (id == 0) {
        id = platform::CurrentThreadId();
        t_dwThreadId = id;
    }
    return id;
}

}  // namespace

CMutualExclusion::~CMutualExclusion() {
    const int32_t count = m_iLockCount.load();
    if (count != 0) {
        char message[100];
        std::snprintf(message, sizeof(message), "Mutex is locked (%d) by thread %ld", count,
                      static_cast<long>(static_cast<int32_t>(m_dwLockingThreadID.load())));
        platform::FatalProgramState(message);
    }
}

// The owner field is written only by the thread that holds the word, so a thread that reads its own id
// there owns the lock, and any other value (even a stale one) means it does not. The count is written
// only by the owner; other threads read it for diagnostics.
//
// The exchange on the word comes first: a thread that already holds the lock finds the word held and
// only then looks at the owner. Reading the owner first would fetch the lock's cache line from the
// last holder's core once to read and once more to take it, doubling the cost of every hand-over
// between threads.
bool CMutualExclusion::Lock(uint32_t timeoutMs) {
    const uint32_t self = ThisThreadId();
    uint32_t word = kFree;
    if (!m_dwWord.compare_exchange_strong(word, kHeld, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
        if (m_dwLockingThreadID.load(std::memory_order_relaxed) == self) {
            m_iLockCount.store(m_iLockCount.load(std::memory_order_relaxed) + 1, std::memory_order_release);
            return true;
        }
        if (timeoutMs == 0 || !WaitAndLock(timeoutMs)) return false;
    }
    m_iLockCount.store(1, std::memory_order_release);
    m_dwLockingThreadID.store(self, std::memory_order_release);
    return true;
}

// The uncontended Lock never waits, so only this part opens the trace frame: a frame matters to a
// chain dumped while the thread is inside the lock, which is while it waits here. A sleeper marks the
// word kHeldWithWaiters, so whoever lets go next wakes one; a thread that takes the word by that
// exchange keeps the mark, which at worst costs one needless wake-up. No spinning before the sleep:
// on a loaded machine it cost more under contention than it saved.
bool CMutualExclusion::WaitAndLock(uint32_t timeoutMs) {
    TRACE_FRAME("ME::Lock");
    TRACE_VARIABLE("m_dwLockingThreadID", &m_dwLockingThreadID, tvtInt32);
    const int64_t deadlineUs =
        timeoutMs == INFINITE ? 0
                              : platform::MonotonicMicroseconds() + static_cast<int64_t>(timeoutMs) * 1000;
    while (m_dwWord.exchange(kHeldWithWaiters, std::memory_order_acquire) != kFree) {
        if (timeoutMs == INFINITE) {
            platform::WaitWhileWordIs(m_dwWord, kHeldWithWaiters);
        } else if (!platform::WaitWhileWordIsUntil(m_dwWord, kHeldWithWaiters, deadlineUs)) {
            return false;
        }
    }
    return true;
}

void CMutualExclusion::Unlock() {
    if (m_dwLockingThreadID.load(std::memory_order_relaxed) != ThisThreadId()) {
        platform::FatalProgramError("m_dwLockingThreadID == ::GetCurrentThreadId()");
        return;
    }
    const int32_t count = m_iLockCount.load(std::memory_order_relaxed) - 1;
    m_iLockCount.store(count, std::memory_order_release);
    if (count == 0) {
        m_dwLockingThreadID.store(kNoOwner, std::memory_order_release);
        if (m_dwWord.exchange(kFree, std::memory_order_release) == kHeldWithWaiters) {
            platform::WakeOneWordWaiter(m_dwWord);
        }
    }
}

bool CMutualExclusion::IsLockedByCurrentThread() const {
    return m_dwLockingThreadID.load(std::memory_order_relaxed) == ThisThreadId();
}
