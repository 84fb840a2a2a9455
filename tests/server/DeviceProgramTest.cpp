// The real program as the relay server of a device peer: started headless in a network namespace of
// its own (the well-known port 12654 is free there and nothing leaves the machine), the Python device
// logs in, reports and sends an event; the program's events history under its data root holds them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/NetNamespace.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

namespace {

const std::string kProgram = std::string(QVX_BINARY_DIR) + "/app/qvx-configurator";

TEST(DeviceProgramTest, ProgramRecordsTheEventsOfADevicePeer) {
    ASSERT_TRUE(std::filesystem::exists(kProgram)) << kProgram << " is built with the app target";
    TempDirectory work;
    const std::string output = work.Join("peer.txt");
    const std::string command = "timeout 120 python3 '" + SourcePath("tests/tools/xml_peer.py") +
                                "' program '" + kProgram + "' '" + work.Join("data") + "' > '" + output +
                                "' 2>&1";
    EXPECT_TRUE(RunInNetNamespace([&command] { EXPECT_EQ(RunNetCommand(command), 0) << command; }, 150'000));
    const SShellResult lines = RunShellWithInput("cat '" + output + "'", "", 10);
    EXPECT_NE(std::string::npos, lines.output.find("synced True")) << lines.output;
    EXPECT_NE(std::string::npos, lines.output.find("program exit 0")) << lines.output;
    EXPECT_NE(std::string::npos, lines.output.find("event Device Connected")) << lines.output;
    EXPECT_NE(std::string::npos, lines.output.find("event Input Port Value Set")) << lines.output;
    EXPECT_NE(std::string::npos, lines.output.find("event Device Disconnected")) << lines.output;
}

}  // namespace
