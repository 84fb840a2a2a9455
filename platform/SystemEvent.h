#pragma once
#include <pthread.h>

#include <cstdint>

#include "platform/Wait.h"

namespace platform {

// A manual-reset event: once set, every wait succeeds until it is reset. Thread-safe; `Set` may be
// called from any thread while others wait.
class SystemEvent {
public:
    SystemEvent();
    ~SystemEvent();
    SystemEvent(const SystemEvent&) = delete;
    SystemEvent& operator=(const SystemEvent&) = delete;

    bool IsValid() const { return m_valid; }
    int CreationError() const { return m_error; }

    bool Set();
    bool Reset();
    // Waits until the event is set, at most `timeoutMs` milliseconds (INFINITE: no limit).
    WaitResult Wait(uint32_t timeoutMs);

private:
    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
    bool m_signalled = false;
    bool m_valid = false;
    int m_error = 0;
};

}  // namespace platform
