// Locations that reach the relay server are handed to the local monitor handlers with the "first
// location of its device" mark (0x100) exactly when the locations map took the device's first one.
// A Python GPS tracker reports over TCP on loopback to the real manager.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "records/BinaryPacketInfo.h"
#include "server/collections/DeviceLocationsMap.h"
#include "server/packets/TrackerInformationRetriever.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/doubles/FakeDeviceHandler.h"
#include "tests/server/doubles/FakeMonitorHandler.h"
#include "tests/server/doubles/OneTracker.h"

namespace {

using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using manager_test::WaitFor;

constexpr int32_t kTrackerDeviceId = 4343;
const char kTrackerIMEI[] = "4109179555";

// Keeps the flags of every location it is handed, in order.
class LocationWatcher : public FakeMonitorHandler {
  public:
    void OnDeviceLocations(int32_t iDeviceId, const std::vector<SDeviceLocation>& locations) override {
        std::lock_guard<std::mutex> lock(mutex);
        for (const SDeviceLocation& location : locations)
            if (iDeviceId == kTrackerDeviceId) flags.push_back(location.m_dwFlags);
    }
    std::vector<uint32_t> Flags() {
        std::lock_guard<std::mutex> lock(mutex);
        return flags;
    }
    std::mutex mutex;
    std::vector<uint32_t> flags;
};

class DeviceLocationRelayTest : public ManagerLoopbackFixture {};

TEST_F(DeviceLocationRelayTest, OnlyTheDevicesFirstLocationIsHandedOnMarkedFirst) {
    RunningManager server(&provider, &traffic, &logger);
    CStickyPtr<LocationWatcher> watcher = MakeSticky<LocationWatcher>();
    server.manager->RegisterMonitorHandler(watcher.Get());
    OneTracker trackers(kTrackerDeviceId, kTrackerIMEI);
    server.manager->SetTrackerInformationRetriever(&trackers);
    server.manager->SetMobileStreamersLimit(-1);
    ASSERT_TRUE(server.Start());

    const std::string report = std::string("@REPORT:") + kTrackerIMEI;
    const SShellResult result = RunShellWithInput(
        "python3 " + SourcePath("tests/tools/tracker_peer.py") + " tcp 127.0.0.1 " +
            std::to_string(server.TCPPort()) + " --acks 1 '" + report + "' '" + report + "' '" + report + "'",
        "", 60);
    EXPECT_EQ(0, result.exitCode) << result.output;
    ASSERT_TRUE(WaitFor([&] { return watcher->Flags().size() == 3; })) << watcher->Flags().size();

    const std::vector<uint32_t> flags = watcher->Flags();
    EXPECT_NE(0u, flags[0] & CDeviceLocationsMap::kFlagFirstLocation);
    EXPECT_EQ(0u, flags[1] & CDeviceLocationsMap::kFlagFirstLocation);
    EXPECT_EQ(0u, flags[2] & CDeviceLocationsMap::kFlagFirstLocation);
    for (const uint32_t dwFlags : flags) EXPECT_NE(0u, dwFlags & CDeviceLocationsMap::kFlagPosition);
    // The map hands out unmarked copies once the device has sent more than one.
    SDeviceLocation location;
    ASSERT_TRUE(server.manager->GetDeviceLocationsMap()->GetDeviceLocation(kTrackerDeviceId, location));
    EXPECT_EQ(0u, location.m_dwFlags & CDeviceLocationsMap::kFlagFirstLocation);
}

// A location that arrives already carrying the mark (from a peer) keeps it only when it really is the
// device's first; the map never stores the mark.
TEST_F(DeviceLocationRelayTest, APeersOwnFirstMarkIsReplacedByTheMapsAnswer) {
    CMemoryLogger quiet{kLogLevelFailure};
    CStickyPtr<CMessagingProtocolManagement> manager = MakeSticky<CMessagingProtocolManagement>();
    manager->Initialize();
    manager->SetLogger(&quiet);
    CStickyPtr<LocationWatcher> watcher = MakeSticky<LocationWatcher>();
    manager->RegisterMonitorHandler(watcher.Get());
    SDeviceLocation location;
    location.m_dwDeviceID = kTrackerDeviceId;
    location.m_dwFlags = CDeviceLocationsMap::kFlagPosition | CDeviceLocationsMap::kFlagFirstLocation;
    bool bNew = false;
    manager->AcceptDeviceLocation(location, &bNew);
    EXPECT_TRUE(bNew);
    manager->AcceptDeviceLocation(location, &bNew);
    EXPECT_FALSE(bNew);
    const std::vector<uint32_t> expected{0x108u, 0x8u};
    EXPECT_EQ(expected, watcher->Flags());
    SDeviceLocation stored;
    ASSERT_TRUE(manager->GetDeviceLocationsMap()->GetDeviceLocation(kTrackerDeviceId, stored));
    EXPECT_EQ(0x8u, stored.m_dwFlags);
    manager->ReleaseAllResources();
}

}  // namespace
