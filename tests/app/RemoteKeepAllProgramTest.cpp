// A second running program in Remote Server mode with --remote-keep-all on keeps a connection to the
// first through each of its two local addresses (loopback with a second address) and its device's
// pages come back whole through the first; with it off the newer connection of the same rank
// replaces the older one (tests/app/scripts/remote_keep_all.py). Both instances run in a network
// namespace of their own; the script prints PASSED or why it failed.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/NetNamespace.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

namespace {

const std::string kProgram = std::string(QVX_BINARY_DIR) + "/app/qvx-configurator";

void RunRemoteKeepAll(const std::string& variant) {
    constexpr int kSeconds = 180;
    TempDirectory work;
    const std::string command = "cd '" + SourcePath("tests/app/scripts") + "' && timeout " +
                                std::to_string(kSeconds) + " python3 remote_keep_all.py '" + kProgram + "' '" +
                                work.Path() + "' " + variant;
    EXPECT_TRUE(RunInNetNamespace([&command] { EXPECT_EQ(RunNetCommand(command), 0) << command; },
                                  (kSeconds + 30) * 1000));
}

TEST(RemoteKeepAllProgramTest, WithKeepAllEveryLocalAddressKeepsAConnectionToTheServer) {
    RunRemoteKeepAll("on");
}

TEST(RemoteKeepAllProgramTest, WithoutKeepAllTheNewerConnectionOfTheSameRankReplacesTheOlder) {
    RunRemoteKeepAll("off");
}

}  // namespace
