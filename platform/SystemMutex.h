#pragma once
#include <pthread.h>

#include <cstdint>

#include "platform/Wait.h"

namespace platform {

// A recursive operating-system mutex with timed acquisition. The owner may lock it again; each lock
// needs its own unlock. Not copyable. Thread-safe.
class SystemMutex {
public:
    SystemMutex();
    ~SystemMutex();
    SystemMutex(const SystemMutex&) = delete;
    SystemMutex& operator=(const SystemMutex&) = delete;

    // False when the mutex could not be created; every other call then fails.
    bool IsValid() const { return m_valid; }
    // The errno of a failed creation, 0 otherwise.
    int CreationError() const { return m_error; }

    // Waits at most `timeoutMs` milliseconds (INFINITE: no limit, 0: try once).
    WaitResult Lock(uint32_t timeoutMs);
    // Releases one level. Returns false when the calling thread does not hold it.
    bool Unlock();

private:
    pthread_mutex_t m_mutex;
    bool m_valid = false;
    int m_error = 0;
};

}  // namespace platform
