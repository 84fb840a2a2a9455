/*
 * Checks an event that stays set until it is reset, using real threads and the steady clock. A
 * wait returns true once the event is set and false when its time runs out. The time limits are
 * loose so that a busy machine does not fail them.
 */
#include "foundation/ManualResetEvent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/Thread.h"

TEST(ManualResetEventTest, WaitOnUnsetEventFailsAtOnceAndKeepsTheWaiter) {
    CManualResetEvent event;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.Wait(0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(event.GetWaitingThreadID(), platform::CurrentThreadId());
    EXPECT_FALSE(event.IsSignalled());
}

TEST(ManualResetEventTest, SetReleasesEveryWaitUntilReset) {
    CManualResetEvent event;
    EXPECT_TRUE(event.Set());
    EXPECT_TRUE(event.IsSignalled());
    EXPECT_TRUE(event.Wait(0));
    EXPECT_TRUE(event.Wait(INFINITE));
    // A wait that succeeds leaves no waiter recorded, unlike the timed-out wait in the test above,
    // which keeps the thread's ID.
    EXPECT_EQ(event.GetWaitingThreadID(), 0xFFFFFFFFu);
    EXPECT_TRUE(event.Reset());
    EXPECT_FALSE(event.IsSignalled());
    EXPECT_FALSE(event.Wait(10));
}

TEST(ManualResetEventTest, SetFromAnotherThreadWakesTheWaiter) {
    CManualResetEvent event;
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        event.Set();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(event.Wait(5000));
    // The bound lies below the 5000 ms limit, so passing means that Set ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    setter.join();
}

TEST(ManualResetEventTest, TimedWaitLastsAboutItsTime) {
    CManualResetEvent event;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.Wait(30));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
}
