// bench-links: qvx_server
// The player rows tried as a user would: N HTTP-FLV players and N RTMP players (default 500 each) of
// one device's 2 Mbit/s H.264 stream (25 frames per second of 10000 bytes, a key frame each second),
// sent by the device in real time for S seconds (default 60), the relay server alone on one core in
// its own process; nginx's RTMP module (also on that core) serves 2N RTMP players of the same stream
// in the same run, fed by a second relay server's client stream, for comparison.
//
// Every frame carries its number in its last 4 bytes. Each player parses what it receives (HTTP
// chunks and FLV tags, or RTMP chunks) and checks that its video frames come one after the other
// without a gap from its first frame on, and that it has the last frame within 3 seconds of its
// sending. Printed: per side, the players that kept up, frames missed or out of order, the serving
// process's CPU seconds per player-second and, for the relay server, its resident memory when idle
// (device connected, no player) and its peak above that while the players watch.
//
//   PlayersOneCoreRunBench [--players N] [--seconds S] [--core C]
//
// Exit status 0 when every player of the relay server kept up and its memory stayed under 64 MiB
// above idle.
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "bench/PlayerStreams.h"
#include "bench/RelayPlayersSupport.h"

namespace {

using namespace players;

constexpr int kKeepUpSeconds = 3;  // how long after the last frame a player may take to have it

// One frame sent by the device as its media packets.
bool SendDeviceFrame(Server& server, uint32_t number) {
    return bench::SendAll(server.device, server.DevicePackets(NumberedFrame(number), FrameTimeUs(number),
                                                              number % kFramesPerSecond == 0));
}

struct SPlayer {
    int fd = -1;
    bool bHTTP = false;
    bool bOurs = true;
    bool bClosed = false;
    CHTTPFLVParser http;
    CRTMPParser rtmp;
    SFrames frames;
};

std::string ReadLine(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

struct SServerFigures {
    double idleMiB = 0, peakAboveIdleMiB = 0, cpuSeconds = 0;
};

// The child: the relay server alone (on `core`), fed by its device in real time once the parent
// says go. Reports "port" first, then "idle peak cpu" at the end.
[[noreturn]] void RunServerProcess(int toParent, int fromParent, int core, int seconds) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    ::sched_setaffinity(0, sizeof(set), &set);
    Server server;
    if (!server.Start(false)) {
        ::dprintf(toParent, "0\n");
        ::_exit(1);
    }
    // The stream is live before the players come (its own buffers are not theirs).
    uint32_t number = 0;
    for (; number < uint32_t(kFramesPerSecond); ++number) SendDeviceFrame(server, number);
    ::usleep(500'000);
    const double idle = ResidentBytes();
    ::dprintf(toParent, "%u\n", unsigned(server.port));
    char go = 0;
    if (::read(fromParent, &go, 1) != 1) ::_exit(1);
    double peak = idle;
    const int32_t self = static_cast<int32_t>(::gettid());
    const double cpuStart = ProcessCPUSeconds() - ThreadCPUSeconds(self);  // the device's thread is not the server
    const auto start = std::chrono::steady_clock::now();
    const uint32_t total = number + uint32_t(seconds * kFramesPerSecond);
    for (uint32_t i = 0; number < total; ++number, ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(i) * 1'000'000 / kFramesPerSecond));
        if (!SendDeviceFrame(server, number)) break;
        if (i % kFramesPerSecond == 0) peak = std::max(peak, ResidentBytes());
    }
    ::dprintf(toParent, "%u\n", number - 1);
    const double cpu = ProcessCPUSeconds() - ThreadCPUSeconds(self) - cpuStart;
    // The stream goes on (so that no player is cut off by its end) while the parent looks whether
    // every player has the last measured frame; the parent's byte ends it.
    for (uint32_t i = 0;; ++number, ++i) {
        pollfd wait{fromParent, POLLIN, 0};
        if (::poll(&wait, 1, 1000 / kFramesPerSecond) != 0) break;
        if (i % kFramesPerSecond == 0) peak = std::max(peak, ResidentBytes());
        if (!SendDeviceFrame(server, number)) break;
    }
    ::dprintf(toParent, "%.3f %.3f %.4f\n", idle / 1048576.0, (peak - idle) / 1048576.0, cpu);
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    int n = 500, seconds = 60, core = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--players") == 0) n = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--core") == 0) core = std::atoi(argv[i + 1]);
    }
    ::signal(SIGPIPE, SIG_IGN);
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return 2;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(up[0]);
        ::close(down[1]);
        RunServerProcess(up[1], down[0], core, seconds);
    }
    ::close(up[1]);
    ::close(down[0]);
    const int port = std::atoi(ReadLine(up[0]).c_str());
    if (port <= 0) {
        std::fprintf(stderr, "relay server did not start\n");
        return 2;
    }
    // nginx with its RTMP module on the same core, fed by a second relay server's client stream.
    Nginx nginx;
    Server feeder;
    const char* nginxFailure = StartNginxPublisher(nginx, feeder, core);
    const bool bNginx = nginx.pid > 0 && nginxFailure == nullptr;
    uint32_t nginxNumber = 0;
    if (nginx.pid > 0 && nginxFailure != nullptr) {
        std::fprintf(stderr, "%s\n", nginxFailure);
        return 2;
    }
    if (bNginx) {
        for (; nginxNumber < uint32_t(kFramesPerSecond); ++nginxNumber)
            SendNumberedLiveFrame(feeder, nginxNumber);
    } else {
        std::fprintf(stderr, "nginx with the RTMP module did not start: its side is left out\n");
    }
    std::vector<std::unique_ptr<SPlayer>> players;
    const auto add = [&](Protocol protocol, uint16_t toPort, bool bOurs, const char* app, const char* stream) {
        auto player = std::make_unique<SPlayer>();
        player->fd = ConnectPlayer(protocol, toPort, app, stream);
        player->bHTTP = protocol == Protocol::kHTTPFLV;
        player->bOurs = bOurs;
        if (player->fd < 0) return false;
        players.push_back(std::move(player));
        return true;
    };
    for (int i = 0; i < n; ++i) {
        if (!add(Protocol::kHTTPFLV, uint16_t(port), true, "stream", kStreamName) ||
            !add(Protocol::kRTMP, uint16_t(port), true, "live", kStreamName) ||
            (bNginx && (!add(Protocol::kRTMP, nginx.port, false, "live", "bench") ||
                        !add(Protocol::kRTMP, nginx.port, false, "live", "bench")))) {
            std::fprintf(stderr, "player %d did not connect\n", i);
            return 2;
        }
    }
    // The players' reading threads (four, none on the servers' core), each with its share of the
    // players.
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        ::sched_getaffinity(0, sizeof(set), &set);
        CPU_CLR(core, &set);
        if (CPU_COUNT(&set) > 0) ::sched_setaffinity(0, sizeof(set), &set);
    }
    constexpr size_t kReaders = 4;
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (size_t r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            ReadPlayers(
                players, r, kReaders, stop,
                [](SPlayer& p, const uint8_t* data, size_t count) {
                    if (p.bHTTP)
                        p.http.Feed(data, count, p.frames);
                    else
                        p.rtmp.Feed(data, count, p.frames);
                },
                [](SPlayer& p) { p.bClosed = true; });
        });
    }
    ::usleep(500'000);
    const double nginxCPUStart = bNginx ? OtherProcessCPUSeconds(nginx.pid) : 0;
    if (::write(down[1], "g", 1) != 1) return 2;
    // nginx's stream in the same real time as the device's.
    uint32_t nginxLast = nginxNumber;
    std::thread nginxFeed([&] {
        if (!bNginx) return;
        const auto start = std::chrono::steady_clock::now();
        const uint32_t total = nginxNumber + uint32_t(seconds * kFramesPerSecond);
        for (uint32_t i = 0; nginxNumber < total; ++nginxNumber, ++i) {
            std::this_thread::sleep_until(start +
                                          std::chrono::microseconds(int64_t(i) * 1'000'000 / kFramesPerSecond));
            SendNumberedLiveFrame(feeder, nginxNumber);
        }
        nginxLast = nginxNumber - 1;
    });
    const uint32_t oursLast = static_cast<uint32_t>(std::strtoul(ReadLine(up[0]).c_str(), nullptr, 10));
    nginxFeed.join();
    const double nginxCPU = bNginx ? OtherProcessCPUSeconds(nginx.pid) - nginxCPUStart : 0;
    std::this_thread::sleep_for(std::chrono::seconds(kKeepUpSeconds));
    stop.store(true);
    for (std::thread& reader : readers) reader.join();
    (void)!::write(down[1], "e", 1);
    SServerFigures ours;
    std::sscanf(ReadLine(up[0]).c_str(), "%lf %lf %lf", &ours.idleMiB, &ours.peakAboveIdleMiB, &ours.cpuSeconds);
    ::waitpid(child, nullptr, 0);

    struct SSide {
        int players = 0, keptUp = 0, closed = 0;
        uint64_t gaps = 0;
        int64_t worstLateFrames = 0;
    } sides[3];  // ours HTTP-FLV, ours RTMP, nginx RTMP
    for (const auto& p : players) {
        SSide& side = sides[p->bOurs ? (p->bHTTP ? 0 : 1) : 2];
        const int64_t last = p->bOurs ? oursLast : nginxLast;
        ++side.players;
        side.gaps += p->frames.gaps;
        if (p->bClosed) ++side.closed;
        side.worstLateFrames = std::max(side.worstLateFrames, last - p->frames.last);
        if (!p->bClosed && p->frames.gaps == 0 && p->frames.last >= last && p->frames.first >= 0) ++side.keptUp;
    }
    const double playerSeconds = double(n) * 2 * seconds;
    std::printf("%d HTTP-FLV + %d RTMP players of one 2 Mbit/s stream for %d s, servers on core %d\n", n, n,
                seconds, core);
    const char* names[3] = {"relay HTTP-FLV", "relay RTMP", "nginx-rtmp RTMP"};
    for (int s = 0; s < 3; ++s) {
        if (sides[s].players == 0) continue;
        std::printf("  %-16s players %4d  kept up (every frame, in order, last frame had) %4d  gaps %" PRIu64
                    "  closed %d  worst frames behind %" PRId64 "\n",
                    names[s], sides[s].players, sides[s].keptUp, sides[s].gaps, sides[s].closed,
                    sides[s].worstLateFrames);
    }
    std::printf("  relay server: CPU %.2f s = %.1f us per player-second; resident idle %.1f MiB, peak %.1f MiB above "
                "idle (%.1f KiB per player)\n",
                ours.cpuSeconds, ours.cpuSeconds * 1e6 / playerSeconds, ours.idleMiB, ours.peakAboveIdleMiB,
                ours.peakAboveIdleMiB * 1024.0 / (2.0 * n));
    if (bNginx)
        std::printf("  nginx-rtmp:   CPU %.2f s = %.1f us per player-second (%d RTMP players)\n", nginxCPU,
                    nginxCPU * 1e6 / playerSeconds, 2 * n);
    const bool bPassed =
        sides[0].keptUp == n && sides[1].keptUp == n && ours.peakAboveIdleMiB < 64.0;
    std::printf("  %s\n", bPassed ? "PASSED: every relay player kept up, memory under 64 MiB above idle"
                                   : "FAILED");
    return bPassed ? 0 : 1;
}
