/*
 * Exercises a single capture-device channel without a server: its list of connections, the offset
 * that maps device time to local time, the event logged when it leaves the list, and the status
 * records it shares with readers. Local time comes from a fake clock that is never handed to the
 * channel, so a test sets the clock before the calls that depend on it. The status tests feed XML
 * through one helper and keep the returned record, to see whether a later status alters it. The
 * threaded tests at the end look for records that mix two writes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "server/channels/CaptureDeviceChannel.h"
#include "tests/server/HistoryTestSupport.h"
#include "tests/support/MemoryLogger.h"

using namespace history_test;

namespace {

using ChannelRef = CStickyPtr<CCaptureDeviceChannel>;
using ContextRef = CStickyPtr<CMessagingConnectionContext>;

constexpr int64_t kNowUnixUs = 1'700'000'000'000'000;
// The channel's offsets lead to microseconds since 1601, so the Unix time is shifted by the
// seconds between the two epochs, scaled to microseconds.
constexpr int64_t kNowUs1601 = kNowUnixUs + kSecondsFrom1601To1970 * 1'000'000;

class FakeTimeSource final : public INetworkTimeSource {
  public:
    // The count is only tracked and nothing is deleted at zero, because the test keeps this object
    // on its stack and reads the count at the end.
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override { return --m_refs; }
    bool IsSynchronized() override { return synchronized; }
    // The network time is in fixed point with whole seconds in the upper 32 bits, while the local
    // time is in plain microseconds.
    bool GetLastSynchronization(int64_t& networkTime, int64_t& localMicroseconds) override {
        networkTime = network;
        localMicroseconds = local;
        return true;
    }
    bool synchronized = true;
    int64_t network = 0;
    int64_t local = 0;
    std::atomic<int32_t> m_refs{0};
};

// RemoveConnection answers true only when the removed connection was the default one, so false
// covers both a stranger and a secondary route.
TEST(ConnectionContextsListTest, RemovingTheDefaultMakesTheNextOneDefault) {
    ChannelRef channel = MakeSticky<CCaptureDeviceChannel>();
    ContextRef first = MakeSticky<CMessagingConnectionContext>();
    ContextRef second = MakeSticky<CMessagingConnectionContext>();
    ContextRef stranger = MakeSticky<CMessagingConnectionContext>();
    ContextRef holder;
    // The connection comes back twice, as a raw pointer and as a reference kept in the holder;
    // with an empty list both are null.
    EXPECT_EQ(channel->GetDefaultConnection(holder), nullptr);
    EXPECT_EQ(holder.Get(), nullptr);
    channel->AddConnection(first.Get());
    channel->AddConnection(second.Get());
    EXPECT_FALSE(channel->RemoveConnection(stranger.Get()));
    EXPECT_FALSE(channel->IsConnectedThrough(nullptr));
    EXPECT_EQ(channel->GetDefaultConnection(holder), first.Get());
    EXPECT_TRUE(channel->RemoveConnection(first.Get()));
    EXPECT_EQ(channel->GetDefaultConnection(holder), second.Get());
    // Added again, the first connection goes behind the second, which stays the default. That is
    // why the next removal answers false.
    channel->AddConnection(first.Get());
    EXPECT_FALSE(channel->RemoveConnection(first.Get()));  // not the default one
    EXPECT_TRUE(channel->RemoveConnection(second.Get()));
    EXPECT_FALSE(channel->HasConnections());
}

// Both connections are new and carry nothing, so their loads are equal and the order of adding
// decides.
TEST(ConnectionContextsListTest, LeastLoadedTakesTheEarlierOnATie) {
    ChannelRef channel = MakeSticky<CCaptureDeviceChannel>();
    ContextRef first = MakeSticky<CMessagingConnectionContext>();
    ContextRef second = MakeSticky<CMessagingConnectionContext>();
    channel->AddConnection(first.Get());
    channel->AddConnection(second.Get());
    ContextRef holder;
    EXPECT_EQ(channel->GetLeastLoadedConnection(holder), first.Get());
    EXPECT_EQ(holder.Get(), first.Get());
}

TEST(ConnectionContextsListTest, RoutingStatisticsNameTheDeviceAndSkipConversationsThisSideOpened) {
    ChannelRef channel = MakeSticky<CCaptureDeviceChannel>();
    CCaptureDeviceConfiguration configuration;
    configuration.DeviceID = 77;
    channel->SetConfiguration(configuration);
    // The argument marks the conversation as opened by this side. It is the channel's only
    // connection, so the statistics have no route to report.
    ContextRef opened = MakeSticky<CMessagingConnectionContext>(true);
    channel->AddConnection(opened.Get());
    SMonitorMessage message;
    // A count of zero routes still leaves the message with its type and device ID filled in, as
    // the next checks show.
    EXPECT_EQ(channel->FillRoutingStatistics(message), 0);
    EXPECT_EQ(message.Type, kMonitorMessageDeviceRoutingStatistics);
    EXPECT_EQ(message.DeviceID, 77);
    EXPECT_TRUE(message.RouteStatistics.empty());
}

class CaptureDeviceChannelClockTest : public ::testing::Test {
  protected:
    // The members are initialised before this body runs, so the channel already exists when it
    // gets the logger.
    CaptureDeviceChannelClockTest() : m_clock(kNowUnixUs) { m_channel->SetLogger(&m_logger); }
    FakeSystemClock m_clock;
    CMemoryLogger m_logger;
    // Members are destroyed in reverse order, so this reference is dropped before the logger and
    // the clock go away.
    ChannelRef m_channel = MakeSticky<CCaptureDeviceChannel>();
};

TEST_F(CaptureDeviceChannelClockTest, FirstTimestampLearnsTheOffsetHalfASecondShort) {
    EXPECT_EQ(m_channel->MapDeviceTime(1234), 1234);  // no offset yet
    // The first timestamp sets the offset to local time minus device time minus half a second:
    // with the device at 5 s, that is the local time less 5.5 s.
    m_channel->CheckDeviceTimestamp(5'000'000);
    int32_t state = 0;
    EXPECT_EQ(m_channel->GetClockOffset(&state), kNowUs1601 - 5'000'000 - 500'000);
    EXPECT_EQ(state, CCaptureDeviceChannel::osTimestamps);
    // Adding the learnt offset to the same device time gives 5 s - 5.5 s, so the packet lands half
    // a second before the local time.
    EXPECT_EQ(m_channel->MapDeviceTime(5'000'000), kNowUs1601 - 500'000);
    EXPECT_EQ(m_logger.Count(), 0u);
}

TEST_F(CaptureDeviceChannelClockTest, DriftBeyondSixtySecondsIsLoggedAndRelearnt) {
    struct Case {
        int64_t advanceUs;  // of the local clock between the two packets (device clock stands still)
        const char* logged;
    };
    const Case cases[] = {
        // The learnt offset maps the first packet 0.5 s before the local time.
        {59'500'000, nullptr},  // exactly 60 s behind: within bounds
        {60'500'000, "Device timestamp much earlier than my timestamp"},  // 61 s
        {-60'500'000, nullptr},                                           // exactly 60 s ahead
        {-61'500'000, "Device timestamp much later than my timestamp"},   // 61 s
    };
    // Each case takes a new channel and resets the clock, since an offset learnt in one case would
    // otherwise decide the next.
    for (const Case& c : cases) {
        ChannelRef channel = MakeSticky<CCaptureDeviceChannel>();
        CMemoryLogger logger;
        channel->SetLogger(&logger);
        m_clock.SetNow(kNowUnixUs);
        channel->CheckDeviceTimestamp(0);
        const int64_t learnt = channel->GetClockOffset();
        m_clock.SetNow(kNowUnixUs + c.advanceUs);
        // The device time is again 0, so it still maps to the starting time less 0.5 s. With the
        // clock 60.5 s further on, the difference is 61 s, past the bound of 60 s.
        channel->CheckDeviceTimestamp(0);
        if (c.logged == nullptr) {
            EXPECT_EQ(channel->GetClockOffset(), learnt) << c.advanceUs;
            EXPECT_EQ(logger.Count(), 0u);
        } else {
            // Relearning applies the same half-second rule at the new local time, so the offset
            // moves by exactly the clock's advance.
            EXPECT_EQ(channel->GetClockOffset(), learnt + c.advanceUs) << c.advanceUs;
            // This must stop the test on failure, because the next line reads the first entry.
            ASSERT_EQ(logger.Count(), 1u);
            const CMemoryLogger::SEntry entry = logger.Entries()[0];
            EXPECT_EQ(Narrow(entry.Text), c.logged);
            EXPECT_EQ(entry.Level, kLogLevelNormal);
            // Both logged cases differ by 61 s: 60.5 + 0.5 when the device is behind, 61.5 - 0.5
            // when it is ahead. The text carries no sign; only the message tells the direction.
            EXPECT_EQ(Narrow(CMemoryLogger::Parameter(entry, u"Difference")), "1 minutes and 1 seconds");
        }
    }
}

TEST_F(CaptureDeviceChannelClockTest, GlobalTimeOffsetComesFromTheSyncPairAndTheTimeSource) {
    FakeTimeSource source;
    source.network = int64_t{100} << 32;  // 100 s
    source.local = 7'000'000;
    m_channel->SetTimeSource(&source);
    CCaptureDeviceStatusExtension extension;
    // The pair states one moment in both clocks: 2 s on the device is 103.5 s of network time, the
    // half second being bit 31 of the fraction.
    extension.SetTimestampSync(2'000'000,
                               (int64_t{103} << 32) + (int64_t{1} << 31));  // 103.5 s at device 2 s
    m_channel->SetStatusExtensionRecord(extension);
    m_channel->UpdateGlobalTimeOffset();
    int32_t state = 0;
    // The device's sync moment lies 103.5 - 100 = 3.5 s after the source's, so it fell at 7 + 3.5
    // = 10.5 s local time. Less the 2 s on the device, the offset is 8.5 s.
    EXPECT_EQ(m_channel->GetClockOffset(&state), 3'500'000 + 7'000'000 - 2'000'000);
    EXPECT_EQ(state, CCaptureDeviceChannel::osGlobalTime);
    source.synchronized = false;
    // The channel belongs to the fixture and outlives the local source, so it has to give up its
    // reference before the test returns; the count of zero proves it did.
    m_channel->SetTimeSource(nullptr);
    EXPECT_EQ(source.m_refs.load(), 0);
}

TEST(CaptureDeviceChannelTest, LeavingTheListLogsDeviceDisconnectedOnlyWithAnEventsHistory) {
    ScratchDirectory dir;
    // The logged line takes its time from this clock, and so do the year and month folders of the
    // path read below.
    FakeSystemClock clock(LocalMicroseconds(SDateTime(2024, 2, 3, 4, 5, 6)));
    ChannelRef channel = MakeSticky<CCaptureDeviceChannel>();
    CCaptureDeviceConfiguration configuration;
    configuration.DeviceID = 12;
    channel->SetConfiguration(configuration);
    channel->SetListed(true);
    channel->SetListed(false);  // no history yet: nothing
    bool created = false;
    // The first call creates the history and the second returns the same object with the flag
    // cleared, so asking for it is itself what makes later events get logged.
    CEventsHistory* history = channel->GetEventsHistory(created);
    EXPECT_TRUE(created);
    EXPECT_EQ(channel->GetEventsHistory(created), history);
    EXPECT_FALSE(created);
    // The history needs its root folder and device ID before the next event, as both go into the
    // file's path.
    history->Configure(dir.FileW("root"), 12);
    channel->SetListed(false);  // was not listed: nothing
    channel->SetListed(true);
    channel->SetListed(false);
    const std::vector<std::string> lines = FileLines(dir.File("root/2024/02 February/DeviceEvents_12.txt"));
    // Of the three calls that unlist the channel after its first listing, one had no history, one
    // changed nothing and one logged, hence a single line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "2024/02/03 04:05:06  qvx:DeviceID=\"12\" qvx:Type=\"Device Disconnected\"");
}

// Reads a status element (inside a message) into the channel; gives the shared record.
CStickyPtr<CDeviceStatusSnapshot> ReadStatus(CCaptureDeviceChannel& channel, const std::string& inner) {
    // The fragment is wrapped in a message that declares the namespace, so that the prefixes
    // inside it resolve. The device ID matches the 7 passed to SetStatus below.
    const std::string text =
        "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:CaptureDeviceStatus qvx:DeviceID=\"7\">" + inner +
        "</qvx:CaptureDeviceStatus></qvx:Message>";
    CXMLElement document;
    const CXMLElementRef root = document.LoadFromText(text);
    EXPECT_TRUE(root.IsValid());
    CStickyPtr<CDeviceStatusSnapshot> shared;
    channel.SetStatus(root.GetFirstChild(), 7, shared);
    EXPECT_TRUE(shared);
    return shared;
}

// A status handed to listeners stays what it was while they hold it; the channel's next status keeps
// the parts the new element leaves out, whether or not the last one is still held.
TEST(CaptureDeviceChannelTest, HeldStatusStaysAsReadAndPartialStatusesKeepMissingParts) {
    ChannelRef channel = MakeSticky<CCaptureDeviceChannel>();
    const std::string door =
        "<qvx:Name>Cam</qvx:Name><qvx:InputPorts><qvx:InputPort qvx:Name=\"door\" qvx:Value=\"1\"/>"
        "</qvx:InputPorts><qvx:Modem qvx:IMEI=\"42\"/>";
    // Keeping this reference forces the next status into a copy; without a holder the channel
    // would write over the same record.
    CStickyPtr<CDeviceStatusSnapshot> first = ReadStatus(*channel, door);
    CStickyPtr<CDeviceStatusSnapshot> second = ReadStatus(*channel, "<qvx:Name>Renamed</qvx:Name>");
    // The first is still held: it was not changed by the second.
    EXPECT_EQ(first->Status().Name, u"Cam");
    ASSERT_EQ(first->Status().InputPorts.size(), 1u);
    EXPECT_EQ(first->Status().InputPorts[0].Value, 1);
    EXPECT_EQ(second->Status().Name, u"Renamed");
    EXPECT_TRUE(second->Status().InputPorts.empty());  // a missing list is emptied
    EXPECT_EQ(second->Status().ModemIMEI, u"42");      // a missing part keeps its value
    EXPECT_EQ(second->Status().DeviceID, 7);
    // Dropping both references leaves no outside holder, which switches the next read to the
    // in-place path.
    first = nullptr;
    second = nullptr;
    // Read with no holder left, in place: the result is the same as when read into a copy.
    const CStickyPtr<CDeviceStatusSnapshot> third = ReadStatus(*channel, door);
    EXPECT_EQ(third->Status().Name, u"Cam");
    ASSERT_EQ(third->Status().InputPorts.size(), 1u);
    EXPECT_EQ(channel->GetStatus(), third->Status());
    EXPECT_EQ(channel->GetDeviceName(), u"Cam");
    // A record set from outside replaces the held one only for later readers.
    CCaptureDeviceStatus made;
    made.Name = u"Tracker";
    channel->SetStatusRecord(made);
    EXPECT_EQ(third->Status().Name, u"Cam");
    EXPECT_EQ(channel->GetStatus(), made);
}

// A status is read in place while no reader holds the last one and into a copy while one does: under
// ThreadSanitizer this shows readers on other threads never see it change.
TEST(CaptureDeviceChannelTest, SharedStatusesReadOnOtherThreadsNeverChange) {
    ChannelRef channel = MakeSticky<CCaptureDeviceChannel>();
    constexpr int kRounds = 1000;
    // Guards only the hand-off slot. The statuses themselves are read without a lock, which is
    // what the test puts to the proof.
    std::mutex handoffLock;
    CStickyPtr<CDeviceStatusSnapshot> handoff;
    std::atomic<bool> done{false};
    std::atomic<bool> torn{false};
    std::thread reader([&] {
        while (!done.load()) {
            CStickyPtr<CDeviceStatusSnapshot> held;
            {
                std::lock_guard<std::mutex> lock(handoffLock);
                // Moving out empties the slot, so a status is taken at most once and the reader
                // often finds nothing.
                held = std::move(handoff);
            }
            if (!held) continue;
            // The name is copied before the yield and compared after it, so a write into the held
            // record in between shows up.
            const std::u16string name = held->Status().Name;
            std::this_thread::yield();
            if (held->Status().Name != name || held->Status().ModemIMEI != name) torn = true;
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        // Lengths run from 1 to 40 and start over (round 39 gives 40, round 40 gives 1), so
        // neighbouring rounds always differ and a mixed record cannot pass as whole.
        const std::string name(static_cast<size_t>(1 + i % 40), 'x');
        CStickyPtr<CDeviceStatusSnapshot> shared =
            ReadStatus(*channel, "<qvx:Name>" + name + "</qvx:Name><qvx:Modem qvx:IMEI=\"" + name + "\"/>");
        // Taken only after the status was read, so the channel can be reading a new one while the
        // reader still holds the last.
        std::lock_guard<std::mutex> lock(handoffLock);
        // A status the reader did not fetch in time is replaced here and its reference dropped.
        handoff = std::move(shared);
    }
    done = true;
    reader.join();
    EXPECT_FALSE(torn.load());
}

// Readers copy the records while writers replace them and the clock is checked; run under
// ThreadSanitizer this shows the state is guarded.
TEST(CaptureDeviceChannelTest, ConcurrentRecordsClockAndConnectionsStayConsistent) {
    // The clock stands still and device times stay under 2 ms, so the offset never drifts out of
    // bounds and is learnt just once.
    FakeSystemClock clock(kNowUnixUs);
    ChannelRef channel = MakeSticky<CCaptureDeviceChannel>();
    ContextRef context = MakeSticky<CMessagingConnectionContext>();
    constexpr int kRounds = 2000;
    std::atomic<bool> torn{false};
    std::thread writer([&] {
        for (int i = 0; i < kRounds; ++i) {
            CCaptureDeviceStatus status;
            status.Name = std::u16string(static_cast<size_t>(1 + i % 40), u'x');
            // Both fields hold the same text in each record, so a reader that sees them differ has
            // caught a half-replaced one.
            status.ModemIMEI = status.Name;
            channel->SetStatusRecord(status);
            CCaptureDeviceConfiguration configuration;
            configuration.DeviceID = i;
            channel->SetConfiguration(configuration);
            // Each round ends with the connection removed, so the reading thread meets the list
            // both empty and with one entry.
            channel->AddConnection(context.Get());
            channel->RemoveConnection(context.Get());
        }
    });
    std::thread clockUser([&] {
        for (int i = 0; i < kRounds; ++i) {
            channel->CheckDeviceTimestamp(i);
            channel->MapDeviceTime(i);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        const CCaptureDeviceStatus status = channel->GetStatus();
        if (status.Name != status.ModemIMEI) torn = true;
        // The holder keeps a reference of its own, so the connection stays valid even if the
        // writer removes it meanwhile.
        ContextRef holder;
        channel->GetDefaultConnection(holder);
        channel->IsConnectedThrough(context.Get());
        channel->GetConfiguration();
        channel->GetClockOffset();
    }
    // Both threads use locals of this test and one of them may still be running, so they are
    // joined before the result is read and the locals go.
    writer.join();
    clockUser.join();
    EXPECT_FALSE(torn.load());
}

}  // namespace
