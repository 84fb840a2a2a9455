#pragma once
#include <atomic>
#include <cstdint>

#include "platform/Wait.h"

// The one lock of the system: recursive, with the owner thread and the number of times it holds it.
// Thread-safe. The owner and count are atomics because other threads read them for IsLocked and
// diagnostics while the owner changes them; only the owner writes them.
//
// The lock itself is one word of memory (free, held, held with waiters) that blocked threads wait on
// through the kernel; taking and giving back a free lock is one atomic operation each, and the owner's
// repeated levels touch only the count.
class CMutualExclusion {
public:
    // Creates a free lock (count 0, no owner). It needs no system resource, so it cannot fail.
    CMutualExclusion() = default;
    // Destroying a held lock is reported as a fatal program state ("Mutex is locked (%d) by thread %ld").
    ~CMutualExclusion();
    CMutualExclusion(const CMutualExclusion&) = delete;
    CMutualExclusion& operator=(const CMutualExclusion&) = delete;

    // Waits at most `timeoutMs` (INFINITE: no limit, 0: try once). True when the caller now holds one
    // more level; false on time-out, with count and owner unchanged.
    bool Lock(uint32_t timeoutMs = INFINITE);
    // Releases one level. A call from a thread that is not the owner is a fatal program error and
    // releases nothing.
    void Unlock();
    // True while any thread holds it.
    bool IsLocked() const { return m_iLockCount.load(std::memory_order_acquire) > 0; }
    bool IsLockedByCurrentThread() const;

    int32_t GetLockCount() const { return m_iLockCount.load(std::memory_order_acquire); }
    uint32_t GetLockingThreadID() const { return m_dwLockingThreadID.load(std::memory_order_acquire); }

    static constexpr uint32_t kNoOwner = 0xFFFFFFFFu;

private:
    // The contended part of Lock: waits for the word under the "ME::Lock" trace frame.
    [[gnu::noinline]] bool WaitAndLock(uint32_t timeoutMs);

    // States of m_dwWord.
    static constexpr uint32_t kFree = 0;
    static constexpr uint32_t kHeld = 1;
    static constexpr uint32_t kHeldWithWaiters = 2;  // the owner wakes one waiter when it lets go

    std::atomic<uint32_t> m_dwWord{kFree};
    std::atomic<int32_t> m_iLockCount{0};
    std::atomic<uint32_t> m_dwLockingThreadID{kNoOwner};
};

// Scoped guard: takes one level of the lock on construction (with a time limit) and releases it at the
// end of the scope when it holds it. Not shared between threads.
class CMutualExclusionLock {
public:
    explicit CMutualExclusionLock(CMutualExclusion& mutex, uint32_t timeoutMs = INFINITE)
        : m_pMutex(&mutex), m_bLocked(mutex.Lock(timeoutMs)) {}
    explicit CMutualExclusionLock(CMutualExclusion* mutex, uint32_t timeoutMs = INFINITE)
        : CMutualExclusionLock(*mutex, timeoutMs) {}
    ~CMutualExclusionLock() { Unlock(); }
    CMutualExclusionLock(const CMutualExclusionLock&) = delete;
    CMutualExclusionLock& operator=(const CMutualExclusionLock&) = delete;

    // Whether this guard holds its level now.
    bool IsLocked() const { return m_bLocked; }
    // True at once when already held; otherwise takes the lock with the time limit.
    bool Lock(uint32_t timeoutMs = INFINITE) {
        if (m_bLocked) return true;
        m_bLocked = m_pMutex->Lock(timeoutMs);
        return m_bLocked;
    }
    // Releases the guard's level when it holds it.
    void Unlock() {
        if (!m_bLocked) return;
        m_pMutex->Unlock();
        m_bLocked = false;
    }

private:
    CMutualExclusion* m_pMutex;
    bool m_bLocked;
};
