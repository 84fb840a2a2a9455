/*
 * Wraps a platform event and keeps two atomics beside it, a signalled flag and the waiting
 * thread's id, which can be read without touching the event.
 */
#include "foundation/ManualResetEvent.h"

#include <cstdio>
#include <string>

#include "platform/CrashReport.h"
#include "platform/ErrorCodes.h"
#include "platform/Thread.h"

CManualResetEvent::CManualResetEvent() {
    if (!m_event.IsValid()) {
        const std::string text = platform::ErrorText(m_event.CreationError());
        std::string message(text.size() + 100, '\0');
        const int n = std::snprintf(message.data(), message.size(), "Failed to create event object: %s", text.c_str());
        message.resize(n > 0 ? static_cast<size_t>(n) : 0);
        platform::FatalProgramError(message.c_str());
    }
}

bool CManualResetEvent::Wait(uint32_t timeoutMs) {
    m_dwWaitingThreadID.store(platform::CurrentThreadId());
    if (m_event.Wait(timeoutMs) != platform::WaitResult::kSignalled) return false;
    m_dwWaitingThreadID.store(0xFFFFFFFFu);
    return true;
}

bool CManualResetEvent::Set() {
    // Stored before the event is set, so a waiter woken by this call finds IsSignalled true unless
    // a Reset came in between.
    m_lSignalled.store(1);
    return m_event.Set();
}

bool CManualResetEvent::Reset() {
    m_lSignalled.store(0);
    return m_event.Reset();
}
