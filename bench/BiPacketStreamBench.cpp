// bench-links: qvx_network
// Throughput of the packet stream over datagrams against ENet's reliable channel, both carrying the
// same bytes from a client to a server on loopback through the same UDP relay, which drops 0% or 5%
// of the datagrams (seeded, no delays). Each run sets up a fresh pair of ends (not timed), then
// times the transfer until the server has read every byte. ENet runs with its defaults, 1100-byte
// reliable packets on one channel: at most 64 KiB of reliable data in flight (59 packets), its writer
// keeping about 1024 packets queued and waking on every datagram from the peer. The stream carries
// 1100-byte packets with a window of 32, 64 or 79 packets (in flight at most 3/4 of it: 24, 48 or 59
// packets, so 79 holds as much in flight as ENet); its writer refills the window whenever an
// acknowledgement arrives, as ENet's does.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "tests/network/doubles/UdpStreamHarness.h"

#if defined(QVX_BENCH_ENET)
#include <enet/enet.h>
#endif

namespace {

constexpr uint32_t kStreamWindow = 1024;
constexpr size_t kPacketBytes = 1100;
constexpr auto kTimeLimit = std::chrono::seconds(120);

size_t BytesFor(int lossPercent) { return lossPercent == 0 ? (16u << 20) : (4u << 20); }

LossyRelay::Settings RelaySettings(int lossPercent) {
    LossyRelay::Settings s;
    s.seed = 7;
    s.dropShare = lossPercent / 100.0;
    s.delayShare = 0.0;
    return s;
}

void BM_BiPacketStream(benchmark::State& state) {
    const int loss = static_cast<int>(state.range(0));
    const uint32_t window = static_cast<uint32_t>(state.range(1));
    const std::vector<uint8_t> data(BytesFor(loss), 0x5A);
    for (auto _ : state) {
        UdpStreamEnd server(true, window);
        UdpStreamEnd client(false, window);
        server.KeepReceived(false);
        if (!server.Start() || !client.Start()) {
            state.SkipWithError("cannot listen");
            return;
        }
        LossyRelay relay(server.Port(), RelaySettings(loss));
        client.Connect(relay.ClientPort());
        const auto connectDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (client.stream->GetConnectionState() != csConnected && std::chrono::steady_clock::now() < connectDeadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const auto begin = std::chrono::steady_clock::now();
        const auto deadline = begin + kTimeLimit;
        WriteAllOnAcknowledgements(client, data, deadline);
        while (server.ReceivedBytes() < data.size() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (server.ReceivedBytes() != data.size()) state.SkipWithError("transfer incomplete");
        state.SetIterationTime(seconds);
        const SPacketStreamStatistics stats = client.stream->GetStatistics();
        state.counters["resent"] = stats.dwPacketsResent;
        state.counters["acks"] = stats.dwSingleAcksReceived;
        state.counters["multiacks"] = stats.dwMultipleAcksReceived;
        state.counters["srvdatagrams"] = static_cast<double>(server.datagrams.load());
        state.counters["clidatagrams"] = static_cast<double>(client.datagrams.load());
        state.counters["dropped"] = static_cast<double>(relay.dropped.load());
        state.counters["forwarded"] = static_cast<double>(relay.forwarded.load());
        state.counters["rttmax"] = static_cast<double>(stats.llMaxRoundTripUs);
        client.Stop();
        server.Stop();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_BiPacketStream)->Args({0, 32})->Args({0, 64})->Args({0, 79})->Args({5, 32})->Args({5, 64})->Args({5, 79})->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

#if defined(QVX_BENCH_ENET)

void BM_ENetReliable(benchmark::State& state) {
    const int loss = static_cast<int>(state.range(0));
    const size_t total = BytesFor(loss);
    static const bool initialised = enet_initialize() == 0;
    if (!initialised) {
        state.SkipWithError("enet_initialize failed");
        return;
    }
    for (auto _ : state) {
        ENetAddress serverAddress{};
        enet_address_set_host(&serverAddress, "127.0.0.1");
        serverAddress.port = 0;
        ENetHost* server = enet_host_create(&serverAddress, 1, 1, 0, 0);
        ENetHost* client = enet_host_create(nullptr, 1, 1, 0, 0);
        if (!server || !client) {
            state.SkipWithError("cannot create ENet hosts");
            return;
        }
        LossyRelay relay(server->address.port, RelaySettings(loss));
        ENetAddress relayAddress{};
        enet_address_set_host(&relayAddress, "127.0.0.1");
        relayAddress.port = relay.ClientPort();

        std::atomic<size_t> received{0};
        std::atomic<bool> stop{false};
        std::thread serverThread([&] {
            ENetEvent event;
            while (!stop.load()) {
                while (enet_host_service(server, &event, 1) > 0) {
                    if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                        received += event.packet->dataLength;
                        enet_packet_destroy(event.packet);
                    }
                }
            }
        });
        ENetPeer* peer = enet_host_connect(client, &relayAddress, 1, 0);
        ENetEvent event;
        bool connected = false;
        const auto connectDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!connected && std::chrono::steady_clock::now() < connectDeadline)
            if (enet_host_service(client, &event, 10) > 0 && event.type == ENET_EVENT_TYPE_CONNECT) connected = true;

        const std::vector<uint8_t> chunk(kPacketBytes, 0x5A);
        const auto begin = std::chrono::steady_clock::now();
        const auto deadline = begin + kTimeLimit;
        size_t queued = 0;
        while (received.load() < total && std::chrono::steady_clock::now() < deadline) {
            // Keep about a window's worth of data queued, as the stream's writer does.
            while (queued < total && queued - std::min(queued, received.load()) < kStreamWindow * kPacketBytes) {
                const size_t n = std::min(kPacketBytes, total - queued);
                enet_peer_send(peer, 0, enet_packet_create(chunk.data(), n, ENET_PACKET_FLAG_RELIABLE));
                queued += n;
            }
            enet_host_service(client, &event, 1);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (received.load() != total) state.SkipWithError("transfer incomplete");
        state.SetIterationTime(seconds);
        state.counters["dropped"] = static_cast<double>(relay.dropped.load());
        state.counters["forwarded"] = static_cast<double>(relay.forwarded.load());
        stop = true;
        serverThread.join();
        enet_peer_reset(peer);
        enet_host_destroy(client);
        enet_host_destroy(server);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}
BENCHMARK(BM_ENetReliable)->Arg(0)->Arg(5)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

#endif

}  // namespace

BENCHMARK_MAIN();
