// Maintenance messages that act on device channels, on a real relay server over loopback with Python
// device and monitor peers: a device's own access level ("Set Device Access Level"), its allowed
// features, its user ("Device User") and the search of devices by name ("Find Devices"). Only the
// conversation that carries a device speaks for it.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/channels/CaptureDeviceChannel.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/server/doubles/FakeDeviceHandler.h"
#include "tests/server/doubles/FakeMonitorHandler.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/ShellPipe.h"

namespace {

using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;

// "carol" may only search for devices (level 2); "anna" sees everything.
constexpr char kAccessFile[] =
    "<Access DefaultLevel='2' AcceptUnknownUsers='false' AcceptUnknownDevices='true' "
    "LoopbackTrust='false'>"
    "<User Name='anna' Password='annapw' Level='8'/>"
    "<User Name='carol' Password='carolpw' Level='2'/>"
    "</Access>";

constexpr int32_t kOwnDevice = 4001;  // "Garden camera"
constexpr int32_t kLevelPassive = 5;
constexpr int32_t kFeatureViewLog = 29;
constexpr int32_t kFeaturePlayback = 17;

// A monitor handler that keeps the access levels it is told.
class LevelHandler : public FakeMonitorHandler {
  public:
    void OnDeviceAccessLevel(int32_t iDeviceId, int32_t iAccessLevel) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        levels.push_back(std::to_string(iDeviceId) + ":" + std::to_string(iAccessLevel));
    }
    std::vector<std::string> Levels() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return levels;
    }

  private:
    std::mutex m_mutex;
    std::vector<std::string> levels;
};

std::string LineStarting(const std::string& output, const std::string& prefix) {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(prefix, 0) == 0) return line;
    return "(none: " + prefix + ")";
}

class DeviceMaintenanceTest : public ManagerLoopbackFixture {
  protected:
    void SetUp() override {
        ASSERT_TRUE(IsToolAvailable("python3"));
        const std::string path = scratch.File("access.xml");
        std::ofstream(path) << kAccessFile;
        server = std::make_unique<RunningManager>(&provider, &traffic, &logger);
        ASSERT_TRUE(server->manager->LoadAccessFile(path));
        local = MakeSticky<FakeDeviceHandler>(4100);  // a local device: its features are not asked for
        server->manager->RegisterCaptureDeviceHandler(local.Get());
        handler = MakeSticky<LevelHandler>();
        server->manager->RegisterMonitorHandler(handler.Get());
        ASSERT_TRUE(server->Start());
    }

    // Runs the peers with `steps`; the devices stay on line until the last step is answered.
    std::string RunPeers(const std::vector<std::string>& steps) {
        std::string command = "python3 " + SourcePath("tests/server/scripts/maintenance_peer.py") + " " +
                              std::to_string(server->TCPPort());
        for (const std::string& step : steps) command += " '" + step + "'";
        const SShellResult result = RunShellWithInput(command, "", 90);
        EXPECT_EQ(0, result.exitCode) << result.output;
        return result.output;
    }

    CStickyPtr<CCaptureDeviceChannel> Channel(int32_t iDeviceId) {
        CStickyPtr<CCaptureDeviceChannel> channel;
        server->manager->GetDeviceChannelsMap()->FindDevice(iDeviceId, channel);
        return channel;
    }

    ScratchDirectory scratch;
    std::unique_ptr<RunningManager> server;
    CStickyPtr<LevelHandler> handler;
    CStickyPtr<FakeDeviceHandler> local;
};

// Each message either changes the device's channel (and tells the monitor handlers) or, sent by a
// conversation that does not carry the device, changes nothing. The test holds the device's channel
// while the peers run, and reads what it kept once they are done.
TEST_F(DeviceMaintenanceTest, DeviceChannelMessagesActOnlyFromTheDevicesOwnConversation) {
    std::string output;
    std::thread peers([&] {
        output = RunPeers({
            "other:Set Device Access Level:4001:Aware",     // not its device: ignored
            "own:Set Device Access Level:4001:Passive",     // stored and broadcast
            "other:Device Allowed Features:4001:Playback",  // ignored
            "own:Device Allowed Features:4001:View Log",    // added
            "other:Device User:4001:mallory",               // "Invalid context ..."
            "own:Device User:4999:nobody",                  // "No on-line device ..."
            "own:Device User:4001:alice",                   // stored
            "find:carol:carolpw:Garden camera",             // level 2: found by its name
            "find:carol:carolpw:Zzyzx",                     // no name close enough
            "own:Send Features:0",  // an accepted conversation has no features to send
        });
    });
    CStickyPtr<CCaptureDeviceChannel> channel;
    const bool bOnLine = manager_test::WaitFor([&] {
        channel = Channel(kOwnDevice);
        return channel.Get() != nullptr;
    });
    peers.join();
    ASSERT_TRUE(bOnLine) << output;
    EXPECT_EQ("logged in", LineStarting(output, "logged in")) << output;
    EXPECT_EQ("done", LineStarting(output, "done")) << output;
    // Nothing is answered to the sender of any of these messages.
    for (const char* line :
         {"other Set Device Access Level: ", "own Set Device Access Level: ", "own Device Allowed Features: ",
          "other Device User: ", "own Device User: ", "own Send Features: "})
        EXPECT_EQ(line, LineStarting(output, line)) << output;

    EXPECT_EQ(std::vector<std::string>{"4001:5"}, handler->Levels());
    EXPECT_EQ(kLevelPassive, channel->GetAccessLevel());
    EXPECT_TRUE(channel->IsFeatureAllowed(kFeatureViewLog));
    EXPECT_FALSE(channel->IsFeatureAllowed(kFeaturePlayback));
    EXPECT_EQ(u"alice", channel->GetUserName());

    const CMemoryLogger::SEntry invalid = logger.Find(u"Invalid context for device user message");
    ASSERT_NE(-1, invalid.Level) << output;
    EXPECT_EQ(u"4001", CMemoryLogger::Parameter(invalid, u"Device ID"));
    EXPECT_EQ(u"mallory", CMemoryLogger::Parameter(invalid, u"User name"));
    const CMemoryLogger::SEntry offline = logger.Find(u"No on-line device for device user message");
    ASSERT_NE(-1, offline.Level) << output;
    EXPECT_EQ(u"4999", CMemoryLogger::Parameter(offline, u"Device ID"));
    EXPECT_EQ(u"nobody", CMemoryLogger::Parameter(offline, u"User name"));

    // The search: the searchable device whose name matches, with its level; never the other one.
    const std::string found = LineStarting(output, "find Garden camera:");
    EXPECT_EQ(0u, found.find("find Garden camera: config:4001 level:4001:Searchable status:4001")) << output;
    EXPECT_EQ(std::string::npos, found.find("4002")) << output;
    EXPECT_EQ("find Zzyzx: ", LineStarting(output, "find Zzyzx:")) << output;
}

}  // namespace
