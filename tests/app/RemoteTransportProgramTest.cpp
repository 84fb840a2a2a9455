// Programs in Remote Server mode over each remote transport (--remote-transport tcp: TCP to 12654;
// stream: a numbered packet stream to UDP 12655; datagrams: message packets to UDP 12655).
//
// - remote_transport.py: a second program that finds the relay ports taken brings its device to the
//   first over a datagram transport: listed, introduced to a monitor, its sensor pages relayed.
// - remote_restart.py: a device program on a server program, each in a network namespace of its own,
//   on loopback and over a veth pair: its pages are served without a false word on the server's
//   reachability and without noise in either log; the server ends and starts again, and the device
//   tells the loss once with its reason, the return, and comes back.
// - remote_return.py: a device program on a server program in namespaces of their own joined through a
//   bridge: the path is cut in the middle (neither program sees a link change), or the server is
//   paused; after each the device is served again within 15 s of the return, and the loss and the
//   return are each told at most once, the one with the other: both after an absence longer than half
//   the disconnection time, neither after one the server's keep-alives cannot leave. remote_matrix.py
//   runs many of these side by side, each in a namespace of its own.
// - remote_console.py: the console's Remote Server controls: addresses that are not addresses are
//   told at once, and "Local Server" ends the remote connection and its retries.
// - remote_refused.py: a third program, over the concurrent devices limit, is told why and gets in once
//   the second leaves.
// - remote_denied.py: a server with no access file refuses a program from another host (told why on
//   that side, once, while it keeps trying) and lists the one beside it.
// - remote_listen.py: a server narrowed to one address (--listen) serves its "Config" address to this
//   machine, and a second program beside it finds that address and connects there.
//
// Every script runs in a network namespace the test makes and prints PASSED or why it failed.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/NetNamespace.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

namespace {

const std::string kProgram = std::string(QVX_BINARY_DIR) + "/app/qvx-configurator";

// Runs `script` with the program, a fresh work folder and `arguments` inside a new network namespace,
// bounded by `seconds` (the namespace waits 30 s more).
void RunRemoteScript(const std::string& script, const std::string& arguments, int seconds = 180) {
    TempDirectory work;
    const std::string command = "cd '" + SourcePath("tests/app/scripts") + "' && timeout " +
                                std::to_string(seconds) + " python3 " + script + " '" + kProgram + "' '" +
                                work.Path() + "' " + arguments;
    EXPECT_TRUE(RunInNetNamespace([&command] { EXPECT_EQ(RunNetCommand(command), 0) << command; },
                                  (seconds + 30) * 1000));
}

TEST(RemoteTransportProgramTest, AProgramOnAPacketStreamBringsItsDeviceToTheServerProgram) {
    RunRemoteScript("remote_transport.py", "stream");
}

TEST(RemoteTransportProgramTest, AProgramOnMessagePacketsBringsItsDeviceToTheServerProgram) {
    RunRemoteScript("remote_transport.py", "datagrams");
}

// One case per transport and topology; the server ends with SIGTERM on loopback and SIGKILL over the
// veth pair.
class RemoteRestartProgramTest : public testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(RemoteRestartProgramTest, TheDeviceTellsTheLossOnceAndComesBackAfterTheServerRestarts) {
    RunRemoteScript("remote_restart.py", std::string(GetParam().first) + " " + GetParam().second, 150);
}

INSTANTIATE_TEST_SUITE_P(TransportsAndTopologies, RemoteRestartProgramTest,
                         testing::Values(std::pair{"tcp", "loopback"}, std::pair{"tcp", "veth"},
                                         std::pair{"stream", "loopback"}, std::pair{"stream", "veth"},
                                         std::pair{"datagrams", "loopback"}, std::pair{"datagrams", "veth"}),
                         [](const auto& info) {
                             return std::string(info.param.first) + "_" + info.param.second;
                         });

// Every transport through cuts of 20, 40, 55 and 120 s and a server paused for 65 s, each absence in two
// runs side by side with the others (a pair of programs and a bridge of its own each), so that the
// whole takes about as long as the longest run: the 120 s cut and its return.
TEST(RemoteReturnProgramTest, EveryTransportComesBackAfterCutPathsAndAPausedServer) {
    std::string runs;
    for (const char* transport : {"tcp", "stream", "datagrams"}) {
        for (const char* absences : {"cut:20,pause:65", "cut:40,cut:55", "cut:120"})
            runs += std::string(" ") + transport + "/" + absences;
    }
    RunRemoteScript("remote_matrix.py", "2" + runs, 265);
}

class RemoteConsoleProgramTest : public testing::TestWithParam<const char*> {};

TEST_P(RemoteConsoleProgramTest, BadAddressesAreToldAtOnceAndLocalServerEndsTheRemoteRetries) {
    RunRemoteScript("remote_console.py", GetParam(), 120);
}

INSTANTIATE_TEST_SUITE_P(Transports, RemoteConsoleProgramTest, testing::Values("tcp", "stream", "datagrams"),
                         [](const auto& info) { return std::string(info.param); });

class RemoteRefusedProgramTest : public testing::TestWithParam<const char*> {};

TEST_P(RemoteRefusedProgramTest, AThirdProgramIsToldWhyItIsRefusedAndGetsInOnceTheSecondLeaves) {
    RunRemoteScript("remote_refused.py", GetParam(), 150);
}

INSTANTIATE_TEST_SUITE_P(Transports, RemoteRefusedProgramTest, testing::Values("tcp", "stream", "datagrams"),
                         [](const auto& info) { return std::string(info.param); });

class RemoteDeniedProgramTest : public testing::TestWithParam<const char*> {};

TEST_P(RemoteDeniedProgramTest, AProgramFromAnotherHostIsToldWhyTheAccessListsRefuseIt) {
    RunRemoteScript("remote_denied.py", GetParam(), 150);
}

INSTANTIATE_TEST_SUITE_P(Transports, RemoteDeniedProgramTest, testing::Values("tcp", "stream", "datagrams"),
                         [](const auto& info) { return std::string(info.param); });

class RemoteListenProgramTest : public testing::TestWithParam<const char*> {};

TEST_P(RemoteListenProgramTest, AServerOnOneAddressIsReachedThereFromItsOwnMachine) {
    RunRemoteScript("remote_listen.py", GetParam(), 120);
}

INSTANTIATE_TEST_SUITE_P(Transports, RemoteListenProgramTest, testing::Values("tcp", "datagrams"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
