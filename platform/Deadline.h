#pragma once
#include <time.h>

#include <cstdint>

namespace platform {

// The CLOCK_MONOTONIC time `timeoutMs` milliseconds from now, for the *_clocklock and timed
// condition-variable calls.
inline timespec MonotonicDeadline(uint32_t timeoutMs) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t nsec = static_cast<int64_t>(now.tv_nsec) + static_cast<int64_t>(timeoutMs % 1000) * 1'000'000;
    timespec deadline{};
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(timeoutMs / 1000) + static_cast<time_t>(nsec / 1'000'000'000);
    deadline.tv_nsec = static_cast<long>(nsec % 1'000'000'000);
    return deadline;
}

}  // namespace platform
