#include "platform/Poller.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <thread>
#include <vector>

#include "platform/ErrorCodes.h"
#include "tests/platform/doubles/LoopbackTcpPair.h"

namespace {

// The reports of one wait of at most a second.
std::vector<platform::PollReady> WaitOnce(platform::ReadinessPoller& poller, int timeoutMs = 1000) {
    platform::PollReady ready[4];
    int error = 0;
    const int count = poller.Wait(ready, 4, timeoutMs, &error);
    EXPECT_GE(count, 0) << error;
    return std::vector<platform::PollReady>(ready, ready + (count > 0 ? count : 0));
}

// Arming works whatever the caller says about the socket being in the poller: a wrong word costs a
// second system call, never a failure or a lost report.
TEST(PollerTest, ArmingReportsWhetherOrNotTheCallerKnewTheSocketWasAdded) {
    struct Case {
        const char* name;
        bool bAddedBefore;  // the socket was armed (and reported) once already
        bool bAddedWord;    // what the caller says
    } const cases[] = {
        {"new socket, said new", false, false},
        {"new socket, said added", false, true},
        {"added socket, said added", true, true},
        {"added socket, said new", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ReadinessPoller poller;
        ASSERT_TRUE(poller.IsValid());
        SLoopbackTcpPair connected = MakeLoopbackTcpPair();
        const platform::SocketHandle socket = connected.client.Get();
        constexpr uint64_t kToken = 0x1234'0000'0007ull;
        if (c.bAddedBefore) {
            ASSERT_EQ(0, poller.Arm(socket, platform::kPollWriteNormal, kToken - 1, false));
            ASSERT_EQ(1u, WaitOnce(poller).size());
        }
        ASSERT_EQ(0, poller.Arm(socket, platform::kPollWriteNormal, kToken, c.bAddedWord));
        const std::vector<platform::PollReady> reports = WaitOnce(poller);
        ASSERT_EQ(1u, reports.size());
        EXPECT_EQ(kToken, reports[0].token);
        EXPECT_NE(0, reports[0].events & platform::kPollWriteNormal);
        // The arming stays: still writable, it is reported again without arming anew.
        const std::vector<platform::PollReady> again = WaitOnce(poller, 0);
        ASSERT_EQ(1u, again.size());
        EXPECT_EQ(kToken, again[0].token);
        EXPECT_EQ(0, poller.Disarm(socket));
        EXPECT_EQ(ENOENT, poller.Disarm(socket));
    }
}

// A report of input says whether the peer shut its sending side, so that its reader knows without a
// peek whether an end of the stream may follow the bytes; output alone never carries it.
TEST(PollerTest, AReportOfInputTellsWhetherThePeerShutItsSide) {
    struct Case {
        const char* name;
        bool bSend;
        bool bClose;
        short armed;
        short expected;  // among POLLIN and POLLRDHUP
    } const cases[] = {
        {"bytes", true, false, platform::kPollReadNormal, platform::kPollReadNormal},
        {"bytes then the close", true, true, platform::kPollReadNormal,
         platform::kPollReadNormal | platform::kPollReadHangUp},
        {"the close alone", false, true, platform::kPollReadNormal,
         platform::kPollReadNormal | platform::kPollReadHangUp},
        {"the close, output armed", false, true, platform::kPollWriteNormal, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ReadinessPoller poller;
        ASSERT_TRUE(poller.IsValid());
        SLoopbackTcpPair connected = MakeLoopbackTcpPair();
        if (c.bSend) ASSERT_EQ(3, platform::Send(connected.accepted.Get(), "abc", 3).bytes);
        if (c.bClose) connected.accepted.Reset();
        ASSERT_EQ(0, poller.Arm(connected.client.Get(), c.armed, 5, false));
        std::vector<platform::PollReady> reports = WaitOnce(poller);
        ASSERT_EQ(1u, reports.size());
        EXPECT_EQ(c.expected, reports[0].events & (platform::kPollReadNormal | platform::kPollReadHangUp));
    }
}

TEST(PollerTest, ArmingAClosedSocketFailsWhateverTheCallerSays) {
    platform::ReadinessPoller poller;
    ASSERT_TRUE(poller.IsValid());
    SLoopbackTcpPair connected = MakeLoopbackTcpPair();
    const platform::SocketHandle socket = connected.client.Release();
    ASSERT_EQ(0, poller.Arm(socket, platform::kPollReadNormal, 1, false));
    platform::CloseSocket(socket);
    EXPECT_EQ(EBADF, poller.Arm(socket, platform::kPollReadNormal, 2, true));
    EXPECT_EQ(EBADF, poller.Arm(socket, platform::kPollReadNormal, 2, false));
    EXPECT_TRUE(WaitOnce(poller, 0).empty());
}

// A wait with no time limit ends when another thread wakes the poller, with the reports it has and
// none for the wake itself; wakes given while no thread waits end the next wait once, and the wait
// after that blocks again.
TEST(PollerTest, WakeEndsAWaitWithoutAReportOfItsOwn) {
    platform::ReadinessPoller poller;
    ASSERT_TRUE(poller.IsValid());
    SLoopbackTcpPair connected = MakeLoopbackTcpPair();
    // A socket armed for input that never comes: only a wake ends the wait below.
    ASSERT_EQ(0, poller.Arm(connected.client.Get(), platform::kPollReadNormal, 7, false));
    std::future<std::vector<platform::PollReady>> waited =
        std::async(std::launch::async, [&poller] { return WaitOnce(poller, -1); });
    // The wake may come before or during the wait: either way the wait ends.
    EXPECT_EQ(0, poller.Wake());
    ASSERT_EQ(std::future_status::ready, waited.wait_for(std::chrono::seconds(30)));
    EXPECT_TRUE(waited.get().empty());

    EXPECT_EQ(0, poller.Wake());
    EXPECT_EQ(0, poller.Wake());
    EXPECT_TRUE(WaitOnce(poller, -1).empty());  // both wakes end this one wait
    // Nothing pending: a wait of 0 reports nothing, and a report of the socket still comes through.
    EXPECT_TRUE(WaitOnce(poller, 0).empty());
    ASSERT_EQ(0, poller.Arm(connected.client.Get(), platform::kPollWriteNormal, 8, true));
    EXPECT_EQ(0, poller.Wake());
    const std::vector<platform::PollReady> reports = WaitOnce(poller);
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(8u, reports[0].token);
}

}  // namespace
