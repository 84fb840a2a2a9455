#pragma once
#include <atomic>
#include <cstdint>

namespace platform {

// Waiting on a 32-bit word in memory (the Linux futex), for locks built from one atomic word. Only
// threads of this process wait on or wake a word.

// Blocks the calling thread while `word` still holds `expected`, until a wake for the word or a
// spurious wake-up (the caller must look at the word again). Returns at once when the word does not
// hold `expected`. No time limit. Thread-safe.
void WaitWhileWordIs(const std::atomic<uint32_t>& word, uint32_t expected);

// The same with a time limit: `deadlineUs` is an absolute time of MonotonicMicroseconds()
// (platform/Clock.h). Returns false only when the deadline has passed (at once for a deadline in the
// past while the word holds `expected`); true otherwise.
bool WaitWhileWordIsUntil(const std::atomic<uint32_t>& word, uint32_t expected, int64_t deadlineUs);

// Wakes at most one thread waiting on `word`. Thread-safe; never blocks.
void WakeOneWordWaiter(const std::atomic<uint32_t>& word);

}  // namespace platform
