#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

#include "foundation/DateTime.h"
#include "server/MessagingProtocolManagement.h"
#include "tests/server/HistoryTestSupport.h"

namespace {

using history_test::LocalMicroseconds;

TEST(ManagerServerClockTest, ATimeFromAServerMovesTheServerClockAndTheHostClockOnlyWhenAllowed) {
    const SDateTime start(2024, 1, 2, 3, 4, 5);
    const SDateTime given(2025, 6, 7, 8, 9, 10);
    struct Case {
        bool allowed;
        int setError;  // what the machine's clock answers a set with
        int sets;      // calls of the machine's clock setter
        bool offset;   // the time is kept as an offset
    };
    const Case cases[] = {
        {false, 0, 0, true},
        {true, 0, 1, false},
        {true, EPERM, 1, true},  // a clock that refuses leaves the offset
    };
    for (const Case& c : cases) {
        FakeSystemClock clock(LocalMicroseconds(start));
        clock.FailSetsWith(c.setError);
        auto manager = MakeSticky<CMessagingProtocolManagement>();
        manager->Initialize();
        EXPECT_FALSE(manager->IsHostClockAllowed());
        manager->SetHostClockAllowed(c.allowed);

        ASSERT_TRUE(manager->SetTimeFromServer(u"2025/06/07 08:09:10"));
        EXPECT_EQ(c.sets, clock.SetCount()) << c.allowed << ' ' << c.setError;
        EXPECT_EQ(LocalMicroseconds(given), manager->GetServerClock().GetUnixMicroseconds());
        EXPECT_EQ(c.offset, manager->GetServerClock().GetOffsetMicroseconds() != 0);
        SDateTime now;
        manager->GetServerLocalTime(&now);
        EXPECT_TRUE(now == given) << c.allowed << ' ' << c.setError;

        // A refused text changes neither clock.
        EXPECT_FALSE(manager->SetTimeFromServer(u"2025/13/07 08:09:10"));
        EXPECT_EQ(c.sets, clock.SetCount());
        EXPECT_EQ(LocalMicroseconds(given), manager->GetServerClock().GetUnixMicroseconds());
        manager->ReleaseAllResources();
    }
}

}  // namespace
