#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/Clock.h"
#include "platform/WordWait.h"

TEST(WordWaitTest, TimedWaitOnAnUnchangedWordGivesFalseOnlyPastItsDeadline) {
    const std::atomic<uint32_t> word{1};
    const int64_t deadline = platform::MonotonicMicroseconds() + 30'000;
    bool result = true;
    // Spurious wake-ups may return true early; the caller's loop is what the lock does too.
    for (int i = 0; i < 1000 && result; ++i) result = platform::WaitWhileWordIsUntil(word, 1, deadline);
    EXPECT_FALSE(result);
    EXPECT_GE(platform::MonotonicMicroseconds(), deadline);
}

TEST(WordWaitTest, WaitOnAChangedWordReturnsAtOnce) {
    const std::atomic<uint32_t> word{0};
    platform::WaitWhileWordIs(word, 1);  // would block forever if it looked at anything but the word
    EXPECT_TRUE(platform::WaitWhileWordIsUntil(word, 1, platform::MonotonicMicroseconds() + 60'000'000));
    // A past deadline with a changed word still reports the change, not a time-out.
    EXPECT_TRUE(platform::WaitWhileWordIsUntil(word, 1, 0));
}

TEST(WordWaitTest, WakeReleasesAWaiterOnceTheWordChanged) {
    std::atomic<uint32_t> word{1};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        while (word.load() == 1) platform::WaitWhileWordIs(word, 1);
        done = true;
    });
    word.store(0);
    platform::WakeOneWordWaiter(word);
    waiter.join();
    EXPECT_TRUE(done.load());
}
