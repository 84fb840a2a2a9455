// A second running program that finds the relay ports taken connects to the first in Remote Server mode
// over a datagram transport (--remote-transport stream: a numbered packet stream to UDP 12655;
// datagrams: message packets to UDP 12655) and brings its device there: the device shows on the
// first's devices page, a monitor of the first is introduced to it, and the first relays its sensor
// pages (tests/app/scripts/remote_transport.py). Both instances and the simulated coordinator run in a
// network namespace of their own; the script prints PASSED or why it failed.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/NetNamespace.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

namespace {

const std::string kProgram = std::string(QVX_BINARY_DIR) + "/app/qvx-configurator";

void RunRemoteTransport(const std::string& variant) {
    constexpr int kSeconds = 180;
    TempDirectory work;
    const std::string command = "cd '" + SourcePath("tests/app/scripts") + "' && timeout " +
                                std::to_string(kSeconds) + " python3 remote_transport.py '" + kProgram + "' '" +
                                work.Path() + "' " + variant;
    EXPECT_TRUE(RunInNetNamespace([&command] { EXPECT_EQ(RunNetCommand(command), 0) << command; },
                                  (kSeconds + 30) * 1000));
}

TEST(RemoteTransportProgramTest, AProgramOnAPacketStreamBringsItsDeviceToTheServerProgram) {
    RunRemoteTransport("stream");
}

TEST(RemoteTransportProgramTest, AProgramOnMessagePacketsBringsItsDeviceToTheServerProgram) {
    RunRemoteTransport("datagrams");
}

}  // namespace
