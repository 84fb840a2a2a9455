// A monitor's stream commands on a real manager on loopback: monitors join and leave the device's
// streams on the server, and the device gets only the commands that change what it must send (a
// Python device and two Python monitors on binary frames).
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "media/MediaStreamsMap.h"
#include "server/collections/MonitorChannelsMap.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/ShellPipe.h"

namespace {

namespace fs = std::filesystem;
using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using manager_test::WaitFor;

constexpr int32_t kDeviceId = 3101;

class MonitorStreamCommandsTest : public ManagerLoopbackFixture {};

struct SStep {
    const char* step;      // who:action of the peer script
    const char* expected;  // the commands the device got, or "none"
};

TEST_F(MonitorStreamCommandsTest, OnlyCommandsThatChangeTheDevicesChannelsReachIt) {
    const SStep steps[] = {
        // The first viewer starts the channel at the device; a second one only asks for a key frame,
        // and gets the stream's codec header learnt from the media so far.
        {"a:start-video", "Start Streaming/Video"},
        {"d:parameter-sets", "none"},
        {"b:start-video", "Refresh Encoder/Video header"},
        // A disabled channel is not started for anybody.
        {"a:start-audio", "none"},
        // One of two viewers stopping is answered by the server; the last one stops the device.
        {"a:stop-video", "none"},
        {"b:stop-video", "Stop Streaming/Video"},
        // Several channels at once: a new stream goes on to the device, without an encoder refresh.
        {"a:start-multi-video", "Start Streaming Multiple Channels/Video"},
        {"b:start-video", "Refresh Encoder/Video"},
        // "Stop all streams" takes the monitor out of the device's streams; the other still watches.
        {"a:stop-all", "none"},
        // The last viewer leaving without a word stops the channel at the device.
        {"b:leave", "Stop Streaming/Video"},
    };
    ScratchDirectory dir;
    const std::string access = dir.File("access.xml");
    ASSERT_TRUE(WriteBytesToFile(access, "<Access DefaultLevel='3' AcceptUnknownUsers='false'>"
                                         "<User Name='anna' Password='secret' Level='6'/>"
                                         "<User Name='bert' Password='secret' Level='6'/>"
                                         "<Device ID='3101' Password='secret'/></Access>"));
    fs::permissions(access, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    RunningManager server(&provider, &traffic, &logger);
    ASSERT_TRUE(server.manager->LoadAccessFile(access));
    ASSERT_TRUE(server.Start());
    std::string arguments;
    for (const SStep& step : steps) arguments += std::string(" ") + step.step;
    const SShellResult result =
        RunShellWithInput("python3 " + SourcePath("tests/server/scripts/stream_commands_peer.py") + " " +
                              std::to_string(server.TCPPort()) + " " + std::to_string(kDeviceId) + arguments,
                          "", 120);
    ASSERT_EQ(0, result.exitCode) << result.output;
    std::vector<std::string> expected;
    for (const SStep& step : steps) expected.push_back(std::string(step.step) + " " + step.expected);
    expected.push_back("done");
    std::vector<std::string> lines;
    std::istringstream output(result.output);
    for (std::string line; std::getline(output, line);) lines.push_back(line);
    EXPECT_EQ(expected, lines);
    // Nobody watches any more: the device's streams are gone, and so are their kept packets.
    EXPECT_TRUE(WaitFor([&] { return server.manager->GetMediaStreamsMap()->GetSize() == 0; }));
    EXPECT_TRUE(WaitFor([&] {
        return server.manager->GetNumberOfFreePackets() == CMessagingProtocolManagement::kDefaultPacketPoolSize;
    }));
}

}  // namespace
