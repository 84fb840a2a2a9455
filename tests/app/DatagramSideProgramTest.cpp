// The program in Remote Server mode names its conversation's datagram side: a Python relay server that
// holds the relay ports gives the conversation its UDP port and a connection token, and the program
// sends that token back once, as a datagram from its own UDP port (tests/app/scripts/
// datagram_side_server.py). Both run in a network namespace of their own; the script prints PASSED
// or why it failed.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/NetNamespace.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

namespace {

const std::string kProgram = std::string(QVX_BINARY_DIR) + "/app/qvx-configurator";

TEST(DatagramSideProgramTest, ARemoteConversationNamesItsDatagramSideWithTheServersToken) {
    constexpr int kSeconds = 90;
    TempDirectory work;
    const std::string command = "cd '" + SourcePath("tests/app/scripts") + "' && timeout " +
                                std::to_string(kSeconds) + " python3 datagram_side_server.py '" + kProgram +
                                "' '" + work.Path() + "'";
    EXPECT_TRUE(RunInNetNamespace([&command] { EXPECT_EQ(RunNetCommand(command), 0) << command; },
                                  (kSeconds + 30) * 1000));
}

}  // namespace
