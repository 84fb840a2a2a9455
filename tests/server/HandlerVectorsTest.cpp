/*
 * Exercises two handler containers, one for monitors and one for capture devices, through fake
 * handlers that record what reaches them. The monitor tests register fakes, send to one id or
 * broadcast, then compare the recorded calls; one test races broadcasts from four threads against
 * ReleaseAll. The device tests cover lookup, fan-out, visibility filtering and setting the local
 * time from a UTC source, with RecordingHost capturing what the container passes out. Fakes keep
 * static counters and the time tests share g_clock, so state carries over between tests and each
 * one sets what it depends on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/DateTime.h"
#include "records/DevicesSummaryMessage.h"
#include "records/MonitorMessage.h"
#include "server/collections/CaptureDeviceHandlersVector.h"
#include "server/collections/MonitorHandlersVector.h"
#include "tests/server/doubles/FakeDeviceHandler.h"
#include "tests/server/doubles/FakeMonitorHandler.h"
#include "tests/support/MemoryLogger.h"

namespace {

// ---- Monitor handlers ----

TEST(MonitorHandlersVectorTest, IdsAreOneBasedPositionsAndNullIsRefused) {
    CMonitorHandlersVector vector;
    auto first = MakeSticky<FakeMonitorHandler>();
    auto second = MakeSticky<FakeMonitorHandler>();
    // Ids start at 1, which leaves 0 free to mean refusal. The null add between the two real ones
    // must not use up a position, so the second handler still gets 2 and the count stays at 2.
    EXPECT_EQ(vector.AddHandler(first.Get()), 1u);
    EXPECT_EQ(vector.AddHandler(nullptr), 0u);
    EXPECT_EQ(vector.AddHandler(second.Get()), 2u);
    EXPECT_EQ(vector.GetCount(), 2u);
}

TEST(MonitorHandlersVectorTest, MonitorMessageGoesToOneHandlerOrToAll) {
    CMonitorHandlersVector vector;
    auto a = MakeSticky<FakeMonitorHandler>();
    auto b = MakeSticky<FakeMonitorHandler>();
    vector.AddHandler(a.Get());
    vector.AddHandler(b.Get());
    struct Case {
        uint32_t id;
        bool result;
        size_t callsA, callsB;
    };
    // Ids 1 and 2 reach one handler and return true. Ids 0 and 3 match no handler: the message
    // then goes to both, and false tells the caller that it was not a targeted delivery.
    const Case cases[] = {{1, true, 1, 0}, {2, true, 0, 1}, {0, false, 1, 1}, {3, false, 1, 1}};
    SMonitorMessage message;
    for (const Case& c : cases) {
        // The same two fakes serve all four cases, so their call counts add up; only the growth
        // during this case is compared.
        const size_t beforeA = a->CallCount(), beforeB = b->CallCount();
        EXPECT_EQ(vector.SendMonitorMessage(c.id, message), c.result) << c.id;
        EXPECT_EQ(a->CallCount() - beforeA, c.callsA) << c.id;
        EXPECT_EQ(b->CallCount() - beforeB, c.callsB) << c.id;
    }
}

TEST(MonitorHandlersVectorTest, PacketsToOneHandlerNeedAValidId) {
    CMonitorHandlersVector vector;
    auto a = MakeSticky<FakeMonitorHandler>();
    vector.AddHandler(a.Get());
    // With one handler registered, 0 and 2 lie just outside the valid range. Unlike
    // SendMonitorMessage, these calls have no fallback to a broadcast, so the handler must stay
    // untouched. The id is the last argument in the two playback calls but the first in the binary
    // one.
    EXPECT_FALSE(vector.SendPlaybackPacketToHandler(nullptr, 0));
    EXPECT_FALSE(vector.SendPlaybackListToHandler(nullptr, 2));
    EXPECT_FALSE(vector.SendDeviceBinaryPacketToHandler(0, nullptr));
    EXPECT_TRUE(a->Calls().empty());
    // A null packet is no reason for refusal here: the id alone decides, and the handler is still
    // called.
    EXPECT_TRUE(vector.SendPlaybackPacketToHandler(nullptr, 1));
    EXPECT_TRUE(vector.SendPlaybackListToHandler(nullptr, 1));
    EXPECT_TRUE(vector.SendDeviceBinaryPacketToHandler(1, nullptr));
    EXPECT_EQ(a->Calls(),
              (std::vector<std::string>{"OnPlaybackPacket", "OnPlaybackList", "OnDeviceBinaryPacket"}));
}

TEST(MonitorHandlersVectorTest, EveryBroadcastReachesEveryHandlerInRegistrationOrder) {
    CMonitorHandlersVector vector;
    std::vector<std::string> order;
    std::vector<CStickyPtr<FakeMonitorHandler>> handlers;
    for (int i = 0; i < 3; ++i) {
        handlers.push_back(MakeSticky<FakeMonitorHandler>());
        // i is captured by value so that each handler keeps its own number after the loop moves
        // on, while order is shared by reference so that the three handlers write into one
        // sequence.
        handlers.back()->onCall = [&order, i] { order.push_back(std::to_string(i)); };
        vector.AddHandler(handlers.back().Get());
    }
    vector.BroadcastDeviceConfiguration(CCaptureDeviceConfiguration());
    vector.BroadcastDeviceStatus(CCaptureDeviceStatus());
    vector.BroadcastDeviceRules(CCaptureDeviceRules());
    vector.BroadcastDeviceStatusExtension(CCaptureDeviceStatusExtension());
    vector.BroadcastMediaPacket(nullptr);
    vector.BroadcastDeviceLocations(1, {});
    vector.BroadcastDeviceEvent(SCaptureDeviceEvent());
    vector.BroadcastBinaryRecord20(1, 0);
    vector.BroadcastBinaryRecord27(1, 2);
    vector.BroadcastBatteryStatus(SBatteryInfo());
    vector.BroadcastMediaRecordingStatus(5, {});
    vector.BroadcastLocalRecordingStatus({});
    vector.BroadcastBinaryRecord31(1, 2);
    vector.BroadcastBinaryRecord36(SType36Info());
    vector.BroadcastMaintenanceError(u"e");
    vector.BroadcastDeviceAccessLevel(1, 3);
    vector.BroadcastBinaryRecord43(nullptr);
    vector.BroadcastBinaryRecord51(SType51Info());
    vector.BroadcastDeviceBinaryPacket(nullptr);
    vector.BroadcastDeviceUrl(1, u"http://x");
    // Names must stand in the same order as the broadcasts above, because each handler's whole
    // call list is compared. A new broadcast needs a line in both places.
    const std::vector<std::string> expected = {
        "OnDeviceConfiguration", "OnDeviceStatus",    "OnDeviceRules",          "OnDeviceStatusExtension",
        "OnMediaPacket",         "OnDeviceLocations", "OnDeviceEvent",          "OnBinaryRecord20",
        "OnBinaryRecord27",      "OnBatteryStatus",   "OnMediaRecordingStatus", "OnLocalRecordingStatus",
        "OnBinaryRecord31",      "OnBinaryRecord36",  "OnMaintenanceError",     "OnDeviceAccessLevel",
        "OnBinaryRecord43",      "OnBinaryRecord51",  "OnDeviceBinaryPacket",   "OnDeviceUrl"};
    for (const auto& handler : handlers) EXPECT_EQ(handler->Calls(), expected);
    // 20 broadcasts to 3 handlers give 60 entries.
    ASSERT_EQ(order.size(), expected.size() * 3);
    // A broadcast finishes its round through the handlers before the next one starts, so the
    // numbers run 0, 1, 2, 0, 1, 2. Entry 7, for example, belongs to the third broadcast and must
    // be 7 % 3 = 1.
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], std::to_string(i % 3));
}

TEST(MonitorHandlersVectorTest, ReleaseAllDropsHandlersAndIdsKeepGrowing) {
    CMonitorHandlersVector vector;
    {
        auto a = MakeSticky<FakeMonitorHandler>();
        vector.AddHandler(a.Get());
    }
    // The local pointer is gone by now, so the one living handler is kept by the vector's own
    // reference. The counter is static, which means a handler leaked by an earlier test would also
    // show up here.
    EXPECT_EQ(FakeMonitorHandler::alive.load(), 1);
    vector.ReleaseAll();
    EXPECT_EQ(FakeMonitorHandler::alive.load(), 0);
    auto b = MakeSticky<FakeMonitorHandler>();
    // The id sequence survives ReleaseAll: the new handler gets 2 although it is the only one
    // left. Id 1 stays dead, so a caller still holding it gets false instead of reaching a
    // different handler.
    EXPECT_EQ(vector.AddHandler(b.Get()), 2u);
    EXPECT_FALSE(vector.SendPlaybackPacketToHandler(nullptr, 1));
    EXPECT_TRUE(vector.SendPlaybackPacketToHandler(nullptr, 2));
}

// Threads broadcast while the vector is released: no handler is destroyed while one of its
// notifications runs, and every handler is gone once the broadcasts end.
TEST(MonitorHandlersVectorTest, ReleaseAllWhileBroadcastsRunFreesNoHandlerInUse) {
    // The flag is static and is checked only after the last round, so it has to be cleared once
    // before the first.
    FakeMonitorHandler::destroyedWhileBusy = false;
    for (int round = 0; round < 20; ++round) {
        CMonitorHandlersVector vector;
        for (int i = 0; i < 4; ++i) {
            auto handler = MakeSticky<FakeMonitorHandler>();
            // Yielding inside the notification stretches the time a handler is busy, which makes
            // an overlap with ReleaseAll more likely.
            handler->onCall = [] { std::this_thread::yield(); };
            vector.AddHandler(handler.Get());
        }
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                // The cap of 2000 ends each thread even if stop is never seen; stop merely
                // shortens the round once the release is done.
                for (int i = 0; i < 2000 && !stop.load(); ++i) {
                    vector.BroadcastDeviceUrl(1, u"x");
                    // Id 2 exists until the release and is unknown afterwards, so the result
                    // depends on timing and is not checked.
                    vector.SendMonitorMessage(2, SMonitorMessage());
                }
            });
        std::this_thread::yield();
        vector.ReleaseAll();
        // Set only after ReleaseAll returns, so that threads may still be broadcasting during the
        // release and on the emptied vector.
        stop = true;
        // The threads use vector and stop by reference, so they must be joined before the round
        // ends and both go out of scope.
        for (auto& thread : threads) thread.join();
    }
    EXPECT_FALSE(FakeMonitorHandler::destroyedWhileBusy.load());
    EXPECT_EQ(FakeMonitorHandler::alive.load(), 0);
}

// ---- Capture device handlers ----

class RecordingHost : public ILocalDevicesHost {
  public:
    // Copies the device id out during the call, so the record does not depend on what happens to
    // the message afterwards.
    void DistributeMonitorMessage(SMonitorMessage* pMessage, int32_t iPriority) override {
        distributed.emplace_back(pMessage->DeviceID, iPriority);
    }
    void SetTime(const SDateTime& localTime) override { times.push_back(localTime); }
    std::vector<std::pair<int32_t, int32_t>> distributed;
    std::vector<SDateTime> times;
};

TEST(CaptureDeviceHandlersVectorTest, FindsDevicesByConfiguredId) {
    CCaptureDeviceHandlersVector vector;
    EXPECT_EQ(vector.GetFirstHandler(), nullptr);
    auto a = MakeSticky<FakeDeviceHandler>(10);
    auto b = MakeSticky<FakeDeviceHandler>(20);
    vector.AddHandler(a.Get());
    vector.AddHandler(b.Get());
    // A null handler is ignored, as the count of 2 below confirms.
    vector.AddHandler(nullptr);
    EXPECT_EQ(vector.GetCount(), 2u);
    EXPECT_EQ(vector.FindDevice(20), b.Get());
    EXPECT_TRUE(vector.HasDevice(10));
    EXPECT_FALSE(vector.HasDevice(30));
    EXPECT_EQ(vector.GetFirstHandler(), a.Get());
}

TEST(CaptureDeviceHandlersVectorTest, FanOutsReachEveryLocalDevice) {
    CCaptureDeviceHandlersVector vector;
    auto a = MakeSticky<FakeDeviceHandler>(10);
    auto b = MakeSticky<FakeDeviceHandler>(20);
    vector.AddHandler(a.Get());
    vector.AddHandler(b.Get());
    vector.HandleLocalRecordingStateChange(true);
    vector.HandlePacketSendFailure();
    vector.HandleStorageFunctionalState(4);
    for (auto* p : {a.Get(), b.Get()}) {
        EXPECT_EQ(p->statusChanges.load(), 1);
        EXPECT_TRUE(p->lastState.load());
        // The send failure shows up at each device as one incoming packet.
        EXPECT_EQ(p->incomingPackets.load(), 1);
        EXPECT_EQ(p->storageState.load(), 4);
    }
    RecordingHost host;
    SMonitorMessage message;
    message.Type = 24;
    vector.DistributeMonitorMessage(&host, &message, 4);
    // The test never sets DeviceID, so the ids 10 and 20 come from the vector, which hands the
    // host the message once per device, in registration order and with the priority unchanged.
    EXPECT_EQ(host.distributed, (std::vector<std::pair<int32_t, int32_t>>{{10, 4}, {20, 4}}));
}

TEST(CaptureDeviceHandlersVectorTest, SummaryAndQueueListOnlyVisibleDevices) {
    CCaptureDeviceHandlersVector vector;
    auto a = MakeSticky<FakeDeviceHandler>(10);
    auto b = MakeSticky<FakeDeviceHandler>(20);
    vector.AddHandler(a.Get());
    vector.AddHandler(b.Get());
    // One object plays both roles but answers them oppositely: CanSeeDevice admits only 20,
    // AcceptsDevice only 10. A method that asked the wrong interface would therefore return the
    // wrong device.
    struct Visibility : IDeviceVisibility, IDeviceQueueTarget {
        bool CanSeeDevice(int32_t iDeviceId, int32_t iLevel) override {
            levels.push_back(iLevel);
            return iDeviceId == 20;
        }
        bool AcceptsDevice(int32_t iDeviceId) override { return iDeviceId == 10; }
        void QueueDevice(int32_t iDeviceId) override { queued.push_back(iDeviceId); }
        std::vector<int32_t> levels, queued;
    } visibility;
    SDevicesSummaryMessage page;
    EXPECT_EQ(vector.AddDevicesSummary(&page, &visibility), 1);
    ASSERT_EQ(page.CaptureDevices.size(), 1u);
    EXPECT_EQ(page.CaptureDevices[0].DeviceID, 20);
    // Both devices were asked about, each once and with level 3, including the one left out of the
    // page.
    EXPECT_EQ(visibility.levels, (std::vector<int32_t>{3, 3}));  // "Aware"
    EXPECT_EQ(vector.QueueVisibleDevicesToMonitor(&visibility), 1);
    EXPECT_EQ(visibility.queued, (std::vector<int32_t>{10}));
}

// The clock the time setting compares with: a fixed local date and time.
SDateTime g_clock;
// Reads g_clock at the time of the call, so a test can change the clock up to the moment it sets
// the time.
void ReadFixedClock(SDateTime* out) {
    *out = g_clock;
}

// The value of parameter `name` of record `record`, or "(none)" when the record lacks it.
std::u16string Parameter(const CMemoryLogger& logger, size_t record, const char16_t* name) {
    // at() throws when the record does not exist, which fails the test instead of reading past the
    // end.
    const CMemoryLogger::SEntry entry = logger.Entries().at(record);
    for (const auto& [key, value] : entry.Parameters)
        if (key == name) return value;
    return u"(none)";
}

TEST(CaptureDeviceHandlersVectorTest, SetTimeByGlobalTimeFollowsTheZoneRulesAndTheThreeSecondRule) {
    g_clock = SDateTime(2024, 5, 6, 12, 0, 0);
    // Taken once from the 2024 date and not updated when a case switches g_clock to 2001, so the
    // target times of all rows are built from the same base.
    const int64_t clockSeconds = g_clock.ToUnixTime();
    struct Case {
        const char* name;
        int32_t source;
        std::u16string zone;
        bool ntp, location, dst;
        int32_t minutes;
        int64_t difference;  // of the new local time from the clock
        bool sane;
        bool expectSet;
        const char16_t* text;
        const char16_t* differenceText;
    };
    // The sane rows pin the threshold between 2 and 3 seconds, and show that a negative gap counts
    // by its size: -125 is reported as 2 minutes and 5 seconds. Source 1 needs the NTP switch and
    // source 2 the location switch; a set time also needs a zone name. The null texts belong to
    // rows that never reach the comparison using them.
    const Case cases[] = {
        {"two seconds ignored", 1, u"Z", true, false, false, 60, 2, true, false, nullptr, nullptr},
        {"three seconds set", 1, u"Z", true, false, false, 60, 3, true, true, u"Found time difference",
         u"3 seconds"},
        {"minutes form", 2, u"Z", false, true, true, 0, -125, true, true, u"Found time difference",
         u"2 minutes and 5 seconds"},
        {"empty zone never drives", 1, u"", true, true, false, 0, 500, true, false, nullptr, nullptr},
        {"NTP not allowed", 1, u"Z", false, true, false, 0, 500, true, false, nullptr, nullptr},
        {"GPS not allowed", 2, u"Z", true, false, false, 0, 500, true, false, nullptr, nullptr},
        {"unknown source", 3, u"Z", true, true, false, 0, 500, true, false, nullptr, nullptr},
        {"insane clock set whatever the difference", 1, u"Z", true, false, false, 0, 0, false, true,
         u"Setting insane time", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_clock = c.sane ? SDateTime(2024, 5, 6, 12, 0, 0) : SDateTime(2001, 1, 1, 0, 0, 0);
        CCaptureDeviceHandlersVector vector;
        vector.SetClockReader(ReadFixedClock);
        auto device = MakeSticky<FakeDeviceHandler>(1);
        device->rules.TimeRules.ZoneName = c.zone;
        device->rules.TimeRules.NTPSynchronization = c.ntp;
        device->rules.TimeRules.LocationSynchronization = c.location;
        device->rules.TimeRules.DST = c.dst;
        device->rules.TimeRules.ZoneMinutes = c.minutes;
        vector.AddHandler(device.Get());
        // Zone and daylight saving time add up, in seconds: 60 minutes without DST gives 3600, and
        // so does 0 minutes with DST.
        const int64_t offset = (static_cast<int64_t>(c.minutes) + (c.dst ? 60 : 0)) * 60;
        // Works backwards from the wanted local time. For the three second row this is
        // clockSeconds + 3 - 3600, and adding the offset again lands on 12:00:03.
        const int64_t utc = clockSeconds + c.difference - offset;
        RecordingHost host;
        CMemoryLogger logger;
        vector.SetTimeByGlobalTime(&host, &logger, utc, c.source);
        // An assertion rather than an expectation, because times[0] is read below.
        ASSERT_EQ(host.times.size(), c.expectSet ? 1u : 0u);
        if (!c.expectSet) {
            EXPECT_EQ(logger.Count(), 0u);
            continue;
        }
        SDateTime expected;
        expected.FromUnixTime(utc + offset);
        EXPECT_TRUE(host.times[0] == expected);
        ASSERT_EQ(logger.Count(), 1u);
        EXPECT_EQ(logger.Entries()[0].Text, c.text);
        EXPECT_EQ(logger.Entries()[0].Level, kLogLevelNormal);
        // Only sources 1 and 2 get this far, since the row with source 3 expects no setting.
        EXPECT_EQ(Parameter(logger, 0, u"Source"), c.source == 1 ? u"NTP" : u"GPS");
        EXPECT_EQ(Parameter(logger, 0, u"New-Time"), FormatDateTime(expected));
        if (c.sane) {
            EXPECT_EQ(Parameter(logger, 0, u"Old-Time"), FormatDateTime(g_clock));
            EXPECT_EQ(Parameter(logger, 0, u"Difference"), c.differenceText);
        } else {
            // When the clock is insane the old time and the difference are left out of the record
            // altogether, not logged as empty values.
            EXPECT_EQ(Parameter(logger, 0, u"Old-Time"), u"(none)");
            EXPECT_EQ(Parameter(logger, 0, u"Difference"), u"(none)");
        }
    }
}

TEST(CaptureDeviceHandlersVectorTest, SetTimeWithoutLocalDevicesDoesNothingEvenWithAnInsaneClock) {
    g_clock = SDateTime(2001, 1, 1, 0, 0, 0);
    CCaptureDeviceHandlersVector vector;
    vector.SetClockReader(ReadFixedClock);
    RecordingHost host;
    // The 2001 clock would force a setting if a device were present, so the empty host shows that
    // the lack of devices decides first. The null logger is acceptable on this path.
    vector.SetTimeByGlobalTime(&host, nullptr, 1'700'000'000, 1);
    EXPECT_TRUE(host.times.empty());
}

}  // namespace
