// bench-links: qvx_network
// Loopback throughput of the reliable TCP connection (send queue, polling thread) beside a plain
// blocking socket pair, and connections accepted per second by the connections server (accepts on the
// polling thread, each wrapped in a reliable connection and reported connected) beside a plain
// blocking accept loop. Each side has a blocking reader or client thread of its own.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "network/ReliableConnection.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "network/TransportObjectFactory.h"
#include "platform/Socket.h"

namespace {

// A whole multiple of kChunk: 64 MiB / 64 KiB = 1024 full chunks, so a loop that adds kChunk per
// send lands exactly on the total.
constexpr size_t kTransferBytes = 64u << 20;  // one iteration moves 64 MiB
constexpr size_t kChunk = 64 * 1024;          // bytes per Send / send
constexpr int kConnectsPerIteration = 500;

// Serves the listener from a thread of its own, as the management polling thread does.
class PollingThread {
public:
    // The thread starts inside the initializer list, so m_stop must already be initialized by
    // then. The listener is only borrowed and has to outlive this object.
    explicit PollingThread(ISocketTrafficListener* listener)
        : m_thread([this, listener] {
              while (!m_stop.load(std::memory_order_acquire)) {
                  const int32_t result = listener->Wait(10);
                  // Yields when the listener has nothing registered, which happens when this
                  // thread is started before the first connection exists.
                  if (result == ISocketTrafficListener::kWaitNothingToWait) std::this_thread::yield();
              }
          }) {}
    // The flag is read only between Wait calls, so the join lasts until the current Wait returns.
    // Declaring a PollingThread after the listener it serves makes it stop before that listener is
    // destroyed.
    ~PollingThread() {
        m_stop.store(true, std::memory_order_release);
        m_thread.join();
    }

private:
    // Must stay declared before m_thread: members are initialized in declaration order, and the
    // new thread reads this flag at once.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A listening loopback socket and its port.
platform::UniqueSocket ListenOnLoopback(uint16_t* port) {
    platform::UniqueSocket listener(platform::OpenSocket(platform::SocketKind::kStream));
    // Port 0 lets the system pick a free port, so the number is known only after the bind and is
    // read back below.
    platform::Bind(listener.Get(), platform::Ipv4Endpoint{platform::Ipv4LoopbackAddress(), 0});
    platform::Listen(listener.Get(), 128);
    platform::Ipv4Endpoint bound;
    platform::GetLocalEndpoint(listener.Get(), &bound);
    *port = bound.port;
    // Accept has to block here, because the callers make a single call and expect it to wait for a
    // connection.
    platform::SetNonBlocking(listener.Get(), false);
    return listener;
}

// Reads from a blocking socket until it ends, counting bytes.
void Drain(platform::SocketHandle socket, std::atomic<size_t>* received) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const platform::IoResult io = platform::Receive(socket, buffer.data(), buffer.size());
        // Zero or negative ends the loop, so end of stream and an error look the same to the
        // caller. The socket must be in blocking mode, or a moment without data would end the
        // count early.
        if (io.bytes <= 0) break;
        received->fetch_add(static_cast<size_t>(io.bytes), std::memory_order_release);
    }
}

// Counts ceConnected events and answers 0 to every event. The count is atomic because the
// benchmark thread reads it while events are being reported.
class QuietManager : public IConnectionProtocolManagement {
public:
    int32_t ManageConnectionProtocol(bool, const char*, const char*, uint32_t, const char*, uint32_t,
                                     IInternetConnection* connection, int32_t event,
                                     INetworkConnectionsProvider*) override {
        if (event == ceConnected) {
            connected.fetch_add(1, std::memory_order_acq_rel);
            if (closeOnConnect) connection->Disconnect();
        }
        return 0;
    }
    std::atomic<int> connected{0};
    // A plain bool, so it is set before the polling thread starts and not changed afterwards.
    bool closeOnConnect = false;
};

void BM_ReliableConnectionThroughput(benchmark::State& state) {
    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    provider.SetSocketObjectFactory(GetTransportObjectFactory());
    provider.SetSocketTrafficListener(&traffic);
    QuietManager manager;
    uint16_t port = 0;
    platform::UniqueSocket listener = ListenOnLoopback(&port);
    PollingThread polling(&traffic);
    CStickyPtr<IInternetConnection> connection = provider.CreateReliableConnection();
    // The connection may still be in progress when this returns, so the state is polled further
    // down before the first Send.
    connection->Connect("127.0.0.1", false, port, &manager);
    int error = 0;
    platform::UniqueSocket peer(platform::Accept(listener.Get(), nullptr, &error));
    platform::SetNonBlocking(peer.Get(), false);
    while (connection->GetConnectionState() == csConnecting) std::this_thread::yield();
    std::atomic<size_t> received{0};
    // The reader gets the raw handle while peer keeps ownership, so the thread must be joined
    // before peer goes out of scope.
    std::thread reader(Drain, peer.Get(), &received);
    const std::string chunk(kChunk, 'q');
    size_t total = 0;
    for (auto _ : state) {
        for (size_t sent = 0; sent < kTransferBytes;) {
            // Only a result equal to the full chunk counts as queued. Any other result leaves sent
            // unchanged, and the same chunk is offered again after a yield, giving the other
            // threads time to drain data.
            if (connection->Send(chunk.data(), static_cast<int32_t>(kChunk), nullptr) == static_cast<int32_t>(kChunk)) {
                sent += kChunk;
            } else {
                std::this_thread::yield();
            }
        }
        // Neither total nor received is reset between iterations: the second iteration waits for
        // 128 MiB received overall. Waiting for the reader keeps bytes that are merely queued from
        // counting as transferred.
        total += kTransferBytes;
        while (received.load(std::memory_order_acquire) < total) std::this_thread::yield();
    }
    // Closing the connection ends the stream on the peer side, which lets Drain return. Joining
    // first would wait forever.
    connection->Disconnect();
    reader.join();
    state.SetBytesProcessed(static_cast<int64_t>(total));
}
// The work is spread over several threads, so the rate is taken from wall-clock time and not from
// the CPU time of the benchmark thread.
BENCHMARK(BM_ReliableConnectionThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlockingSocketPairThroughput(benchmark::State& state) {
    uint16_t port = 0;
    platform::UniqueSocket listener = ListenOnLoopback(&port);
    platform::UniqueSocket sender(platform::OpenSocket(platform::SocketKind::kStream));
    platform::SetNonBlocking(sender.Get(), false);
    // This thread can connect before it calls Accept, because the system completes the handshake
    // through the listen backlog.
    platform::Connect(sender.Get(), platform::Ipv4Endpoint{platform::Ipv4LoopbackAddress(), port});
    int error = 0;
    platform::UniqueSocket peer(platform::Accept(listener.Get(), nullptr, &error));
    platform::SetNonBlocking(peer.Get(), false);
    std::atomic<size_t> received{0};
    std::thread reader(Drain, peer.Get(), &received);
    const std::string chunk(kChunk, 'q');
    size_t total = 0;
    for (auto _ : state) {
        for (size_t sent = 0; sent < kTransferBytes;) {
            const platform::IoResult io = platform::Send(sender.Get(), chunk.data(), kChunk);
            if (io.bytes <= 0) break;
            // Adds what was actually taken, since one send may accept less than a full chunk.
            sent += static_cast<size_t>(io.bytes);
        }
        total += kTransferBytes;
        while (received.load(std::memory_order_acquire) < total) std::this_thread::yield();
    }
    // Closes the sending side so that the reader sees the end of the stream and the join can
    // finish.
    sender.Reset();
    reader.join();
    state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_BlockingSocketPairThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

// Connects `count` times to the loopback port, closing each with a reset (no TIME_WAIT left behind).
// At most kInFlight connections wait to be accepted (`accepted` counts them), so the listen backlog
// never overflows: an overflow drops the handshake and costs a one-second retry.
constexpr int kInFlight = 32;
// base is the number of connections opened by earlier calls, because accepted runs over the whole
// benchmark. With base 500 and i 40, the loop waits until accepted reaches 509, as 540 - 509 = 31
// is below kInFlight.
void ConnectMany(uint16_t port, int count, int base, const std::atomic<int>& accepted) {
    for (int i = 0; i < count; ++i) {
        while (base + i - accepted.load(std::memory_order_acquire) >= kInFlight) std::this_thread::yield();
        platform::UniqueSocket client(platform::OpenSocket(platform::SocketKind::kStream));
        platform::SetNonBlocking(client.Get(), false);
        platform::Connect(client.Get(), platform::Ipv4Endpoint{platform::Ipv4LoopbackAddress(), port});
        // Set after the connect and just before client leaves scope, so the close at the end of
        // this pass is the one that sends the reset.
        platform::SetLinger(client.Get(), true, 0);
    }
}

void BM_ConnectionsServerAccepts(benchmark::State& state) {
    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    provider.SetSocketObjectFactory(GetTransportObjectFactory());
    provider.SetSocketTrafficListener(&traffic);
    QuietManager manager;
    // Each accepted connection is dropped as soon as it has been counted, so server-side
    // connections don't pile up over the iterations.
    manager.closeOnConnect = true;
    uint32_t port = 0;
    // port goes in as 0 and comes back as the listening port that the clients connect to.
    CStickyPtr<IConnectionsListener> server = provider.CreateConnectionsServer("127.0.0.1", &port, &manager);
    PollingThread polling(&traffic);
    int total = 0;
    for (auto _ : state) {
        ConnectMany(static_cast<uint16_t>(port), kConnectsPerIteration, total, manager.connected);
        total += kConnectsPerIteration;
        while (manager.connected.load(std::memory_order_acquire) < total) std::this_thread::yield();
    }
    server->Disconnect();
    state.SetItemsProcessed(total);
}
BENCHMARK(BM_ConnectionsServerAccepts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlockingAcceptLoop(benchmark::State& state) {
    uint16_t port = 0;
    platform::UniqueSocket listener = ListenOnLoopback(&port);
    std::atomic<int> accepted{0};
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
        while (!stop.load(std::memory_order_acquire)) {
            int error = 0;
            // The accepted socket is closed at the end of each pass, and a failed accept isn't
            // counted.
            platform::UniqueSocket socket(platform::Accept(listener.Get(), nullptr, &error));
            if (socket.IsValid()) accepted.fetch_add(1, std::memory_order_acq_rel);
        }
    });
    int total = 0;
    for (auto _ : state) {
        ConnectMany(port, kConnectsPerIteration, total, accepted);
        total += kConnectsPerIteration;
        while (accepted.load(std::memory_order_acquire) < total) std::this_thread::yield();
    }
    // The flag must be set before the waking connection is made. Otherwise the acceptor could take
    // that connection, still read false and block in Accept again.
    stop.store(true, std::memory_order_release);
    // With count 1 and base 0 the in-flight test is 0 - accepted >= 32, which is never true, so
    // this connects without waiting. It isn't added to total and stays out of the reported rate.
    ConnectMany(port, 1, 0, accepted);  // wakes the blocked accept
    acceptor.join();
    state.SetItemsProcessed(total);
}
BENCHMARK(BM_BlockingAcceptLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
