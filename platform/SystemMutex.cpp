/*
 * Wraps a recursive pthread mutex whose Lock picks one of three calls by its time limit: a plain
 * lock, a single try, or a wait until an absolute deadline. The results of all three meet in rc
 * and are mapped to a WaitResult at the end.
 */
#include "platform/SystemMutex.h"

#include <cerrno>
#include <ctime>

#include "platform/Deadline.h"
#include "platform/Sanitizers.h"

namespace platform {

SystemMutex::SystemMutex() {
    pthread_mutexattr_t attr;
    ::pthread_mutexattr_init(&attr);
    ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    m_error = ::pthread_mutex_init(&m_mutex, &attr);
    ::pthread_mutexattr_destroy(&attr);
    m_valid = m_error == 0;
}

SystemMutex::~SystemMutex() {
    if (m_valid) ::pthread_mutex_destroy(&m_mutex);
}

WaitResult SystemMutex::Lock(uint32_t timeoutMs) {
    if (!m_valid) return WaitResult::kFailed;
    int rc;
    if (timeoutMs == INFINITE) {
        rc = ::pthread_mutex_lock(&m_mutex);
    } else if (timeoutMs == 0) {
        rc = ::pthread_mutex_trylock(&m_mutex);
        // A held mutex is reported as a time-out of zero length, not as a failure.
        if (rc == EBUSY) rc = ETIMEDOUT;
    } else {
#if defined(QVX_THREAD_SANITIZER)
        // ThreadSanitizer does not intercept pthread_mutex_clocklock and then reports false unlock
        // errors; the real-time variant it knows is close enough for instrumented test runs.
        timespec deadline{};
        ::clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1'000'000;
        // The nanosecond part must stay below one second or the lock call rejects the deadline.
        // One carry is enough: 1500 ms added to 10 s 700,000,000 ns gives 11 s 1,200,000,000 ns,
        // then 12 s 200,000,000 ns.
        if (deadline.tv_nsec >= 1'000'000'000) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1'000'000'000;
        }
        rc = ::pthread_mutex_timedlock(&m_mutex, &deadline);
#else
        const timespec deadline = MonotonicDeadline(timeoutMs);
        rc = ::pthread_mutex_clocklock(&m_mutex, CLOCK_MONOTONIC, &deadline);
#endif
    }
    if (rc == 0) return WaitResult::kSignalled;
    return rc == ETIMEDOUT ? WaitResult::kTimeout : WaitResult::kFailed;
}

bool SystemMutex::Unlock() { return m_valid && ::pthread_mutex_unlock(&m_mutex) == 0; }

}  // namespace platform
