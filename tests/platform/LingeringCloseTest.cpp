#include "platform/LingeringClose.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/ErrorCodes.h"
#include "platform/Poller.h"
#include "tests/platform/doubles/LoopbackTcpPair.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// What a peer read until the end, an error or `limit` passed.
struct SDrained {
    size_t bytes = 0;
    bool bEnd = false;  // recv returned 0
    int error = 0;      // the error that ended the reading, 0 when none
};

SDrained ReadToTheEnd(platform::SocketHandle socket, milliseconds limit) {
    SDrained drained;
    const auto deadline = steady_clock::now() + limit;
    std::vector<char> buffer(64 * 1024);
    while (steady_clock::now() < deadline) {
        platform::PollEntry entry{socket, POLLIN, 0};
        int error = 0;
        if (platform::PollSockets(&entry, 1, 100, &error) <= 0) continue;
        const platform::IoResult io = platform::Receive(socket, buffer.data(), buffer.size());
        if (io.bytes > 0) {
            drained.bytes += static_cast<size_t>(io.bytes);
        } else if (io.bytes == 0) {
            drained.bEnd = true;
            return drained;
        } else if (io.error != platform::kErrorWouldBlock) {
            drained.error = io.error;
            return drained;
        }
    }
    return drained;
}

// Writes to `socket` until it takes no more (the peer does not read): the bytes written.
size_t FillSocket(platform::SocketHandle socket) {
    const std::vector<char> block(64 * 1024, 'x');
    size_t written = 0;
    for (int i = 0; i < 10'000; ++i) {
        const platform::IoResult io = platform::Send(socket, block.data(), block.size());
        if (io.bytes <= 0) break;
        written += static_cast<size_t>(io.bytes);
    }
    return written;
}

bool WaitForLingering(size_t count, milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    while (platform::LingeringCount() != count) {
        if (steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

// The peer sent something this side never read, and sends more after the close, while much of what
// this side wrote still waits in its buffers: the peer reads every byte written, then the end.
TEST(LingeringCloseTest, ThePeerGetsEverythingWrittenThenTheEndDespiteUnreadAndLateInput) {
    SLoopbackTcpPair pair = MakeLoopbackTcpPair();
    ASSERT_TRUE(pair.accepted.IsValid());
    // Until both the peer's receive buffer and this side's send buffer are full.
    const size_t written = FillSocket(pair.accepted.Get());
    ASSERT_GT(written, 0u);
    ASSERT_EQ(5, platform::Send(pair.client.Get(), "acked", 5).bytes);
    std::this_thread::sleep_for(milliseconds(50));  // on this side's socket, unread
    platform::CloseLingering(pair.accepted.Release());
    EXPECT_EQ(1u, platform::LingeringCount());
    ASSERT_EQ(4, platform::Send(pair.client.Get(), "late", 4).bytes);
    const SDrained drained = ReadToTheEnd(pair.client.Get(), milliseconds(20'000));
    EXPECT_EQ(0, drained.error);
    EXPECT_TRUE(drained.bEnd);
    EXPECT_EQ(written, drained.bytes);
    // The peer's own close ends the lingering.
    pair.client.Reset();
    EXPECT_TRUE(WaitForLingering(0, milliseconds(5'000)));
}

// A socket set to reset on close is reset at once, as its owner asked.
TEST(LingeringCloseTest, ASocketSetToResetOnCloseIsResetAtOnce) {
    SLoopbackTcpPair pair = MakeLoopbackTcpPair();
    ASSERT_TRUE(pair.accepted.IsValid());
    ASSERT_EQ(0, platform::SetLinger(pair.accepted.Get(), true, 0));
    const size_t before = platform::LingeringCount();
    platform::CloseLingering(pair.accepted.Release());
    EXPECT_EQ(before, platform::LingeringCount());
    const SDrained drained = ReadToTheEnd(pair.client.Get(), milliseconds(5'000));
    EXPECT_EQ(platform::kErrorConnectionReset, drained.error);
}

// A peer that neither reads nor closes holds the socket no longer than the lingering time.
TEST(LingeringCloseTest, APeerThatNeverReadsNorClosesIsLetGoAfterTheLingeringTime) {
    SLoopbackTcpPair pair = MakeLoopbackTcpPair();
    ASSERT_TRUE(pair.accepted.IsValid());
    ASSERT_EQ(0, platform::SetReceiveBufferSize(pair.client.Get(), 4096));
    ASSERT_GT(FillSocket(pair.accepted.Get()), 0u);
    ASSERT_TRUE(WaitForLingering(0, milliseconds(5'000)));
    const auto closed = steady_clock::now();
    platform::CloseLingering(pair.accepted.Release());
    EXPECT_EQ(1u, platform::LingeringCount());
    EXPECT_TRUE(WaitForLingering(0, milliseconds(platform::kLingerMs + 5'000)));
    EXPECT_GE(steady_clock::now() - closed, milliseconds(platform::kLingerMs - 100));
}

// Ending the lingering (before a fork) closes what lingers at once, and a later close lingers again.
TEST(LingeringCloseTest, EndingTheLingeringClosesEverySocketAndALaterCloseLingersAgain) {
    SLoopbackTcpPair first = MakeLoopbackTcpPair();
    ASSERT_TRUE(first.accepted.IsValid());
    ASSERT_TRUE(WaitForLingering(0, milliseconds(5'000)));
    platform::CloseLingering(first.accepted.Release());
    EXPECT_EQ(1u, platform::LingeringCount());
    platform::EndLingering();
    EXPECT_EQ(0u, platform::LingeringCount());
    const SDrained drained = ReadToTheEnd(first.client.Get(), milliseconds(5'000));
    EXPECT_TRUE(drained.bEnd);

    SLoopbackTcpPair second = MakeLoopbackTcpPair();
    ASSERT_TRUE(second.accepted.IsValid());
    platform::CloseLingering(second.accepted.Release());
    EXPECT_EQ(1u, platform::LingeringCount());
    second.client.Reset();
    EXPECT_TRUE(WaitForLingering(0, milliseconds(5'000)));
}

}  // namespace
