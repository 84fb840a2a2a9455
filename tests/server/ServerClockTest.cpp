/*
 * Checks how a CServerClock takes a new time: as an offset over a FakeSystemClock, or by setting
 * that clock when this is allowed. The fake is not handed to the server clock, so the tests
 * construct it first and read its set count to see whether the host was touched.
 */
#include <gtest/gtest.h>

#include "server/channels/ServerClock.h"
#include "tests/server/HistoryTestSupport.h"

using namespace history_test;

namespace {

// Microseconds since 1970, a moment in November 2023, so the targets of 2030 and 2031 lie years
// ahead.
constexpr int64_t kNowUnixUs = 1'700'000'000'000'000;

TEST(ServerClockTest, SettingTheTimeKeepsAnOffsetAndLeavesTheHostClockAlone) {
    FakeSystemClock clock(kNowUnixUs);
    CServerClock serverClock;
    EXPECT_FALSE(serverClock.IsHostClockAllowed());
    const SDateTime target(2030, 6, 1, 12, 0, 0);
    ASSERT_TRUE(serverClock.SetTime(target));
    EXPECT_EQ(clock.SetCount(), 0);
    EXPECT_EQ(serverClock.GetUnixMicroseconds(), LocalMicroseconds(target));
    // The set time must run on with the host: 12:00:00 becomes 12:00:05, hence the second 5 read
    // below.
    clock.Advance(5'000'000);
    EXPECT_EQ(serverClock.GetUnixMicroseconds(), LocalMicroseconds(target) + 5'000'000);
    SDateTime local;
    ASSERT_TRUE(FileTimeToLocalDateTime(serverClock.GetUTCFileTime(), &local));
    EXPECT_EQ(local.second, 5);
    EXPECT_EQ(local.year, 2030);
}

TEST(ServerClockTest, HostClockIsSetOnlyWhenAllowed) {
    FakeSystemClock clock(kNowUnixUs);
    CServerClock serverClock;
    serverClock.SetHostClockAllowed(true);
    const SDateTime target(2030, 6, 1, 12, 0, 0);
    ASSERT_TRUE(serverClock.SetTime(target));
    EXPECT_EQ(clock.SetCount(), 1);
    EXPECT_EQ(clock.LastSetValue(), LocalMicroseconds(target));
    // The host now carries the target itself; a leftover offset would count the change twice.
    EXPECT_EQ(serverClock.GetOffsetMicroseconds(), 0);

    clock.FailSetsWith(1);  // EPERM: the time is kept as an offset instead
    const SDateTime later(2031, 1, 1, 0, 0, 0);
    EXPECT_TRUE(serverClock.SetTime(later));
    EXPECT_EQ(serverClock.GetUnixMicroseconds(), LocalMicroseconds(later));
}

TEST(ServerClockTest, LocationsSetTheTimeOnlyWithAFullGlobalDate) {
    struct Case {
        uint32_t flags;
        uint64_t seconds;
        bool taken;
    };
    // With flag 0x10 set, 86'400 seconds, one full day, is the lowest value taken here and 86'399
    // is refused. UINT64_MAX seconds cannot be expressed as signed 64-bit microseconds.
    const Case cases[] = {
        {0x10, 1'800'000'000, true},  {0x10, 86'400, true},      {0x10, 86'399, false},  // a time of day only
        {0x00, 1'800'000'000, false}, {0x10, UINT64_MAX, false},
    };
    for (const Case& c : cases) {
        FakeSystemClock clock(kNowUnixUs);
        CServerClock serverClock;
        SDeviceLocation location;
        location.m_dwFlags = c.flags;
        location.m_qwTimestamp = c.seconds;
        EXPECT_EQ(serverClock.SetTimeFromLocation(location), c.taken) << c.seconds;
        if (c.taken)
            EXPECT_EQ(serverClock.GetUnixMicroseconds(), static_cast<int64_t>(c.seconds) * 1'000'000);
        if (!c.taken) EXPECT_EQ(serverClock.GetOffsetMicroseconds(), 0);
        EXPECT_EQ(clock.SetCount(), 0);
    }
}

TEST(ServerClockTest, InvalidDateChangesNothing) {
    FakeSystemClock clock(kNowUnixUs);
    CServerClock serverClock;
    // Even in a leap year February ends on the 29th.
    EXPECT_FALSE(serverClock.SetTime(SDateTime(2024, 2, 30, 0, 0, 0)));
    EXPECT_EQ(serverClock.GetOffsetMicroseconds(), 0);
}

}  // namespace
