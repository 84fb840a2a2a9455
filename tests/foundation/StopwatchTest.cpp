/*
 * Checks a stopwatch and the tick conversions beneath it, mostly against a fake counter that tests
 * move by hand so that results are exact. The clock in use is process-wide state: a FakeClock
 * installs the counter and its frequency when built and puts the platform clock back when
 * destroyed, so only one may be alive at a time. A stopwatch is read after the counter has moved.
 */
#include "foundation/Stopwatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// Global because FakeTicks is handed over as a plain function pointer, which can carry no state.
int64_t g_fakeTicks = 0;
int64_t FakeTicks() { return g_fakeTicks; }

// Runs a test against a fake counter of a chosen frequency, and puts the platform clock back after.
class FakeClock {
public:
    explicit FakeClock(int64_t frequency) {
        // Set before the install, so a read made during InitializeClock can't see a value left by
        // an earlier test.
        g_fakeTicks = 1000;
        InitializeClock(frequency, &FakeTicks);
    }
    ~FakeClock() { ResetClockToPlatform(); }
    void Advance(int64_t ticks) { g_fakeTicks += ticks; }
};

}  // namespace

TEST(StopwatchTest, PlatformClockIsHighResolutionInMicroseconds) {
    ResetClockToPlatform();
    EXPECT_TRUE(IsHighResolutionClock());
    EXPECT_EQ(GetTicksPerMicrosecond(), 1);
    EXPECT_EQ(MicrosecondsToClockTicks(1500), 1500);
    EXPECT_EQ(ClockTicksToMicroseconds(1500), 1500);
    const int64_t a = GetClockTicks();
    const int64_t b = GetClockTicks();
    EXPECT_GE(b, a);
}

TEST(StopwatchTest, TenMegahertzCounterConvertsTicksToMicroseconds) {
    FakeClock clock(10'000'000);
    EXPECT_EQ(GetTicksPerMicrosecond(), 10);
    EXPECT_EQ(ClockTicksToMicroseconds(1500), 150);
    EXPECT_EQ(MicrosecondsToClockTicks(150), 1500);
}

TEST(StopwatchTest, SlowCounterFallsBackToMilliseconds) {
    // A counter slower than 1 MHz gives 0 ticks per microsecond: the millisecond clock is used.
    FakeClock clock(32'768);
    EXPECT_FALSE(IsHighResolutionClock());
    // 2500 us is 2.5 ms, cut down to 2 whole ticks.
    EXPECT_EQ(MicrosecondsToClockTicks(2500), 2);
    EXPECT_EQ(ClockTicksToMicroseconds(3), 3000);
    CStopwatch watch;
    EXPECT_TRUE(watch.HasElapsed(0));
    EXPECT_FALSE(watch.HasElapsed(1));
}

TEST(StopwatchTest, FractionOfNetworkTimeInMicroseconds) {
    struct Case {
        int64_t fraction;
        int64_t micros;
    };
    // Fractions count units of 1/2^32 second: 2147483648 is half a second. 429497 is the smallest
    // that reaches 100 us, and 4294967295 is cut to 999999, not rounded up.
    const Case cases[] = {{0, 0}, {2147483648LL, 500000}, {4294967295LL, 999999}, {429497, 100}, {-2147483648LL, -500000}};
    for (const Case& c : cases) EXPECT_EQ(FractionToMicroseconds(c.fraction), c.micros) << c.fraction;
}

TEST(StopwatchTest, AccumulatesOnlyWhileRunning) {
    FakeClock clock(10'000'000);
    CStopwatch watch;
    // A limit of zero or less counts as elapsed even on a watch that never ran.
    EXPECT_TRUE(watch.HasElapsed(0));
    EXPECT_TRUE(watch.HasElapsed(-5));
    EXPECT_EQ(watch.GetElapsedMicroseconds(), 0);
    watch.Start();
    clock.Advance(20'000);  // 2 ms
    watch.Stop();
    clock.Advance(100'000);  // 10 ms later, stopped
    EXPECT_EQ(watch.GetElapsedMicroseconds(), 2000);
    EXPECT_EQ(watch.GetElapsedTicks(), 20'000);
    EXPECT_TRUE(watch.HasElapsed(1999));
    EXPECT_FALSE(watch.HasElapsed(2000));  // strictly greater
    // 100 us is 1,000 ticks at 10 per microsecond, added to 20,000.
    EXPECT_EQ(watch.GetElapsedTicksPlus(100), 21'000);
}

TEST(StopwatchTest, ClockGoingBackAddsNothing) {
    FakeClock clock(10'000'000);
    CStopwatch watch;
    watch.Start();
    clock.Advance(500);
    EXPECT_EQ(watch.GetElapsedTicks(), 500);
    // The counter drops from 1500 to 1200. The next read discards the negative step but keeps 1200
    // as its sample, so the later move to 1300 adds 100.
    clock.Advance(-300);
    EXPECT_EQ(watch.GetElapsedTicks(), 500);
    clock.Advance(100);  // still behind the last sample's successor? no: deltas are from the last sample
    EXPECT_EQ(watch.GetElapsedTicks(), 600);
}

TEST(StopwatchTest, RestartBeginsFromZero) {
    FakeClock clock(1'000'000);
    CStopwatch watch;
    watch.Start();
    clock.Advance(700);
    EXPECT_EQ(watch.GetElapsedMicroseconds(), 700);
    watch.Start();
    EXPECT_EQ(watch.GetElapsedMicroseconds(), 0);
    EXPECT_TRUE(watch.IsRunning());
}

TEST(StopwatchTest, RealClockMeasuresASleep) {
    ResetClockToPlatform();
    CStopwatch watch;
    watch.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    watch.Stop();
    const int64_t elapsed = watch.GetElapsedMicroseconds();
    // Only a lower bound is checked, since a sleep may overrun.
    EXPECT_GE(elapsed, 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(watch.GetElapsedMicroseconds(), elapsed);
}
