/*
 * Checks the map that keeps one channel per device and decides what a new registration, a closed
 * conversation or a lost push registration does to it. Most tests register devices through one
 * helper, then close conversations or ask the map and compare the lists it fills. A device may be
 * reached through several conversations, of which the first added is the default route; much of
 * the behaviour turns on whether the default or a secondary one goes. Push devices outlive their
 * last route without a connection, and the final test runs both sides of that arrangement against
 * each other on two threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "foundation/XMLNamespace.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "tests/support/MemoryLogger.h"

namespace {

using ChannelRef = CCaptureDeviceChannelsMap::ChannelRef;
using ContextRef = CStickyPtr<CMessagingConnectionContext>;

// Without a name no status record is set, so the channel carries just its configuration with the
// device ID.
ChannelRef NewChannel(int32_t deviceID, const std::u16string& name = u"") {
    ChannelRef channel = MakeSticky<CCaptureDeviceChannel>();
    CCaptureDeviceConfiguration configuration;
    configuration.DeviceID = deviceID;
    channel->SetConfiguration(configuration);
    if (!name.empty()) {
        CCaptureDeviceStatus status;
        status.DeviceID = deviceID;
        status.Name = name;
        channel->SetStatusRecord(status);
    }
    return channel;
}

// Registers a device as its configuration handler does: the new channel carries the conversation.
bool Register(CCaptureDeviceChannelsMap& map, int32_t limit, int32_t deviceID,
              CMessagingConnectionContext* context, int32_t* pKind = nullptr, bool* pNew = nullptr) {
    ChannelRef channel = NewChannel(deviceID);
    // The conversation is put on the new channel before the map sees it, so a device added as new
    // already has its default route. With a null context the channel has no route.
    if (context != nullptr) channel->AddConnection(context);
    bool bNew = false;
    int32_t kind = -1;
    const bool ok = map.AddNewCaptureDeviceChannel(limit, channel.Get(), context, bNew, kind);
    if (pKind != nullptr) *pKind = kind;
    if (pNew != nullptr) *pNew = bNew;
    return ok;
}

// Stands in for the push devices map, including its lock, because the order in which the two maps'
// locks are taken matters to the last test.
class FakePushDevices final : public IPushDevicesRegistry {
  public:
    bool HasPushDevice(int32_t deviceID) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_devices.count(deviceID) != 0;
    }
    void Add(int32_t deviceID) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_devices.insert(deviceID);
    }
    // As the push devices map does: drops a registration and tells the channels map under its lock.
    void Remove(int32_t deviceID, CCaptureDeviceChannelsMap& map) {
        // Held across the call into the channels map on purpose: the channels map must therefore
        // not ask HasPushDevice while holding its own lock.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_devices.erase(deviceID);
        int32_t trackers = 0;
        map.HandleFCMDeviceRemoved(deviceID, trackers);
    }

  private:
    std::mutex m_mutex;
    std::set<int32_t> m_devices;
};

// Records device IDs in the order the map reports changed default routes, so an empty list means
// that no streams had to move.
class RouteRecorder final : public IDeviceRouteListener {
  public:
    void DefaultRouteChanged(CCaptureDeviceChannel* pChannel) override {
        ids.push_back(pChannel->GetDeviceID());
    }
    std::vector<int32_t> ids;
};

TEST(CaptureDeviceChannelsMapTest, LimitRefusesNewDevicesButMergesReconnections) {
    CMemoryLogger logger;
    CCaptureDeviceChannelsMap map;
    map.SetLogger(&logger);
    ContextRef first = MakeSticky<CMessagingConnectionContext>();
    ContextRef second = MakeSticky<CMessagingConnectionContext>();
    int32_t kind = -1;
    bool bNew = false;
    EXPECT_TRUE(Register(map, 1, 10, first.Get(), &kind, &bNew));
    EXPECT_EQ(kind, CCaptureDeviceChannelsMap::ekNew);
    EXPECT_TRUE(bNew);
    // Device 10 fills the only place, so device 11 is refused, stays out of the map and is named
    // in the log.
    EXPECT_FALSE(Register(map, 1, 11, second.Get()));
    EXPECT_FALSE(map.HasDevice(11));
    const CMemoryLogger::SEntry logged = logger.Find(u"Concurrent Devices Limit Reached");
    EXPECT_EQ(logged.Level, kLogLevelNormal);
    EXPECT_EQ(CMemoryLogger::Parameter(logged, u"ID"), u"11");
    // The limit counts devices, not routes: at 1 of 1, device 10 can still gain a second
    // conversation.
    EXPECT_TRUE(Register(map, 1, 10, second.Get(), &kind, &bNew));  // a second route: merged
    EXPECT_EQ(kind, CCaptureDeviceChannelsMap::ekConnected);
    EXPECT_TRUE(bNew);
    EXPECT_TRUE(Register(map, 1, 10, first.Get(), &kind, &bNew));  // the same conversation again
    // Success and novelty are separate answers: the call returned true, but this conversation was
    // already a route of the device.
    EXPECT_FALSE(bNew);
    EXPECT_EQ(map.GetCount(), 1u);
}

// Five devices are accepted under limits of 0 and -1, so any limit below 1 tested here means no
// limit; other tests pass -1 for that reason.
TEST(CaptureDeviceChannelsMapTest, ZeroOrNegativeLimitNeverRefuses) {
    for (const int32_t limit : {0, -1}) {
        CCaptureDeviceChannelsMap map;
        ContextRef context = MakeSticky<CMessagingConnectionContext>();
        for (int32_t id = 1; id <= 5; ++id) EXPECT_TRUE(Register(map, limit, id, context.Get()));
        EXPECT_EQ(map.GetCount(), 5u);
    }
}

TEST(CaptureDeviceChannelsMapTest, MergingWithoutAConversationTakesTheConfigurationButFails) {
    CCaptureDeviceChannelsMap map;
    ContextRef context = MakeSticky<CMessagingConnectionContext>();
    ASSERT_TRUE(Register(map, -1, 10, context.Get()));
    // A second channel for the same device serves only as a carrier of new values for the one
    // already in the map.
    ChannelRef update = NewChannel(10);
    CCaptureDeviceConfiguration configuration = update->GetConfiguration();
    configuration.ProductName = u"updated";
    update->SetConfiguration(configuration);
    bool bNew = false;
    int32_t kind = -1;
    // With no conversation there is no route to add, so the merge answers false, yet the
    // configuration has been taken over by then. A false result does not mean that nothing
    // changed.
    EXPECT_FALSE(map.AddNewCaptureDeviceChannel(-1, update.Get(), nullptr, bNew, kind));
    ChannelRef holder;
    ASSERT_NE(map.FindDevice(10, holder), nullptr);
    EXPECT_EQ(holder->GetConfiguration().ProductName, u"updated");
    // The map keeps its own channel object and copies into it, so references to it that others
    // hold stay good.
    EXPECT_NE(holder.Get(), update.Get());
}

TEST(CaptureDeviceChannelsMapTest, ClosingASecondaryRouteLeavesTheDevice) {
    CCaptureDeviceChannelsMap map;
    RouteRecorder routes;
    map.SetRouteListener(&routes);
    ContextRef first = MakeSticky<CMessagingConnectionContext>();
    ContextRef second = MakeSticky<CMessagingConnectionContext>();
    Register(map, -1, 10, first.Get());
    Register(map, -1, 10, second.Get());
    std::vector<int32_t> removed;
    std::vector<int32_t> pushOnly;
    int32_t trackers = 0;
    // The second conversation is not the default one, so the device stays and the listener hears
    // nothing.
    map.LeaveByConnectionDisconnection(second.Get(), 100, removed, trackers, pushOnly);
    EXPECT_TRUE(removed.empty());
    EXPECT_TRUE(routes.ids.empty());
    // Closing the default route with another left moves the streams to it.
    Register(map, -1, 10, second.Get());
    map.LeaveByConnectionDisconnection(first.Get(), 100, removed, trackers, pushOnly);
    EXPECT_TRUE(removed.empty());
    // One entry means one report: the default passed from the first conversation to the second,
    // and the device was not removed.
    EXPECT_EQ(routes.ids, std::vector<int32_t>{10});
    EXPECT_TRUE(map.HasDevice(10));
}

TEST(CaptureDeviceChannelsMapTest, LastRouteClosingKeepsPushDevicesAsSemiOnline) {
    CCaptureDeviceChannelsMap map;
    FakePushDevices push;
    map.SetPushDevices(&push);
    // Only device 20 has a push registration, so the two devices on the same conversation part
    // ways when it closes.
    push.Add(20);
    ContextRef context = MakeSticky<CMessagingConnectionContext>();
    Register(map, -1, 20, context.Get());
    Register(map, -1, 21, context.Get());
    ChannelRef tracker;
    // This reference is kept so that the channel can still be examined after the map has dropped
    // it.
    map.FindDevice(21, tracker);
    tracker->SetTracker(true);
    std::vector<int32_t> removed;
    std::vector<int32_t> pushOnly;
    int32_t trackers = 0;
    // The time passed here becomes the last contact time of a device that stays without a
    // connection.
    map.LeaveByConnectionDisconnection(context.Get(), 1'700'000'123, removed, trackers, pushOnly);
    EXPECT_EQ(removed, std::vector<int32_t>{21});
    EXPECT_EQ(pushOnly, std::vector<int32_t>{20});
    // Only trackers that really leave are counted: device 21 was marked as one and removed, while
    // 20 stays.
    EXPECT_EQ(trackers, 1);
    EXPECT_FALSE(tracker->IsListed());
    ChannelRef semiOnline;
    ASSERT_NE(map.FindDevice(20, semiOnline), nullptr);
    EXPECT_EQ(semiOnline->GetLastContactTime(), 1'700'000'123);
    EXPECT_TRUE(semiOnline->IsListed());
    // Its configuration arriving again brings it back online.
    ContextRef again = MakeSticky<CMessagingConnectionContext>();
    int32_t kind = -1;
    EXPECT_TRUE(Register(map, -1, 20, again.Get(), &kind));
    // The kind tells a return from the push-only state apart from a new device and from a second
    // route.
    EXPECT_EQ(kind, CCaptureDeviceChannelsMap::ekSemiOnline);
    EXPECT_FALSE(map.HandleFCMDeviceRemoved(20, trackers));  // connected: stays
    map.LeaveByConnectionDisconnection(again.Get(), 5, removed, trackers, pushOnly);
    // With the last route gone, the push registration was all that kept the device, so losing it
    // removes the device. The fake still lists 20, so the map acts on the call itself.
    EXPECT_TRUE(map.HandleFCMDeviceRemoved(20, trackers));
    EXPECT_FALSE(map.HasDevice(20));
}

TEST(CaptureDeviceChannelsMapTest, DeviceDisconnectionLeavesOnlyOnTheDefaultRoute) {
    CCaptureDeviceChannelsMap map;
    ContextRef first = MakeSticky<CMessagingConnectionContext>();
    ContextRef second = MakeSticky<CMessagingConnectionContext>();
    Register(map, -1, 30, first.Get());
    Register(map, -1, 30, second.Get());
    int32_t trackers = 0;
    EXPECT_FALSE(map.LeaveDeviceFromConnection(second.Get(), 30, trackers));  // not the default
    EXPECT_FALSE(map.LeaveDeviceFromConnection(first.Get(), 31, trackers));   // unknown device
    // When the device itself leaves over its default route it goes at once, although the second
    // conversation is still a route. A closing connection, in contrast, would pass the device on
    // to that route.
    EXPECT_TRUE(map.LeaveDeviceFromConnection(first.Get(), 30, trackers));
    EXPECT_FALSE(map.HasDevice(30));
}

TEST(CaptureDeviceChannelsMapTest, RecordsAreAcceptedOnlyFromTheDevicesOwnConversation) {
    CCaptureDeviceChannelsMap map;
    ContextRef own = MakeSticky<CMessagingConnectionContext>();
    ContextRef other = MakeSticky<CMessagingConnectionContext>();
    Register(map, -1, 40, own.Get());
    struct Case {
        const char16_t* idText;  // null: no attribute
        CMessagingConnectionContext* context;
        bool accepted;
    };
    // One row is accepted; the others each break one condition: the wrong conversation, an ID not
    // in the map, and no ID at all.
    const Case cases[] = {
        {u"40", own.Get(), true},
        {u"40", other.Get(), false},
        {u"41", own.Get(), false},
        {nullptr, own.Get(), false},
    };
    for (const Case& c : cases) {
        CXMLElement document;
        CXMLElementRef element = document.CreateRoot(u"qvx:CaptureDeviceRules", kQvxNamespaceURI);
        if (c.idText != nullptr) element.SetAttribute(u"qvx:DeviceID", kQvxNamespaceURI, c.idText);
        // A fresh holder per row matters, because the last check of the row reads it after all
        // three calls.
        ChannelRef holder;
        CCaptureDeviceRules rules;
        CStickyPtr<CDeviceStatusSnapshot> status;
        CCaptureDeviceStatusExtension extension;
        // The three kinds of record pass the same test of ID and conversation, so each must give
        // the same answer for a row.
        EXPECT_EQ(map.AcceptCaptureDeviceRules(c.context, element, holder, rules), c.accepted);
        EXPECT_EQ(map.AcceptCaptureDeviceStatus(c.context, element, holder, status), c.accepted);
        EXPECT_EQ(map.AcceptCaptureDeviceStatusExtension(c.context, element, holder, extension), c.accepted);
        // The channel is handed out only on acceptance, so a refused record leaves the caller with
        // nothing to update.
        EXPECT_EQ(holder.Get() != nullptr, c.accepted);
    }
}

TEST(CaptureDeviceChannelsMapTest, FindDevicesQueuesOnlySearchableDevicesWithSimilarNames) {
    CCaptureDeviceChannelsMap map;
    ContextRef devices = MakeSticky<CMessagingConnectionContext>();
    ContextRef monitor = MakeSticky<CMessagingConnectionContext>();
    struct Case {
        int32_t id;
        const char16_t* name;
        int32_t level;
        bool queued;
    };
    const Case cases[] = {
        {1, u"Front Door", 2, true},  // "door" scores 0.5
        {2, u"abcde", 2, false},      // "door" shares no prefix
        {3, u"Door", 3, false},       // Aware and above are announced without a search
        {4, u"Door", 1, false},       // Forbidden never
    };
    for (const Case& c : cases) {
        ChannelRef channel = NewChannel(c.id, c.name);
        channel->AddConnection(devices.Get());
        bool bNew = false;
        int32_t kind = 0;
        ASSERT_TRUE(map.AddNewCaptureDeviceChannel(-1, channel.Get(), devices.Get(), bNew, kind));
    }
    std::vector<int32_t> asked;
    // The callback gives the asking side's level for a device and notes the ID, so that the test
    // can tell which devices were considered.
    map.QueueFoundDevicesToMonitor(monitor.Get(), u"door", [&](int32_t id) {
        asked.push_back(id);
        for (const Case& c : cases) {
            if (c.id == id) return c.level;
        }
        return 0;
    });
    // The level is asked for all four devices, also for those that end up not being queued.
    EXPECT_EQ(asked.size(), 4u);
    for (const Case& c : cases) {
        // QueueDeviceToSend answers 3 "already queued" for a device queued before.
        EXPECT_EQ(monitor->QueueDeviceToSend(static_cast<uint32_t>(c.id)) == 3, c.queued) << c.id;
    }
    // The devices' own conversation is never offered its own devices.
    asked.clear();
    // The callback would give the level that allowed queuing above, but it is not even asked:
    // these devices are carried by the searching conversation.
    map.QueueFoundDevicesToMonitor(devices.Get(), u"door", [&](int32_t id) {
        asked.push_back(id);
        return 2;
    });
    EXPECT_TRUE(asked.empty());
}

TEST(CaptureDeviceChannelsMapTest, IntroducesMonitorToEveryDeviceNotForbidden) {
    CCaptureDeviceChannelsMap map;
    ContextRef devices = MakeSticky<CMessagingConnectionContext>();
    ContextRef monitor = MakeSticky<CMessagingConnectionContext>();
    Register(map, -1, 1, devices.Get());
    Register(map, -1, 2, devices.Get());
    std::vector<std::pair<CMessagingConnectionContext*, CMessagingConnectionContext*>> introduced;
    // Device 2 gets level 1, which is Forbidden, and device 1 gets level 6, so one introduction is
    // left, with the device's conversation first and the monitor's second.
    map.IntroducePeersForMonitor(
        monitor.Get(), [](int32_t id) { return id == 2 ? 1 : 6; },
        [&](CMessagingConnectionContext* a, CMessagingConnectionContext* b) {
            introduced.emplace_back(a, b);
        });
    ASSERT_EQ(introduced.size(), 1u);
    EXPECT_EQ(introduced[0].first, devices.Get());
    EXPECT_EQ(introduced[0].second, monitor.Get());
}

TEST(CaptureDeviceChannelsMapTest, DevicesSummaryListsAwareDevicesNotCarriedByTheConversation) {
    CCaptureDeviceChannelsMap map;
    ContextRef devices = MakeSticky<CMessagingConnectionContext>();
    ContextRef own = MakeSticky<CMessagingConnectionContext>();
    // The IDs go in out of order, so the positions checked below show that the summary comes
    // sorted by ID.
    for (const int32_t id : {3, 1, 2}) {
        ChannelRef channel = NewChannel(id, u"cam" + std::u16string(1, static_cast<char16_t>(u'0' + id)));
        // Device 2 travels over the conversation that later asks for the summary, which has to
        // leave it out.
        channel->AddConnection(id == 2 ? own.Get() : devices.Get());
        bool bNew = false;
        int32_t kind = 0;
        // No conversation is named here, and the devices are added all the same because they are
        // new; the final count of three shows it.
        map.AddNewCaptureDeviceChannel(-1, channel.Get(), nullptr, bNew, kind);
    }
    SDevicesSummaryMessage summary;
    // Device 3 falls to the callback and device 2 to its own conversation, which leaves device 1.
    map.AddDevicesSummary(summary, own.Get(), [](int32_t id) { return id != 3; });
    ASSERT_EQ(summary.CaptureDevices.size(), 1u);
    EXPECT_EQ(summary.CaptureDevices[0].DeviceID, 1);
    summary.CaptureDevices.clear();
    // With neither a conversation nor a callback nothing is filtered, so all three devices are
    // listed.
    map.AddDevicesSummary(summary, nullptr, nullptr);
    ASSERT_EQ(summary.CaptureDevices.size(), 3u);
    EXPECT_EQ(summary.CaptureDevices[2].DeviceID, 3);
    EXPECT_EQ(summary.CaptureDevices[2].Name, u"cam3");
}

// The push devices map calls HandleFCMDeviceRemoved under its own lock while conversations close;
// the channels map asks the push devices map only without its lock, so neither order can deadlock.
// ThreadSanitizer reports a lock-order inversion here if the map ever asks under its lock.
TEST(CaptureDeviceChannelsMapTest, PushDevicesCallingBackCannotDeadlock) {
    CCaptureDeviceChannelsMap map;
    FakePushDevices push;
    map.SetPushDevices(&push);
    constexpr int kRounds = 300;
    std::atomic<bool> done{false};
    std::thread remover([&] {
        // At most 1200 removals over the eight IDs 100 to 107, the same ones the main thread uses,
        // so that both threads keep meeting on one device.
        for (int i = 0; i < kRounds * 4 && !done.load(); ++i) push.Remove(100 + i % 8, map);
    });
    for (int i = 0; i < kRounds; ++i) {
        ContextRef context = MakeSticky<CMessagingConnectionContext>();
        const int32_t id = 100 + i % 8;
        // Registered for push before the device joins; the other thread may drop it again at any
        // point before the conversation closes.
        push.Add(id);
        Register(map, -1, id, context.Get());
        std::vector<int32_t> removed;
        std::vector<int32_t> pushOnly;
        int32_t trackers = 0;
        // Depending on which thread was quicker, the device leaves the map or stays as push-only,
        // so the lists are not checked. The test only asks that both threads finish.
        map.LeaveByConnectionDisconnection(context.Get(), i, removed, trackers, pushOnly);
    }
    done = true;
    // The other thread uses both maps, so it has to end before the map is emptied and counted.
    remover.join();
    // Devices left without a connection may still be in the map at this point, so it is emptied
    // explicitly before the count is checked.
    map.ReleaseAll();
    EXPECT_EQ(map.GetCount(), 0u);
}

}  // namespace
