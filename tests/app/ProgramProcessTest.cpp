// The utility started as a process, in a network namespace of its own so that the well-known ports
// 12654/12655 are free and nothing leaves the machine. The scenarios are Python scripts beside this
// file; each prints PASSED or the reason it failed.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/NetNamespace.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

namespace {

const std::string kProgram = std::string(QVX_BINARY_DIR) + "/app/qvx-configurator";
const std::string kOutputDir = std::string(QVX_BINARY_DIR) + "/test-output/app";

// Runs `script` with the program and a fresh work folder inside a new network namespace.
// `seconds` bounds the script; the namespace waits 30 s more.
void RunScenario(const std::string& launcher, const std::string& script, const std::string& extra = "",
                 int seconds = 120) {
    TempDirectory work;
    const std::string command = "cd '" + SourcePath("tests/app/scripts") + "' && timeout " +
                                std::to_string(seconds) + " " + launcher + " python3 " + script + " '" +
                                kProgram + "' '" + work.Path() + "'" + extra;
    EXPECT_TRUE(RunInNetNamespace([&command] { EXPECT_EQ(RunNetCommand(command), 0) << command; },
                                  (seconds + 30) * 1000));
}

// Each of these ends before any service starts, so no namespace is needed.
TEST(ProgramProcessTest, HelpAndBadCommandLinesEndAtOnceWithTheirCodes) {
    const struct {
        std::string arguments;
        int exitCode;
        std::string output;  // expected in standard output + standard error
    } cases[] = {
        {"--help", 0, "--data-root DIR"},
        {"--bogus", 2, "unknown argument: --bogus"},
        {"--view window", 2, "bad value for --view"},
        {"--listen 300.1.1.1", 2, "bad value for --listen"},
        {"--listen 10.99.99.99 --view headless", 2, "--listen 10.99.99.99: the address is not on this machine"},
        {"--data-root / --view headless", 1, "must not be the file-system root"},
        {"--view gtk --data-root /tmp", 1, "The window cannot be shown"},
    };
    for (const auto& c : cases) {
        const SShellResult result = RunShellWithInput(
            "env -u DISPLAY -u WAYLAND_DISPLAY '" + kProgram + "' " + c.arguments + " 2>&1", "", 30);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.arguments;
        EXPECT_NE(result.output.find(c.output), std::string::npos) << c.arguments << ": " << result.output;
    }
}

TEST(ProgramProcessTest, HeadlessServesThePortsAndASecondInstanceBecomesItsDevice) {
    RunScenario("", "headless_instances.py");
}

TEST(ProgramProcessTest, StoredFilesUnderTheDataRootAreListedAndDownloadedOverHTTP) {
    RunScenario("", "stored_files.py");
}

// A device peer publishes 5 MB; the address it gets downloads byte for byte for a logged-in user of
// the downloads file level, and answers 401 without a login and to a lower level. Texting the address
// to its phones is the device's own business: the server sends it no "Send SMS" command.
TEST(ProgramProcessTest, PublishedFileDownloadsForALoggedInUserOfEnoughLevelOnlyAndIsNotTextedByTheServer) {
    RunScenario("", "published_downloads.py");
}

// A monitor plays a recording back with its locations: each new location of the device in the history
// file of the recording's folder (searched through a file connection) comes between the frames.
TEST(ProgramProcessTest, PlaybackWithLocationsSendsEachNewLocationOfTheRecordingsHistoryFile) {
    RunScenario("", "located_playback.py");
}

TEST(ProgramProcessTest, ListenAddressAndInsecureSwitchReachTheServers) {
    RunScenario("", "headless_options.py");
}

TEST(ProgramProcessTest, TerminalConsoleRunsEveryCommandThroughAPseudoTerminal) {
    RunScenario("", "terminal_pty.py");
}

TEST(ProgramProcessTest, GtkWindowUnderXvfbClearsOpensConfigAndCloses) {
    for (const char* tool : {"xvfb-run", "xdotool", "import", "convert"}) {
        ASSERT_TRUE(IsToolAvailable(tool)) << tool << " is missing: scripts/install-deps.sh installs it";
    }
    RunScenario("xvfb-run -a -s '-screen 0 800x600x24'", "gtk_window.py", " '" + kOutputDir + "'");
}

TEST(ProgramProcessTest, SensorPagesThroughTheServerWithASimulatedCoordinator) {
    ASSERT_TRUE(IsToolAvailable("chromium")) << "chromium is missing: scripts/install-deps.sh installs it";
    RunScenario("", "sensor_pages.py", " '" + kOutputDir + "/sensor_pages'", 240);
}

TEST(ProgramProcessTest, WithoutACoordinatorEverySensorPageSaysTheWireIsNotReady) {
    ASSERT_TRUE(IsToolAvailable("chromium")) << "chromium is missing: scripts/install-deps.sh installs it";
    RunScenario("", "sensor_pages_nowire.py", " '" + kOutputDir + "/sensor_pages_nowire'");
}

// The second instance finds the ports taken, connects to the first as a device and logs its
// configuration device in there; the first's page of that device is answered by the second.
TEST(ProgramProcessTest, ASecondInstanceServesItsSensorPagesThroughTheFirst) {
    RunScenario("", "sensor_pages_remote.py");
}

// The first instance closed and restarted twice under a second one in Remote Server mode: the second
// backs off while apart (a few log lines, the failure told once) and its device is introduced again on
// each reconnection.
TEST(ProgramProcessTest, ASecondInstanceBacksOffWhileApartAndIntroducesItsDeviceOnEachReconnection) {
    RunScenario("", "remote_reconnect.py", "", 150);
}

// Another program on TCP 12654: named once in the log, and tried a handful of times a minute at most.
TEST(ProgramProcessTest, AnotherProgramOnTheTCPPortIsNamedOnceAndNotFlooded) {
    RunScenario("", "foreign_listener.py");
}

// A UDP port held by another program and a data folder that cannot be written: one message each, the
// program runs on and the status page says what will not work.
TEST(ProgramProcessTest, ABusyUDPPortOrAnUnwritableDataFolderIsToldAtStartAndOnTheStatusPage) {
    RunScenario("", "start_problems.py");
}

// A request without Host from loopback (HTTP/1.0 tools) is local: a sensor page answers it with 200
// without an access file; another site's Host, or another address, still gets the challenge.
TEST(ProgramProcessTest, AnHTTPRequestWithoutHostFromLoopbackIsLocal) {
    RunScenario("", "loopback_without_host.py");
}

// Headless, the log records are written in batches: each within a fraction of a second, and every
// one the program holds when it ends in order, or dies of a fault or an abort, is written.
TEST(ProgramProcessTest, LogRecordsLeaveInBatchesAndNoneIsLostWhenTheProgramEndsOrDies) {
    RunScenario("", "log_batches.py");
}

// SIGHUP (the terminal closed) ends the program in order with 0: an open recording is closed whole and
// signed, and a closed controlling terminal ends the console.
TEST(ProgramProcessTest, AHangUpEndsTheProgramInOrderAsSIGTERMDoes) {
    for (const char* tool : {"ffprobe", "curl"}) ASSERT_TRUE(IsToolAvailable(tool)) << tool;
    RunScenario("", "hangup.py");
}

// --upgrade-pin names a file that is missing, empty, PEM text or not a certificate: the program ends at
// start with status 2 and a line naming the file and the form it needs.
TEST(ProgramProcessTest, AnUnusableUpgradePinFileEndsTheStartWithStatusTwo) {
    ASSERT_TRUE(IsToolAvailable("openssl"));
    TempDirectory work;
    const std::string pem = work.Join("site.pem");
    const std::string der = work.Join("site.der");
    const SShellResult made = RunShellWithInput(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=releases.test -keyout '" +
            work.Join("key.pem") + "' -out '" + pem + "' 2>/dev/null && openssl x509 -in '" + pem +
            "' -outform DER -out '" + der + "'",
        "", 60);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    ASSERT_TRUE(WriteBytesToFile(work.Join("empty.der"), ""));
    ASSERT_TRUE(WriteBytesToFile(work.Join("cut.der"), ReadBytesFromFile(der).substr(0, 100)));
    const struct {
        std::string file;
        std::string output;  // expected after "--upgrade-pin FILE: "
    } cases[] = {
        {work.Join("missing.der"), "the file cannot be read (No such file or directory)"},
        {work.Join("empty.der"), "the file is empty; it must hold the site's certificate in DER form"},
        {pem, "the file holds PEM text; give the certificate in DER form (openssl x509 -in " + pem},
        {work.Join("cut.der"), "the file is not a certificate in DER form"},
    };
    for (const auto& c : cases) {
        const SShellResult result = RunShellWithInput(
            "env -u DISPLAY -u WAYLAND_DISPLAY '" + kProgram +
                "' --view headless --upgrade-site https://releases.test/dlds/ --upgrade-pin '" + c.file +
                "' 2>&1",
            "", 30);
        EXPECT_EQ(result.exitCode, 2) << c.file << ": " << result.output;
        EXPECT_NE(result.output.find("--upgrade-pin " + c.file + ": " + c.output), std::string::npos)
            << c.file << ": " << result.output;
    }
}

// A command for a device nobody serves is rejected along the chain with the requesting monitor in front.
TEST(ProgramProcessTest, ARejectedDeviceCommandRoutesBackWithTheRequestingMonitorInFront) {
    RunScenario("", "command_rejection.py");
}

// The program's configuration device, introduced to a monitor on loopback, reports the monitor's
// connection ("Local host") in its status extension.
TEST(ProgramProcessTest, TheConfigurationDeviceReportsTheMonitorsConnection) {
    RunScenario("", "local_device_extension.py");
}

// An absent coordinator is told once, without frame errors, and found when it appears; normal starts
// log no frame error.
TEST(ProgramProcessTest, AnAbsentCoordinatorIsToldOnceWithoutFrameErrorsAndFoundWhenItAppears) {
    RunScenario("", "wire_absent.py", "", 150);
}

// An upgrade without its site names the host and whether the name or the connection failed.
TEST(ProgramProcessTest, AnUpgradeWithoutItsSiteNamesTheHostAndTheFailedStep) {
    RunScenario("", "upgrade_offline.py");
}

TEST(ProgramProcessTest, PortForwardingCarries64MegabytesAndCurlThroughTheConfigurationDevice) {
    RunScenario("", "port_forwarding.py", " 64", 240);
}

// Datagrams of two UDP tunnels through the configuration device, both ways; idle agents close once.
TEST(ProgramProcessTest, UDPForwardingEchoesDatagramsOfTwoTunnelsThroughTheConfigurationDevice) {
    RunScenario("", "udp_forwarding.py", "", 180);
}

TEST(ProgramProcessTest, PacketPoolSizeFromTheCommandLineReachesTheRelayServer) {
    RunScenario("", "packet_pool.py");
}

}  // namespace
