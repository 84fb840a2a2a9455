// The real program as the monitors' relay server: started headless with an access file in a network
// namespace of its own (port 12654 is free there and nothing leaves the machine). A device logs in;
// two monitors log in over XML, list the devices their levels allow, exchange a monitor message and log
// out; a wrong password is refused with the rejection text, and the program's log holds no password.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "tests/support/NetNamespace.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

namespace {

const std::string kProgram = std::string(QVX_BINARY_DIR) + "/app/qvx-configurator";

TEST(MonitorProgramTest, MonitorsLogInListTheirDevicesTalkAndLogOut) {
    ASSERT_TRUE(std::filesystem::exists(kProgram)) << kProgram << " is built with the app target";
    TempDirectory work;
    const std::string output = work.Join("peer.txt");
    const std::string command = "timeout 120 python3 '" + SourcePath("tests/tools/monitor_peer.py") +
                                "' program '" + kProgram + "' '" + work.Path() + "' > '" + output + "' 2>&1";
    EXPECT_TRUE(RunInNetNamespace([&command] { EXPECT_EQ(RunNetCommand(command), 0) << command; }, 150'000));
    const std::string lines = RunShellWithInput("cat '" + output + "'", "", 10).output;
    for (const char* expected :
         {"device synced True\n", "bert accepted 2 / devices\n", "wrong refused\n", "anna sent / pong\n",
          "bert text hello-bert\n", "anna logout / pong\n", "program exit 0\n", "log rejection True\n",
          "log holds annapw False\n", "log holds bertpw False\n", "log holds wrongpw False\n",
          "log holds devpw False\n", "done\n"})
        EXPECT_NE(std::string::npos, lines.find(expected)) << expected << " in:\n" << lines;
    // anna (level 8) also sees the program's own configuration device, whose id is drawn at start.
    EXPECT_TRUE(std::regex_search(lines, std::regex("anna accepted 1 / devices (2001 [0-9]+|[0-9]+ 2001)\n")))
        << lines;
}

}  // namespace
