/*
 * Exercises message sockets that are addressed by a file path, along with the interruptible wait
 * on them. Connect builds both ends inside a temporary directory, and the tests then send from the
 * server end and receive or wait on the client end. Lengths count the leading type byte as well as
 * the body, and failures come back as return values with an error code.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/ErrorCodes.h"
#include "platform/MessageSocket.h"
#include "tests/support/TempDirectory.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Pair {
    platform::UniqueSocket listener, client, server;
};

// Works on one thread because a connection can complete into the listener's backlog before it is
// accepted; the listener must exist first. Errors are not checked here, so callers test that
// server is valid.
Pair Connect(const TempDirectory& dir) {
    Pair pair;
    int error = 0;
    pair.listener.Reset(platform::ListenMessageSocket(dir.Join("s"), 4, &error));
    pair.client.Reset(platform::ConnectMessageSocket(dir.Join("s"), &error));
    pair.server.Reset(platform::AcceptMessageSocket(pair.listener.Get(), &error));
    return pair;
}

TEST(MessageSocketTest, MessagesKeepTheirBoundariesAndOverLongOnesShowTheirLength) {
    TempDirectory dir;
    Pair pair = Connect(dir);
    ASSERT_TRUE(pair.server.IsValid());
    const uint8_t type = 0;
    const std::vector<uint8_t> body = {1, 2, 3, 4, 5};
    int error = 0;
    // One type byte and five body bytes make 6.
    ASSERT_EQ(platform::SendMessage(pair.server.Get(), &type, 1, body.data(), body.size(), &error), 6);
    ASSERT_EQ(platform::SendMessage(pair.server.Get(), &type, 1, nullptr, 0, &error), 1);
    ASSERT_EQ(platform::SendMessage(pair.server.Get(), &type, 1, body.data(), body.size(), &error), 6);

    // Starts at a value other than the type sent, so reading 0 shows that the byte was really
    // received.
    uint8_t head = 0xFF;
    uint8_t buffer[16] = {};
    platform::MessageResult got = platform::ReceiveMessage(pair.client.Get(), &head, buffer, sizeof(buffer));
    EXPECT_EQ(got.length, 6);
    EXPECT_FALSE(got.truncated);
    EXPECT_EQ(head, 0);
    EXPECT_EQ(buffer[4], 5);
    got = platform::ReceiveMessage(pair.client.Get(), &head, buffer, sizeof(buffer));
    EXPECT_EQ(got.length, 1) << "the type byte alone";
    // Only 3 of the 6 bytes fit: the type byte and two of the body. The length still tells the
    // full size.
    got = platform::ReceiveMessage(pair.client.Get(), &head, buffer, 2);
    EXPECT_EQ(got.length, 6) << "the whole length of a message that did not fit";
    EXPECT_TRUE(got.truncated);
    // The rest of the cut message is gone and does not appear as a new one. With nothing queued
    // the receive returns at once instead of waiting.
    got = platform::ReceiveMessage(pair.client.Get(), &head, buffer, sizeof(buffer));
    EXPECT_EQ(got.length, -1);
    EXPECT_EQ(got.error, platform::kErrorWouldBlock);
    pair.server.Reset();
    got = platform::ReceiveMessage(pair.client.Get(), &head, buffer, sizeof(buffer));
    // A close gives 0, which cannot be confused with a message without a body, since that has
    // length 1.
    EXPECT_EQ(got.length, 0) << "the peer closed";
}

TEST(MessageSocketTest, ConnectFailuresAreValues) {
    TempDirectory dir;
    int error = 0;
    EXPECT_EQ(platform::ConnectMessageSocket(dir.Join("missing"), &error), platform::kInvalidSocket);
    EXPECT_EQ(error, ENOENT);
    dir.WriteFile("file", "");
    // The path exists but is a plain file with no socket behind it, so the error differs from that
    // of a missing path.
    EXPECT_EQ(platform::ConnectMessageSocket(dir.Join("file"), &error), platform::kInvalidSocket);
    EXPECT_EQ(error, platform::kErrorConnectionRefused);
    // The path has 201 characters, more than the 108 bytes a Linux socket address can hold.
    EXPECT_EQ(platform::ConnectMessageSocket("/" + std::string(200, 'x'), &error), platform::kInvalidSocket);
    EXPECT_EQ(error, ENAMETOOLONG);
}

TEST(MessageSocketTest, InterruptEndsAWaitAtOnceAndStaysUntilCleared) {
    TempDirectory dir;
    Pair pair = Connect(dir);
    platform::InterruptEvent interrupt;
    ASSERT_TRUE(interrupt.IsValid());
    int error = 0;
    EXPECT_EQ(platform::WaitSocket(pair.client.Get(), POLLIN, interrupt.Handle(), 10, &error),
              platform::SocketWait::kTimedOut);
    std::thread signaller([&] { interrupt.Signal(); });
    // The signal may come before or during the wait; both must give kInterrupted. Ending within 2
    // seconds shows that the 5000 ms timeout did not end it.
    const auto start = Clock::now();
    EXPECT_EQ(platform::WaitSocket(pair.client.Get(), POLLIN, interrupt.Handle(), 5000, &error),
              platform::SocketWait::kInterrupted);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    signaller.join();
    EXPECT_TRUE(interrupt.IsSignalled());
    // Nothing signals again here: the earlier signal is still set, because a wait does not consume
    // it.
    EXPECT_EQ(platform::WaitSocket(pair.client.Get(), POLLIN, interrupt.Handle(), -1, &error),
              platform::SocketWait::kInterrupted);
    // Without this the next wait would report the old interrupt again instead of the message that
    // is ready.
    interrupt.Clear();
    EXPECT_FALSE(interrupt.IsSignalled());
    const uint8_t type = 0;
    ASSERT_EQ(platform::SendMessage(pair.server.Get(), &type, 1, nullptr, 0, &error), 1);
    EXPECT_EQ(platform::WaitSocket(pair.client.Get(), POLLIN, interrupt.Handle(), 1000, &error),
              platform::SocketWait::kReady);
}

}  // namespace
