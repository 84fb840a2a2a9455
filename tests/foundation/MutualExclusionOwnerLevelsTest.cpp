#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/MutualExclusion.h"
#include "tests/support/WaitUntil.h"

namespace {

// The owner takes further levels at once whatever the state of the lock word: free of waiters, or
// marked by a thread that sleeps on it. Every way of asking (no limit, a limit, try once) counts.
TEST(MutualExclusionOwnerLevelsTest, OwnerTakesFurtherLevelsWhileAnotherThreadWaits) {
    CMutualExclusion mutex;
    ASSERT_TRUE(mutex.Lock(INFINITE));
    std::atomic<bool> started{false}, got{false};
    std::thread waiter([&] {
        started = true;
        got = mutex.Lock(INFINITE);
        mutex.Unlock();
    });
    ASSERT_TRUE(test_support::WaitUntil([&] { return started.load(); }));
    // Let the waiter reach its sleep most of the time; the checks hold either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(mutex.Lock(0));
    EXPECT_TRUE(mutex.Lock(1000));
    EXPECT_TRUE(mutex.Lock(INFINITE));
    EXPECT_EQ(mutex.GetLockCount(), 4);
    for (int level = 3; level >= 1; --level) {
        mutex.Unlock();
        EXPECT_EQ(mutex.GetLockCount(), level);
        EXPECT_TRUE(mutex.IsLockedByCurrentThread());
        EXPECT_FALSE(got.load());
    }
    mutex.Unlock();
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_FALSE(mutex.IsLocked());
    EXPECT_EQ(mutex.GetLockingThreadID(), CMutualExclusion::kNoOwner);
}

// A thread that does not hold the lock never gets a level from a try or a short limit while another
// thread holds it, however often it asks, and leaves owner and count alone.
TEST(MutualExclusionOwnerLevelsTest, OtherThreadsNeverTakeALevelOfAHeldLock) {
    CMutualExclusion mutex;
    ASSERT_TRUE(mutex.Lock(INFINITE));
    const uint32_t owner = mutex.GetLockingThreadID();
    std::atomic<int> taken{0};
    std::thread other([&] {
        for (int i = 0; i < 1000; ++i) {
            if (mutex.Lock(0)) {
                ++taken;
                mutex.Unlock();
            }
        }
        if (mutex.Lock(5)) {
            ++taken;
            mutex.Unlock();
        }
    });
    other.join();
    EXPECT_EQ(taken.load(), 0);
    EXPECT_EQ(mutex.GetLockCount(), 1);
    EXPECT_EQ(mutex.GetLockingThreadID(), owner);
    mutex.Unlock();
    EXPECT_FALSE(mutex.IsLocked());
}

}  // namespace
