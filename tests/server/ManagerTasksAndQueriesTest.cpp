/*
 * Drives a manager by calling its every-second job, its midnight task and its queries directly, so
 * each test decides when a pass happens and what time it is. The fixture replaces the time query,
 * the clock setter and the local clock with lambdas over static members, and the tests read the
 * outcome from those members or from the manager's own queries. Fake devices and a fake monitor
 * are registered to see what the manager asks of them and tells them. The last two tests feed it
 * fake connections and follow their state, disconnect count and reference count from pass to pass.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "foundation/DateTime.h"
#include "records/MonitorMessage.h"
#include "server/MessagingProtocolManagement.h"
#include "server/collections/ConnectionContextsSet.h"
#include "tests/connection/doubles/FakeInternetConnection.h"
#include "tests/server/doubles/FakeDeviceHandler.h"
#include "tests/server/doubles/FakeMonitorHandler.h"

namespace {

// A manager that is initialised but never polled: its scheduled tasks are inspected and run by hand.
class ManagerTasksAndQueriesTest : public ::testing::Test {
  protected:
    // The lambdas capture nothing, so what they record lives in static members that outlast a
    // single test. The query count and the set clock are cleared here; s_now keeps its last value,
    // so a test that depends on the local time has to assign it first.
    ManagerTasksAndQueriesTest() {
        manager = MakeSticky<CMessagingProtocolManagement>();
        manager->Initialize();
        manager->SetTimeQuerySender([](CMessagingProtocolManagement*) { ++s_iTimeQueries; });
        manager->SetClockSetter([](const SDateTime& time) {
            s_clockSet = time;
            return true;
        });
        // The reader looks at s_now on each call, so a test moves the manager's local clock just
        // by assigning it.
        manager->SetLocalTimeReader([](SDateTime* pTime) { *pTime = s_now; });
        s_iTimeQueries = 0;
        s_clockSet = SDateTime();
    }
    // Runs after the test body's local fakes are destroyed, so a test whose fake the manager would
    // still call during release must release earlier itself. One test does, which means
    // ReleaseAllResources is called twice on that manager.
    ~ManagerTasksAndQueriesTest() override { manager->ReleaseAllResources(); }

    // The task is identified by its function plus its two context values: the manager's address
    // and 0. These are the same values the midnight test passes when it calls the task by hand.
    bool MidnightRunQueued() {
        return manager->GetScheduler()->FindTaskWithContexts(
            nullptr, &CMessagingProtocolManagement::NextMidnightStorageUpdate,
            reinterpret_cast<uintptr_t>(manager.Get()), 0);
    }

    CStickyPtr<CMessagingProtocolManagement> manager;
    static inline int s_iTimeQueries = 0;
    // A default SDateTime is not valid, so IsValid() tells whether the clock setter was reached.
    static inline SDateTime s_clockSet;
    static inline SDateTime s_now;
};

TEST_F(ManagerTasksAndQueriesTest, HourlySyncQueriesEvery3600RunsAndAnAnswerRestartsTheCount) {
    for (int i = 0; i < 3599; ++i) manager->DoEverySecondJobs();
    EXPECT_EQ(0, s_iTimeQueries);
    manager->DoEverySecondJobs();
    EXPECT_EQ(1, s_iTimeQueries);
    EXPECT_EQ(0, manager->GetHourlyCounter());
    for (int i = 0; i < 100; ++i) manager->DoEverySecondJobs();
    // The answer must restart the count for the final check to hold: 100 + 3599 = 3699 runs would
    // otherwise have passed 3600 and sent a second query.
    manager->ReportTimestampSync(0, 0);  // an answer in between
    for (int i = 0; i < 3599; ++i) manager->DoEverySecondJobs();
    EXPECT_EQ(1, s_iTimeQueries);
}

// A local monitor handler that keeps every monitor message it is given.
class KeepingMonitorHandler : public FakeMonitorHandler {
  public:
    // Stores a copy, so the messages can be examined after the manager's call has returned.
    void OnMonitorMessage(const SMonitorMessage& message) override { messages.push_back(message); }
    std::vector<SMonitorMessage> messages;
};

TEST_F(ManagerTasksAndQueriesTest, AnsweredTimeQueryTellsEachLocalDevicesMonitorsTheSyncPair) {
    CStickyPtr<KeepingMonitorHandler> monitor = MakeSticky<KeepingMonitorHandler>();
    manager->RegisterMonitorHandler(monitor.Get());
    manager->ReportTimestampSync(0x1122334455667788ull, 13'300'000'000'000'000);
    EXPECT_TRUE(monitor->messages.empty());  // no local device: nothing to tell

    // The consecutive IDs 31 and 32 let the loop below expect 31 + i, which also fixes the order:
    // devices are reported in the order they were registered. One monitor and two devices make two
    // messages.
    CStickyPtr<FakeDeviceHandler> first = MakeSticky<FakeDeviceHandler>(31);
    CStickyPtr<FakeDeviceHandler> second = MakeSticky<FakeDeviceHandler>(32);
    manager->RegisterCaptureDeviceHandler(first.Get());
    manager->RegisterCaptureDeviceHandler(second.Get());
    manager->ReportTimestampSync(0x1122334455667788ull, 13'300'000'000'000'000);
    ASSERT_EQ(monitor->messages.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const SMonitorMessage& message = monitor->messages[i];
        EXPECT_EQ(message.Type, kMonitorMessageDeviceTimestampSync);
        EXPECT_EQ(message.DeviceID, static_cast<int32_t>(31 + i));
        EXPECT_EQ(static_cast<uint64_t>(message.NTPTime), 0x1122334455667788ull);
        EXPECT_EQ(message.Timestamp, 13'300'000'000'000'000);
    }
}

TEST_F(ManagerTasksAndQueriesTest, RequestTimeSyncQueriesOnTheNextRun) {
    // A request brings the query forward to the very next run instead of run 3600, and that run
    // leaves the hourly counter at zero, so the full hour is counted again from there.
    manager->RequestTimeSync();
    manager->DoEverySecondJobs();
    EXPECT_EQ(1, s_iTimeQueries);
    EXPECT_EQ(0, manager->GetHourlyCounter());
}

TEST_F(ManagerTasksAndQueriesTest, SetTimeFromServerTakesOnlyValidFullTexts) {
    struct Case {
        const char16_t* text;
        bool result;
    };
    // An accepted text has exactly 19 characters, slashes in the date, fields within range and a
    // year from 2013 on. Each refused case breaks one of these rules; the fourth has month 13 and
    // the fifth uses dashes.
    const Case cases[] = {
        {u"2024/05/06 07:08:09", true},  {u"2024/05/06 07:08:0", false},  // 18 characters
        {u"2012/05/06 07:08:09", false},                                  // before 2013
        {u"2024/13/06 07:08:09", false}, {u"2024-05-06 07:08:09", false},
    };
    int index = 0;
    for (const Case& c : cases) {
        // Cleared for each case, or the time set by the accepted first case would make the refused
        // ones look as if they had set the clock too.
        s_clockSet = SDateTime();
        EXPECT_EQ(c.result, manager->SetTimeFromServer(c.text)) << "case " << index;
        EXPECT_EQ(c.result, s_clockSet.IsValid()) << "case " << index;
        ++index;
    }
    EXPECT_TRUE(s_clockSet == SDateTime());  // the last, refused text changed nothing
}

TEST_F(ManagerTasksAndQueriesTest, SetTimeWithMidnightUpdatesOffArmsNothingAndRemovesAPendingRun) {
    s_now = SDateTime(2024, 5, 6, 23, 59, 30);
    manager->ScheduleFirstMidnightStorageUpdate(true);
    // Without this check, the expectation after switching off would also pass if no run had ever
    // been queued.
    ASSERT_TRUE(MidnightRunQueued());
    manager->ScheduleFirstMidnightStorageUpdate(false);
    EXPECT_FALSE(MidnightRunQueued());
    // Setting the time arms a new first run only while midnight updates are on, so here the queue
    // must stay empty.
    manager->SetTime(s_now);
    EXPECT_FALSE(MidnightRunQueued());
}

TEST_F(ManagerTasksAndQueriesTest, MidnightRunsReArmForTheNextDay) {
    s_now = SDateTime(2024, 5, 6, 23, 59, 30);
    manager->ScheduleFirstMidnightStorageUpdate(true);
    manager->SetTime(s_now);  // the flag stays on: a new first run is armed
    ASSERT_TRUE(MidnightRunQueued());
    struct Case {
        SDateTime now;
        bool rearmed;
    };
    const Case cases[] = {
        {SDateTime(2024, 5, 7, 0, 0, 1), true},
        {SDateTime(2024, 5, 7, 0, 6, 0), true},
        {SDateTime(2010, 1, 1, 0, 0, 1), false},  // an invalid clock ends the chain
    };
    for (const Case& c : cases) {
        // The pending run is removed first, so a run found after the call can only be one the call
        // itself queued.
        manager->GetScheduler()->RemoveTask(nullptr,
                                            &CMessagingProtocolManagement::NextMidnightStorageUpdate);
        s_now = c.now;
        bool bReschedule = false;
        // Called the way the scheduler would call it, with the manager's address as the first
        // context value.
        CMessagingProtocolManagement::NextMidnightStorageUpdate(
            manager->GetScheduler(), reinterpret_cast<uintptr_t>(manager.Get()), 0, &bReschedule);
        // The task does not ask the scheduler to repeat it. It queues a fresh run itself, and only
        // when the clock is valid, so the chain stops if one run meets an invalid time.
        EXPECT_FALSE(bReschedule);
        EXPECT_EQ(c.rearmed, MidnightRunQueued());
    }
}

TEST_F(ManagerTasksAndQueriesTest, VocabularyTables) {
    struct Case {
        int32_t value;
        const char16_t* codec;
        const char16_t* channelType;
    };
    // The two columns are independent lookups that merely share the number: 3 names a channel type
    // but no codec. A null entry means the lookup returns null, as it does for both tables at 15
    // and -1.
    const Case cases[] = {
        {0, u"Undefined", u"Undefined"},
        {1, u"PCMA", u"Video"},
        {2, u"PCMU", u"Audio"},
        {3, nullptr, u"Playback Video"},
        {10, u"HEVC", u"Diagnostic Stream"},
        {13, nullptr, u"Serial Port"},
        {14, nullptr, u"Serial Port Out"},
        {15, nullptr, nullptr},
        {-1, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const char16_t* codec = CMessagingProtocolManagement::GetCodecName(c.value);
        const char16_t* type = CMessagingProtocolManagement::GetChannelTypeName(c.value);
        if (c.codec == nullptr) {
            EXPECT_EQ(nullptr, codec) << c.value;
        } else {
            // Must stop the test on null, because the string comparison below would read through
            // the pointer.
            ASSERT_NE(nullptr, codec) << c.value;
            EXPECT_EQ(std::u16string(c.codec), codec);
        }
        if (c.channelType == nullptr) {
            EXPECT_EQ(nullptr, type) << c.value;
        } else {
            ASSERT_NE(nullptr, type) << c.value;
            EXPECT_EQ(std::u16string(c.channelType), type);
        }
    }
}

TEST_F(ManagerTasksAndQueriesTest, SerialPortPacketRate) {
    struct Case {
        int32_t rate, divisor, expected;
    };
    // The result is rate / (8 x divisor) with a floor of 10: 9600 / 128 = 75, while 600 / 128
    // gives 4 and is raised to 10. A zero or negative divisor yields the floor instead of a
    // division.
    const Case cases[] = {{9600, 16, 75}, {9600, 0, 10}, {600, 16, 10}, {9600, -3, 10}, {115200, 1, 14400}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, CMessagingProtocolManagement::EstimateSerialPacketRate(c.rate, c.divisor))
            << c.rate << "/" << c.divisor;
    }
}

// A serial port's bytes go in media packets of at most the status's MaxPacketSize bytes: its packets
// per second are its baud rate / (8 x that size), at least 10.
TEST_F(ManagerTasksAndQueriesTest, SerialPortPacketRateFollowsTheStatussPacketSize) {
    struct Case {
        int32_t baudRate, maxPacketSize, expected;
    };
    // 115200 / 800 = 144, but 9600 / 8000 is only 1 and is raised to 10. A packet size of 0 also
    // gives 10.
    const Case cases[] = {{9600, 16, 75}, {9600, 1000, 10}, {115200, 100, 144}, {9600, 0, 10}, {600, 16, 10}};
    for (const Case& c : cases) {
        CCaptureDeviceStatus status;
        SSerialPortStatus port;
        port.BaudRate = c.baudRate;
        status.SerialPorts.push_back(port);
        status.MaxPacketSize = c.maxPacketSize;
        // Type 13 is the serial port in the channel type table tested above, and 0 selects the
        // single port added here.
        EXPECT_EQ(c.expected, CMessagingProtocolManagement::EstimatePacketRateFromStatus(status, 13, 0))
            << c.baudRate << "/" << c.maxPacketSize;
    }
}

TEST_F(ManagerTasksAndQueriesTest, ApplicationInitials) {
    struct Case {
        const char16_t* shortName;
        const char16_t* initials;
    };
    // Three words give their three first letters, and a single capitalised word comes back whole.
    // The thirteen letters a to m are cut after k, since 1 + 10 = 11 characters fit.
    const Case cases[] = {
        {u"KOLT", u"KOLT"},
        {u"Quorvex Relay Server", u"QRS"},
        {u"a b c d e f g h i j k l m", u"abcdefghijk"},  // the first character and at most 10 more
    };
    for (const Case& c : cases) {
        manager->SetApplicationIdentity(16, u"Long", c.shortName, 5, 6);
        EXPECT_EQ(std::u16string(c.initials), manager->GetApplicationInitials());
    }
}

TEST_F(ManagerTasksAndQueriesTest, UnknownDevicesAndDefaultLevels) {
    EXPECT_EQ(8, manager->GetDefaultFileAccessLevel(nullptr));
    // Access and knowledge are separate questions: device 7 was never registered, yet access to it
    // at level 8 is allowed without a user.
    EXPECT_TRUE(manager->IsDeviceAccessAllowed(7, nullptr, 8));
    EXPECT_FALSE(manager->IsDeviceKnown(7));
    // An unknown device gives 0, not the floor of 10 that serial ports get.
    EXPECT_EQ(0, manager->EstimatePacketRate(7, 1, 0));
    EXPECT_FALSE(manager->ReduceSendLimit(false, false, false));
    EXPECT_EQ(0x06060000u, CMessagingProtocolManagement::GetProgramVersionNumber());
    EXPECT_TRUE(manager->AllowsInsecureConversations());
    EXPECT_TRUE(manager->AllowsSSL());
    manager->SetAllowInsecure(false);
    manager->SetAllowSSL(false);
    EXPECT_FALSE(manager->AllowsInsecureConversations());
    EXPECT_FALSE(manager->AllowsSSL());
}

TEST_F(ManagerTasksAndQueriesTest, PacketsComeFromThePoolAllOrNone) {
    // The pool's size is read rather than assumed, so the checks compare against this starting
    // count.
    const int32_t iFree = manager->GetNumberOfFreePackets();
    SBinaryPacketFields* packets[4] = {};
    ASSERT_TRUE(manager->AllocateMultipleBinaryPackets(4, packets, 25));
    EXPECT_EQ(iFree - 4, manager->GetNumberOfFreePackets());
    for (SBinaryPacketFields* pPacket : packets) manager->ReturnPacketToPool(pPacket);
    EXPECT_EQ(iFree, manager->GetNumberOfFreePackets());
    // Has room for one packet more than the pool has free, so even a partial fill would stay
    // inside the array.
    std::vector<SBinaryPacketFields*> all(static_cast<size_t>(iFree) + 1, nullptr);
    // Asking for one too many must fail without keeping any packet, which the unchanged free count
    // shows.
    EXPECT_FALSE(manager->AllocateMultipleBinaryPackets(iFree + 1, all.data(), 25));
    EXPECT_EQ(iFree, manager->GetNumberOfFreePackets());
}

TEST_F(ManagerTasksAndQueriesTest, LocalDeviceAnswersWithItsOwnRecords) {
    CStickyPtr<FakeDeviceHandler> device = MakeSticky<FakeDeviceHandler>(42);
    SAudioChannelStatus audio;
    audio.SampleRate = 16'384;
    audio.CompressionAlgorithm = 5;
    device->status.AudioChannels.push_back(audio);
    device->status.Name = u"Config";
    manager->RegisterCaptureDeviceHandler(device.Get());
    EXPECT_TRUE(manager->IsLocalDevice(42));
    EXPECT_TRUE(manager->IsDeviceKnown(42));
    CCaptureDeviceStatus status;
    ASSERT_TRUE(manager->GetLastDeviceStatus(42, &status));
    EXPECT_EQ(42, status.DeviceID);
    std::u16string name;
    ASSERT_TRUE(manager->GetLastDeviceName(42, &name));
    EXPECT_EQ(u"Config", name);
    EXPECT_EQ(16, manager->EstimatePacketRate(42, 2, 0));  // 16384 / 1024
    // Starting at -1 proves that both outputs are written. An audio channel has one compression
    // algorithm, and it is reported in both.
    int32_t codec0 = -1, codec1 = -1;
    ASSERT_TRUE(manager->GetCodec(42, 2, 0, &codec0, &codec1));
    EXPECT_EQ(5, codec0);
    EXPECT_EQ(5, codec1);
    EXPECT_FALSE(manager->GetLastDeviceStatus(43, &status));
    bool bLocal = false;
    CStickyPtr<ISticky> found;
    EXPECT_NE(nullptr, manager->FindDevice(42, &bLocal, found));
    EXPECT_TRUE(bLocal);
}

// The remembered connections of conversations that ended without a disconnection event: the manager
// closes each one and lets it go once it is closed and no conversation has it.
class ManagerRememberedConnectionsTest : public ManagerTasksAndQueriesTest {
  protected:
    // An accepted conversation on `connection`, as the polling thread makes it.
    void Accept(FakeInternetConnection& connection) {
        // Set before the event is delivered, so the connection's own state agrees with the
        // ceConnected event the manager receives.
        connection.state = csConnected;
        manager->ManageConnectionProtocol(true, "127.0.0.1", "127.0.0.1", 5000, "127.0.0.1", 12654,
                                          &connection, ceConnected, nullptr);
    }
    size_t Conversations() { return manager->GetConnectionContextsSet()->GetCount(); }
};

TEST_F(ManagerRememberedConnectionsTest, ConnectionOfAConversationClosedHereGoesInTheSamePass) {
    FakeInternetConnection connection;
    Accept(connection);
    ASSERT_EQ(1u, Conversations());
    manager->DoEverySecondJobs();  // a quiet conversation goes on, its connection stays
    EXPECT_EQ(1u, Conversations());
    EXPECT_EQ(0, connection.disconnects);
    // Closed on this side (no disconnection event follows): the next pass ends the conversation and
    // lets the connection go.
    connection.state = csDisconnected;
    // A single pass does all of it: the conversation leaves the set, the connection is
    // disconnected once although it already reports itself closed, and the manager's last
    // reference is dropped.
    manager->DoEverySecondJobs();
    EXPECT_EQ(0u, Conversations());
    EXPECT_EQ(1, connection.disconnects);
    EXPECT_EQ(0, connection.refs);
}

TEST_F(ManagerRememberedConnectionsTest, ConnectionLeftByItsConversationGoesWithinThePruneInterval) {
    FakeInternetConnection held;  // a quiet conversation that stays throughout
    Accept(held);
    FakeInternetConnection connection;
    Accept(connection);
    ASSERT_EQ(2u, Conversations());
    {
        // Taken out of the set by another path than the periodic pass, its connection still open.
        CConnectionContextsSet* pSet = manager->GetConnectionContextsSet();
        // The inner block ends this reference before the next pass, because a connection is let go
        // only once no conversation has it. Until then the reference keeps the context alive
        // between its removal from the set and the release of its resources.
        CStickyPtr<CMessagingConnectionContext> context;
        ASSERT_NE(nullptr, pSet->FindContextByConnection(&connection, context));
        pSet->RemoveContext(context.Get());
        context->ReleaseResources();
    }
    manager->DoEverySecondJobs();
    EXPECT_EQ(0, connection.disconnects);  // open: kept
    connection.state = csDisconnected;
    // Leftover connections are looked for only at intervals, so one pass may not be enough. The
    // loop allows at most kPrunePasses passes and stops as soon as the last reference is gone.
    for (int32_t i = 0; i < CMessagingProtocolManagement::kPrunePasses && connection.refs > 0; ++i)
        manager->DoEverySecondJobs();
    EXPECT_EQ(1, connection.disconnects);
    EXPECT_EQ(0, connection.refs);
    // Pruning must pick out only the closed connection; the open one, still owned by a
    // conversation in the set, is untouched.
    EXPECT_EQ(0, held.disconnects);
    EXPECT_EQ(1u, Conversations());
    manager->ReleaseAllResources();  // closes the held conversation while its connection is alive
    EXPECT_GE(held.disconnects, 1);
}

}  // namespace
