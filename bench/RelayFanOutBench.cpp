// bench-links: qvx_server
// Media fan-out through the relay server against a plain C-style epoll fan-out in this same program,
// both on loopback, and nginx's RTMP module relaying a stream of the same bitrate to the same number
// of RTMP players. A device conversation sends batches of video packets (binary frames, 1000-byte
// payloads); N monitor conversations watch its stream and each reads every packet back. The relay
// server parses each packet, stores it in the device's media stream and writes it to every watching
// monitor; the epoll fan-out copies each byte it reads from the device to every monitor. Bytes per
// second count the payload delivered to all monitors together.
// Counters: packets_per_core_s = media packets delivered (to all monitors together) per CPU second of
// the serving side; players_per_core = payload delivered per CPU second / a 2 Mbit/s stream, i.e. how
// many 2 Mbit/s monitors one core serves (the figure nginx's row gives too); memory per monitor in
// KiB (heap_kb_per_monitor: malloc bytes in use, growth from before the monitors came / N;
// rss_kb_per_monitor: resident set growth / N, meaningful in a fresh process run with
// QVX_BENCH_FIXED_MMAP=1, see RelayPlayersSupport.h). Both leave out the monitors' own read buffers.
// The relay server's CPU is the process's minus the benchmark's thread (the device and the monitors'
// reading); the epoll fan-out's is its thread's; nginx's its process's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/LoopbackClient.h"
#include "bench/RelayPlayersSupport.h"
#include "media/MediaStream.h"
#include "media/MediaStreamsMap.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "server/MessagingProtocolManagement.h"
#include "server/channels/MonitorChannel.h"
#include "server/collections/MonitorChannelsMap.h"

namespace {

using bench::ConnectLoopback;
using bench::QvxMessage;
using bench::SendAll;

constexpr int kBatch = 64;          // packets per iteration
constexpr int kPayload = 1000;      // payload bytes per packet
constexpr uint32_t kDevice = 3001;  // the device's id
constexpr uint8_t kMarker[4] = {0x01, 0x2A, 0x53, 0xE8};

// Frame layout: marker 01 2A 53 E8, body length u32 LE, body.
std::string Frame(const std::string& body) {
    std::string frame(reinterpret_cast<const char*>(kMarker), 4);
    const uint32_t n = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) frame += static_cast<char>((n >> (8 * i)) & 0xFF);
    return frame + body;
}

void PutU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// One video packet: "QVX", type 1, version 2, device, channel, index, flags (key frame), payload
// length, timestamp u64, payload.
std::string VideoPacket(uint32_t index) {
    std::string body = "QVX";
    body += static_cast<char>(1);
    body += static_cast<char>(2);
    PutU32(body, kDevice);
    PutU32(body, 0);
    PutU32(body, index);
    PutU32(body, 1);
    PutU32(body, kPayload);
    const uint64_t timestamp = 1'000'000ull + 40'000ull * index;
    PutU32(body, static_cast<uint32_t>(timestamp));
    PutU32(body, static_cast<uint32_t>(timestamp >> 32));
    body.append(kPayload, static_cast<char>(index & 0xFF));
    return Frame(body);
}

// Reads frames from `fd` until `count` video packets came; other frames are skipped.
bool ReadVideoPackets(int fd, int count, std::string& pending) {
    char buffer[65536];
    int seen = 0;
    while (seen < count) {
        while (pending.size() >= 8) {
            uint32_t n = 0;
            for (int i = 0; i < 4; ++i)
                n |= static_cast<uint32_t>(static_cast<uint8_t>(pending[4 + i])) << (8 * i);
            if (pending.size() < 8 + n) break;
            if (n > 4 && pending.compare(8, 3, "QVX") == 0 && pending[11] == 1) ++seen;
            pending.erase(0, 8 + n);
            if (seen == count) return true;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) return false;
        pending.append(buffer, static_cast<size_t>(got));
    }
    return true;
}

// `serverCPU` gives the serving side's CPU seconds so far; `memory` (optional) the serving side's
// heap and resident bytes, compared with `memoryBase` taken before the monitors came.
void RunFanOut(benchmark::State& state, int device, const std::vector<int>& monitors,
               const std::function<double()>& serverCPU,
               const std::function<std::pair<double, double>()>& memory,
               std::pair<double, double> memoryBase) {
    const players::SBatchRun run =
        players::RunBatches(state, device, monitors, kBatch, VideoPacket, ReadVideoPackets, serverCPU);
    if (!run.bOk) return;
    const double cpu = run.cpuSeconds;
    const double n = static_cast<double>(monitors.size());
    const double packets = static_cast<double>(state.iterations()) * kBatch * n;
    state.counters["server_cpu_s"] = cpu;
    state.counters["packets_per_core_s"] = cpu > 0 ? packets / cpu : 0.0;
    state.counters["players_per_core"] =
        cpu > 0 ? packets * kPayload / cpu / players::kStreamBytesPerSecond : 0.0;
    if (memory) {
        const auto [heap, rss] = memory();
        // The monitors' own reading buffers are on this heap too: not the server's.
        state.counters["heap_kb_per_monitor"] = (heap - run.clientHeapBytes - memoryBase.first) / n / 1024.0;
        state.counters["rss_kb_per_monitor"] = (rss - run.clientHeapBytes - memoryBase.second) / n / 1024.0;
    }
    state.SetBytesProcessed(state.iterations() * kBatch * kPayload * static_cast<int64_t>(monitors.size()));
}

std::pair<double, double> OwnMemory() {
    return {players::HeapInUseBytes(), players::ResidentBytes()};
}

void BM_RelayServerMediaFanOut(benchmark::State& state) {
    const int monitorsWanted = static_cast<int>(state.range(0));
    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    CStickyPtr<CMessagingProtocolManagement> manager;
    const uint16_t port = players::StartLoopbackRelay(traffic, provider, manager, 3001);
    if (port == 0) {
        state.SkipWithError("servers did not start");
        return;
    }
    const std::pair<double, double> memoryBase = OwnMemory();
    const int32_t self = static_cast<int32_t>(::gettid());
    std::vector<int> monitors;
    for (int i = 0; i < monitorsWanted; ++i) {
        const int fd = ConnectLoopback(port);
        SendAll(fd, Frame(QvxMessage(
                        "<qvx:MonitorIdentification><qvx:UserName>user" + std::to_string(i) +
                        "</qvx:UserName><qvx:Password>secret</qvx:Password></qvx:MonitorIdentification>")));
        monitors.push_back(fd);
    }
    const int device = ConnectLoopback(port);
    SendAll(device,
            Frame(QvxMessage(
                "<qvx:CaptureDeviceConfig qvx:DeviceModel=\"bench\" qvx:SoftwareVersion=\"1.0\" "
                "qvx:DeviceID=\"3001\" qvx:Password=\"secret\"><qvx:VideoChannels qvx:Quantity=\"1\"/>"
                "</qvx:CaptureDeviceConfig>")));
    SendAll(device,
            Frame(QvxMessage("<qvx:CaptureDeviceStatus qvx:DeviceID=\"3001\"><qvx:Name>Bench</qvx:Name>"
                             "</qvx:CaptureDeviceStatus>")));
    if (!players::WaitFor(
            [&] {
                return manager->IsDeviceKnown(static_cast<int32_t>(kDevice)) &&
                       manager->GetMonitorChannelsMap()->GetCount() == monitorsWanted;
            },
            10)) {
        state.SkipWithError("device or monitors not logged in");
    } else {
        for (const CStickyPtr<CMonitorChannel>& channel : manager->GetMonitorChannelsMap()->GetSnapshot()) {
            CStickyPtr<CMediaStream> stream;
            manager->GetMediaStreamsMap()->Connect(SMediaStreamKey{static_cast<int32_t>(kDevice), 1, 0},
                                                   SMediaStreamTarget{1, channel->GetMonitorId()}, nullptr,
                                                   nullptr, nullptr, CMediaStream::kDefaultMaxPacketAgeUs,
                                                   stream);
        }
        RunFanOut(
            state, device, monitors,
            [self] { return players::ProcessCPUSeconds() - players::ThreadCPUSeconds(self); }, OwnMemory,
            memoryBase);
    }
    for (int fd : monitors) ::close(fd);
    ::close(device);
    manager->DisconnectEverything();
    manager->ReleaseAllResources();
}
BENCHMARK(BM_RelayServerMediaFanOut)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->MinTime(2.0);

// ---- the comparison: one thread reads the source and writes each byte to every sink ----

struct EpollFanOut {
    int listenFd = -1;
    int epollFd = -1;
    uint16_t port = 0;
    int source = -1;
    std::vector<int> sinks;
    std::atomic<bool> stop{false};
    std::atomic<int32_t> tid{0};
    std::thread thread;

    void Start(int sinkCount) {
        listenFd = bench::ListenLoopback(1024, port);
        thread = std::thread([this, sinkCount] { Run(sinkCount); });
    }
    // The first sinkCount connections are the sinks, the next one the source.
    void Run(int sinkCount) {
        tid.store(static_cast<int32_t>(::gettid()));
        for (int i = 0; i < sinkCount; ++i) sinks.push_back(::accept(listenFd, nullptr, nullptr));
        source = ::accept(listenFd, nullptr, nullptr);
        for (int fd : sinks) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        }
        epollFd = ::epoll_create1(0);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = source;
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, source, &event);
        std::vector<char> buffer(1 << 16);
        epoll_event events[4];
        while (!stop.load()) {
            const int n = ::epoll_wait(epollFd, events, 4, 50);
            if (n <= 0) continue;
            const ssize_t got = ::recv(source, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got <= 0) break;
            for (int fd : sinks) {
                ssize_t sent = 0;
                while (sent < got) {
                    const ssize_t m =
                        ::send(fd, buffer.data() + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
                    if (m <= 0) break;
                    sent += m;
                }
            }
        }
    }
    void Stop() {
        stop.store(true);
        if (thread.joinable()) thread.join();
        for (int fd : sinks) ::close(fd);
        if (source >= 0) ::close(source);
        if (epollFd >= 0) ::close(epollFd);
        ::close(listenFd);
    }
};

void BM_EpollFanOut(benchmark::State& state) {
    const int sinkCount = static_cast<int>(state.range(0));
    const std::pair<double, double> memoryBase = OwnMemory();
    EpollFanOut server;
    server.Start(sinkCount);
    std::vector<int> monitors;
    for (int i = 0; i < sinkCount; ++i) monitors.push_back(ConnectLoopback(server.port));
    const int device = ConnectLoopback(server.port);
    RunFanOut(
        state, device, monitors, [&server] { return players::ThreadCPUSeconds(server.tid.load()); },
        OwnMemory, memoryBase);
    for (int fd : monitors) ::close(fd);
    ::close(device);
    server.Stop();
}
BENCHMARK(BM_EpollFanOut)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->MinTime(2.0);

// ---- nginx's RTMP module: a 2 Mbit/s stream published by the relay server's client stream, relayed
// to N RTMP players (see RTMPPlayersPerCoreBench for the same row at more players) ----

void BM_NginxRTMPFanOut(benchmark::State& state) {
    using players::kStreamBytesPerSecond;
    using players::Nginx;
    using players::OtherProcessCPUSeconds;
    using players::PlayerSet;
    using players::Protocol;
    using players::ResidentBytes;
    Nginx nginx;
    players::Server server;
    int64_t index = 0;
    if (!players::StartNginxFedByClientStream(state, nginx, server, &index)) return;
    const pid_t pid = nginx.pid;
    const std::vector<std::pair<std::string, std::function<double()>>> memory = {
        {"rss_kb_per_monitor", [pid] { return ResidentBytes(pid); }}};
    const std::vector<double> memoryBase = {ResidentBytes(pid)};
    PlayerSet playerSet;
    for (int i = 0; i < state.range(0); ++i) {
        if (!playerSet.Add(Protocol::kRTMP, nginx.port, "live", "bench")) {
            state.SkipWithError("player did not start");
            return;
        }
    }
    players::Run(
        state,
        [&](int64_t* at) {
            server.FeedLiveSecond(at);
            return true;
        },
        playerSet, &index, [pid] { return OtherProcessCPUSeconds(pid); }, memory, memoryBase);
    // The same figure in 1000-byte packets, as the other rows count them.
    state.counters["packets_per_core_s"] =
        state.counters["players_per_core"] * kStreamBytesPerSecond / static_cast<double>(kPayload);
    playerSet.Stop();
}
BENCHMARK(BM_NginxRTMPFanOut)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->MinTime(2.0);

// Before any benchmark runs (memory runs only: see FixMmapThresholdIfAsked).
const bool kMmapThresholdFixed = players::FixMmapThresholdIfAsked();

}  // namespace

BENCHMARK_MAIN();
