#pragma once
#include <cstdint>

namespace platform {

// Ticks of the monotonic clock per second: the clock is read in microseconds.
constexpr int64_t kMonotonicFrequency = 1'000'000;

// CLOCK_MONOTONIC in microseconds. Never goes back. Thread-safe.
int64_t MonotonicMicroseconds();

// CLOCK_MONOTONIC in milliseconds (the "tick count" fallback clock).
int64_t MonotonicMilliseconds();

}  // namespace platform
