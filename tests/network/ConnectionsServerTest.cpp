/*
 * Runs a listening TCP server on this machine and checks how it binds, accepts, sets up
 * connections, moves data, restarts and recovers when descriptors run out. The fixture joins a
 * provider to a traffic listener; servers made by the provider are served there by polling
 * threads, and their connections report events to the recorder. Clients are raw sockets, curl or a
 * separate peer process, so most tests wait until the recorder shows the expected count before
 * they check anything. Two tests call Listen on a server directly, which leaves it unregistered.
 */
#include "network/ConnectionsServer.h"
#include "network/ReliableConnection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "doubles/ConnectionEventRecorder.h"
#include "doubles/PeerProcess.h"
#include "doubles/PollingLoop.h"
#include "doubles/SocketOptions.h"
#include "doubles/TestSocketHandler.h"
#include "foundation/HttpResponse.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "network/TransportObjectFactory.h"
#include "platform/ErrorCodes.h"
#include "platform/Poller.h"
#include "platform/Socket.h"
#include "tests/support/ShellPipe.h"

namespace {

// TCP states as /proc/net/tcp shows them.
constexpr int kTcpFinWait2 = 0x05;
constexpr int kTcpTimeWait = 0x06;

// Whether this network namespace holds a TCP socket in `state` whose local port is `port`.
bool HasTcpStateOnLocalPort(int state, uint32_t port) {
    // This table lists IPv4 sockets only. If it cannot be opened the answer is false, and a caller
    // that waits for a state runs into its timeout.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
        unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, lineState = 0;
        // Addresses, ports and state are hexadecimal: port 8080 stands as 1F90. The row number is
        // skipped by %*u and not counted, so a full match gives 5.
        if (std::sscanf(line.c_str(), " %*u: %x:%x %x:%x %x", &localAddress, &localPort, &remoteAddress,
                        &remotePort, &lineState) == 5 &&
            localPort == port && static_cast<int>(lineState) == state)
            return true;
    }
    return false;
}

class ConnectionsServerTest : public ::testing::Test {
protected:
    ConnectionsServerTest() {
        // Both are set before a test makes a server, because the provider builds its servers with
        // them.
        provider.SetSocketObjectFactory(GetTransportObjectFactory());
        provider.SetSocketTrafficListener(&traffic);
    }

    // Members are destroyed in reverse order: first the recorder with the connections it kept,
    // then the provider, and last the traffic listener the provider points to.
    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    ConnectionEventRecorder recorder;
};

TEST_F(ConnectionsServerTest, PortZeroBindsAPortTheSystemChooses) {
    struct Case {
        const char* address;
        uint32_t boundAddress;
    } const cases[] = {{nullptr, platform::kIpv4Any}, {"", platform::kIpv4Any},
                       {"127.0.0.1", platform::Ipv4LoopbackAddress()}};
    for (const Case& c : cases) {
        CStickyPtr<CConnectionsServer> server = MakeSticky<CConnectionsServer>(&provider, &recorder);
        // The port goes in and out: 0 asks the system to choose, and Listen writes the chosen
        // number back.
        uint32_t port = 0;
        ASSERT_TRUE(server->Listen(c.address, &port));
        EXPECT_GT(port, 0u);
        EXPECT_EQ(static_cast<int32_t>(port), server->GetListeningPort());
        platform::Ipv4Endpoint bound;
        ASSERT_EQ(0, platform::GetLocalEndpoint(server->GetSocket(), &bound));
        EXPECT_EQ(c.boundAddress, bound.address);
        server->Disconnect();
        EXPECT_EQ(-1, server->GetListeningPort());
        EXPECT_EQ(platform::kInvalidSocket, server->GetSocket());
        // Disconnecting a server that is already closed must be accepted.
        server->Disconnect();
    }
}

TEST_F(ConnectionsServerTest, AnAddressThatIsNotOneFails) {
    uint32_t port = 0;
    EXPECT_FALSE(provider.CreateConnectionsServer("nowhere", &port, &recorder));
    // A server that failed to bind must not stay registered with the traffic listener.
    EXPECT_EQ(0u, traffic.GetManager().GetHandlerCount());
}

TEST_F(ConnectionsServerTest, EachAcceptedConnectionIsReportedConnectedAtOnce) {
    uint32_t port = 0;
    CStickyPtr<IConnectionsListener> server = provider.CreateConnectionsServer("127.0.0.1", &port, &recorder);
    ASSERT_TRUE(server);
    // Set before the polling thread starts, because that thread calls it. The null argument means
    // that no handler waits for the result of the send.
    recorder.onEvent = [](IInternetConnection* connection, int32_t event) {
        if (event == ceConnected) connection->Send("hello", 5, nullptr);
    };
    PollingLoop loop(&traffic);
    constexpr int kClients = 20;
    PeerProcess peer;
    ASSERT_EQ("ready", peer.Start("tcp-connect " + std::to_string(port) + " " + std::to_string(kClients)));
    int exitCode = -1;
    EXPECT_EQ(std::to_string(kClients) + "\n", peer.Finish(&exitCode));
    EXPECT_EQ(0, exitCode);
    // The ends are reported by the polling thread and may come after the peer process has exited,
    // so the counts below are read only once all 20 are in.
    ASSERT_TRUE(WaitUntil([&] { return recorder.Count(ceDisconnected) == kClients; }));
    EXPECT_EQ(kClients, recorder.Count(ceConnected));
    for (const ConnectionEventRecorder::Event& event : recorder.Events()) {
        if (event.event != ceConnected) continue;
        EXPECT_TRUE(event.accepted);
        EXPECT_EQ("127.0.0.1", event.remoteHost);
        EXPECT_EQ("127.0.0.1", event.remoteAddress);
        EXPECT_GT(event.remotePort, 0u);
        EXPECT_EQ(port, event.localPort);
        EXPECT_EQ(&provider, event.provider);
    }
    // Only the server stays registered: every connection closed and unregistered itself.
    EXPECT_EQ(1u, traffic.GetManager().GetHandlerCount());
}

TEST_F(ConnectionsServerTest, AcceptedConnectionsHaveTheConnectionOptionsAndTheirLocalEndpoint) {
    // What a socket given the options itself reports; a socket without them differs in every one.
    platform::UniqueSocket reference(platform::OpenSocket(platform::SocketKind::kStream));
    platform::UniqueSocket plain(platform::OpenSocket(platform::SocketKind::kStream));
    // The plain socket is made blocking so that it differs from the reference in this option too.
    platform::SetNonBlocking(plain.Get(), false);
    CReliableConnection::SetSocketOptions(reference.Get());
    const SSocketOptions expected = ReadSocketOptions(reference.Get());
    const SSocketOptions without = ReadSocketOptions(plain.Get());
    // The buffer sizes are compared with themselves here, so this line checks only the three
    // switches; the sizes follow below.
    EXPECT_EQ((SSocketOptions{1, 1, expected.sendBuffer, expected.receiveBuffer, 1}), expected);
    // At least and not equal, because Linux reports twice the buffer size that was asked for.
    EXPECT_GE(expected.sendBuffer, CReliableConnection::kSocketBufferSize);
    EXPECT_GE(expected.receiveBuffer, CReliableConnection::kSocketBufferSize);
    EXPECT_NE(expected.keepAlive, without.keepAlive);
    EXPECT_NE(expected.noDelay, without.noDelay);
    EXPECT_NE(expected.sendBuffer, without.sendBuffer);
    EXPECT_NE(expected.receiveBuffer, without.receiveBuffer);
    EXPECT_NE(expected.nonBlocking, without.nonBlocking);

    // A listener bound to every address and one bound to the loopback address (whose accepted
    // sockets' local endpoint is known without asking).
    for (const char* address : {static_cast<const char*>(nullptr), "127.0.0.1"}) {
        SCOPED_TRACE(address != nullptr ? address : "every address");
        // A recorder for each pass, so that the counts start at zero and Events()[0] belongs to
        // this listener.
        ConnectionEventRecorder events;
        uint32_t port = 0;
        CStickyPtr<IConnectionsListener> server = provider.CreateConnectionsServer(address, &port, &events);
        ASSERT_TRUE(server);
        {
            PollingLoop loop(&traffic);
            platform::UniqueSocket client(platform::OpenSocket(platform::SocketKind::kStream));
            // The result is not checked, since a non-blocking connect may still be under way; the
            // recorded event below proves that it succeeded.
            platform::Connect(client.Get(),
                              platform::Ipv4Endpoint{platform::Ipv4LoopbackAddress(), static_cast<uint16_t>(port)});
            ASSERT_TRUE(WaitUntil([&] { return events.Count(ceConnected) == 1; }));
            const ConnectionEventRecorder::Event connected = events.Events()[0];
            EXPECT_EQ(ceConnected, connected.event);
            EXPECT_EQ("127.0.0.1", connected.localAddress);
            EXPECT_EQ(port, connected.localPort);
            ASSERT_EQ(1u, events.Kept().size());
            // The recorder keeps the connection alive through its interface; the socket and the
            // local endpoint need the concrete type.
            auto* connection = dynamic_cast<CReliableConnection*>(events.Kept()[0].Get());
            ASSERT_NE(nullptr, connection);
            EXPECT_STREQ("127.0.0.1", connection->GetLocalAddress());
            EXPECT_EQ(port, connection->GetLocalPort());
            EXPECT_EQ(expected, ReadSocketOptions(connection->GetSocket()));
        }
        server->Disconnect();
    }
}

TEST_F(ConnectionsServerTest, SixtyFourMebibytesFromAPeerArriveWithTheSameDigest) {
    uint32_t port = 0;
    CStickyPtr<IConnectionsListener> server = provider.CreateConnectionsServer(nullptr, &port, &recorder);
    ASSERT_TRUE(server);
    PollingLoop loop(&traffic);
    PeerProcess peer;
    // 64u << 20 is 67,108,864 bytes, far more than a socket buffer holds, so the data arrives over
    // many reads.
    ASSERT_EQ("ready", peer.Start("tcp-source " + std::to_string(port) + " " + std::to_string(64u << 20) + " 7"));
    int exitCode = -1;
    // A SHA-256 digest is 64 hexadecimal digits; the cut drops whatever the peer prints after it.
    const std::string peerDigest = peer.Finish(&exitCode).substr(0, 64);
    EXPECT_EQ(0, exitCode);
    // The connection ends only after its last byte was read, so this wait also covers the whole
    // transfer. It gets 60 s because of the amount of data.
    ASSERT_TRUE(WaitUntil([&] { return recorder.Count(ceDisconnected) == 1; }, 60'000));
    ASSERT_EQ(1u, recorder.Kept().size());
    const std::string received = recorder.Received(recorder.Kept()[0].Get());
    EXPECT_EQ(64u << 20, received.size());
    const SShellResult digest = RunShellWithInput("sha256sum", received, 60);
    EXPECT_EQ(peerDigest, digest.output.substr(0, 64));
    // The whole list is compared, so a repeated connection or disconnection would fail as well as
    // a wrong order.
    EXPECT_EQ((std::vector<int32_t>{ceConnected, ceDisconnected}), recorder.StateCodes());
}

TEST_F(ConnectionsServerTest, CurlGetsABuiltInPageAnsweredOnTheAcceptedConnection) {
    uint32_t port = 0;
    CStickyPtr<IConnectionsListener> server = provider.CreateConnectionsServer("127.0.0.1", &port, &recorder);
    ASSERT_TRUE(server);
    recorder.onEvent = [this](IInternetConnection* connection, int32_t event) {
        if (event != ceDataToRead) return;
        // A request may arrive in pieces; the answer waits until the empty line that ends the
        // headers is among the bytes received so far.
        if (recorder.Received(connection).find("\r\n\r\n") == std::string::npos) return;
        const std::string body = "sensor page";
        SendHttpOKResponse("text/plain", false, reinterpret_cast<const uint8_t*>(body.data()),
                           static_cast<int>(body.size()), dynamic_cast<CReliableConnection*>(connection));
    };
    PollingLoop loop(&traffic);
    // curl gives up after 10 s, before the 20 s allowed to the shell, so a hanging server shows as
    // an exit code of curl.
    const SShellResult result =
        RunShellWithInput("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(port) + "/DeviceInterface/1/1/", "", 20);
    EXPECT_EQ(0, result.exitCode) << "curl must be installed";
    EXPECT_EQ("sensor page", result.output);
}

TEST_F(ConnectionsServerTest, AHundredsStrongBurstOfClientsConnectsBeforeTheFirstAccept) {
    // Clients whose handshake does not fit the listen queue have their SYNs dropped and retry one,
    // three, seven seconds later; with the system's largest queue a burst completes at once.
    int64_t somaxconn = 0;
    {
        // If the value cannot be read, atoll gives 0 and the test is skipped below.
        const SShellResult result = RunShellWithInput("cat /proc/sys/net/core/somaxconn", "", 10);
        somaxconn = std::atoll(result.output.c_str());
    }
    if (somaxconn <= 200) GTEST_SKIP() << "net.core.somaxconn is " << somaxconn;
    // Stays below the system's queue limit and at most 1000: a limit of 4096 gives 1000 clients, a
    // limit of 512 gives 511.
    const int kClients = static_cast<int>(std::min<int64_t>(1000, somaxconn - 1));
    // The 64 extra descriptors leave room for the listener, the sockets accepted one at a time and
    // what the process already has open.
    if (platform::RaiseOpenDescriptorLimit(kClients + 64) < kClients + 64) GTEST_SKIP() << "too few descriptors";

    CStickyPtr<CConnectionsServer> server = MakeSticky<CConnectionsServer>(&provider, &recorder);
    uint32_t port = 0;
    ASSERT_TRUE(server->Listen("127.0.0.1", &port));  // not registered: nothing accepts
    std::vector<platform::UniqueSocket> clients;
    std::vector<platform::PollEntry> pending;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(platform::OpenSocket(platform::SocketKind::kStream));
        ASSERT_TRUE(clients.back().IsValid());
        const int result = platform::Connect(
            clients.back().Get(), platform::Ipv4Endpoint{platform::Ipv4LoopbackAddress(), static_cast<uint16_t>(port)});
        // A non-blocking connect either is still under way and gets polled, or has finished at
        // once with 0. Any other result fails the test.
        if (result == platform::kErrorIoPending) pending.push_back({clients.back().Get(), platform::kPollWriteNormal, short{0}});
        else ASSERT_EQ(0, result);
    }
    // Wait (bounded) until every handshake has ended; each must have succeeded.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
        int error = 0;
        // Each poll waits at most 100 ms, so the deadline in the loop condition is looked at
        // regularly.
        ASSERT_GE(platform::PollSockets(pending.data(), pending.size(), 100, &error), 0) << error;
        std::vector<platform::PollEntry> still;
        for (const platform::PollEntry& entry : pending) {
            // No event yet: the entry goes into the next round with its returned events cleared.
            if (entry.returned == 0) {
                still.push_back({entry.socket, entry.events, short{0}});
                continue;
            }
            // A socket becomes writable when its handshake ends, whether well or badly; only the
            // pending error tells which. It starts at -1, so a value that was never filled in
            // fails too.
            int pendingError = -1;
            ASSERT_EQ(0, platform::GetPendingError(entry.socket, &pendingError));
            EXPECT_EQ(0, pendingError);
        }
        pending.swap(still);
    }
    EXPECT_EQ(0u, pending.size()) << "handshakes still waiting for room in the listen queue";
    // The queue gives every one of them to accept.
    int accepted = 0;
    for (int i = 0; i < kClients; ++i) {
        int error = 0;
        // The accepted socket closes at the end of each round, so the queue is emptied without
        // holding a second descriptor for every client.
        platform::UniqueSocket socket(platform::Accept(server->GetSocket(), nullptr, &error));
        if (!socket.IsValid()) break;
        ++accepted;
    }
    EXPECT_EQ(kClients, accepted);
    server->Disconnect();
}

TEST_F(ConnectionsServerTest, ARestartedServerBindsItsPortAgain) {
    uint32_t port = 0;
    CStickyPtr<IConnectionsListener> server = provider.CreateConnectionsServer("127.0.0.1", &port, &recorder);
    ASSERT_TRUE(server);
    {
        PollingLoop loop(&traffic);
        // A client connects; the server side closes first, so its end of the connection waits in
        // TIME_WAIT on the server's port.
        platform::UniqueSocket client(platform::OpenSocket(platform::SocketKind::kStream));
        platform::Connect(client.Get(), platform::Ipv4Endpoint{platform::Ipv4LoopbackAddress(), static_cast<uint16_t>(port)});
        ASSERT_TRUE(WaitUntil([&] { return recorder.Count(ceConnected) == 1; }));
        // The server has to close first, because TIME_WAIT stays with the side that does. Had the
        // client closed first, the state would sit on the client's port and the restart would
        // prove nothing.
        recorder.Kept()[0]->Disconnect();
        // FIN_WAIT2 shows that the client's system has confirmed the server's close while the
        // client itself is still open. Closing the client then moves the server's end to
        // TIME_WAIT.
        ASSERT_TRUE(WaitUntil([&] { return HasTcpStateOnLocalPort(kTcpFinWait2, port); }));
        client.Reset();
        ASSERT_TRUE(WaitUntil([&] { return HasTcpStateOnLocalPort(kTcpTimeWait, port); }));
    }
    server->Disconnect();
    // A port other than 0 asks for exactly that one. With a connection in TIME_WAIT on it, the
    // bind succeeds only if the listener allows the address to be reused.
    uint32_t again = port;
    CStickyPtr<IConnectionsListener> restarted = provider.CreateConnectionsServer("127.0.0.1", &again, &recorder);
    ASSERT_TRUE(restarted);
    EXPECT_EQ(port, again);
    EXPECT_EQ(static_cast<int32_t>(port), restarted->GetListeningPort());
}

TEST_F(ConnectionsServerTest, InputSentAtOnceReachesTheManagerOnlyAfterItTookTheConnectionIn) {
    uint32_t port = 0;
    CStickyPtr<IConnectionsListener> server = provider.CreateConnectionsServer("127.0.0.1", &port, &recorder);
    ASSERT_TRUE(server);
    std::mutex mutex;
    std::set<IInternetConnection*> takenIn;
    // Counts events other than the connection that came before their connection was in takenIn.
    // The mutex guards both, since two polling threads run the callback.
    int early = 0;
    recorder.onEvent = [&](IInternetConnection* connection, int32_t event) {
        if (event == ceConnected) {
            // A manager slow to make its conversation: the other polling thread sees the input meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // The lock is taken only after the sleep. Held during it, it would block the other
            // thread and hide the very overlap this test looks for.
            std::lock_guard<std::mutex> guard(mutex);
            takenIn.insert(connection);
        } else {
            std::lock_guard<std::mutex> guard(mutex);
            if (takenIn.count(connection) == 0) ++early;
        }
    };
    PollingLoop first(&traffic);
    // With a single polling thread the sleep in the callback would hold up the input as well, and
    // no event could come early.
    PollingLoop second(&traffic);
    constexpr int kClients = 8;
    std::vector<platform::UniqueSocket> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(platform::OpenSocket(platform::SocketKind::kStream));
        platform::Connect(clients.back().Get(),
                          platform::Ipv4Endpoint{platform::Ipv4LoopbackAddress(), static_cast<uint16_t>(port)});
        // Written as soon as the connection is up, before the server could take it in.
        ASSERT_TRUE(WaitUntil([&] { return platform::Send(clients.back().Get(), "ping", 4).bytes == 4; }, 5'000));
    }
    // Eight clients with four bytes each make 32. Waiting for the bytes also shows that input held
    // back during the slow event is delivered later and not lost.
    ASSERT_TRUE(WaitUntil([&] {
        size_t total = 0;
        for (const CStickyPtr<IInternetConnection>& connection : recorder.Kept())
            total += recorder.ReceivedSize(connection.Get());
        return total == 4u * kClients;
    }));
    for (const CStickyPtr<IInternetConnection>& connection : recorder.Kept())
        EXPECT_EQ("ping", recorder.Received(connection.Get()));
    // Both threads stop before the callback is cleared, because they may still be calling it.
    first.Stop();
    second.Stop();
    recorder.onEvent = nullptr;  // its captures end with this test
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(0, early);
    EXPECT_EQ(kClients, recorder.Count(ceConnected));
}

// Out of descriptors, accepting pauses (the listener wants nothing) and resumes by itself when the
// pause is over, though nothing tells the listener's change and the thread serving the sockets waits
// in waits of 20 s on a quiet socket: the connection that waited in the backlog meanwhile is taken in
// within 10 s (the pause is 0.5 s).
TEST_F(ConnectionsServerTest, AcceptPausedForWantOfDescriptorsResumesWhileTheWaitsAreLong) {
    uint32_t port = 0;
    CStickyPtr<IConnectionsListener> server = provider.CreateConnectionsServer("127.0.0.1", &port, &recorder);
    ASSERT_TRUE(server);
    // The wanted events, which show the pause, are read from the concrete server type.
    auto* listening = dynamic_cast<CConnectionsServer*>(server.Get());
    ASSERT_NE(nullptr, listening);
    CStickyPtr<TestSocketHandler> quiet = MakeSticky<TestSocketHandler>(
        "Q", OpenLoopbackDatagramSocket(nullptr), nullptr, ISocketTrafficHandler::kWantInput);
    traffic.AddHandler(quiet.Get());
    std::atomic<bool> bStop{false};
    std::atomic<bool> bEnded{false};
    std::thread waiter([&] {
        // Started before the shortage, so this thread is already in its long waits when accepting
        // pauses and has to learn of the end of the pause by itself.
        for (int i = 0; i < 1000 && !bStop.load(); ++i) traffic.Wait(20'000);
        bEnded = true;
    });
    const platform::Ipv4Endpoint address{platform::Ipv4LoopbackAddress(), static_cast<uint16_t>(port)};
    // A first connection is taken in before the descriptors run out: every call the accepts make has
    // run once (sanitizer checks that open descriptors on a first call then pass).
    platform::UniqueSocket first(platform::OpenSocket(platform::SocketKind::kStream));
    platform::Connect(first.Get(), address);
    ASSERT_TRUE(WaitUntil([&] { return recorder.Count(ceConnected) == 1; }));
    // Opened while descriptors are still free; connecting it later needs no new one.
    platform::UniqueSocket client(platform::OpenSocket(platform::SocketKind::kStream));

    // Every descriptor below a lowered limit taken: the accept fails with EMFILE.
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    std::vector<int> fillers;
    // Takes the lowest free descriptor number, from which the lowered limit is counted.
    fillers.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fillers[0], 0);
    rlimit lowered = saved;
    // The limit bounds descriptor numbers, not how many are open. If the first filler is 12, the
    // limit is 76 and the numbers 12 to 75 are allowed.
    lowered.rlim_cur = static_cast<rlim_t>(fillers[0]) + 64;
    ASSERT_LE(lowered.rlim_cur, saved.rlim_max);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered));
    // At most 63 numbers are left above the first filler, so 64 tries are enough to reach the
    // failure that ends the loop. Each copy takes the lowest free number, which fills gaps further
    // down too.
    for (int i = 0; i < 64; ++i) {
        const int filler = ::fcntl(fillers[0], F_DUPFD_CLOEXEC, 0);
        if (filler < 0) break;
        fillers.push_back(filler);
    }
    // The system completes the handshake without the server's accept, so the connection can wait
    // in the backlog while no descriptor is free.
    platform::Connect(client.Get(), address);
    // Waits until the listener wants no events, which is how the pause shows. The outcome is only
    // stored, so that the descriptors and the limit are given back before it is checked.
    const bool bPaused = WaitUntil([&] { return listening->GetWantedEvents() == 0; });
    for (const int filler : fillers) ::close(filler);
    // Only the soft limit was lowered, so an ordinary process may raise it back to the saved
    // value.
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));

    EXPECT_TRUE(bPaused);
    EXPECT_TRUE(WaitUntil([&] { return recorder.Count(ceConnected) == 2; }));
    // The flag is set before the wakes. A wake can fall between the thread's look at the flag and
    // its next wait, so wakes are repeated about every 10 ms until the thread says it has ended.
    bStop = true;
    while (!WaitUntil([&] { return bEnded.load(); }, 10)) traffic.WakeWaiters();
    waiter.join();
    // Removed only after the join, when the waiting thread no longer serves the handlers.
    traffic.RemoveHandler(quiet.Get());
}

}  // namespace
