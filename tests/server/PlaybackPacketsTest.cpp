// Playback packets and playback location lists on their way to the monitor first in their list.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "records/BinaryPacketFields.h"
#include "server/MessagingProtocolManagement.h"
#include "tests/server/doubles/FakeMonitorHandler.h"

namespace {

// Registers one fake handler with a fresh manager; tests read the handler's call log to see what
// the manager delivered.
class PlaybackPacketsTest : public ::testing::Test {
  protected:
    PlaybackPacketsTest() {
        manager = MakeSticky<CMessagingProtocolManagement>();
        manager->Initialize();
        handler = MakeSticky<FakeMonitorHandler>();
        // Other local handlers (the recorders) may register first: the id is the one given.
        handlerId = static_cast<uint32_t>(manager->RegisterMonitorHandler(handler.Get()));
        // Id 0 has to stay free, because the delivery table uses it as a local handler that does
        // not exist.
        EXPECT_GT(handlerId, 0u);
    }
    // Runs before the members are destroyed, so the manager lets go of its resources while the
    // fixture still holds the handler.
    ~PlaybackPacketsTest() override { manager->ReleaseAllResources(); }
    // Counts log entries equal to the whole name. The log grows over the test, so callers compare
    // the counts before and after a call.
    int32_t Count(const std::string& call) {
        const std::vector<std::string> calls = handler->Calls();
        return static_cast<int32_t>(std::count(calls.begin(), calls.end(), call));
    }

    CStickyPtr<CMessagingProtocolManagement> manager;
    CStickyPtr<FakeMonitorHandler> handler;
    uint32_t handlerId = 0;
};

TEST_F(PlaybackPacketsTest, DeliveryByModeAndFirstMonitor) {
    struct Case {
        const char* name;
        int32_t mode;
        std::vector<uint32_t> monitors;
        bool delivered;
    };
    // Mode 1 looks up the first id among local handlers and mode 2 among monitor channels. In the
    // first row the trailing 9 has no effect on delivery, while an unusable first id means that
    // nothing is delivered.
    const Case cases[] = {
        {"the local handler", 1, {handlerId, 9}, true},
        {"local handler past the end", 1, {handlerId + 1}, false},
        {"local handler 0", 1, {0}, false},
        {"no mode", 0, {1}, false},
        {"unknown mode", 3, {1}, false},
        {"empty list", 1, {}, false},
        {"monitor channel that does not exist", 2, {5, 7}, false},
    };
    for (const Case& c : cases) {
        const int32_t iPacketsBefore = Count("OnPlaybackPacket");
        const int32_t iListsBefore = Count("OnPlaybackList");
        SPlaybackPacketInfo info;
        info.m_dwMediaType = 3;
        // The struct only points into the row's vector, which outlives both calls. For the empty
        // list the count of 0 is what matters, as data() may be null.
        info.m_pMonitors = c.monitors.data();
        info.m_dwMonitorCount = static_cast<uint32_t>(c.monitors.size());
        SBinaryPacketFields packet;
        // Starting from false proves that the call itself sets the flag; it is reset before the
        // list call for the same reason.
        bool bReturnToPool = false;
        EXPECT_EQ(c.delivered, manager->SendPlaybackPacket(info, c.mode, &packet, bReturnToPool)) << c.name;
        EXPECT_TRUE(bReturnToPool) << c.name;  // nothing here keeps the packet
        // A delivered packet must add exactly one call, so a second delivery for another id in the
        // list would fail here too.
        EXPECT_EQ(c.delivered ? 1 : 0, Count("OnPlaybackPacket") - iPacketsBefore) << c.name;

        SPlaybackLocationInfo location;
        location.m_pMonitors = c.monitors.data();
        location.m_dwMonitorCount = static_cast<uint32_t>(c.monitors.size());
        bReturnToPool = false;
        EXPECT_EQ(c.delivered, manager->SendPlaybackList(location, c.mode, &packet, bReturnToPool)) << c.name;
        EXPECT_TRUE(bReturnToPool) << c.name;
        EXPECT_EQ(c.delivered ? 1 : 0, Count("OnPlaybackList") - iListsBefore) << c.name;
    }
}

TEST_F(PlaybackPacketsTest, PlaybackIsAllowedForLocalHandlersAndReadyMonitorChannelsOnly) {
    // The same id gives different answers by mode: 1 accepts it, while 0 refuses it and 2 needs an
    // existing channel. A null pointer is refused even in mode 1.
    const int32_t iMonitor = 5;
    EXPECT_FALSE(manager->IsMonitorAllowedForPlayback(nullptr, 1));
    EXPECT_FALSE(manager->IsMonitorAllowedForPlayback(&iMonitor, 0));
    EXPECT_TRUE(manager->IsMonitorAllowedForPlayback(&iMonitor, 1));
    EXPECT_FALSE(manager->IsMonitorAllowedForPlayback(&iMonitor, 2));  // no such monitor channel
}

}  // namespace
