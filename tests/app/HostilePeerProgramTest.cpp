// Hostile peers against the running program (tests/app/scripts/hostile_peers.py): each test does what
// one attacking peer did and checks that the program stays sound; where the attack aimed at the
// polling thread, the status page must keep answering within a second while it runs (the script prints
// the latencies measured before and during the attack). The program runs in a network namespace of
// its own (ports 12654/12655); the script prints PASSED or the reason it failed.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/NetNamespace.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"

namespace {

const std::string kProgram = std::string(QVX_BINARY_DIR) + "/app/qvx-configurator";

void RunHostilePeer(const std::string& variant, int seconds) {
    TempDirectory work;
    const std::string command = "cd '" + SourcePath("tests/app/scripts") + "' && timeout " +
                                std::to_string(seconds) + " python3 hostile_peers.py '" + kProgram + "' '" +
                                work.Path() + "' " + variant;
    EXPECT_TRUE(RunInNetNamespace([&command] { EXPECT_EQ(RunNetCommand(command), 0) << command; },
                                  (seconds + 30) * 1000));
}

TEST(HostilePeerProgramTest, DocumentsAnnouncingAttachmentsThatNeverComeDoNotStallTheStatusPage) {
    RunHostilePeer("attachment", 120);
}

TEST(HostilePeerProgramTest, AConversationThatSentOnlyAnOpeningBracketIsTimedOut) {
    RunHostilePeer("partial", 180);
}

TEST(HostilePeerProgramTest, AFailedRTMPConversationIsClosedAndItsFailureLoggedOnce) {
    RunHostilePeer("rtmp", 90);
}

// The program runs with a descriptor limit of 128 and is sent twice as many connections.
TEST(HostilePeerProgramTest, AtTheDescriptorLimitAcceptingPausesInsteadOfSpinningAndResumes) {
    RunHostilePeer("descriptors", 120);
}

TEST(HostilePeerProgramTest, UnfinishedDocumentsWithoutALoginAreRefusedAtTheSmallLimit) {
    RunHostilePeer("memory", 180);
}

TEST(HostilePeerProgramTest, PasswordGuessingOverXMLIsPacedPerConversationAndPerAddress) {
    RunHostilePeer("logins", 150);
}

// A third each: an HTTP request header, a WebSocket message and an RTMP message of about 1 MB, unfinished.
TEST(HostilePeerProgramTest, UnfinishedHTTPWebSocketAndRTMPInputWithoutALoginIsRefusedAtTheSmallLimit) {
    RunHostilePeer("streams-memory", 300);
}

// Basic headers, query parameters and HTTP-FLV "up" values from 40 parallel conversations of one address.
TEST(HostilePeerProgramTest, PasswordGuessingOverParallelHTTPConversationsIsPacedPerAddress) {
    RunHostilePeer("http-logins", 150);
}

TEST(HostilePeerProgramTest, DevicePasswordGuessingOverParallelConversationsIsPacedPerAddress) {
    RunHostilePeer("device-logins", 150);
}

TEST(HostilePeerProgramTest, DatagramSessionsAwaitingALoginAreBoundedPerAddress) {
    RunHostilePeer("sessions", 120);
}

// 2,000 conversations without a login start a 1 MB binary frame at the same moment; then frames of
// 70,000 bytes come as fast as they are refused.
TEST(HostilePeerProgramTest, WhatARefusedConversationHeldGoesBackAtOnce) {
    RunHostilePeer("frames-memory", 180);
}

// A user of the lowest level holds 128 unfinished 1 MiB frames; a level-8 user publishes 70 kB.
TEST(HostilePeerProgramTest, AUserWithManyLargeUnfinishedFramesSpendsOnlyItsOwnShareOfTheInputBudget) {
    RunHostilePeer("budget-shares", 150);
}

// Configurations of 520 and 5,500 input ports over XML, in a clear frame and compressed.
TEST(HostilePeerProgramTest, ADeviceWithALargeConfigurationLogsInWhileOtherLargeInputBeforeALoginIsRefused) {
    RunHostilePeer("device-login-size", 150);
}

// 40 conversations from 8 addresses send whole 1 MB configurations of a known device with wrong
// passwords for 15 s; a right-password one of 1 MB from another address logs in meanwhile.
TEST(HostilePeerProgramTest, WrongPasswordConfigurationsAreRefusedByTheirStartAndCostLittle) {
    RunHostilePeer("strangers-flood", 180);
}

// 40 conversations from 8 addresses hold 1,000,000 bytes of a configuration each and trickle; a 78 kB
// configuration from another address logs in meanwhile, and an admitted one that stops is ended.
TEST(HostilePeerProgramTest, StrangersHoldingLargeConfigurationsDoNotShutOutADevice) {
    RunHostilePeer("strangers-hold", 180);
}

}  // namespace
