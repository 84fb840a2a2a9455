/*
 * Checks time conversions between file times, Unix seconds, calendar fields and local time, and
 * the call that sets the clock. Tests that need a known instant keep a FakeSystemClock in scope,
 * which the helpers then read instead of the real clock. Tests whose expected local time matters
 * keep a ScopedTimeZone in scope too. Both change process-wide state and undo it on destruction,
 * so their lifetimes must nest. File times count tenths of a microsecond from 1601, which is why
 * factors of ten and the 1601-to-1970 distance recur in the expected values.
 */
#include "foundation/TimeHelpers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/SystemTime.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/FakeSystemClock.h"

namespace {

// Multiplied by ten this gives 116,444,736,000,000,000, the file time of the Unix epoch used as a
// literal further down.
constexpr int64_t kMicrosFrom1601To1970 = 11'644'473'600LL * 1'000'000;

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        const char* old = std::getenv("TZ");
        m_hadOld = old != nullptr;
        // Copied before setenv runs, because setenv may invalidate the storage that getenv
        // returned.
        if (old) m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // An unset TZ selects the system default while an empty one does not, so the two cases are
    // restored differently. The final tzset makes the C library take up the restored value.
    ~ScopedTimeZone() {
        if (m_hadOld) {
            ::setenv("TZ", m_old.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    bool m_hadOld = false;
    std::string m_old;
};

// Central European time as a POSIX rule, so no time-zone database is needed.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(TimeHelpersTest, ClockReadingsShareOneSource) {
    FakeSystemClock clock(1'700'000'000'123'456LL);
    // The sum is 13,344,473,600,123,456 microseconds, so the file time is 133,444,736,001,234,560.
    EXPECT_EQ(GetUTCFileTime(), static_cast<FileTime>(1'700'000'000'123'456LL + kMicrosFrom1601To1970) * 10);
    EXPECT_EQ(GetUTCTimeMicroseconds(), GetUTCFileTime() / 10);
    EXPECT_EQ(GetUnixTime(), 1'700'000'000);
    EXPECT_DOUBLE_EQ(GetUnixTimeDouble(), 1'700'000'000.123456);
}

TEST(TimeHelpersTest, UnixEpochIsZero) {
    FakeSystemClock clock(0);
    EXPECT_EQ(GetUnixTime(), 0);
    EXPECT_EQ(GetUTCFileTime(), 116'444'736'000'000'000ULL);
    EXPECT_DOUBLE_EQ(GetUnixTimeDouble(), 0.0);
}

TEST(TimeHelpersTest, RealClockIsReadWhenNothingReplacesIt) {
    // Bounded by the precise wall clock: std::time may read a coarse clock that lags it by a tick.
    const auto seconds = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const int64_t before = seconds();
    // Read between two whole-second bounds, so a second that rolls over during the test still
    // passes.
    const int64_t now = GetUnixTime();
    const int64_t after = seconds();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST(TimeHelpersTest, SpanConversionsDivideByTen) {
    EXPECT_EQ(FileTimeToMicroseconds(129), 12u);
    // Signed spans truncate toward zero: -12.9 becomes -12, not -13.
    EXPECT_EQ(FileTimeSpanToMicroseconds(-129), -12);
    EXPECT_EQ(FileTimeSpanToMicroseconds(129), 12);
}

TEST(TimeHelpersTest, FileTimeAndCalendarRoundTrip) {
    struct Case {
        SDateTime t;
        FileTime fileTime;
    } const cases[] = {
        {{1601, 1, 1, 0, 0, 0}, 0},
        {{1970, 1, 1, 0, 0, 0}, 116'444'736'000'000'000ULL},
        {{2024, 2, 29, 12, 30, 45}, (1709209845ULL + 11'644'473'600ULL) * 10'000'000ULL},
    };
    for (const Case& c : cases) {
        // Starts at 1 so that the 1601 case, whose result is 0, fails if nothing is written.
        FileTime fileTime = 1;
        ASSERT_TRUE(DateTimeToFileTime(c.t, &fileTime)) << FormatDateTimeA(c.t);
        EXPECT_EQ(fileTime, c.fileTime);
        SDateTime back;
        // 9,999,999 units is one short of a full second, so rounding up would show here.
        ASSERT_TRUE(FileTimeToDateTime(c.fileTime + 9'999'999, &back));  // sub-second part dropped
        EXPECT_EQ(back, c.t);
    }
}

TEST(TimeHelpersTest, CalendarThatIsNoRealTimeIsRefused) {
    // In order: no leap day in 2023, April has 30 days, a year before 1601, a year past the
    // accepted range, hour 24, second 60, month 0, and a default-constructed value.
    const SDateTime refused[] = {{2023, 2, 29, 0, 0, 0}, {2023, 4, 31, 0, 0, 0}, {1600, 12, 31, 0, 0, 0},
                                 {30828, 1, 1, 0, 0, 0}, {2023, 1, 1, 24, 0, 0}, {2023, 1, 1, 0, 0, 60},
                                 {2023, 0, 1, 0, 0, 0},  {}};
    for (const SDateTime& t : refused) {
        // The sentinel shows that a refused conversion leaves the caller's output as it was.
        FileTime untouched = 42;
        EXPECT_FALSE(DateTimeToFileTime(t, &untouched)) << FormatDateTimeA(t);
        EXPECT_EQ(untouched, 42u);
        EXPECT_FALSE(LocalDateTimeToFileTime(t, &untouched));
    }
    SDateTime out;
    // File times with the top bit set are refused by both the UTC and the local conversion.
    EXPECT_FALSE(FileTimeToDateTime(1ULL << 63, &out));
    EXPECT_FALSE(FileTimeToLocalDateTime(1ULL << 63, &out));
}

TEST(TimeHelpersTest, LocalTimeFollowsTheZoneAndItsDaylightSaving) {
    ScopedTimeZone zone(kCentralEurope);
    struct Case {
        SDateTime utc;
        SDateTime local;
    } const cases[] = {
        {{2024, 1, 15, 12, 0, 0}, {2024, 1, 15, 13, 0, 0}},
        {{2024, 7, 1, 12, 0, 0}, {2024, 7, 1, 14, 0, 0}},
        {{2024, 12, 31, 23, 30, 0}, {2025, 1, 1, 0, 30, 0}},
    };
    for (const Case& c : cases) {
        FileTime utc = 0;
        ASSERT_TRUE(DateTimeToFileTime(c.utc, &utc));
        SDateTime local;
        ASSERT_TRUE(FileTimeToLocalDateTime(utc, &local));
        EXPECT_EQ(local, c.local) << FormatDateTimeA(c.utc);
        FileTime back = 0;
        // The way back is unambiguous because no case falls in the hour that is repeated in
        // autumn.
        ASSERT_TRUE(LocalDateTimeToFileTime(c.local, &back));
        EXPECT_EQ(back, utc) << FormatDateTimeA(c.local);
    }
}

TEST(TimeHelpersTest, LocalTimeAgreesWithDateCommand) {
    ASSERT_TRUE(ToolAvailable("date")) << "date(1) is needed for this test";
    ScopedTimeZone zone(kCentralEurope);
    // The first two pairs straddle the 2024 changes at 01:00 UTC: local time jumps from 01:59:59
    // to 03:00:00 in March and falls back from 02:59:59 to 02:00:00 in October.
    const int64_t instants[] = {1711846799, 1711846800, 1729990799, 1729990800, 1700000000};
    for (const int64_t t : instants) {
        std::string expected;
        ASSERT_EQ(RunCommandCapture(std::string("TZ='") + kCentralEurope + "' date -d @" + std::to_string(t) +
                                        " '+%Y/%m/%d %H:%M:%S'",
                                    &expected),
                  0);
        while (!expected.empty() && expected.back() == '\n') expected.pop_back();
        SDateTime local;
        ASSERT_TRUE(FileTimeToLocalDateTime(static_cast<FileTime>(t * 10'000'000LL) + 116'444'736'000'000'000ULL, &local));
        EXPECT_EQ(FormatDateTimeA(local), expected) << t;
    }
}

TEST(TimeHelpersTest, GetLocalDateTimeReadsTheReplaceableClock) {
    ScopedTimeZone zone(kCentralEurope);
    // The extra 999,999 microseconds must be dropped, not rounded into the next second.
    FakeSystemClock clock(SDateTime(2024, 7, 1, 12, 0, 0).ToUnixTime() * 1'000'000 + 999'999);
    SDateTime local;
    GetLocalDateTime(&local);
    EXPECT_EQ(local, SDateTime(2024, 7, 1, 14, 0, 0));
}

TEST(TimeHelpersTest, SetLocalSystemTimeSetsTheClockInUtcThroughTheSeam) {
    ScopedTimeZone zone(kCentralEurope);
    FakeSystemClock clock(0);
    ASSERT_TRUE(SetLocalSystemTime(SDateTime(2024, 7, 1, 14, 0, 0)));
    EXPECT_EQ(clock.SetCount(), 1);
    // 14:00 in July is two hours ahead of UTC, so the clock must receive 12:00.
    EXPECT_EQ(clock.LastSetValue(), SDateTime(2024, 7, 1, 12, 0, 0).ToUnixTime() * 1'000'000);
    EXPECT_EQ(GetUnixTime(), SDateTime(2024, 7, 1, 12, 0, 0).ToUnixTime());
}

TEST(TimeHelpersTest, SetLocalSystemTimeReportsARefusedClock) {
    FakeSystemClock clock(0);
    clock.FailSetsWith(EPERM);
    // Cleared first, so the EPERM checked below must come from the refused set.
    errno = 0;
    EXPECT_FALSE(SetLocalSystemTime(SDateTime(2024, 7, 1, 14, 0, 0)));
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(GetUnixTime(), 0);
}

TEST(TimeHelpersTest, SetLocalSystemTimeRefusesAnImpossibleTimeWithoutTouchingTheClock) {
    FakeSystemClock clock(0);
    EXPECT_FALSE(SetLocalSystemTime(SDateTime(2023, 2, 30, 0, 0, 0)));
    // The conversion has to fail before the clock is asked to change.
    EXPECT_EQ(clock.SetCount(), 0);
}

TEST(TimeHelpersTest, ReplacingTheClockNestsAndRestores) {
    // Comparing addresses proves that the very same clock object is back, not merely one showing a
    // similar time.
    platform::SystemClock* const real = &platform::CurrentSystemClock();
    {
        FakeSystemClock outer(1'000'000);
        {
            FakeSystemClock inner(2'000'000);
            EXPECT_EQ(GetUnixTime(), 2);
        }
        EXPECT_EQ(GetUnixTime(), 1);
    }
    EXPECT_EQ(&platform::CurrentSystemClock(), real);
}

}  // namespace
