#include "platform/Socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/ErrorCodes.h"

namespace {

// Both ends of a loopback TCP connection; `accepted` is non-blocking, as the listener's sockets are.
struct SLoopbackPair {
    platform::UniqueSocket client, accepted;
};

SLoopbackPair MakeLoopbackPair() {
    SLoopbackPair pair;
    platform::UniqueSocket listener(platform::OpenSocket(platform::SocketKind::kStream));
    platform::Bind(listener.Get(), platform::Ipv4Endpoint{platform::Ipv4LoopbackAddress(), 0});
    platform::Listen(listener.Get(), 1);
    platform::Ipv4Endpoint bound;
    platform::GetLocalEndpoint(listener.Get(), &bound);
    pair.client.Reset(platform::OpenSocket(platform::SocketKind::kStream));
    platform::Connect(pair.client.Get(), bound);
    int error = 0;
    for (int i = 0; i < 1000 && !pair.accepted.IsValid(); ++i) {
        pair.accepted.Reset(platform::Accept(listener.Get(), nullptr, &error));
        if (!pair.accepted.IsValid()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pair;
}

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
    SLoopbackPair pair = MakeLoopbackPair();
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
    SLoopbackPair pair = MakeLoopbackPair();
    ASSERT_TRUE(pair.accepted.IsValid());
    // Closed with a zero linger time, the client resets the connection.
    ASSERT_EQ(0, platform::SetLinger(pair.client.Get(), true, 0));
    pair.client.Reset();
    int error = 0;
    EXPECT_EQ(platform::StreamPeek::kFailed, PeekSettled(pair.accepted.Get(), &error));
    EXPECT_EQ(platform::kErrorConnectionReset, error);
}

}  // namespace
