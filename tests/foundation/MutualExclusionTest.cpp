/*
 * Exercises a recursive lock that knows its owning thread, both through direct Lock and Unlock
 * calls and through a scope guard that gives back at most the one level it took. The single-thread
 * cases follow the level count and the owner id. The two-thread cases park an owner behind atomic
 * flags, so that a refusal, a timeout or a wrong Unlock happens while the lock is surely held.
 * Fatal reports are collected by a capture object that has to exist before the faulty call. The
 * last cases let several threads compete and check that the lock excludes them and ends free.
 */
#include "foundation/MutualExclusion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/TraceFrame.h"

#include "platform/Thread.h"
#include "tests/support/FatalCapture.h"
#include "tests/support/WaitUntil.h"

TEST(MutualExclusionTest, NestedGuardsCountLevelsAndReleaseOnlyTheirOwn) {
    CMutualExclusion mutex;
    EXPECT_FALSE(mutex.IsLocked());
    EXPECT_EQ(mutex.GetLockingThreadID(), CMutualExclusion::kNoOwner);
    {
        CMutualExclusionLock outer(mutex);
        EXPECT_TRUE(outer.IsLocked());
        {
            // The guard accepts a pointer as well as a reference. The owning thread does not wait
            // for itself: the count goes from 1 to 2.
            CMutualExclusionLock inner(&mutex);
            EXPECT_EQ(mutex.GetLockCount(), 2);
            EXPECT_TRUE(mutex.IsLockedByCurrentThread());
            EXPECT_EQ(mutex.GetLockingThreadID(), platform::CurrentThreadId());
        }
        // The inner guard's destructor gave back one level, 2 to 1, so the thread still owns the
        // lock until the outer guard ends.
        EXPECT_EQ(mutex.GetLockCount(), 1);
        EXPECT_TRUE(mutex.IsLocked());
    }
    EXPECT_FALSE(mutex.IsLocked());
    EXPECT_EQ(mutex.GetLockingThreadID(), CMutualExclusion::kNoOwner);
}

TEST(MutualExclusionTest, GuardLockIsIdempotentAndUnlockReleasesOnce) {
    CMutualExclusion mutex;
    CMutualExclusionLock guard(mutex);
    // The constructor already took a level, so this Lock reports success without taking another.
    // If it added one, the count would be 2 and the single Unlock below would leave the mutex
    // held.
    EXPECT_TRUE(guard.Lock());
    EXPECT_EQ(mutex.GetLockCount(), 1);
    guard.Unlock();
    EXPECT_FALSE(guard.IsLocked());
    EXPECT_FALSE(mutex.IsLocked());
    guard.Unlock();  // not held: nothing happens
    // A guard can lock again after Unlock; its destructor then gives this level back at the end of
    // the test.
    EXPECT_TRUE(guard.Lock(INFINITE));
    EXPECT_EQ(mutex.GetLockCount(), 1);
}

TEST(MutualExclusionTest, TryLockGuardOnForeignHeldLockDoesNotHoldOrUnlock) {
    CMutualExclusion mutex;
    // These two flags form a handshake: held is set only once the lock is taken, and release keeps
    // the owner inside its guard until the checks are done.
    std::atomic<bool> held{false}, release{false};
    std::thread owner([&] {
        CMutualExclusionLock lock(mutex);
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Read while the owner is parked, so the id stays valid for the comparison after the failed
    // attempt.
    const uint32_t ownerId = mutex.GetLockingThreadID();
    {
        // A timeout of 0 tries once and returns. An unlimited wait here would hang the test,
        // because the owner waits for a flag that is set only further down.
        CMutualExclusionLock attempt(mutex, 0);
        EXPECT_FALSE(attempt.IsLocked());
    }
    // The failed guard's destructor did not unlock the owner's level.
    EXPECT_EQ(mutex.GetLockCount(), 1);
    EXPECT_EQ(mutex.GetLockingThreadID(), ownerId);
    // Must come before the join, since the owner leaves its loop only on this flag.
    release = true;
    owner.join();
    EXPECT_FALSE(mutex.IsLocked());
}

TEST(MutualExclusionTest, TimedLockGivesUpAfterItsTimeAndChangesNothing) {
    CMutualExclusion mutex;
    std::atomic<bool> held{false}, release{false};
    std::thread owner([&] {
        mutex.Lock(INFINITE);
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        mutex.Unlock();
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(mutex.Lock(50));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The bound lies 5 ms under the requested 50, so a slightly early wake-up still passes. There
    // is no upper bound, so a slow machine cannot fail the test.
    EXPECT_GE(waited, std::chrono::milliseconds(45));
    // The 1 is the owner's level: the wait that timed out neither added a level nor took one away.
    EXPECT_EQ(mutex.GetLockCount(), 1);
    EXPECT_FALSE(mutex.IsLockedByCurrentThread());
    release = true;
    owner.join();
}

TEST(MutualExclusionTest, UnlockByNonOwnerIsFatalAndReleasesNothing) {
    FatalCapture capture;
    CMutualExclusion mutex;
    ASSERT_TRUE(mutex.Lock(INFINITE));
    // Unlock runs on a second thread, so the caller's id differs from the owner's. The join
    // completes the report before it is read.
    std::thread other([&] { mutex.Unlock(); });
    other.join();
    const auto reports = FatalCapture::Reports();
    // Stops the test when the count is wrong, because the lines below index reports[0].
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "FatalProgramError");
    // A backward search starting at position 0 can match only there, so a result of 0 means that
    // the text begins with this condition.
    EXPECT_EQ(reports[0].text.rfind("m_dwLockingThreadID == ::GetCurrentThreadId()", 0), 0u);
    EXPECT_EQ(mutex.GetLockCount(), 1);
    EXPECT_TRUE(mutex.IsLockedByCurrentThread());
    // The main thread still holds its level; a mutex destroyed while held would raise a report of
    // its own.
    mutex.Unlock();
}

TEST(MutualExclusionTest, DestroyingAHeldLockReportsFatalState) {
    FatalCapture capture;
    {
        // The inner scope makes the destructor run before the reports are collected.
        CMutualExclusion mutex;
        mutex.Lock(INFINITE);
        mutex.Lock(INFINITE);
        // Destroyed while held twice: the capture hook returns, so destruction goes on.
    }
    const auto reports = FatalCapture::Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "FatalProgramState");
    const std::string expected = "Mutex is locked (2) by thread " + std::to_string(platform::CurrentThreadId());
    EXPECT_EQ(reports[0].text.rfind(expected, 0), 0u) << reports[0].text;
}

TEST(MutualExclusionTest, FatalReportCarriesTheTraceChain) {
    FatalCapture capture;
    CMutualExclusion mutex;
    mutex.Lock(INFINITE);
    std::thread other([&] {
        // The frame lives on the thread that makes the faulty call and is still open during
        // Unlock, which is how its name gets into the report.
        CTraceFrame frame("TST::Other");
        mutex.Unlock();
    });
    other.join();
    mutex.Unlock();
    const auto reports = FatalCapture::Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].text.find("Trace chain:\nTST::Other\r\n"), std::string::npos) << reports[0].text;
}

TEST(MutualExclusionTest, ManyThreadsIncrementUnderTheLock) {
    CMutualExclusion mutex;
    // A plain int, so the lock alone keeps the increments apart. One lost update would leave the
    // sum below 8 * 5000 = 40000.
    int counter = 0;
    constexpr int kThreads = 8, kRounds = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                CMutualExclusionLock lock(mutex);
                ++counter;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, kThreads * kRounds);
    EXPECT_FALSE(mutex.IsLocked());
}

TEST(MutualExclusionTest, WaiterGetsTheLockWhenTheOwnerLetsGo) {
    CMutualExclusion mutex;
    ASSERT_TRUE(mutex.Lock(INFINITE));
    ASSERT_TRUE(mutex.Lock(INFINITE));
    std::atomic<bool> started{false}, unlimited{false}, timed{false};
    std::atomic<uint32_t> waiterId{0};
    std::thread waiter([&] {
        waiterId = platform::CurrentThreadId();
        started = true;
        unlimited = mutex.Lock(INFINITE);
        mutex.Unlock();
        // The main thread releases both levels and then only joins, so nobody competes here; 60
        // seconds is a ceiling, not an expected wait.
        timed = mutex.Lock(60'000);
        EXPECT_EQ(mutex.GetLockCount(), 1);
        EXPECT_EQ(mutex.GetLockingThreadID(), waiterId.load());
        mutex.Unlock();
    });
    // Shows that the waiter is running, not that it is already blocked. The checks below hold in
    // either case.
    ASSERT_TRUE(test_support::WaitUntil([&] { return started.load(); }));
    // Two levels held here: the first Unlock must not let the waiter in.
    mutex.Unlock();
    EXPECT_TRUE(mutex.IsLockedByCurrentThread());
    EXPECT_EQ(mutex.GetLockCount(), 1);
    mutex.Unlock();
    waiter.join();
    EXPECT_TRUE(unlimited.load());
    EXPECT_TRUE(timed.load());
    EXPECT_FALSE(mutex.IsLocked());
    EXPECT_EQ(mutex.GetLockingThreadID(), CMutualExclusion::kNoOwner);
}

// Unlimited, timed and try-once lockers on one lock: no two are ever inside together, every unlimited
// and timed lock succeeds, and the lock ends free.
TEST(MutualExclusionTest, MixedWaitsNeverOverlapAndAllTimedWaitsSucceed) {
    CMutualExclusion mutex;
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0}, failures{0}, entered{0};
    constexpr int kThreads = 6, kRounds = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Threads 0 and 3 wait without limit, 1 and 4 for up to 60 seconds, 2 and 5 try
                // once.
                const uint32_t timeout = t % 3 == 0 ? INFINITE : t % 3 == 1 ? 60'000 : 0;
                CMutualExclusionLock lock(mutex, timeout);
                if (!lock.IsLocked()) {
                    // A refusal is a failure only for lockers that were willing to wait; a
                    // try-once locker simply goes on to its next round.
                    if (timeout != 0) ++failures;
                    continue;
                }
                // exchange returns the previous value, so true means that another thread was still
                // between this line and the reset below.
                if (inside.exchange(true)) ++overlaps;
                {
                    CMutualExclusionLock again(mutex, 0);  // the owner's own level never waits
                    if (!again.IsLocked() || mutex.GetLockCount() != 2) ++failures;
                }
                ++entered;
                // Cleared while the guard still holds the lock. Done after the release, it could
                // wipe the next owner's mark or make that owner count a false overlap.
                inside = false;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    // The four waiting threads must enter in every round: 6 * 3000 * 2 / 3 = 12000. Successful
    // try-once rounds come on top, hence a lower bound.
    EXPECT_GE(entered.load(), kThreads * kRounds * 2 / 3);
    EXPECT_FALSE(mutex.IsLocked());
}
