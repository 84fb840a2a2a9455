// The running program relays a device's media to the monitors that asked for it with "Start
// Streaming": over a binary-frame conversation and over datagrams (message packets with single media
// datagrams, and a numbered packet stream), each datagram kind also through a link that drops and
// reorders them; a monitor that stops reading is let go while the others go on; monitors on datagram
// conversations get the media too, also from the smallest packet pool; a device whose default
// conversation closes goes on through its other; a stream keeps packets for resending only while a
// monitor that may ask for them watches. The program runs in a network namespace of its own (ports
// 12654/12655); the peers are tests/app/scripts/media_relay.py, which prints PASSED or the reason it
// failed.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/NetNamespace.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

namespace {

const std::string kProgram = std::string(QVX_BINARY_DIR) + "/app/qvx-configurator";

void RunMediaRelay(const std::string& variant, int seconds) {
    TempDirectory work;
    const std::string command = "cd '" + SourcePath("tests/app/scripts") + "' && timeout " +
                                std::to_string(seconds) + " python3 media_relay.py '" + kProgram + "' '" +
                                work.Path() + "' " + variant;
    EXPECT_TRUE(RunInNetNamespace([&command] { EXPECT_EQ(RunNetCommand(command), 0) << command; },
                                  (seconds + 30) * 1000));
}

TEST(MediaRelayProgramTest, ThreeMonitorsGetEveryPacketOfATCPDeviceAndAStuckOneStallsNone) {
    RunMediaRelay("tcp", 240);
}

TEST(MediaRelayProgramTest, ThreeMonitorsGetEveryPacketOfADatagramDevice) { RunMediaRelay("datagram", 240); }

TEST(MediaRelayProgramTest, MissingPacketsOfADatagramDeviceBehindALossyLinkAreAskedForAgain) {
    RunMediaRelay("lossy", 240);
}

TEST(MediaRelayProgramTest, ThreeMonitorsGetEveryPacketOfADeviceOnAPacketStream) { RunMediaRelay("stream", 240); }

TEST(MediaRelayProgramTest, ThreeMonitorsGetEveryPacketOfADeviceOnAPacketStreamBehindALossyLink) {
    RunMediaRelay("stream-lossy", 240);
}

// The monitor that never reads is let go after the stuck limit (10 s of refused media, not a setting
// of the program), while the reading monitors get every packet before and after.
TEST(MediaRelayProgramTest, AMonitorThatStopsReadingIsDisconnectedWhileTheOthersKeepReceiving) {
    RunMediaRelay("stuck", 240);
}

// With the smallest pool, the packets the monitors' datagrams need are taken back from those the
// streams keep for resending while the streams deliver: nothing stalls and nothing is lost.
TEST(MediaRelayProgramTest, ASmallPoolFeedsDatagramMonitorsFromThePacketsKeptForResending) {
    RunMediaRelay("small-pool", 240);
}

// A device that left keeps its streams for its viewers, and its packets kept for resending only for the
// hold given on the command line.
TEST(MediaRelayProgramTest, ADepartedDevicesKeptPacketsGoBackToThePoolAfterTheHold) {
    RunMediaRelay("departed", 120);
}

// A device on two conversations whose default one closes keeps feeding its three viewers: the server
// asks for the watched channels on the other, and nothing is lost or changed across the switch.
TEST(MediaRelayProgramTest, ADeviceWhoseDefaultConversationClosesKeepsFeedingItsViewersThroughTheOther) {
    RunMediaRelay("second-route", 240);
}

// An HTTP-FLV player never asks for a packet again: its stream keeps few pool packets; a monitor
// that may ask makes it keep three seconds of packets while it watches.
TEST(MediaRelayProgramTest, AStreamKeepsPacketsForResendingOnlyWhileATargetMayAskForThem) {
    RunMediaRelay("guest-store", 60);
}

TEST(MediaRelayProgramTest, MonitorsOnDatagramConversationsGetEveryPacketTheyAskedFor) {
    RunMediaRelay("datagram-monitors", 240);
}

}  // namespace
