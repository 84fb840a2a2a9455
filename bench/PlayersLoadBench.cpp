// bench-links: qvx_server
// One row of the players' side-by-side table, measured from outside the serving process: N players
// of one device's live stream (2 Mbit/s H.264, 25 frames per second of 10000 bytes, a key frame
// each second, and 64 kbit/s AAC-LC, 44.1 kHz mono, ~43 frames a second), sent by the device at its
// own pace, each player its own TCP connection reading and parsing every frame and checking that the
// frames of each track come in order without a gap (PlayerStreams.h). `--audio 0` leaves the AAC out;
// RTSP players take the video alone.
//
// The serving side is either the program (`--server PATH`: qvx-configurator started here, headless,
// on 127.0.0.1 with an access file that knows the device) or nginx with its RTMP module
// (`--server nginx`, fed by a relay server of this process publishing the same stream to it). The
// serving process is pinned to core `--core`; this process (the device, the players, nginx's
// publisher) runs on every other core. The program listens on its fixed ports, so run this in a
// network namespace of its own (bench/server_costs.py does: unshare -n).
//
//   PlayersLoadBench --server PATH|nginx --kind flv|rtmp|rtsp --players N [--seconds 20]
//                    [--warmup 3] [--settle 8] [--core 5] [--audio 1] [--connectors 32] [--busy 0]
//
// `--connectors 1` makes a burst: the players connect one after the other, each read from its start
// while the next connects. `--busy K` runs K busy loops pinned to the serving core while the players
// connect (a loaded machine), stopped once the last one has asked to play.
//
// Prints one JSON object: the serving process's CPU per player-second over the window
// (cpu_us_per_player_s, all its threads), its CPU per second for the stream alone before the players
// came (stream_cpu_us_per_s), its resident set with the stream alone (idle_rss_kib) and its growth
// per player (rss_kib_per_player: the largest resident set sampled during the window, less the
// stream-alone one, / N), and the players that kept up (every frame of the window in order, the
// window's last frame had within 3 s; with audio also every audio frame in order, audio_gaps counts
// the gaps), and how often the players' reading threads were woken a second (reader_wakeups_per_s:
// each wake-up is a write of the server's that found its reader asleep, paid in the server's kernel
// time; readers that parse faster than the server writes sleep, and are woken, more often). Also the
// connects' figures: their wall time (connect_s), the serving process's CPU meanwhile
// (connect_cpu_s), and the largest resident set sampled from the first connect to the window's end
// less the stream-alone one, per player (burst_rss_kib_per_player), and what the players had received
// but not read at the window's end, per player (unread_kib_per_player: large when this process's
// readers, not the server, fell behind). Exit status 0 when every player kept up.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "bench/PlayerStreams.h"
#include "bench/RelayPlayersSupport.h"

namespace {

using namespace players;

constexpr int kKeepUpSeconds = 3;  // how long after the window's last frame a player may take to have it
constexpr size_t kReaders = 4;     // the players' reading threads
constexpr uint16_t kProgramPort = 12654;  // the program's fixed TCP port

// CPU seconds of every thread of process `pid` now (their schedstat figures, in nanoseconds: finer
// than the clock ticks of /proc/PID/stat, which matters for the 10-player rows).
double ProcessTasksCPUSeconds(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(dir.c_str());
    if (tasks == nullptr) return 0;
    double seconds = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        seconds += SchedCPUSeconds(dir + "/" + entry->d_name + "/schedstat");
    }
    ::closedir(tasks);
    return seconds;
}

// How many times this process's thread `tid` gave up the CPU to wait (voluntary_ctxt_switches): for a
// players' reading thread, how often it slept in epoll_wait and a server's write woke it again. Each
// such wake-up is paid by the serving process's write, in its kernel time.
uint64_t ThreadWaits(int32_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::strtoull(line.c_str() + 24, nullptr, 10);
    return 0;
}

// The device's conversation with the program: logged in with one H.264 camera (and an AAC
// microphone when `bAudio`), sending its frames as media packets (DevicePackets), as a camera does.
class CDevice {
  public:
    bool Connect(uint16_t port, bool bAudio) {
        m_fd = bench::ConnectLoopback(port);
        return m_fd >= 0 && bench::SendAll(m_fd, DeviceIntroduction(bAudio));
    }
    bool Send(uint32_t number) {
        return bench::SendAll(m_fd, DevicePackets(NumberedFrame(number), FrameTimeUs(number),
                                                  number % kFramesPerSecond == 0, m_packetIndex));
    }
    bool SendAudio(uint32_t number) {
        return bench::SendAll(m_fd, DevicePackets(NumberedAudioFrame(number), AudioFrameTimeUs(number), false,
                                                  m_audioPacketIndex, 2));
    }
    ~CDevice() {
        if (m_fd >= 0) ::close(m_fd);
    }

  private:
    int m_fd = -1;
    uint32_t m_packetIndex = 0;
    uint32_t m_audioPacketIndex = 0;
};

// The program under test, started headless in a folder of its own and pinned to `core`.
struct SProgram {
    pid_t pid = -1;
    std::string dir;

    bool Start(const std::string& path, int core) {
        char folder[] = "/tmp/qvx-players-program-XXXXXX";
        if (::mkdtemp(folder) == nullptr) return false;
        dir = folder;
        std::filesystem::create_directories(dir + "/data");
        const std::string access = dir + "/access.xml";
        std::ofstream(access) << "<Access DefaultLevel='6'><Device ID='" << kDevice
                              << "' Password='secret'/></Access>";
        ::chmod(access.c_str(), 0600);
        pid = ::fork();
        if (pid == 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(core, &set);
            ::sched_setaffinity(0, sizeof(set), &set);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int log = ::open((dir + "/program.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (log >= 0) {
                ::dup2(log, 1);
                ::dup2(log, 2);
            }
            ::execl(path.c_str(), path.c_str(), "--view", "headless", "--listen", "127.0.0.1",
                    "--access-file", access.c_str(), "--data-root", (dir + "/data").c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid > 0 && WaitFor([] {
                   const int fd = bench::ConnectLoopback(kProgramPort);
                   if (fd >= 0) ::close(fd);
                   return fd >= 0;
               });
    }
    ~SProgram() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            if (!WaitFor([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 10)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
};

struct SPlayer {
    int fd = -1;
    Protocol protocol = Protocol::kRTMP;
    bool bRTSP = false;
    std::atomic<bool> bClosed{false};
    CHTTPFLVParser http;
    CRTMPParser rtmp;
    CRTSPParser rtsp;
    SFrames frames;  // written by its reading thread only; read by the main thread after the readers stopped
    SFrames audio;   // the same for the AAC frames
    std::atomic<int64_t> last{-1};
    std::atomic<uint64_t> gaps{0};

    void Feed(const uint8_t* p, size_t n) {
        if (bRTSP)
            rtsp.Feed(p, n, frames);
        else if (protocol == Protocol::kHTTPFLV)
            http.Feed(p, n, frames, &audio);
        else
            rtmp.Feed(p, n, frames, &audio);
        last.store(frames.last, std::memory_order_relaxed);
        gaps.store(frames.gaps, std::memory_order_relaxed);
    }
};

int Usage() {
    std::fprintf(stderr,
                 "usage: PlayersLoadBench --server PATH|nginx --kind flv|rtmp|rtsp --players N [--seconds S] "
                 "[--warmup S] [--settle S] [--core C] [--audio 0|1] [--connectors N] [--busy K]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string server, kind;
    int n = 0, seconds = 20, warmup = 3, settle = 8, core = 5, audio = 1, connectorCount = 32, busy = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--server")
            server = argv[i + 1];
        else if (name == "--kind")
            kind = argv[i + 1];
        else if (name == "--players")
            n = std::atoi(argv[i + 1]);
        else if (name == "--seconds")
            seconds = std::atoi(argv[i + 1]);
        else if (name == "--warmup")
            warmup = std::atoi(argv[i + 1]);
        else if (name == "--settle")
            settle = std::atoi(argv[i + 1]);
        else if (name == "--core")
            core = std::atoi(argv[i + 1]);
        else if (name == "--audio")
            audio = std::atoi(argv[i + 1]);
        else if (name == "--connectors")
            connectorCount = std::atoi(argv[i + 1]);
        else if (name == "--busy")
            busy = std::atoi(argv[i + 1]);
        else
            return Usage();
    }
    const bool bNginx = server == "nginx";
    const bool bAudio = audio != 0;
    if (server.empty() || n <= 0 || connectorCount < 1 || busy < 0 ||
        (kind != "flv" && kind != "rtmp" && kind != "rtsp") ||
        (bNginx && kind != "rtmp"))
        return Usage();
    ::signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // This process keeps off the serving core (its threads inherit this).
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        ::sched_getaffinity(0, sizeof(set), &set);
        CPU_CLR(core, &set);
        if (CPU_COUNT(&set) > 0) ::sched_setaffinity(0, sizeof(set), &set);
    }

    // The serving process and the stream's source.
    SProgram program;
    Nginx nginx;
    Server feeder;
    CDevice device;
    pid_t pid = -1;
    uint16_t port = 0;
    if (bNginx) {
        if (const char* failure = StartNginxPublisher(nginx, feeder, core, bAudio)) {
            std::fprintf(stderr, "%s\n", failure);
            return 2;
        }
        pid = nginx.pid;
        port = nginx.port;
    } else {
        if (!program.Start(server, core) || !device.Connect(kProgramPort, bAudio)) {
            std::fprintf(stderr, "the program did not start or took no device (%s)\n", server.c_str());
            return 2;
        }
        pid = program.pid;
        port = kProgramPort;
    }
    const auto sendFrame = [&](uint32_t number) {
        if (!bNginx) return device.Send(number);
        SendNumberedLiveFrame(feeder, number);
        return true;
    };
    const auto sendAudioFrame = [&](uint32_t number) {
        if (!bNginx) return device.SendAudio(number);
        SendNumberedLiveAudioFrame(feeder, number);
        return true;
    };

    // The stream at its own pace from now to the end: each frame of either track when its time comes
    // (the audio frames' times are those of their stamps, from the same start).
    std::atomic<uint32_t> sent{0};  // video frames sent so far
    std::atomic<uint32_t> sentAudio{0};
    std::atomic<bool> stopStream{false}, streamFailed{false};
    std::thread stream([&] {
        const auto start = std::chrono::steady_clock::now();
        uint32_t number = 0, audioNumber = 0;
        while (!stopStream.load()) {
            const int64_t videoUs = int64_t(FrameTimeUs(number));
            const int64_t audioUs = bAudio ? int64_t(AudioFrameTimeUs(audioNumber)) : INT64_MAX;
            const bool bVideoNext = videoUs <= audioUs;
            std::this_thread::sleep_until(
                start + std::chrono::microseconds((bVideoNext ? videoUs : audioUs) - 1'000'000));
            if (!(bVideoNext ? sendFrame(number) : sendAudioFrame(audioNumber))) {
                streamFailed.store(true);
                break;
            }
            if (bVideoNext)
                sent.store(++number, std::memory_order_release);
            else
                sentAudio.store(++audioNumber, std::memory_order_release);
        }
    });
    const auto finish = [&](int status) {
        stopStream.store(true);
        stream.join();
        return status;
    };

    // The stream alone: its cost and the serving process's resident set before any player, once the
    // stream has settled (its packet store filled, `settle` seconds).
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    const double streamCPUStart = ProcessTasksCPUSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double streamCPU = ProcessTasksCPUSeconds(pid) - streamCPUStart;
    const double idleRSS = ResidentBytes(pid);
    // QVX_BENCH_SMAPS=DIR keeps the serving process's memory map with the stream alone and at the
    // window's end (DIR/idle.smaps, DIR/players.smaps), to tell where a player's memory goes.
    const char* smapsDir = std::getenv("QVX_BENCH_SMAPS");
    const auto keepSmaps = [&](const char* name) {
        if (smapsDir == nullptr) return;
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
        std::ofstream(std::string(smapsDir) + "/" + name) << in.rdbuf();
    };
    keepSmaps("idle.smaps");

    // The players: each connects and asks to play, and a reading thread takes it at once (as a real
    // player reads from its start). They connect from `connectorCount` threads at once (32 unless
    // asked): an RTSP player waits for each answer (its DESCRIBE's until the next frame), and players
    // connected one after the other would take seconds to all start.
    std::vector<std::unique_ptr<SPlayer>> players(static_cast<size_t>(n));
    const std::string app = kind == "flv" ? "stream" : "live";
    // The RTSP players set up the video track alone: their stream is named without the microphone.
    const std::string name = bNginx ? "bench" : bAudio && kind != "rtsp" ? kStreamWithAudioName : kStreamName;
    std::atomic<int> failed{-1};
    std::atomic<bool> stopReading{false};
    std::vector<int> readerSets;
    std::vector<std::thread> readers;
    std::vector<std::atomic<int32_t>> readerTids(kReaders);
    for (size_t r = 0; r < kReaders; ++r) {
        const int ep = ::epoll_create1(0);
        readerSets.push_back(ep);
        readers.emplace_back([&, ep, r] {
            readerTids[r].store(static_cast<int32_t>(::gettid()));
            ReadAddedPlayers<SPlayer>(
                ep, stopReading, [](SPlayer& p, const uint8_t* data, size_t count) { p.Feed(data, count); },
                [](SPlayer& p) { p.bClosed.store(true); });
        });
    }
    const auto stopReaders = [&] {
        stopReading.store(true);
        for (std::thread& reader : readers) reader.join();
        readers.clear();
        for (const int ep : readerSets) ::close(ep);
        readerSets.clear();
    };
    // The largest resident set from the first connect on, sampled every 100 ms until the window ends.
    std::atomic<bool> stopSampling{false};
    std::atomic<double> burstPeakRSS{ResidentBytes(pid)};
    std::thread sampler([&] {
        while (!stopSampling.load()) {
            const double rss = ResidentBytes(pid);
            if (rss > burstPeakRSS.load()) burstPeakRSS.store(rss);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // The busy loops on the serving core while the players connect.
    std::atomic<bool> stopBusy{false};
    std::vector<std::thread> busyLoops;
    for (int b = 0; b < busy; ++b) {
        busyLoops.emplace_back([&] {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(core, &set);
            ::sched_setaffinity(0, sizeof(set), &set);
            volatile uint64_t spin = 0;
            while (!stopBusy.load(std::memory_order_relaxed))
                for (int k = 0; k < 100000; ++k) spin = spin + 1;
        });
    }
    const double connectCPUStart = ProcessTasksCPUSeconds(pid);
    const auto connectStart = std::chrono::steady_clock::now();
    {
        const int kConnectors = connectorCount;
        std::vector<std::thread> connectors;
        for (int c = 0; c < kConnectors; ++c) {
            connectors.emplace_back([&, c] {
                for (int i = c; i < n; i += kConnectors) {
                    auto player = std::make_unique<SPlayer>();
                    player->protocol = kind == "flv" ? Protocol::kHTTPFLV : Protocol::kRTMP;
                    player->bRTSP = kind == "rtsp";
                    player->fd = player->bRTSP ? ConnectRTSPPlayer(port, "rtsp://127.0.0.1:" + std::to_string(port) +
                                                                             "/stream/" + name + ".sdp")
                                               : ConnectPlayer(player->protocol, port, app, name);
                    if (player->fd < 0) {
                        failed.store(i);
                    } else {
                        epoll_event event{};
                        event.events = EPOLLIN;
                        event.data.ptr = player.get();
                        ::epoll_ctl(readerSets[static_cast<size_t>(i) % kReaders], EPOLL_CTL_ADD, player->fd,
                                    &event);
                    }
                    players[static_cast<size_t>(i)] = std::move(player);
                }
            });
        }
        for (std::thread& connector : connectors) connector.join();
    }
    const double connectSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - connectStart).count();
    const double connectCPU = ProcessTasksCPUSeconds(pid) - connectCPUStart;
    stopBusy.store(true);
    for (std::thread& loop : busyLoops) loop.join();
    const auto stopSampler = [&] {
        stopSampling.store(true);
        if (sampler.joinable()) sampler.join();
    };
    if (failed.load() >= 0) {
        std::fprintf(stderr, "player %d did not start\n", failed.load());
        stopSampler();
        stopReaders();
        for (const auto& p : players)
            if (p && p->fd >= 0) ::close(p->fd);
        return finish(2);
    }
    // Warm-up: every player has its first frame, then `warmup` seconds more.
    const bool bStarted = WaitFor(
        [&] {
            for (const auto& p : players)
                if (p->last.load(std::memory_order_relaxed) < 0) return false;
            return true;
        },
        30);
    std::this_thread::sleep_for(std::chrono::seconds(warmup));

    // The window.
    const uint32_t firstFrame = sent.load(std::memory_order_acquire);
    const uint32_t firstAudioFrame = sentAudio.load(std::memory_order_acquire);
    const double cpuStart = ProcessTasksCPUSeconds(pid);
    const auto readerWaits = [&] {
        uint64_t waits = 0;
        for (const auto& tid : readerTids) waits += ThreadWaits(tid.load());
        return waits;
    };
    const uint64_t waitsStart = readerWaits();
    double peakRSS = ResidentBytes(pid);
    const auto windowStart = std::chrono::steady_clock::now();
    for (int s = 1; s <= seconds; ++s) {
        std::this_thread::sleep_until(windowStart + std::chrono::seconds(s));
        peakRSS = std::max(peakRSS, ResidentBytes(pid));
    }
    const double cpu = ProcessTasksCPUSeconds(pid) - cpuStart;
    const uint64_t waits = readerWaits() - waitsStart;
    // What the players had received and not yet read at the window's end: large when this process's
    // readers fall behind (the server then waits on full windows), small when the server does.
    uint64_t unread = 0;
    for (const auto& p : players) {
        int pending = 0;
        if (::ioctl(p->fd, FIONREAD, &pending) == 0 && pending > 0) unread += uint64_t(pending);
    }
    stopSampler();
    keepSmaps("players.smaps");
    const double windowSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - windowStart).count();
    const int64_t lastFrame = int64_t(sent.load(std::memory_order_acquire)) - 1;
    const int64_t lastAudioFrame = int64_t(sentAudio.load(std::memory_order_acquire)) - 1;
    const bool bAudioChecked = bAudio && kind != "rtsp";
    WaitFor(
        [&] {
            for (const auto& p : players)
                if (!p->bClosed.load() && p->last.load(std::memory_order_relaxed) < lastFrame) return false;
            return true;
        },
        kKeepUpSeconds);
    stopReaders();
    const int status = finish(0);

    int keptUp = 0, closed = 0;
    uint64_t gaps = 0, audioGaps = 0;
    int64_t worstBehind = 0;
    for (const auto& p : players) {
        gaps += p->frames.gaps;
        audioGaps += p->audio.gaps;
        closed += p->bClosed.load() ? 1 : 0;
        worstBehind = std::max(worstBehind, lastFrame - p->frames.last);
        // The audio's last frame may be behind the window's end by the interleaving of the tracks
        // (the server holds a track back while the other is behind it): one video frame's time.
        const bool bAudioKeptUp = !bAudioChecked || (p->audio.gaps == 0 && p->audio.first >= 0 &&
                                                     p->audio.first <= int64_t(firstAudioFrame) &&
                                                     p->audio.last + 2 >= lastAudioFrame);
        if (!p->bClosed.load() && p->frames.gaps == 0 && p->frames.first >= 0 &&
            p->frames.first <= int64_t(firstFrame) && p->frames.last >= lastFrame && bAudioKeptUp)
            ++keptUp;
        ::close(p->fd);
    }
    std::printf(
        "{\"server\": \"%s\", \"kind\": \"%s\", \"players\": %d, \"seconds\": %.2f, \"started\": %s, "
        "\"cpu_us_per_player_s\": %.2f, \"server_cpu_s\": %.4f, \"stream_cpu_us_per_s\": %.1f, "
        "\"idle_rss_kib\": %.0f, \"rss_kib_per_player\": %.2f, \"kept_up\": %d, \"gaps\": %" PRIu64
        ", \"audio\": %s, \"audio_gaps\": %" PRIu64 ", \"closed\": %d, \"worst_frames_behind\": %" PRId64
        ", \"stream_failed\": %s, \"reader_wakeups_per_s\": %.0f, \"connectors\": %d, \"busy\": %d, "
        "\"connect_s\": %.2f, \"connect_cpu_s\": %.2f, \"burst_rss_kib_per_player\": %.2f, "
        "\"unread_kib_per_player\": %.1f}\n",
        bNginx ? "nginx" : "program", kind.c_str(), n, windowSeconds, bStarted ? "true" : "false",
        cpu * 1e6 / (double(n) * windowSeconds), cpu, streamCPU * 1e6 / 2.0, idleRSS / 1024.0,
        (peakRSS - idleRSS) / 1024.0 / n, keptUp, gaps, bAudioChecked ? "true" : "false", audioGaps, closed,
        worstBehind, streamFailed.load() ? "true" : "false", double(waits) / windowSeconds, connectorCount, busy,
        connectSeconds, connectCPU, (std::max(burstPeakRSS.load(), peakRSS) - idleRSS) / 1024.0 / n,
        double(unread) / 1024.0 / n);
    return status == 0 && keptUp == n ? 0 : 1;
}
