// A burst of RTMP players through the running program pinned to one core, with busy loops on that core
// while they connect: 200 players connect one after the other, each read from its start, then all stop
// reading for a while and read again. Every player gets frames after the burst (resuming at a key frame
// where it fell behind), and what the program keeps for the players that fell behind stays bounded
// (tests/app/scripts/rtmp_player_burst.py, with tests/server/scripts/media_device.py as the device). The
// program runs in a network namespace of its own (port 12654); the script prints PASSED or why it failed.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/NetNamespace.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

namespace {

TEST(RTMPPlayerBurstProgramTest, PlayersConnectingOnALoadedCoreAllGetFramesAndFallingBehindStaysBounded) {
    ASSERT_TRUE(IsToolAvailable("taskset"));
    TempDirectory work;
    const std::string program = std::string(QVX_BINARY_DIR) + "/app/qvx-configurator";
    const std::string command = "cd '" + SourcePath("tests/app/scripts") +
                                "' && timeout 240 python3 rtmp_player_burst.py '" + program + "' '" + work.Path() +
                                "' 200 3";
    EXPECT_TRUE(RunInNetNamespace([&command] { EXPECT_EQ(RunNetCommand(command), 0) << command; }, 270'000));
}

}  // namespace
