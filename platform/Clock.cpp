/*
 * Reads the monotonic clock as whole microseconds and derives milliseconds from them.
 */
#include "platform/Clock.h"

#include <time.h>

namespace platform {

int64_t MonotonicMicroseconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // The division drops the rest: 2 s and 1,999,999 ns give 2,001,999 us, hence 2,001 ms.
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

int64_t MonotonicMilliseconds() { return MonotonicMicroseconds() / 1000; }

}  // namespace platform
