#pragma once
#include <cstdint>

// A wait of no time limit, for every lock and event wait that takes milliseconds.
constexpr uint32_t INFINITE = 0xFFFFFFFFu;

namespace platform {

// Result of a timed wait on a mutex or an event.
enum class WaitResult { kSignalled, kTimeout, kFailed };

}  // namespace platform
