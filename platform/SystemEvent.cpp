/*
 * Builds a manual-reset event from a pthread mutex, a condition variable and a flag. Set raises
 * the flag and wakes the waiters, Reset lowers it, and Wait sleeps until it is up or time runs
 * out. The three methods touch the flag under the mutex, so a Set cannot slip in between a
 * waiter's test and its sleep.
 */
#include "platform/SystemEvent.h"

#include <cerrno>

#include "platform/Deadline.h"

namespace platform {

SystemEvent::SystemEvent() {
    m_error = ::pthread_mutex_init(&m_mutex, nullptr);
    if (m_error != 0) return;
    pthread_condattr_t attr;
    ::pthread_condattr_init(&attr);
    ::pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    // The deadline of a timed wait is compared with the clock named in the attribute.
    m_error = ::pthread_cond_init(&m_cond, &attr);
    ::pthread_condattr_destroy(&attr);
    if (m_error != 0) {
        ::pthread_mutex_destroy(&m_mutex);
        return;
    }
    m_valid = true;
}

SystemEvent::~SystemEvent() {
    if (!m_valid) return;
    ::pthread_cond_destroy(&m_cond);
    ::pthread_mutex_destroy(&m_mutex);
}

bool SystemEvent::Set() {
    if (!m_valid) return false;
    ::pthread_mutex_lock(&m_mutex);
    m_signalled = true;
    ::pthread_cond_broadcast(&m_cond);
    ::pthread_mutex_unlock(&m_mutex);
    return true;
}

bool SystemEvent::Reset() {
    if (!m_valid) return false;
    ::pthread_mutex_lock(&m_mutex);
    m_signalled = false;
    ::pthread_mutex_unlock(&m_mutex);
    return true;
}

WaitResult SystemEvent::Wait(uint32_t timeoutMs) {
    if (!m_valid) return WaitResult::kFailed;
    ::pthread_mutex_lock(&m_mutex);
    int rc = 0;
    if (timeoutMs == INFINITE) {
        while (!m_signalled && rc == 0) rc = ::pthread_cond_wait(&m_cond, &m_mutex);
    } else {
        const timespec deadline = MonotonicDeadline(timeoutMs);
        while (!m_signalled && rc == 0) rc = ::pthread_cond_timedwait(&m_cond, &m_mutex, &deadline);
    }
    // The flag decides, not rc: a Set that lands just as the time runs out still counts as
    // signalled.
    const bool signalled = m_signalled;
    ::pthread_mutex_unlock(&m_mutex);
    if (signalled) return WaitResult::kSignalled;
    return rc == ETIMEDOUT ? WaitResult::kTimeout : WaitResult::kFailed;
}

}  // namespace platform
