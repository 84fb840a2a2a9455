#include "platform/Socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/ErrorCodes.h"
#include "tests/platform/doubles/LoopbackTcpPair.h"

namespace {

// Peeks until the answer is not kNothing (what the peer did may take a moment to arrive), at most
// about two seconds.
platform::StreamPeek PeekSettled(platform::SocketHandle socket, int* error) {
    platform::StreamPeek peek = platform::PeekStream(socket, error);
    for (int i = 0; i < 2000 && peek == platform::StreamPeek::kNothing; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        peek = platform::PeekStream(socket, error);
    }
    return peek;
}

TEST(SocketTest, PeekingTellsDataFromNothingFromTheEndAndConsumesNothing) {
    SLoopbackTcpPair pair = MakeLoopbackTcpPair();
    ASSERT_TRUE(pair.accepted.IsValid());
    int error = 0;
    EXPECT_EQ(platform::StreamPeek::kNothing, platform::PeekStream(pair.accepted.Get(), &error));

    ASSERT_EQ(3, platform::Send(pair.client.Get(), "abc", 3).bytes);
    ASSERT_EQ(platform::StreamPeek::kData, PeekSettled(pair.accepted.Get(), &error));
    // The peer's end behind unread bytes: still data, and the peek took none of them.
    ASSERT_EQ(0, platform::Shutdown(pair.client.Get(), platform::ShutdownHow::kSend));
    EXPECT_EQ(platform::StreamPeek::kData, platform::PeekStream(pair.accepted.Get(), &error));
    char buffer[8] = {};
    ASSERT_EQ(3, platform::Receive(pair.accepted.Get(), buffer, sizeof(buffer)).bytes);
    EXPECT_EQ(std::string("abc"), std::string(buffer, 3));
    EXPECT_EQ(platform::StreamPeek::kEnd, PeekSettled(pair.accepted.Get(), &error));
    EXPECT_EQ(platform::StreamPeek::kEnd, platform::PeekStream(pair.accepted.Get(), &error));
}

TEST(SocketTest, PeekingAResetConnectionTellsTheFailure) {
    SLoopbackTcpPair pair = MakeLoopbackTcpPair();
    ASSERT_TRUE(pair.accepted.IsValid());
    // Closed with a zero linger time, the client resets the connection.
    ASSERT_EQ(0, platform::SetLinger(pair.client.Get(), true, 0));
    pair.client.Reset();
    int error = 0;
    EXPECT_EQ(platform::StreamPeek::kFailed, PeekSettled(pair.accepted.Get(), &error));
    EXPECT_EQ(platform::kErrorConnectionReset, error);
}

}  // namespace
