/*
 * Puts threads to sleep on an atomic word and wakes them through the Linux futex call. The kernel
 * compares the word with the expected value and goes to sleep as one step, so a waker that changes
 * the word before it wakes is not missed.
 */
#include "platform/WordWait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace platform {

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the kernel waits on the word itself");

uint32_t* WordAddress(const std::atomic<uint32_t>& word) {
    return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint32_t>*>(&word));
}

// FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC deadline, so spurious wake-ups do not stretch the
// total wait. Null: no limit.
bool FutexWait(const std::atomic<uint32_t>& word, uint32_t expected, const timespec* deadline) {
    const long rc = ::syscall(SYS_futex, WordAddress(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected,
                              deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    // An interrupted call or a word that already differs also gives true, leaving the caller to
    // test the word again.
    return rc == 0 || errno != ETIMEDOUT;
}

timespec FromMicroseconds(int64_t us) {
    // The kernel rejects a negative time as invalid, which FutexWait would not report as a
    // time-out; zero is simply a deadline long past.
    if (us < 0) us = 0;
    timespec t{};
    t.tv_sec = static_cast<time_t>(us / 1'000'000);
    t.tv_nsec = static_cast<long>(us % 1'000'000) * 1000;
    return t;
}

}  // namespace

void WaitWhileWordIs(const std::atomic<uint32_t>& word, uint32_t expected) {
    FutexWait(word, expected, nullptr);
}

bool WaitWhileWordIsUntil(const std::atomic<uint32_t>& word, uint32_t expected, int64_t deadlineUs) {
    const timespec deadline = FromMicroseconds(deadlineUs);
    return FutexWait(word, expected, &deadline);
}

void WakeOneWordWaiter(const std::atomic<uint32_t>& word) {
    ::syscall(SYS_futex, WordAddress(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, 0);
}

}  // namespace platform
