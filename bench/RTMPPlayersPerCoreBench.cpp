// bench-links: qvx_server
// Players per core: N RTMP players watch one live stream, served either by the relay server's live
// distribution or by nginx's RTMP module (libnginx-mod-rtmp, started by this program on loopback and
// fed by the relay server's own client stream). The stream is a nominal 2 Mbit/s H.264 video (25
// frames per second of 10000 bytes, a key frame each second), pushed one stream second per iteration
// as fast as every player can read it. The counter "players_per_core" is the number of players one
// core could serve at the nominal rate: players x stream seconds / CPU seconds spent by the server
// (for the relay server the process's CPU minus the players' threads; for nginx its process's CPU,
// which includes taking in the published stream). Compare the two rows at the same N.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/LoopbackClient.h"
#include "media/LiveFLVViewer.h"
#include "media/MediaStream.h"
#include "media/RTMPCommands.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "records/CaptureDeviceStatus.h"
#include "server/MessagingProtocolManagement.h"
#include "server/streaming/LiveViewers.h"

namespace {

constexpr int kFramesPerSecond = 25;
constexpr int kFrameBytes = 10'000;  // 2 Mbit/s at 25 frames per second
constexpr uint32_t kDevice = 3101;
constexpr const char kNs[] = "xmlns:qvx=\"urn:quorvex:qvx\"";
constexpr const char kNginxModule[] = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
// AVC decoder configuration record with a small baseline SPS and PPS; the players only count bytes.
constexpr uint8_t kAVCRecord[] = {0x01, 0x42, 0x00, 0x1E, 0xFF, 0xE1, 0x00, 0x04, 0x67, 0x42,
                                  0x00, 0x1E, 0x01, 0x00, 0x04, 0x68, 0xCE, 0x3C, 0x80};

template <class Probe>
bool WaitFor(Probe probe, int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!probe()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool SendAll(int fd, const void* p, size_t n) {
    return ::send(fd, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

bool ReadExactly(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

double ProcessCPUSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User + system CPU of a process or thread, from its /proc stat file (clock ticks).
double StatCPUSeconds(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    if (end == std::string::npos) return 0;
    std::vector<std::string> fields;
    size_t at = end + 2;
    while (at < text.size() && fields.size() < 15) {
        const size_t space = text.find(' ', at);
        fields.push_back(text.substr(at, space - at));
        if (space == std::string::npos) break;
        at = space + 1;
    }
    if (fields.size() < 13) return 0;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;  // utime, stime
}

double OtherProcessCPUSeconds(pid_t pid) {
    return StatCPUSeconds("/proc/" + std::to_string(pid) + "/stat");
}

// A minimal RTMP player: handshake, connect, createStream, play; then a thread reads and counts
// every byte until the connection closes.
class Player {
  public:
    bool Start(uint16_t port, const std::string& app, const std::string& stream) {
        m_fd = bench::ConnectLoopback(port);
        if (m_fd < 0) return false;
        std::vector<uint8_t> c0c1(1 + 1536, 0);
        c0c1[0] = 3;
        for (size_t i = 9; i < c0c1.size(); ++i) c0c1[i] = static_cast<uint8_t>(i * 7);
        std::vector<uint8_t> s0s1s2(1 + 2 * 1536);
        if (!SendAll(m_fd, c0c1.data(), c0c1.size()) || !ReadExactly(m_fd, s0s1s2.data(), s0s1s2.size()))
            return false;
        if (!SendAll(m_fd, s0s1s2.data() + 1, 1536)) return false;  // C2 echoes S1
        RTMPBytes out, body;
        const std::string tcUrl = "rtmp://127.0.0.1:" + std::to_string(port) + "/" + app;
        if (!BuildRTMPClientConnect(app, tcUrl, &body) || !Append(out, 0, body)) return false;
        if (!BuildRTMPCreateStream(2, &body) || !Append(out, 0, body)) return false;
        if (!BuildRTMPNameCommand("play", 4, stream, &body) || !Append(out, 1, body)) return false;
        if (!SendAll(m_fd, out.data(), out.size())) return false;
        m_reader = std::thread([this] {
            pthread_setname_np(pthread_self(), "bench player");
            m_tid.store(static_cast<int32_t>(::gettid()), std::memory_order_release);
            std::vector<uint8_t> buffer(1 << 16);
            for (;;) {
                const ssize_t got = ::recv(m_fd, buffer.data(), buffer.size(), 0);
                if (got <= 0) break;
                m_bytes.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
            }
        });
        return true;
    }
    uint64_t Bytes() const { return m_bytes.load(std::memory_order_relaxed); }
    // The reading thread's CPU seconds so far (0 before it runs).
    double CPUSeconds() const {
        const int32_t tid = m_tid.load(std::memory_order_acquire);
        return tid > 0 ? StatCPUSeconds("/proc/self/task/" + std::to_string(tid) + "/stat") : 0.0;
    }
    // Ends the connection and the reading thread.
    void Stop() {
        if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
        if (m_reader.joinable()) m_reader.join();
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    ~Player() { Stop(); }

  private:
    static bool Append(RTMPBytes& out, uint32_t dwStreamID, const RTMPBytes& body) {
        const SRTMPChunkHeader header(kRTMPChunkStreamCommand, 0, static_cast<uint32_t>(body.size()),
                                      kRTMPTypeCommandAMF0, dwStreamID);
        return AppendRTMPMessage(out, header, body.data(), static_cast<uint32_t>(body.size()), 128);
    }

    int m_fd = -1;
    std::thread m_reader;
    std::atomic<uint64_t> m_bytes{0};
    std::atomic<int32_t> m_tid{0};
};

std::string Frame(const std::string& body) {
    std::string frame("\x01\x2A\x53\xE8", 4);
    const uint32_t n = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) frame += static_cast<char>((n >> (8 * i)) & 0xFF);
    return frame + body;
}

std::string Xml(const std::string& body) {
    return std::string("<qvx:Message ") + kNs + ">" + body + "</qvx:Message>";
}

// A relay server on loopback with one known device (one video channel), guests allowed.
struct Server {
    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    CStickyPtr<CMessagingProtocolManagement> manager;
    int device = -1;
    uint16_t port = 0;

    bool Start() {
        char accessPath[] = "/tmp/qvx-players-access-XXXXXX";
        const int accessFd = ::mkstemp(accessPath);
        const std::string access = "<Access DefaultLevel='6'><Device ID='3101' Password='secret'/></Access>";
        if (accessFd < 0) return false;
        const bool written =
            ::write(accessFd, access.data(), access.size()) == static_cast<ssize_t>(access.size());
        ::close(accessFd);
        CMessagingProtocolManagement::PrepareProcessNetworking(&provider, &traffic);
        manager = MakeSticky<CMessagingProtocolManagement>();
        manager->Initialize();
        manager->SetNetworkTimeEnabled(false);
        manager->StartPolling(&traffic, 1);  // one core
        const bool loaded = written && manager->LoadAccessFile(accessPath);
        ::unlink(accessPath);
        if (!loaded || !manager->StartServers(&provider, "127.0.0.1", 0, 0)) return false;
        port = static_cast<uint16_t>(manager->GetListeningTCPPort());
        device = bench::ConnectLoopback(port);
        const std::string login =
            Frame(Xml("<qvx:CaptureDeviceConfig qvx:DeviceModel=\"bench\" qvx:SoftwareVersion=\"1.0\" "
                      "qvx:DeviceID=\"3101\" qvx:Password=\"secret\"><qvx:VideoChannels qvx:Quantity=\"1\"/>"
                      "</qvx:CaptureDeviceConfig>"));
        const std::string status = Frame(
            Xml("<qvx:CaptureDeviceStatus qvx:DeviceID=\"3101\"><qvx:Name>Bench</qvx:Name>"
                "<qvx:VideoChannels><qvx:VideoChannel/></qvx:VideoChannels></qvx:CaptureDeviceStatus>"));
        if (device < 0 || !SendAll(device, login.data(), login.size()) ||
            !SendAll(device, status.data(), status.size()))
            return false;
        return WaitFor([&] {
            CCaptureDeviceStatus known;
            return manager->GetLastDeviceStatus(static_cast<int32_t>(kDevice), &known) &&
                   known.VideoChannels.size() == 1;
        });
    }
    ~Server() {
        if (device >= 0) ::close(device);
        if (manager) {
            manager->DisconnectEverything();
            manager->ReleaseAllResources();
        }
    }
};

// Feeds one stream second (a key frame with its parameter sets, then 24 frames) from frame `index`.
void FeedSecond(CMessagingProtocolManagement* manager, int64_t* index) {
    static const std::string key = [] {
        std::string f("\0\0\0\x01\x67\x42\x00\x1E\0\0\0\x01\x68\xCE\x3C\x80\0\0\0\x01\x65", 21);
        f.resize(21 + kFrameBytes, '\x5A');
        return f;
    }();
    static const std::string delta = [] {
        std::string f("\0\0\0\x01\x41", 5);
        f.resize(5 + kFrameBytes, '\x3C');
        return f;
    }();
    for (int i = 0; i < kFramesPerSecond; ++i, ++*index) {
        const std::string& data = i == 0 ? key : delta;
        SLiveMediaFrame frame;
        frame.m_bVideo = true;
        frame.m_llTimeUs = 1'000'000 + *index * (1'000'000 / kFramesPerSecond);
        frame.m_dwFlags = i == 0 ? 0x1B : 0x03;
        frame.m_pData = reinterpret_cast<const uint8_t*>(data.data());
        frame.m_dwLength = static_cast<uint32_t>(data.size());
        manager->DistributeLiveFrame(SMediaStreamKey{static_cast<int32_t>(kDevice), 1, 0}, frame, kAVCRecord,
                                     sizeof(kAVCRecord));
    }
}

// Pushes stream seconds while the benchmark runs; each second ends when every player has read at
// least the payload pushed so far (RTMP framing only adds bytes).
void Run(benchmark::State& state, CMessagingProtocolManagement* manager,
         std::vector<std::unique_ptr<Player>>& players, const std::function<double()>& serverCPU) {
    int64_t index = 0;
    // Warm-up: the players have started (a key frame reached them) before the measured seconds.
    FeedSecond(manager, &index);
    std::vector<uint64_t> base(players.size());
    if (!WaitFor([&] {
            for (const auto& p : players)
                if (p->Bytes() < static_cast<uint64_t>(kFrameBytes) * (kFramesPerSecond - 1)) return false;
            return true;
        })) {
        state.SkipWithError("players did not start");
        return;
    }
    for (size_t i = 0; i < players.size(); ++i) base[i] = players[i]->Bytes();
    uint64_t expected = 0;
    const double cpuStart = serverCPU();
    for (auto _ : state) {
        FeedSecond(manager, &index);
        expected += static_cast<uint64_t>(kFrameBytes) * kFramesPerSecond;
        if (!WaitFor([&] {
                for (size_t i = 0; i < players.size(); ++i)
                    if (players[i]->Bytes() - base[i] < expected) return false;
                return true;
            })) {
            state.SkipWithError("a player fell behind");
            return;
        }
    }
    const double cpu = serverCPU() - cpuStart;
    const double streamSeconds = static_cast<double>(state.iterations());
    state.counters["server_cpu_s"] = cpu;
    state.counters["players_per_core"] =
        cpu > 0 ? static_cast<double>(players.size()) * streamSeconds / cpu : 0.0;
    state.SetBytesProcessed(state.iterations() * kFrameBytes * kFramesPerSecond *
                            static_cast<int64_t>(players.size()));
}

void BM_RelayServerRTMPPlayers(benchmark::State& state) {
    Server server;
    if (!server.Start()) {
        state.SkipWithError("server did not start");
        return;
    }
    server.manager->SetPlayersAsLiveViewers(true);  // the live distribution is fed directly
    std::vector<std::unique_ptr<Player>> players;
    for (int i = 0; i < state.range(0); ++i) {
        players.push_back(std::make_unique<Player>());
        if (!players.back()->Start(server.port, "live", "device_3101_camera_1")) {
            state.SkipWithError("player did not start");
            return;
        }
    }
    if (!WaitFor([&] { return server.manager->GetLiveViewers()->CountPlaying() == players.size(); })) {
        state.SkipWithError("players not playing");
        return;
    }
    // The server's share: the whole process but the players' reading threads.
    Run(state, server.manager.Get(), players, [&] {
        double cpu = ProcessCPUSeconds();
        for (const auto& p : players) cpu -= p->CPUSeconds();
        return cpu;
    });
    for (auto& p : players) p->Stop();
}
BENCHMARK(BM_RelayServerRTMPPlayers)->Arg(4)->Arg(16)->Arg(64)->UseRealTime()->MinTime(3.0);

// nginx on a free port: application "live" relays what is published to its players.
struct Nginx {
    pid_t pid = -1;
    std::string dir;
    uint16_t port = 0;

    bool Start() {
        if (::access(kNginxModule, R_OK) != 0) return false;
        char path[] = "/tmp/qvx-players-nginx-XXXXXX";
        if (::mkdtemp(path) == nullptr) return false;
        dir = path;
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        ::close(probe);
        std::ofstream(dir + "/nginx.conf")
            << "load_module " << kNginxModule << ";\ndaemon off; master_process off; "
            << "pid " << dir << "/nginx.pid;\nerror_log " << dir
            << "/error.log;\nevents {}\nrtmp { server { listen 127.0.0.1:" << port
            << "; application live { live on; } } }\n";
        pid = ::fork();
        if (pid == 0) {
            ::execlp("nginx", "nginx", "-p", dir.c_str(), "-e", (dir + "/error.log").c_str(), "-c",
                     (dir + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid > 0 && WaitFor([&] {
                   const int fd = bench::ConnectLoopback(port);
                   if (fd >= 0) ::close(fd);
                   return fd >= 0;
               });
    }
    ~Nginx() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }
};

void BM_NginxRTMPPlayers(benchmark::State& state) {
    Nginx nginx;
    if (!nginx.Start()) {
        state.SkipWithError("nginx with the RTMP module did not start (libnginx-mod-rtmp)");
        return;
    }
    Server server;
    if (!server.Start()) {
        state.SkipWithError("server did not start");
        return;
    }
    server.manager->SetPlayersAsLiveViewers(true);  // the live distribution is fed directly
    std::vector<std::unique_ptr<Player>> players;
    for (int i = 0; i < state.range(0); ++i) {
        players.push_back(std::make_unique<Player>());
        if (!players.back()->Start(nginx.port, "live", "bench")) {
            state.SkipWithError("player did not start");
            return;
        }
    }
    const std::string address = "rtmp://127.0.0.1:" + std::to_string(nginx.port) + "/live/bench";
    if (server.manager->StartLiveStreamToServer(address, static_cast<int32_t>(kDevice), 0, -1) == 0 ||
        !WaitFor([&] { return server.manager->GetLiveViewers()->CountPlaying() == 1; })) {
        state.SkipWithError("client stream to nginx not publishing");
        return;
    }
    const pid_t pid = nginx.pid;
    Run(state, server.manager.Get(), players, [pid] { return OtherProcessCPUSeconds(pid); });
    for (auto& p : players) p->Stop();
}
BENCHMARK(BM_NginxRTMPPlayers)->Arg(4)->Arg(16)->Arg(64)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
