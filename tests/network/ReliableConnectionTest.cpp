#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "doubles/ConnectionEventRecorder.h"
#include "doubles/FakeResolver.h"
#include "doubles/LoopbackSocketPair.h"
#include "doubles/PeerProcess.h"
#include "doubles/PollingLoop.h"
#include "doubles/SocketOptions.h"
#include "foundation/HttpResponse.h"
#include "foundation/Stopwatch.h"
#include "network/ReliableConnection.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "network/TransportObjectFactory.h"
#include "tests/support/ShellPipe.h"

namespace {

int64_t* s_clock = nullptr;  // the tick source of the tests that drive the clock by hand

constexpr size_t kBulkBytes = 64u << 20;  // the bulk transfers move 64 MiB

std::string RandomBytes(size_t size, uint32_t seed) {
    std::mt19937_64 random(seed);
    std::string data(size, '\0');
    for (size_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t value = random();
        std::memcpy(&data[i], &value, 8);
    }
    return data;
}

// The SHA-256 of `data` as sha256sum computes it.
std::string Sha256Of(const std::string& data) {
    const SShellResult result = RunShellWithInput("sha256sum", data, 60);
    EXPECT_EQ(0, result.exitCode) << "sha256sum must be installed";
    return result.output.substr(0, 64);
}

class ReliableConnectionTest : public ::testing::Test {
protected:
    ReliableConnectionTest() {
        provider.SetSocketObjectFactory(GetTransportObjectFactory());
        provider.SetSocketTrafficListener(&traffic);
    }

    CStickyPtr<CReliableConnection> NewConnection(INetworkConnectionsProvider* p = nullptr) {
        return MakeSticky<CReliableConnection>(p);
    }

    // Sends `data` through `connection` as fast as the queue takes it, `chunk` bytes per Send.
    static bool SendAll(IInternetConnection* connection, const std::string& data, size_t chunk,
                        IDataTransportHandler* handler) {
        size_t offset = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (offset < data.size()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            const int32_t length = static_cast<int32_t>(std::min(chunk, data.size() - offset));
            if (connection->Send(data.data() + offset, length, handler) == length) {
                offset += static_cast<size_t>(length);
            } else if (connection->GetConnectionState() != csConnected) {
                return false;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        return true;
    }

    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    ConnectionEventRecorder recorder;
};

TEST_F(ReliableConnectionTest, EchoOfSixtyFourMebibytesComesBackUnchanged) {
    PeerProcess peer;
    ASSERT_GT(std::atoi(peer.Start("tcp-echo").c_str()), 0);
    PollingLoop loop(&traffic);
    CStickyPtr<IInternetConnection> connection = provider.CreateReliableConnection();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->Connect("127.0.0.1", false, static_cast<uint32_t>(peer.Port()), &recorder));
    ASSERT_TRUE(WaitUntil([&] { return recorder.Count(ceConnected) == 1; }));
    const std::string data = RandomBytes(kBulkBytes, 1);
    CompletionCounter completions;
    ASSERT_TRUE(SendAll(connection.Get(), data, 60000, &completions));
    ASSERT_TRUE(WaitUntil([&] { return recorder.ReceivedSize(connection.Get()) >= data.size(); }, 120'000));
    EXPECT_TRUE(recorder.Received(connection.Get()) == data);
    EXPECT_EQ(completions.Calls(), completions.WithResult(kTransportSent));
    EXPECT_EQ(static_cast<int64_t>(data.size()), completions.Bytes());

    connection->Disconnect();  // the peer sees the end and reports what it got
    int exitCode = -1;
    std::istringstream report(peer.Finish(&exitCode));
    EXPECT_EQ(0, exitCode);
    size_t bytes = 0;
    std::string digest;
    report >> bytes >> digest;
    EXPECT_EQ(data.size(), bytes);
    EXPECT_EQ(Sha256Of(data), digest);
    EXPECT_EQ(1, recorder.Count(ceConnected));
    EXPECT_EQ(0, recorder.Count(ceDisconnected));  // Disconnect by the owner gives no event
}

TEST_F(ReliableConnectionTest, SlowReaderForcesPartialSendsAndStillGetsEveryByte) {
    PeerProcess peer;
    ASSERT_GT(std::atoi(peer.Start("tcp-sink slow").c_str()), 0);
    PollingLoop loop(&traffic);
    CStickyPtr<IInternetConnection> connection = provider.CreateReliableConnection();
    ASSERT_TRUE(connection->Connect("127.0.0.1", false, static_cast<uint32_t>(peer.Port()), &recorder));
    ASSERT_TRUE(WaitUntil([&] { return recorder.Count(ceConnected) == 1; }));
    const std::string data = RandomBytes(kBulkBytes, 2);
    CompletionCounter completions;
    ASSERT_TRUE(SendAll(connection.Get(), data, CReliableConnection::kMaxBlockLength / 2, &completions));
    ASSERT_TRUE(WaitUntil([&] { return completions.Bytes() == static_cast<int64_t>(data.size()); }, 120'000));
    EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
    EXPECT_EQ(completions.Calls(), completions.WithResult(kTransportSent));
    connection->Disconnect();

    int exitCode = -1;
    std::istringstream report(peer.Finish(&exitCode));
    EXPECT_EQ(0, exitCode);
    size_t bytes = 0;
    std::string digest;
    report >> bytes >> digest;
    EXPECT_EQ(data.size(), bytes);
    EXPECT_EQ(Sha256Of(data), digest);
    auto* reliable = static_cast<CReliableConnection*>(connection.Get());
    EXPECT_GT(reliable->GetPartialSendCount(), 0) << "the slow reader should have forced partial sends";
}

TEST_F(ReliableConnectionTest, PeerCloseGivesExactlyOneDisconnectedEvent) {
    struct Case {
        const char* name;
        bool readOnData;  // the manager reads (the end shows in Receive) or not (it shows in the poll)
    } const cases[] = {{"manager reads", true}, {"manager does not read", false}};
    for (const Case& c : cases) {
        ConnectionEventRecorder events;
        events.readOnData = c.readOnData;
        PeerProcess peer;
        ASSERT_GT(std::atoi(peer.Start("tcp-close 5").c_str()), 0);
        PollingLoop loop(&traffic);
        CStickyPtr<IInternetConnection> connection = provider.CreateReliableConnection();
        ASSERT_TRUE(connection->Connect("127.0.0.1", false, static_cast<uint32_t>(peer.Port()), &events));
        ASSERT_TRUE(WaitUntil([&] { return events.Count(ceConnected) == 1; })) << c.name;
        EXPECT_EQ(5, connection->Send("12345", 5, nullptr));
        ASSERT_TRUE(WaitUntil([&] { return events.Count(ceDisconnected) == 1; })) << c.name;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing may follow
        const std::vector<int32_t> codes = events.Codes();
        EXPECT_EQ((std::vector<int32_t>{ceConnected, ceDisconnected}), events.StateCodes()) << c.name;
        EXPECT_EQ(ceDisconnected, codes.back()) << c.name;
        EXPECT_EQ(csDisconnected, connection->GetConnectionState()) << c.name;
        EXPECT_EQ(rqsClosed, connection->GetReadQueueState()) << c.name;
        EXPECT_EQ(0, connection->Send("x", 1, nullptr)) << c.name;
        EXPECT_EQ(0u, traffic.GetManager().GetHandlerCount()) << c.name;
        peer.Finish();
        loop.Stop();
        connection->Disconnect();
    }
}

TEST_F(ReliableConnectionTest, RefusedConnectGivesTheFailureEventNotConnected) {
    // A port nobody listens on: bind one, note it, close it.
    uint16_t port;
    {
        platform::UniqueSocket probe(platform::OpenSocket(platform::SocketKind::kStream));
        platform::Bind(probe.Get(), platform::Ipv4Endpoint{platform::Ipv4LoopbackAddress(), 0});
        platform::Ipv4Endpoint bound;
        platform::GetLocalEndpoint(probe.Get(), &bound);
        port = bound.port;
    }
    PollingLoop loop(&traffic);
    CStickyPtr<IInternetConnection> connection = provider.CreateReliableConnection();
    const bool started = connection->Connect("127.0.0.1", false, port, &recorder);
    if (started) {
        ASSERT_TRUE(WaitUntil([&] { return recorder.Count(ceDisconnected) == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ((std::vector<int32_t>{ceDisconnected}), recorder.Codes());
    } else {
        EXPECT_TRUE(recorder.Codes().empty());
    }
    EXPECT_EQ(csDisconnected, connection->GetConnectionState());
    EXPECT_EQ(0u, traffic.GetManager().GetHandlerCount());
    // The same connection can try again; Reconnect starts a new attempt with a new event sequence.
    const int32_t again = connection->Reconnect();
    EXPECT_TRUE(again == rrStarted || again == rrFailed);
    if (again == rrStarted) {
        ASSERT_TRUE(WaitUntil([&] { return recorder.Count(ceDisconnected) == 2; }));
    }
    EXPECT_EQ(0, recorder.Count(ceConnected));
}

TEST_F(ReliableConnectionTest, ASendOfLengthZeroChangesNothing) {
    SocketPair pair = MakeSocketPair();
    CStickyPtr<CReliableConnection> connection = NewConnection();
    connection->Attach(pair.ours.Release(), "127.0.0.1", pair.peerPort, true, &recorder);
    // Nothing polls: the connection has not been told it is writable, so sends stay queued.
    CompletionCounter completions;
    ASSERT_EQ(3, connection->Send("abc", 3, &completions));
    ASSERT_EQ(3, connection->Send("def", 3, &completions));
    const int32_t queued = connection->GetCurrentWriteQueueLength();
    EXPECT_EQ(2 * (3 + CReliableConnection::kBlockRecordSize), queued);
    EXPECT_EQ(0, connection->Send("ghi", 0, &completions));
    EXPECT_EQ(0, connection->Send("ghi", -5, &completions));
    EXPECT_EQ(queued, connection->GetCurrentWriteQueueLength());
    EXPECT_EQ(0, completions.Calls());

    connection->HandleOutput();  // writable: the queue goes out in order
    EXPECT_EQ("abcdef", ReadExactly(pair.peer.Get(), 6));
    EXPECT_EQ(2, completions.WithResult(kTransportSent));
    EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
}

TEST_F(ReliableConnectionTest, BlocksQueuedAtCloseAreCompletedAsDroppedAndNeverSentLater) {
    SocketPair first = MakeSocketPair();
    CStickyPtr<CReliableConnection> connection = NewConnection();
    connection->Attach(first.ours.Release(), "127.0.0.1", first.peerPort, false, &recorder);
    CompletionCounter completions;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(4, connection->Send("old!", 4, &completions));
    connection->Disconnect();
    EXPECT_EQ(3, completions.Calls());
    EXPECT_EQ(3, completions.WithResult(kTransportDroppedOnClose));
    EXPECT_EQ(0, completions.Bytes());
    EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());

    // A new connection on the same object carries only its own data.
    SocketPair second = MakeSocketPair();
    connection->Attach(second.ours.Release(), "127.0.0.1", second.peerPort, false, &recorder);
    ASSERT_EQ(4, connection->Send("new!", 4, nullptr));
    connection->HandleOutput();
    EXPECT_EQ("new!", ReadExactly(second.peer.Get(), 4));
    connection->Disconnect();
    EXPECT_EQ("", ReadExactly(second.peer.Get(), 1));  // then the end, nothing old
}

// A peer that sends its last request and half-closes still reads the answer: the end of its stream
// closes the connection only after what was queued for it went out, whether the end is met by a read
// or by the polling thread's readiness report, and even before the first writable report came.
TEST_F(ReliableConnectionTest, AnswersQueuedForAPeerThatHalfClosedLeaveBeforeTheClose) {
    for (const bool bEndSeenByRead : {true, false}) {
        SCOPED_TRACE(bEndSeenByRead ? "end met by a read" : "end met by the readiness report");
        ConnectionEventRecorder events;
        SocketPair pair = MakeSocketPair();
        CStickyPtr<CReliableConnection> connection = NewConnection();
        connection->Attach(pair.ours.Release(), "127.0.0.1", pair.peerPort, true, &events);
        ASSERT_EQ(3, platform::Send(pair.peer.Get(), "ask", 3).bytes);
        ASSERT_EQ(0, ::shutdown(pair.peer.Get(), SHUT_WR));
        char buffer[16] = {};
        ASSERT_TRUE(WaitUntil([&] { return connection->Receive(buffer, sizeof(buffer)) == 3; }));
        EXPECT_EQ("ask", std::string(buffer, 3));
        // Nothing polls: the answer stays queued, as when the request is read before the socket's
        // first writable report.
        CompletionCounter completions;
        ASSERT_EQ(6, connection->Send("answer", 6, &completions));
        if (bEndSeenByRead) {
            EXPECT_EQ(0, connection->Receive(buffer, sizeof(buffer)));
        } else {
            connection->HandleInput();
        }
        EXPECT_EQ(csDisconnected, connection->GetConnectionState());
        EXPECT_EQ(1, events.Count(ceDisconnected));
        EXPECT_EQ(1, completions.WithResult(kTransportSent));
        EXPECT_EQ("answer", ReadExactly(pair.peer.Get(), 6));
        EXPECT_EQ("", ReadExactly(pair.peer.Get(), 1));  // then the end
    }
}

TEST_F(ReliableConnectionTest, TheQueueTakesBlocksUpToItsSizeLessTheRecord) {
    SocketPair pair = MakeSocketPair();
    CStickyPtr<CReliableConnection> connection = NewConnection();
    EXPECT_EQ(0, connection->Send("x", 1, nullptr));  // not connected
    connection->Attach(pair.ours.Release(), "127.0.0.1", pair.peerPort, true, &recorder);
    EXPECT_EQ(262'104, connection->GetMaximalWriteQueueLength());
    EXPECT_EQ(262'104, connection->GetAvailableWriteQueueLength());
    const std::string big(262'105, 'b');
    EXPECT_EQ(0, connection->Send(big.data(), 262'105, nullptr));
    EXPECT_EQ(262'104, connection->Send(big.data(), 262'104, nullptr));
    EXPECT_EQ(0, connection->GetAvailableWriteQueueLength());
    EXPECT_EQ(0, connection->Send("x", 1, nullptr));  // full
    EXPECT_EQ(CReliableConnection::kSendQueueSize, connection->GetCurrentWriteQueueLength());
    connection->Disconnect();
}

TEST_F(ReliableConnectionTest, AttachGivesASocketThatDidNotInheritThemTheConnectionOptions) {
    platform::UniqueSocket reference(platform::OpenSocket(platform::SocketKind::kStream));
    CReliableConnection::SetSocketOptions(reference.Get());
    SocketPair pair = MakeSocketPair();  // accepted from a listener without the options
    platform::SetNonBlocking(pair.ours.Get(), false);
    ASSERT_NE(ReadSocketOptions(reference.Get()), ReadSocketOptions(pair.ours.Get()));
    CStickyPtr<CReliableConnection> connection = NewConnection();
    connection->Attach(pair.ours.Release(), "127.0.0.1", pair.peerPort, true, &recorder);
    EXPECT_EQ(ReadSocketOptions(reference.Get()), ReadSocketOptions(connection->GetSocket()));
    connection->Disconnect();
}

// The system reports TCP_QUICKACK as 1 while it acknowledges each read at once, 0 once asked to delay.
TEST_F(ReliableConnectionTest, AskedToDelayAcknowledgementsTheSocketStopsAcknowledgingEachRead) {
    SocketPair pair = MakeSocketPair();
    CStickyPtr<CReliableConnection> connection = NewConnection();
    connection->Attach(pair.ours.Release(), "127.0.0.1", pair.peerPort, true, &recorder);
    const auto quickAcknowledgements = [&] {
        int value = -1;
        socklen_t length = sizeof(value);
        ::getsockopt(connection->GetSocket(), IPPROTO_TCP, TCP_QUICKACK, &value, &length);
        return value;
    };
    EXPECT_EQ(1, quickAcknowledgements());
    connection->DelayAcknowledgements();
    EXPECT_EQ(0, quickAcknowledgements());
    // The stream goes on: bytes still arrive and are read as before.
    ASSERT_EQ(5, platform::Send(pair.peer.Get(), "hello", 5).bytes);
    char buffer[16] = {};
    int32_t received = 0;
    for (int i = 0; i < 2000 && received < 5; ++i) {
        const int32_t n = connection->Receive(buffer + received, 5 - received);
        if (n > 0)
            received += n;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ("hello", std::string(buffer, 5));
    connection->Disconnect();
    connection->DelayAcknowledgements();  // no socket: nothing to ask
    EXPECT_EQ(platform::kInvalidSocket, connection->GetSocket());
}

TEST_F(ReliableConnectionTest, EventsOfAnAttachedConnectionFollowTheContract) {
    SocketPair pair = MakeSocketPair();
    CStickyPtr<CReliableConnection> connection = NewConnection();
    connection->Attach(pair.ours.Release(), "127.0.0.1", pair.peerPort, true, &recorder);
    ASSERT_EQ(1u, recorder.Events().size());
    const ConnectionEventRecorder::Event connected = recorder.Events()[0];
    EXPECT_TRUE(connected.accepted);
    EXPECT_EQ("127.0.0.1", connected.remoteHost);
    EXPECT_EQ("127.0.0.1", connected.remoteAddress);
    EXPECT_EQ(pair.peerPort, connected.remotePort);
    EXPECT_EQ("127.0.0.1", connected.localAddress);
    EXPECT_GT(connected.localPort, 0u);
    EXPECT_EQ(ceConnected, connected.event);

    connection->HandleOutput();  // writable with nothing queued: output drained
    EXPECT_EQ(ceOutputDrained, recorder.Codes().back());
    EXPECT_EQ(rqsEmpty, connection->GetReadQueueState());
    ASSERT_EQ(5, platform::Send(pair.peer.Get(), "hello", 5).bytes);
    ASSERT_TRUE(WaitUntil([&] { return connection->GetAvailableReadQueueLength() == 5; }));
    connection->HandleInput();
    EXPECT_EQ(ceDataToRead, recorder.Codes().back());
    EXPECT_EQ("hello", recorder.Received(connection.Get()));
    EXPECT_EQ(rrNotPossible, connection->Reconnect());  // an accepted connection cannot be re-made
    EXPECT_EQ(csDisconnected, connection->GetConnectionState());
}

// A provider whose polling thread serves a socket's output as soon as it is registered: the thread
// that attached it has not marked it connected yet.
class OutputServedOnRegistration : public CSocketConnectionsProvider {
  public:
    void AddSocketHandler(ISocketTrafficHandler* pHandler) override { pHandler->HandleOutput(); }
    void RemoveSocketHandler(ISocketTrafficHandler*) override {}
};

TEST_F(ReliableConnectionTest, AnAttachedSocketServedBeforeAttachEndsStillReportsItsOutputDrained) {
    OutputServedOnRegistration early;
    SocketPair pair = MakeSocketPair();
    CStickyPtr<CReliableConnection> connection = NewConnection(&early);
    connection->Attach(pair.ours.Release(), "127.0.0.1", pair.peerPort, true, &recorder);
    // Connected once, by whichever thread came first, and still waiting for its first writable report.
    EXPECT_EQ(std::vector<int32_t>{ceConnected}, recorder.Codes());
    EXPECT_EQ(csConnected, connection->GetConnectionState());
    EXPECT_NE(0u, connection->GetWantedEvents() & ISocketTrafficHandler::kWantOutput);
    connection->HandleOutput();  // the next wait's writable report
    EXPECT_EQ((std::vector<int32_t>{ceConnected, ceOutputDrained}), recorder.Codes());
    connection->Disconnect();
}

// A socket accepted just now takes output at once: no writable report is waited for, neither for its
// drained report nor for its first send, and its poll asks for input alone. Whichever thread marks it
// connected (Attach, or a polling thread that served it on registration) reports it, once.
TEST_F(ReliableConnectionTest, AFreshSocketIsDrainedAtOnceAndWaitsForInputAlone) {
    SAcceptedSocket fresh;
    fresh.bFresh = true;
    for (const bool bServedOnRegistration : {false, true}) {
        SCOPED_TRACE(bServedOnRegistration ? "served on registration" : "attached first");
        ConnectionEventRecorder events;
        OutputServedOnRegistration early;
        SocketPair pair = MakeSocketPair();
        CStickyPtr<CReliableConnection> connection = NewConnection(bServedOnRegistration ? &early : nullptr);
        connection->Attach(pair.ours.Release(), "127.0.0.1", pair.peerPort, true, &events, fresh);
        EXPECT_EQ((std::vector<int32_t>{ceConnected, ceOutputDrained}), events.Codes());
        EXPECT_EQ(ISocketTrafficHandler::kWantInput, connection->GetWantedEvents());
        EXPECT_EQ(5, connection->Send("reply", 5, nullptr));
        EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
        EXPECT_EQ("reply", ReadExactly(pair.peer.Get(), 5));
        connection->Disconnect();
    }
}

TEST_F(ReliableConnectionTest, ConnectByNameNeedsLookupAllowedAndAResolver) {
    ScopedFakeResolver resolver(/*answerAtOnce=*/false);
    CStickyPtr<IInternetConnection> connection = provider.CreateReliableConnection();
    EXPECT_FALSE(connection->Connect("peer.test", false, 80, &recorder));
    EXPECT_EQ(csDisconnected, connection->GetConnectionState());
    EXPECT_EQ(0, FakeResolver::created.load());

    platform::UniqueSocket listener(platform::OpenSocket(platform::SocketKind::kStream));
    platform::Bind(listener.Get(), platform::Ipv4Endpoint{platform::Ipv4LoopbackAddress(), 0});
    platform::Listen(listener.Get(), 4);
    platform::Ipv4Endpoint bound;
    platform::GetLocalEndpoint(listener.Get(), &bound);

    PollingLoop loop(&traffic);
    ASSERT_TRUE(connection->Connect("peer.test", true, bound.port, &recorder));
    EXPECT_EQ(csConnecting, connection->GetConnectionState());
    ASSERT_EQ(1, FakeResolver::created.load());
    EXPECT_EQ(kResolverForStreams, FakeResolver::last->socketType);
    EXPECT_TRUE(FakeResolver::last->Answer());
    ASSERT_TRUE(WaitUntil([&] { return recorder.Count(ceConnected) == 1; }));
    const ConnectionEventRecorder::Event connected = recorder.Events()[0];
    EXPECT_FALSE(connected.accepted);
    EXPECT_EQ("peer.test", connected.remoteHost);
    EXPECT_EQ("127.0.0.1", connected.remoteAddress);
    EXPECT_EQ(bound.port, connected.remotePort);
    connection->Disconnect();
    EXPECT_EQ(rrNotPossible, connection->Reconnect());  // Disconnect forgot the peer
}

TEST_F(ReliableConnectionTest, ANameLookupOlderThanFiveSecondsFailsTheConnect) {
    ScopedFakeResolver resolver(/*answerAtOnce=*/false);
    int64_t now = 1'000'000;
    s_clock = &now;
    InitializeClock(1'000'000, [] { return *s_clock; });
    CStickyPtr<IInternetConnection> connection = provider.CreateReliableConnection();
    ASSERT_TRUE(connection->Connect("peer.test", true, 80, &recorder));
    now += 4'999'999;
    EXPECT_EQ(csConnecting, connection->GetConnectionState());
    now += 1;
    EXPECT_EQ(csDisconnected, connection->GetConnectionState());
    ResetClockToPlatform();
    EXPECT_EQ(1, FakeResolver::last->disconnects.load());
    EXPECT_FALSE(FakeResolver::last->Answer());  // the resolver dropped the handler
    EXPECT_TRUE(recorder.Codes().empty());
}

TEST_F(ReliableConnectionTest, QueriesOfANewConnection) {
    CStickyPtr<IInternetConnection> connection = provider.CreateReliableConnection();
    connection->Disconnect();  // never connected: nothing happens
    EXPECT_EQ(csDisconnected, connection->GetConnectionState());
    EXPECT_EQ(rqsClosed, connection->GetReadQueueState());
    EXPECT_EQ(0, connection->GetAvailableReadQueueLength());
    EXPECT_EQ(0, connection->GetAvailableWriteQueueLength());
    EXPECT_EQ(0, connection->GetOutputQueueDelayTime());
    EXPECT_EQ(rrNotPossible, connection->Reconnect());
    connection->SetLocalAddress(nullptr);
    EXPECT_STREQ("", connection->GetLocalAddress());
    connection->SetLocalInterfaceName(nullptr);
    EXPECT_TRUE(connection->HasElapsed(0));
    EXPECT_FALSE(connection->HasElapsed(60'000'000));
}

TEST_F(ReliableConnectionTest, AReceiveNeverReadsASocketThatReplacedAClosedOne) {
    // One thread receives on the connection while the main thread closes it and at once opens new
    // sockets, which Linux gives the freed descriptor number. Data meant for the new sockets must
    // stay there.
    for (int round = 0; round < 100; ++round) {
        SocketPair pair = MakeSocketPair();
        CStickyPtr<CReliableConnection> connection = NewConnection();
        ConnectionEventRecorder quiet;
        quiet.readOnData = false;
        connection->Attach(pair.ours.Release(), "127.0.0.1", pair.peerPort, true, &quiet);
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            char buffer[16];
            while (!stop.load()) connection->Receive(buffer, sizeof(buffer));
        });
        connection->Disconnect();
        SocketPair next = MakeSocketPair();
        ASSERT_EQ(4, platform::Send(next.peer.Get(), "mine", 4).bytes);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        stop.store(true);
        reader.join();
        platform::SetNonBlocking(next.ours.Get(), false);
        EXPECT_EQ("mine", ReadExactly(next.ours.Get(), 4)) << "round " << round;
    }
}

TEST_F(ReliableConnectionTest, BuiltInPagesCanAnswerThroughTheConnection) {
    SocketPair pair = MakeSocketPair();
    CStickyPtr<CReliableConnection> connection = NewConnection();
    connection->Attach(pair.ours.Release(), "127.0.0.1", pair.peerPort, true, &recorder);
    const std::string body = "<html>ok</html>";
    ASSERT_TRUE(SendHttpOKResponse("text/html", true, reinterpret_cast<const uint8_t*>(body.data()),
                                   static_cast<int>(body.size()), connection.Get()));
    connection->HandleOutput();
    const std::string expected = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 15\r\n\r\n" + body;
    EXPECT_EQ(expected, ReadExactly(pair.peer.Get(), expected.size()));
}

TEST_F(ReliableConnectionTest, OutputQueueDelayCountsWhileABlockWaits) {
    SocketPair pair = MakeSocketPair(4096);
    CStickyPtr<CReliableConnection> connection = NewConnection();
    connection->Attach(pair.ours.Release(), "127.0.0.1", pair.peerPort, true, &recorder);
    const std::string big(CReliableConnection::kMaxBlockLength, 'z');
    // The peer does not read: once the system's buffers are full, a block can go out only in part.
    connection->HandleOutput();
    for (int i = 0; i < 50 && connection->GetPartialSendCount() == 0; ++i) {
        connection->Send(big.data(), static_cast<int32_t>(big.size()), nullptr);
        connection->HandleOutput();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(connection->GetOutputQueueDelayTime(), 0);
    EXPECT_GT(connection->GetPartialSendCount(), 0);
    connection->Abort();
    EXPECT_EQ(0, connection->GetOutputQueueDelayTime());
}

}  // namespace

TEST_F(ReliableConnectionTest, GatheredSendsGoStraightOutWhenIdleAndQueueOnlyTheRestInOrder) {
    SocketPair pair = MakeSocketPair(4096);
    PollingLoop loop(&traffic);
    CStickyPtr<CReliableConnection> connection = NewConnection(&provider);
    const void* none[1] = {"x"};
    const int32_t one[1] = {1};
    EXPECT_EQ(0, connection->SendGatheredWhenIdle(none, one, 1));  // not connected
    connection->Attach(pair.ours.Release(), "127.0.0.1", pair.peerPort, true, &recorder);
    // Idle: the pieces leave at once, joined, and nothing stays queued.
    const std::string head = "head:", body(3000, 'b'), tail = ":tail";
    const void* pieces[3] = {head.data(), body.data(), tail.data()};
    const int32_t lengths[3] = {5, 3000, 5};
    EXPECT_EQ(3010, connection->SendGatheredWhenIdle(pieces, lengths, 3));
    EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
    EXPECT_EQ(head + body + tail, ReadExactly(pair.peer.Get(), 3010));
    // Refused: bad pieces, too many, or more than the queue could ever hold.
    const int32_t negative[1] = {-1};
    EXPECT_EQ(0, connection->SendGatheredWhenIdle(pieces, negative, 1));
    EXPECT_EQ(0, connection->SendGatheredWhenIdle(pieces, lengths, 17));
    const std::string big(CReliableConnection::kMaxBlockLength + 1, 'g');
    const void* bigPiece[1] = {big.data()};
    const int32_t bigLength[1] = {static_cast<int32_t>(big.size())};
    EXPECT_EQ(0, connection->SendGatheredWhenIdle(bigPiece, bigLength, 1));
    // A peer that does not read: once the socket is full it takes a part, the rest is queued whole,
    // and while output is queued further gathered sends are refused (the caller queues them behind).
    std::string sent;
    for (uint32_t round = 0; round < 64 && connection->GetCurrentWriteQueueLength() == 0; ++round) {
        const std::string large = RandomBytes(200'000, round);
        const void* largePieces[2] = {large.data(), large.data() + 100'000};
        const int32_t largeLengths[2] = {100'000, 100'000};
        ASSERT_EQ(200'000, connection->SendGatheredWhenIdle(largePieces, largeLengths, 2));
        sent += large;
    }
    ASSERT_GT(connection->GetCurrentWriteQueueLength(), 0);
    EXPECT_EQ(0, connection->SendGatheredWhenIdle(pieces, lengths, 3));
    // The queued rest follows the part sent, byte for byte, once the peer reads (the poller drains it).
    EXPECT_EQ(sent, ReadExactly(pair.peer.Get(), sent.size()));
    EXPECT_TRUE(WaitUntil([&] { return connection->GetCurrentWriteQueueLength() == 0; }));
    connection->Disconnect();
}

TEST_F(ReliableConnectionTest, AConnectionThatNeverQueuedHoldsNoSendQueueUntilItsFirstSend) {
    SocketPair pair = MakeSocketPair();
    CStickyPtr<CReliableConnection> connection = NewConnection();
    EXPECT_FALSE(connection->HasSendQueue());
    connection->Attach(pair.ours.Release(), "127.0.0.1", pair.peerPort, true, &recorder);
    // Everything an idle or receiving connection does leaves it without a queue object: the queries,
    // a receive, the writable report (which reports the empty queue drained), a gathered send the
    // socket takes whole, a refused send.
    EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
    EXPECT_EQ(CReliableConnection::kMaxBlockLength, connection->GetAvailableWriteQueueLength());
    EXPECT_EQ(0, connection->GetOutputQueueDelayTime());
    ASSERT_EQ(2, platform::Send(pair.peer.Get(), "hi", 2).bytes);
    char received[8] = {};
    ASSERT_TRUE(WaitUntil([&] { return connection->GetAvailableReadQueueLength() == 2; }));
    EXPECT_EQ(2, connection->Receive(received, sizeof(received)));
    connection->HandleOutput();
    EXPECT_TRUE(WaitUntil([&] { return recorder.Count(ceOutputDrained) == 1; }));
    const void* pieces[1] = {"gathered"};
    const int32_t lengths[1] = {8};
    EXPECT_EQ(8, connection->SendGatheredWhenIdle(pieces, lengths, 1));
    EXPECT_EQ("gathered", ReadExactly(pair.peer.Get(), 8));
    EXPECT_EQ(0, connection->Send("x", 0, nullptr));
    EXPECT_FALSE(connection->HasSendQueue());

    // The first queued block makes it; it is kept (empty) after the block went out.
    CompletionCounter completions;
    ASSERT_EQ(5, connection->Send("first", 5, &completions));
    EXPECT_TRUE(connection->HasSendQueue());
    EXPECT_EQ("first", ReadExactly(pair.peer.Get(), 5));
    EXPECT_EQ(1, completions.WithResult(kTransportSent));
    EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
    connection->Disconnect();
    EXPECT_TRUE(connection->HasSendQueue());
}

TEST_F(ReliableConnectionTest, ClosingAConnectionThatNeverQueuedMakesNoSendQueue) {
    // Every close path runs over the absent queue (a disconnect, an abort, the peer's end), and then
    // the destructor.
    for (int path = 0; path < 3; ++path) {
        SocketPair pair = MakeSocketPair();
        CStickyPtr<CReliableConnection> connection = NewConnection();
        connection->Attach(pair.ours.Release(), "127.0.0.1", pair.peerPort, true, &recorder);
        if (path == 0) connection->Disconnect();
        if (path == 1) connection->Abort();
        if (path == 2) {
            pair.peer.Reset();
            ASSERT_TRUE(WaitUntil([&] {
                connection->HandleInput();
                return connection->GetConnectionState() == csDisconnected;
            }));
        }
        EXPECT_EQ(csDisconnected, connection->GetConnectionState()) << "path " << path;
        EXPECT_FALSE(connection->HasSendQueue()) << "path " << path;
        EXPECT_EQ(0, connection->GetCurrentWriteQueueLength());
    }
}
