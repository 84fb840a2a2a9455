// The real program as the relay server of device peers: started headless in a network namespace of
// its own (the well-known port 12654 is free there and nothing leaves the machine). A Python device
// logs in, reports and sends events, a Python monitor gets them and commands the device; the program's
// events history under its data root holds them. A second instance of the program in Remote mode is
// the capture device of the first.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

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

// Runs xml_peer.py with `arguments` inside a network namespace of its own; the lines it printed.
std::vector<std::string> RunPeerInNamespace(const std::string& arguments) {
    TempDirectory work;
    const std::string output = work.Join("peer.txt");
    const std::string command = "timeout 120 python3 '" + SourcePath("tests/tools/xml_peer.py") + "' " +
                                arguments + " '" + kProgram + "' '" + work.Path() + "' > '" + output +
                                "' 2>&1";
    EXPECT_TRUE(RunInNetNamespace([&command] { EXPECT_EQ(RunNetCommand(command), 0) << command; }, 150'000));
    std::vector<std::string> lines;
    std::istringstream stream(RunShellWithInput("cat '" + output + "'", "", 10).output);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// A device with its listed id and password and a monitor with its user name and password: the monitor
// gets the configuration (secrets removed) and the records and event that follow, in order; its
// command reaches the device with its monitor id in front of the chain, the device's answer comes back
// one hop, and the device's departure is reported. A monitor that says "Ready" while the device is
// connected gets the device's introduction in its order, without secrets. The events history holds
// arrival, event, departure.
TEST(DeviceProgramTest, MonitorSeesADevicePeerCommandsItAndIsToldWhenItLeaves) {
    ASSERT_TRUE(std::filesystem::exists(kProgram)) << kProgram << " is built with the app target";
    const std::vector<std::string> lines = RunPeerInNamespace("program-pair");
    const std::vector<std::string> expected = {"monitor id 1",
                                               "device sent",
                                               "monitor config 2001 secrets=False",
                                               "monitor records CaptureDeviceStatus,CaptureDeviceRules,"
                                               "CaptureDeviceStatusExtension",
                                               "monitor event Input Port Value Set",
                                               "device command Set Device Name 1,1",
                                               "monitor reply renamed chain=1",
                                               "late CaptureDeviceConfig,Set Device Access Level,"
                                               "CaptureDeviceStatus,CaptureDeviceRules,"
                                               "CaptureDeviceStatusExtension secrets=False",
                                               "monitor disconnection 2001",
                                               "program exit 0",
                                               "event Device Connected",
                                               "event Input Port Value Set",
                                               "event Device Disconnected",
                                               "done"};
    EXPECT_EQ(expected, lines) << Joined(lines);
}

// A device connected while no monitor is: its news every second has nobody to take it, which the
// program does not log as a fault. A monitor that logs in afterwards gets every device's configuration
// stamped with the time it was sent, the program's own device's and the device peer's alike.
TEST(DeviceProgramTest, AnUnwatchedDeviceLogsNoFaultAndMonitorsGetConfigurationsStampedWhenSent) {
    ASSERT_TRUE(std::filesystem::exists(kProgram)) << kProgram << " is built with the app target";
    const std::vector<std::string> lines = RunPeerInNamespace("idle-device");
    const std::vector<std::string> expected = {"unforwarded 0", "config own fresh=True",
                                               "config 2001 fresh=True", "program exit 0", "done"};
    EXPECT_EQ(expected, lines) << Joined(lines);
}

// The program's own capture device: a second instance finds the ports taken, connects to the first in
// Remote mode and is a device there. The first's monitor gets its configuration and status, renames
// it by command (the device answers with its "Device Rename" event) and is told when it stops; the
// first's events history holds the device's arrival, rename and departure.
TEST(DeviceProgramTest, SecondInstanceInRemoteModeIsADeviceTheFirstsMonitorCommands) {
    ASSERT_TRUE(std::filesystem::exists(kProgram)) << kProgram << " is built with the app target";
    const std::vector<std::string> lines = RunPeerInNamespace("remote");
    const std::vector<std::string> expected = {"monitor id given",
                                               "remote id drawn",
                                               "monitor config remote secrets=False",
                                               "monitor status remote",
                                               "monitor event Device Rename renamed-remote",
                                               "remote exit 0",
                                               "monitor disconnection remote",
                                               "program exit 0",
                                               "event Device Connected",
                                               "event Device Rename",
                                               "event Device Disconnected",
                                               "done"};
    EXPECT_EQ(expected, lines) << Joined(lines);
}

}  // namespace
