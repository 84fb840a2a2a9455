/*
 * Checks how a time received from a server moves the manager's clock, and how the events and
 * locations histories use that clock for their stamps and file names. A fake system clock replaces
 * the machine's and counts attempts to set it, so a time kept as an offset can be told from one
 * written to the host. The history tests log one event and one location, then read the files back
 * below a scratch data root.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

#include "foundation/DateTime.h"
#include "server/MessagingProtocolManagement.h"
#include "server/channels/EventsHistory.h"
#include "server/channels/LocationsHistory.h"
#include "tests/server/HistoryTestSupport.h"

namespace {

using history_test::FileLines;
using history_test::LocalMicroseconds;

SCaptureDeviceEvent DeviceEvent() {
    SCaptureDeviceEvent event;
    event.Type = 26;
    event.DeviceID = 5;
    return event;
}

// Both coordinates are exact in binary, so the six decimals expected in the history line involve
// no rounding.
SDeviceLocation DeviceLocation() {
    SDeviceLocation location;
    location.m_dwDeviceID = 5;
    location.m_dLatitude = 1.5;
    location.m_dLongitude = -2.25;
    return location;
}

TEST(ManagerServerClockTest, ATimeFromAServerMovesTheServerClockAndTheHostClockOnlyWhenAllowed) {
    // The two times differ in every field, so a field that was not taken over would show.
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
        // The manager is never handed this clock, so it is set up first; being declared earlier,
        // it also outlives the manager.
        FakeSystemClock clock(LocalMicroseconds(start));
        clock.FailSetsWith(c.setError);
        auto manager = MakeSticky<CMessagingProtocolManagement>();
        manager->Initialize();
        // Setting the host clock is off until it is asked for.
        EXPECT_FALSE(manager->IsHostClockAllowed());
        manager->SetHostClockAllowed(c.allowed);

        // Succeeds in the EPERM row too: a host clock that refuses is not a failure, as the offset
        // carries the time instead.
        ASSERT_TRUE(manager->SetTimeFromServer(u"2025/06/07 08:09:10"));
        EXPECT_EQ(c.sets, clock.SetCount()) << c.allowed << ' ' << c.setError;
        // Equality to the microsecond relies on the fake clock standing still between the calls.
        EXPECT_EQ(LocalMicroseconds(given), manager->GetServerClock().GetUnixMicroseconds());
        EXPECT_EQ(c.offset, manager->GetServerClock().GetOffsetMicroseconds() != 0);
        SDateTime now;
        manager->GetServerLocalTime(&now);
        EXPECT_TRUE(now == given) << c.allowed << ' ' << c.setError;

        // A refused text changes neither clock.
        EXPECT_FALSE(manager->SetTimeFromServer(u"2025/13/07 08:09:10"));
        // Month 13 is what gets the text refused; the set count stays at 1 even in the rows that
        // may set the host clock.
        EXPECT_EQ(c.sets, clock.SetCount());
        EXPECT_EQ(LocalMicroseconds(given), manager->GetServerClock().GetUnixMicroseconds());
        manager->ReleaseAllResources();
    }
}

// The manager's histories are stamped by its clock (here moved by a server's time, the machine's
// clock staying in 2024), write below the data root only, and are flushed and closed at release.
TEST(ManagerHistoriesTest, InitializeConfiguresTheHistoriesBelowTheDataRootAndReleaseFlushesThem) {
    for (const bool withRoot : {true, false}) {
        FakeSystemClock clock(LocalMicroseconds(SDateTime(2024, 1, 2, 3, 4, 5)));
        ScratchDirectory dir;
        auto manager = MakeSticky<CMessagingProtocolManagement>();
        // The histories exist only once Initialize has run.
        EXPECT_EQ(nullptr, manager->GetEventsHistory());
        manager->SetDataRoot(withRoot ? dir.FileW("data") : std::u16string());
        manager->Initialize();
        ASSERT_NE(nullptr, manager->GetEventsHistory());
        ASSERT_NE(nullptr, manager->GetLocationsHistory());
        ASSERT_TRUE(manager->SetTimeFromServer(u"2025/06/07 08:09:10"));

        // Kept in memory until the release writes them.
        manager->GetEventsHistory()->LogEvent(DeviceEvent(), false);
        manager->GetLocationsHistory()->LogLocation(DeviceLocation(), false);
        // Both paths follow the server's date, not the machine's 2024: events get one file a day
        // in the month's folder, locations a folder for each day.
        const std::string eventsFile = dir.File("data/2025/06 June/EventsLog_2025_06_07.txt");
        const std::string locationsFile = dir.File("data/2025/06 June/07/LocationsLog_2025_06_07.txt");
        EXPECT_FALSE(std::filesystem::exists(eventsFile));
        manager->ReleaseAllResources();

        if (withRoot) {
            // Readable only after the release above, which writes out the lines logged with false.
            const auto events = FileLines(eventsFile);
            ASSERT_EQ(1u, events.size());
            // Searching backwards from position 0 can match only at the start, so this tests the
            // stamp as a prefix and leaves the rest of the line open.
            EXPECT_EQ(0u, events[0].rfind("2025/06/07 08:09:10 ", 0)) << events[0];
            const auto locations = FileLines(locationsFile);
            ASSERT_EQ(1u, locations.size());
            EXPECT_EQ("2025/06/07 08:09:10 qvx:DeviceID=5 qvx:Latitude=1.500000 qvx:Longitude=-2.250000",
                      locations[0]);
        } else {
            // With an empty root the release drops the lines: not even a data folder appears.
            EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
        }
        // Host clock setting was never allowed here, so the server's time was held as an offset.
        EXPECT_EQ(0, clock.SetCount());
    }
}

// Unlike the test above, the root comes after Initialize and the lines are logged with true, which
// puts them in the files while the manager is still running. No server time is given, so the names
// carry the fake clock's own date, 2024/05/06.
TEST(ManagerHistoriesTest, ADataRootSetAfterInitializeTakesTheNextLines) {
    FakeSystemClock clock(LocalMicroseconds(SDateTime(2024, 5, 6, 10, 0, 0)));
    ScratchDirectory dir;
    auto manager = MakeSticky<CMessagingProtocolManagement>();
    manager->Initialize();
    manager->SetDataRoot(dir.FileW("later"));
    manager->GetEventsHistory()->LogEvent(DeviceEvent(), true);
    manager->GetLocationsHistory()->LogLocation(DeviceLocation(), true);
    EXPECT_EQ(1u, FileLines(dir.File("later/2024/05 May/EventsLog_2024_05_06.txt")).size());
    EXPECT_EQ(1u, FileLines(dir.File("later/2024/05 May/06/LocationsLog_2024_05_06.txt")).size());
    manager->ReleaseAllResources();
}

}  // namespace
