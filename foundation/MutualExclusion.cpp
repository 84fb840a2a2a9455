#include "foundation/MutualExclusion.h"

#include <cstdio>
#include <string>

#include "foundation/TraceFrame.h"
#include "platform/CrashReport.h"
#include "platform/ErrorCodes.h"
#include "platform/Thread.h"

CMutualExclusion::CMutualExclusion() {
    if (!m_mutex.IsValid()) {
        const std::string text = platform::ErrorText(m_mutex.CreationError());
        std::string message(text.size() + 100, '\0');
        const int n = std::snprintf(message.data(), message.size(), "Failed to create mutual exclusion object: %s",
                                    text.c_str());
        message.resize(n > 0 ? static_cast<size_t>(n) : 0);
        platform::FatalProgramError(message.c_str());
    }
}

CMutualExclusion::~CMutualExclusion() {
    const int32_t count = m_iLockCount.load();
    if (count != 0) {
        char message[100];
        std::snprintf(message, sizeof(message), "Mutex is locked (%d) by thread %ld", count,
                      static_cast<long>(static_cast<int32_t>(m_dwLockingThreadID.load())));
        platform::FatalProgramState(message);
        // When the report returns (a test's hook), give back the levels this thread holds so the
        // operating-system mutex is not destroyed while locked.
        if (m_dwLockingThreadID.load() == platform::CurrentThreadId()) {
            for (int32_t i = 0; i < count; ++i) m_mutex.Unlock();
        }
    }
}

bool CMutualExclusion::Lock(uint32_t timeoutMs) {
    TRACE_FRAME("ME::Lock");
    TRACE_VARIABLE("m_dwLockingThreadID", &m_dwLockingThreadID, tvtInt32);
    if (m_mutex.Lock(timeoutMs) != platform::WaitResult::kSignalled) return false;
    m_iLockCount.fetch_add(1, std::memory_order_acq_rel);
    m_dwLockingThreadID.store(platform::CurrentThreadId(), std::memory_order_release);
    return true;
}

void CMutualExclusion::Unlock() {
    if (m_dwLockingThreadID.load(std::memory_order_acquire) != platform::CurrentThreadId()) {
        platform::FatalProgramError("m_dwLockingThreadID == ::GetCurrentThreadId()");
        return;
    }
    if (m_iLockCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        m_dwLockingThreadID.store(kNoOwner, std::memory_order_release);
    }
    m_mutex.Unlock();
}

bool CMutualExclusion::IsLockedByCurrentThread() const {
    return m_dwLockingThreadID.load(std::memory_order_acquire) == platform::CurrentThreadId();
}

CMutualExclusionLock::CMutualExclusionLock(CMutualExclusion& mutex, uint32_t timeoutMs)
    : m_pMutex(&mutex), m_bLocked(false) {
    m_bLocked = m_pMutex->Lock(timeoutMs);
}

bool CMutualExclusionLock::Lock(uint32_t timeoutMs) {
    if (m_bLocked) return true;
    m_bLocked = m_pMutex->Lock(timeoutMs);
    return m_bLocked;
}

void CMutualExclusionLock::Unlock() {
    if (!m_bLocked) return;
    m_pMutex->Unlock();
    m_bLocked = false;
}
