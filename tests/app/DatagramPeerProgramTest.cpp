// Hostile peers over datagrams against the running program (tests/app/scripts/datagram_peers.py),
// from many source addresses of the test's own network namespace: what the peers of one address, or
// of many, do over message packets and packet streams must not keep a monitor or a device of another
// address from logging in. The script prints PASSED or the reason it failed.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/NetNamespace.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

namespace {

const std::string kProgram = std::string(QVX_BINARY_DIR) + "/app/qvx-configurator";

void RunDatagramPeers(const std::string& variant, int seconds) {
    TempDirectory work;
    const std::string command = "cd '" + SourcePath("tests/app/scripts") + "' && timeout " +
                                std::to_string(seconds) + " python3 datagram_peers.py '" + kProgram + "' '" +
                                work.Path() + "' " + variant;
    EXPECT_TRUE(RunInNetNamespace([&command] { EXPECT_EQ(RunNetCommand(command), 0) << command; },
                                  (seconds + 30) * 1000));
}

// Twenty conversations of one address guess: ten monitors over message packets, ten devices over
// packet streams.
TEST(DatagramPeerProgramTest, GuessingOverDatagramsIsPacedUnderItsOwnAddressNotAnotherAddresssLogins) {
    RunDatagramPeers("logins", 90);
}

// Forty addresses open sessions with single datagrams from forty new ports each a second.
TEST(DatagramPeerProgramTest, AFloodOfOpeningDatagramsFromManyAddressesLeavesRoomForAnotherAddresssLogin) {
    RunDatagramPeers("sessions", 90);
}

}  // namespace
