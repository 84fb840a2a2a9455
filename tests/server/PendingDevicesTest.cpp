// Devices queued for a monitor's conversation all reach it without any further traffic from the
// monitor: at its "Ready", as news of devices that log in later, and as the result of "Find Devices".
// A real relay server on loopback with Python device and monitor peers.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/server/ManagerTestSupport.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/ShellPipe.h"

namespace {

using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;

// "anna" sees every device; "carol" may only search for them (level 2).
constexpr char kAccessFile[] =
    "<Access DefaultLevel='2' AcceptUnknownUsers='false' AcceptUnknownDevices='true' "
    "LoopbackTrust='false'>"
    "<User Name='anna' Password='annapw' Level='8'/>"
    "<User Name='carol' Password='carolpw' Level='2'/>"
    "</Access>";

std::string LineStarting(const std::string& output, const std::string& prefix) {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(prefix, 0) == 0) return line;
    return "(none: " + prefix + ")";
}

std::string Ids(int first, int count) {
    std::string text;
    for (int i = first; i < first + count; ++i) text += " " + std::to_string(i);
    return text;
}

class PendingDevicesTest : public ManagerLoopbackFixture {
  protected:
    void SetUp() override {
        ASSERT_TRUE(IsToolAvailable("python3"));
        const std::string path = scratch.File("access.xml");
        std::ofstream(path) << kAccessFile;
        server = std::make_unique<RunningManager>(&provider, &traffic, &logger);
        ASSERT_TRUE(server->manager->LoadAccessFile(path));
        ASSERT_TRUE(server->Start());
    }

    ScratchDirectory scratch;
    std::unique_ptr<RunningManager> server;
};

// Seven devices are on line when the monitor says "Ready", three more log in afterwards; a searching
// monitor finds all ten. The monitors send nothing after their request, so each device's messages
// went out because the one before them left the output empty.
TEST_F(PendingDevicesTest, EveryQueuedDeviceReachesTheMonitorWithoutFurtherTraffic) {
    const std::string command = "python3 " + SourcePath("tests/server/scripts/pending_devices_peer.py") +
                                " " + std::to_string(server->TCPPort()) + " 7 3";
    const SShellResult result = RunShellWithInput(command, "", 90);
    ASSERT_EQ(0, result.exitCode) << result.output;
    EXPECT_EQ("before:" + Ids(6001, 7), LineStarting(result.output, "before:")) << result.output;
    EXPECT_EQ("after:" + Ids(6008, 3), LineStarting(result.output, "after:")) << result.output;
    EXPECT_EQ("found:" + Ids(6001, 10), LineStarting(result.output, "found:")) << result.output;
    EXPECT_EQ("done", LineStarting(result.output, "done")) << result.output;
}

}  // namespace
