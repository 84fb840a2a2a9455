#pragma once
// What the player benchmarks share: a relay server on loopback with one H.264 camera device, nginx
// with its RTMP module on loopback, RTMP and HTTP-FLV players read by one epoll thread, the stream
// they watch (a nominal 2 Mbit/s H.264 video: 25 frames per second of 10000 bytes, a key frame each
// second) fed either to the live distribution or as the device's own media packets, and the CPU and
// memory probes of the serving process. Single-threaded use from the benchmark's thread.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/LoopbackClient.h"
#include "media/GuestMonitorChannel.h"
#include "media/GuestMonitorChannelsMap.h"
#include "media/MediaStream.h"
#include "media/RTMPCommands.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "records/CaptureDeviceStatus.h"
#include "server/MessagingProtocolManagement.h"
#include "server/streaming/LiveViewers.h"

namespace players {

constexpr int kFramesPerSecond = 25;
constexpr int kFrameBytes = 10'000;  // 2 Mbit/s at 25 frames per second
constexpr double kStreamBytesPerSecond = double(kFrameBytes) * kFramesPerSecond;
constexpr int kFragmentBytes = 1000;  // the device cuts its frames into packets of this payload
constexpr uint32_t kDevice = 3101;
constexpr const char kNs[] = "xmlns:qvx=\"urn:quorvex:qvx\"";
constexpr const char kNginxModule[] = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
constexpr const char kStreamName[] = "device_3101_camera_1";
// AVC decoder configuration record with a small baseline SPS and PPS; the players only count bytes.
constexpr uint8_t kAVCRecord[] = {0x01, 0x42, 0x00, 0x1E, 0xFF, 0xE1, 0x00, 0x04, 0x67, 0x42,
                                  0x00, 0x1E, 0x01, 0x00, 0x04, 0x68, 0xCE, 0x3C, 0x80};
// The stream's audio, where a bench has it: AAC-LC, 44.1 kHz mono, 1024 samples a frame (~23 ms,
// ~43 frames a second) of kAudioFrameBytes raw bytes each (64 kbit/s), each with its ADTS header.
constexpr int kAudioSampleRate = 44100;
constexpr int kAudioSamplesPerFrame = 1024;
constexpr int kAudioFrameBytes = 186;
// Its AudioSpecificConfig: object type 2 (LC), sampling frequency index 4 (44.1 kHz), one channel.
constexpr uint8_t kAACConfig[] = {0x12, 0x08};
// The stream's name at the program with the camera's audio beside it.
constexpr const char kStreamWithAudioName[] = "device_3101_camera_1_mic_1";

template <class Probe>
bool WaitFor(Probe probe, int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!probe()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Makes `manager` and starts it on loopback, polled by one thread (one core), with an access file that
// knows device `iDeviceId` (password "secret") and gives level 6 to everyone else. The listening TCP
// port, or 0 when it did not start.
inline uint16_t StartLoopbackRelay(CSocketTrafficListener& traffic, CSocketConnectionsProvider& provider,
                                   CStickyPtr<CMessagingProtocolManagement>& manager, int iDeviceId,
                                   bool bPlayersAsLiveViewers = false) {
    char accessPath[] = "/tmp/qvx-bench-access-XXXXXX";
    const int accessFd = ::mkstemp(accessPath);
    if (accessFd < 0) return 0;
    const std::string access = "<Access DefaultLevel='6'><Device ID='" + std::to_string(iDeviceId) +
                               "' Password='secret'/></Access>";
    const bool written =
        ::write(accessFd, access.data(), access.size()) == static_cast<ssize_t>(access.size());
    ::fchmod(accessFd, 0600);
    ::close(accessFd);
    CMessagingProtocolManagement::PrepareProcessNetworking(&provider, &traffic);
    manager = MakeSticky<CMessagingProtocolManagement>();
    manager->Initialize();
    manager->SetNetworkTimeEnabled(false);
    manager->SetPlayersAsLiveViewers(bPlayersAsLiveViewers);
    manager->StartPolling(&traffic, 1);
    const bool loaded = written && manager->LoadAccessFile(accessPath);
    ::unlink(accessPath);
    if (!loaded || !manager->StartServers(&provider, "127.0.0.1", 0, 0)) return 0;
    return static_cast<uint16_t>(manager->GetListeningTCPPort());
}

inline bool SendAll(int fd, const void* p, size_t n) {
    return bench::SendAll(fd, static_cast<const char*>(p), n);
}

// What RunBatches leaves for its caller's counters.
struct SBatchRun {
    bool bOk = false;            // false: the run was ended with SkipWithError
    double cpuSeconds = 0;       // the serving side's CPU over the measured iterations
    double clientHeapBytes = 0;  // what the loop's own buffers hold (not the server's, if in process)
};

// The measuring loop of the relay benches. Each iteration sends `batchSize` items made by
// `item(index)` (the index counts up over the run) from the device conversation `device` in one call,
// then reads the whole batch back at every monitor with `read(fd, batchSize, pending)`, where `pending`
// keeps what that monitor read past its last whole item. `serverCPU` gives the serving side's CPU
// seconds so far. A monitor that gets nothing for 30 s, or a lost conversation, ends the run with
// SkipWithError instead of hanging it.
inline SBatchRun RunBatches(benchmark::State& state, int device, const std::vector<int>& monitors,
                            int batchSize, const std::function<std::string(uint32_t)>& item,
                            const std::function<bool(int, int, std::string&)>& read,
                            const std::function<double()>& serverCPU) {
    SBatchRun run;
    std::vector<std::string> pending(monitors.size());
    for (int fd : monitors) {
        timeval timeout{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    uint32_t index = 0;
    std::string batch;
    const double cpuStart = serverCPU();
    for (auto _ : state) {
        batch.clear();
        for (int i = 0; i < batchSize; ++i) batch += item(index++);
        if (!SendAll(device, batch.data(), batch.size())) {
            state.SkipWithError("device conversation lost");
            return run;
        }
        for (size_t m = 0; m < monitors.size(); ++m) {
            if (!read(monitors[m], batchSize, pending[m])) {
                state.SkipWithError("monitor conversation lost");
                return run;
            }
        }
    }
    run.cpuSeconds = serverCPU() - cpuStart;
    run.clientHeapBytes = static_cast<double>(batch.capacity());
    for (const std::string& p : pending) run.clientHeapBytes += static_cast<double>(p.capacity());
    run.bOk = true;
    return run;
}

inline bool ReadExactly(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

inline double ProcessCPUSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User + system CPU of a process or thread, from its /proc stat file (clock ticks).
inline double StatCPUSeconds(const std::string& path) {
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

// Time on CPU of a thread or process's main thread from its schedstat file (nanoseconds, finer than
// the clock ticks of the stat file); 0 when it is unknown.
inline double SchedCPUSeconds(const std::string& path) {
    std::ifstream in(path);
    double ns = 0;
    return (in >> ns) ? ns / 1e9 : 0.0;
}

inline double ThreadCPUSeconds(int32_t tid) {
    return tid > 0 ? SchedCPUSeconds("/proc/self/task/" + std::to_string(tid) + "/schedstat") : 0.0;
}

// A process's CPU seconds, all its threads (user + system, clock ticks; nginx here runs one thread,
// whose finer schedstat figure is taken when the process has only that one).
inline double OtherProcessCPUSeconds(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream status(dir + "/status");
    std::string line;
    int threads = 0;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) threads = std::atoi(line.c_str() + 8);
    return threads == 1 ? SchedCPUSeconds(dir + "/schedstat") : StatCPUSeconds(dir + "/stat");
}

// Resident set of process `pid` ("self" when 0) in bytes, from VmRSS.
inline double ResidentBytes(pid_t pid = 0) {
    std::ifstream in(pid > 0 ? "/proc/" + std::to_string(pid) + "/status" : "/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) * 1024.0;
    return 0;
}

// With QVX_BENCH_FIXED_MMAP=1 in the environment, fixes malloc's mmap threshold at 256 KiB for the
// whole program (called before anything allocates): large buffers are then always mapped on their own
// and unmapped on release, so the resident set of a run shows the pages the server touched rather than
// what earlier runs left behind in the heap (glibc otherwise raises the threshold after the first
// large block is freed). It changes the cost of large allocations, so it is for the memory runs only,
// not for the CPU figures.
inline bool FixMmapThresholdIfAsked() {
    const char* value = std::getenv("QVX_BENCH_FIXED_MMAP");
    return value != nullptr && std::string(value) == "1" && ::mallopt(M_MMAP_THRESHOLD, 256 * 1024) == 1;
}

// Bytes this process holds from malloc (in use, not freed): unlike the resident set it does not
// keep what earlier runs in the same process freed.
inline double HeapInUseBytes() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

enum class Protocol { kRTMP, kHTTPFLV };

// Connects one player of `app`/`stream` on 127.0.0.1:`port` and asks to play: an HTTP-FLV GET, or the
// RTMP handshake (read whole here) with connect, createStream and play. Returns the blocking socket
// (the caller closes it), or -1.
inline int ConnectPlayer(Protocol protocol, uint16_t port, const std::string& app,
                         const std::string& stream) {
    const int fd = bench::ConnectLoopback(port);
    if (fd < 0) return -1;
    const auto fail = [fd] {
        ::close(fd);
        return -1;
    };
    if (protocol == Protocol::kHTTPFLV) {
        const std::string request = "GET /" + app + "/" + stream +
                                    ".flv HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nUser-Agent: bench\r\n\r\n";
        return SendAll(fd, request.data(), request.size()) ? fd : fail();
    }
    const auto append = [](RTMPBytes& out, uint32_t dwStreamID, const RTMPBytes& body) {
        const SRTMPChunkHeader header(kRTMPChunkStreamCommand, 0, static_cast<uint32_t>(body.size()),
                                      kRTMPTypeCommandAMF0, dwStreamID);
        return AppendRTMPMessage(out, header, body.data(), static_cast<uint32_t>(body.size()), 128);
    };
    std::vector<uint8_t> c0c1(1 + 1536, 0);
    c0c1[0] = 3;
    for (size_t i = 9; i < c0c1.size(); ++i) c0c1[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> s0s1s2(1 + 2 * 1536);
    if (!SendAll(fd, c0c1.data(), c0c1.size()) || !ReadExactly(fd, s0s1s2.data(), s0s1s2.size()))
        return fail();
    if (!SendAll(fd, s0s1s2.data() + 1, 1536)) return fail();  // C2 echoes S1
    RTMPBytes out, body;
    const std::string tcUrl = "rtmp://127.0.0.1:" + std::to_string(port) + "/" + app;
    if (!BuildRTMPClientConnect(app, tcUrl, &body) || !append(out, 0, body)) return fail();
    if (!BuildRTMPCreateStream(2, &body) || !append(out, 0, body)) return fail();
    if (!BuildRTMPNameCommand("play", 4, stream, &body) || !append(out, 1, body)) return fail();
    return SendAll(fd, out.data(), out.size()) ? fd : fail();
}

// N players of one stream. Each connects and asks to play synchronously; then one thread reads every
// player's socket (epoll) into one shared buffer and counts the bytes per player, so the players'
// own memory and CPU stay small and measurable apart from the server's.
class PlayerSet {
  public:
    ~PlayerSet() { Stop(); }

    bool Add(Protocol protocol, uint16_t port, const std::string& app, const std::string& stream) {
        const int fd = ConnectPlayer(protocol, port, app, stream);
        if (fd < 0) return false;
        m_fds.push_back(fd);
        m_bytes.emplace_back(0);
        return true;
    }

    // Starts the reading thread once every player was added.
    void StartReading() {
        m_epoll = ::epoll_create1(0);
        for (size_t i = 0; i < m_fds.size(); ++i) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = i;
            ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_fds[i], &event);
        }
        m_reader = std::thread([this] {
            pthread_setname_np(pthread_self(), "bench players");
            m_tid.store(static_cast<int32_t>(::gettid()), std::memory_order_release);
            std::vector<uint8_t> buffer(1 << 16);
            std::vector<epoll_event> events(256);
            while (!m_stop.load(std::memory_order_relaxed)) {
                const int n = ::epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), 50);
                for (int e = 0; e < n; ++e) {
                    const size_t i = events[e].data.u64;
                    const ssize_t got = ::recv(m_fds[i], buffer.data(), buffer.size(), MSG_DONTWAIT);
                    if (got > 0)
                        m_bytes[i].fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
                    else if (got == 0 || (errno != EAGAIN && errno != EINTR))
                        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_fds[i], nullptr);
                }
            }
        });
    }

    size_t Size() const { return m_fds.size(); }
    uint64_t Bytes(size_t i) const { return m_bytes[i].load(std::memory_order_relaxed); }
    // The reading thread's CPU seconds so far (0 before it runs).
    double CPUSeconds() const { return ThreadCPUSeconds(m_tid.load(std::memory_order_acquire)); }

    // Ends the reading thread and every connection.
    void Stop() {
        m_stop.store(true);
        if (m_reader.joinable()) m_reader.join();
        for (int fd : m_fds) ::close(fd);
        m_fds.clear();
        if (m_epoll >= 0) ::close(m_epoll);
        m_epoll = -1;
    }

  private:
    std::vector<int> m_fds;
    std::deque<std::atomic<uint64_t>> m_bytes;
    int m_epoll = -1;
    std::thread m_reader;
    std::atomic<bool> m_stop{false};
    std::atomic<int32_t> m_tid{0};
};

inline std::string Frame(const std::string& body) {
    std::string frame("\x01\x2A\x53\xE8", 4);
    const uint32_t n = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) frame += static_cast<char>((n >> (8 * i)) & 0xFF);
    return frame + body;
}

inline std::string Xml(const std::string& body) {
    return std::string("<qvx:Message ") + kNs + ">" + body + "</qvx:Message>";
}

inline void PutU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The stream's frames: a key frame with its parameter sets, and a delta frame (H.264 Annex B).
inline const std::string& KeyFrame() {
    static const std::string key = [] {
        std::string f("\0\0\0\x01\x67\x42\x00\x1E\0\0\0\x01\x68\xCE\x3C\x80\0\0\0\x01\x65", 21);
        f.resize(21 + kFrameBytes, '\x5A');
        return f;
    }();
    return key;
}
inline const std::string& DeltaFrame() {
    static const std::string delta = [] {
        std::string f("\0\0\0\x01\x41", 5);
        f.resize(5 + kFrameBytes, '\x3C');
        return f;
    }();
    return delta;
}

// What device kDevice sends first on its conversation: its login (password "secret", one camera) and
// its status (one 2 Mbit/s, 25 fps H.264 channel; with `bAudio` also one AAC microphone, 44.1 kHz mono).
inline std::string DeviceIntroduction(bool bAudio = false) {
    const std::string audio =
        bAudio ? "<qvx:AudioChannels><qvx:AudioChannel><qvx:Name>Microphone</qvx:Name><qvx:Enable>true</"
                 "qvx:Enable>"
                 "<qvx:Bitrate>64000</qvx:Bitrate><qvx:SampleRate>44100</qvx:SampleRate>"
                 "<qvx:NumberOfChannels>1</qvx:NumberOfChannels><qvx:CompressionAlgorithm>AAC"
                 "</qvx:CompressionAlgorithm></qvx:AudioChannel></qvx:AudioChannels>"
               : "";
    return Frame(Xml("<qvx:CaptureDeviceConfig qvx:DeviceModel=\"bench\" qvx:SoftwareVersion=\"1.0\" "
                     "qvx:DeviceID=\"3101\" qvx:Password=\"secret\"><qvx:VideoChannels qvx:Quantity=\"1\"/>"
                     "</qvx:CaptureDeviceConfig>")) +
           Frame(Xml(
               "<qvx:CaptureDeviceStatus qvx:DeviceID=\"3101\"><qvx:Name>Bench</qvx:Name>"
               "<qvx:VideoChannels><qvx:VideoChannel><qvx:Name>Camera</qvx:Name><qvx:Enable>true</qvx:Enable>"
               "<qvx:ImageSize qvx:Width=\"320\" qvx:Height=\"240\"/><qvx:Bitrate>2000000</qvx:Bitrate>"
               "<qvx:FrameRate>25</qvx:FrameRate><qvx:CompressionAlgorithm>H264</qvx:CompressionAlgorithm>"
               "</qvx:VideoChannel></qvx:VideoChannels>" +
               audio + "</qvx:CaptureDeviceStatus>"));
}

// One frame `data` at `timestamp` (microseconds) as device kDevice's media packets, cut into packets
// of kFragmentBytes (first 0x01, last 0x02; key and parameter-set flags 0x08 / 0x10 on every packet
// of a key frame), as a camera sends them; `packetIndex` numbers them and counts on. `type` is the
// packet type: 1 video (channel 0 of the camera), 2 audio (the microphone's; its own index count).
inline std::string DevicePackets(const std::string& data, uint64_t timestamp, bool bKey,
                                 uint32_t& packetIndex, char type = 1) {
    std::string batch;
    for (size_t at = 0; at < data.size(); at += kFragmentBytes) {
        const size_t n = std::min<size_t>(kFragmentBytes, data.size() - at);
        uint32_t flags = (bKey ? 0x18u : 0u) | (at == 0 ? 0x01u : 0u) | (at + n == data.size() ? 0x02u : 0u);
        std::string body = "QVX";
        body += type;
        body += static_cast<char>(2);
        PutU32(body, kDevice);
        PutU32(body, 0);
        PutU32(body, packetIndex++);
        PutU32(body, flags);
        PutU32(body, static_cast<uint32_t>(n));
        PutU32(body, static_cast<uint32_t>(timestamp));
        PutU32(body, static_cast<uint32_t>(timestamp >> 32));
        body.append(data, at, n);
        batch += Frame(body);
    }
    return batch;
}

// A relay server on loopback with one known device (one H.264 camera), guests allowed, polled by one
// thread.
struct Server {
    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    CStickyPtr<CMessagingProtocolManagement> manager;
    int device = -1;
    uint16_t port = 0;
    uint32_t packetIndex = 0;

    bool Start(bool bPlayersAsLiveViewers, bool bAudio = false) {
        port =
            StartLoopbackRelay(traffic, provider, manager, static_cast<int>(kDevice), bPlayersAsLiveViewers);
        if (port == 0) return false;
        device = bench::ConnectLoopback(port);
        if (device < 0 || !bench::SendAll(device, DeviceIntroduction(bAudio))) return false;
        return WaitFor([&] {
            CCaptureDeviceStatus known;
            return manager->GetLastDeviceStatus(static_cast<int32_t>(kDevice), &known) &&
                   known.VideoChannels.size() == 1;
        });
    }

    // The guests that play (RTMP and HTTP-FLV players on the default path).
    size_t GuestsPlaying() const {
        size_t n = 0;
        for (auto& guest : manager->GetGuestMonitorChannelsMap()->GetChannels(nullptr))
            if (guest->GetState() == CGuestMonitorChannel::gsPlaying) ++n;
        return n;
    }

    // One stream second (a key frame, then 24 delta frames) from frame `*index`, given straight to
    // the live distribution.
    void FeedLiveSecond(int64_t* index) {
        for (int i = 0; i < kFramesPerSecond; ++i, ++*index) {
            const std::string& data = i == 0 ? KeyFrame() : DeltaFrame();
            SLiveMediaFrame frame;
            frame.m_bVideo = true;
            frame.m_llTimeUs = 1'000'000 + *index * (1'000'000 / kFramesPerSecond);
            frame.m_dwFlags = i == 0 ? 0x1B : 0x03;
            frame.m_pData = reinterpret_cast<const uint8_t*>(data.data());
            frame.m_dwLength = static_cast<uint32_t>(data.size());
            manager->DistributeLiveFrame(SMediaStreamKey{static_cast<int32_t>(kDevice), 1, 0}, frame,
                                         kAVCRecord, sizeof(kAVCRecord));
        }
    }

    // One frame as the device's media packets (DevicePackets).
    std::string DevicePackets(const std::string& data, uint64_t timestamp, bool bKey) {
        return players::DevicePackets(data, timestamp, bKey, packetIndex);
    }

    // One stream second (a key frame, then 24 delta frames) from frame `*index`, sent by the device as
    // its own media packets over its conversation.
    bool FeedDeviceSecond(int64_t* index) {
        std::string batch;
        for (int i = 0; i < kFramesPerSecond; ++i, ++*index) {
            const uint64_t timestamp =
                1'000'000ull + static_cast<uint64_t>(*index) * (1'000'000 / kFramesPerSecond);
            batch += DevicePackets(i == 0 ? KeyFrame() : DeltaFrame(), timestamp, i == 0);
        }
        return bench::SendAll(device, batch);
    }

    ~Server() {
        if (device >= 0) ::close(device);
        if (manager) {
            manager->DisconnectEverything();
            manager->ReleaseAllResources();
        }
    }
};

// nginx on a free port with its RTMP module: application "live" relays what is published to its
// players. One worker process in the foreground (no master), so its pid is the serving process.
struct Nginx {
    pid_t pid = -1;
    std::string dir;
    uint16_t port = 0;

    bool Start() {
        if (::access(kNginxModule, R_OK) != 0) return false;
        char path[] = "/tmp/qvx-players-nginx-XXXXXX";
        if (::mkdtemp(path) == nullptr) return false;
        dir = path;
        port = bench::FreeLoopbackPort();
        std::ofstream(dir + "/nginx.conf")
            << "load_module " << kNginxModule << ";\ndaemon off; master_process off; "
            << "worker_rlimit_nofile 8192;\npid " << dir << "/nginx.pid;\nerror_log " << dir
            << "/error.log;\nevents { worker_connections 4096; }\nrtmp { server { listen 127.0.0.1:" << port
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

// Starts nginx's RTMP module pinned to `core` (any core when negative) and `feeder`, a relay server
// that publishes its camera's live stream (with its microphone when `bAudio`) to nginx through a
// client stream ("/live/bench"). nullptr once the client stream publishes, else what failed.
inline const char* StartNginxPublisher(Nginx& nginx, Server& feeder, int core, bool bAudio = false) {
    if (!nginx.Start()) return "nginx with the RTMP module did not start (libnginx-mod-rtmp)";
    if (core >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(core, &set);
        ::sched_setaffinity(nginx.pid, sizeof(set), &set);
    }
    if (!feeder.Start(true, bAudio)) return "server did not start";
    const std::string address = "rtmp://127.0.0.1:" + std::to_string(nginx.port) + "/live/bench";
    if (feeder.manager->StartLiveStreamToServer(address, static_cast<int32_t>(kDevice), 0, bAudio ? 0 : -1) ==
            0 ||
        !WaitFor([&] { return feeder.manager->GetLiveViewers()->CountPlaying() == 1; }))
        return "client stream to nginx not publishing";
    return nullptr;
}

// Starts nginx's RTMP module and the relay server, and has the server publish its camera's live stream
// to nginx through a client stream ("/live/bench"), with one stream second already pushed. False after
// telling `state` why the row is skipped.
inline bool StartNginxFedByClientStream(benchmark::State& state, Nginx& nginx, Server& server,
                                        int64_t* index) {
    if (const char* failure = StartNginxPublisher(nginx, server, -1)) {
        state.SkipWithError(failure);
        return false;
    }
    server.FeedLiveSecond(index);
    ::usleep(200'000);
    return true;
}

// Pushes stream seconds with `feed` while the benchmark runs; each second ends when every player has
// read at least the payload pushed so far (the protocols' framing only adds bytes). Counters: the
// serving process's CPU per player per second of media, players one core serves at the stream's
// rate, and memory per player: `memory()` of the serving process now minus `memoryBase` (taken
// before the players came), divided by the players.
inline void Run(benchmark::State& state, const std::function<bool(int64_t*)>& feed, PlayerSet& players,
                int64_t* index, const std::function<double()>& serverCPU,
                const std::vector<std::pair<std::string, std::function<double()>>>& memory,
                const std::vector<double>& memoryBase) {
    players.StartReading();
    // Warm-up: the players have started (a key frame reached them) before the measured seconds.
    std::vector<uint64_t> base(players.Size());
    for (int attempt = 0;; ++attempt) {
        if (!feed(index)) {
            state.SkipWithError("feeding the stream failed");
            return;
        }
        if (WaitFor(
                [&] {
                    for (size_t i = 0; i < players.Size(); ++i)
                        if (players.Bytes(i) < static_cast<uint64_t>(kFrameBytes) * (kFramesPerSecond - 1))
                            return false;
                    return true;
                },
                attempt < 4 ? 2 : 30))
            break;
        if (attempt == 4) {
            state.SkipWithError("players did not start");
            return;
        }
    }
    for (size_t i = 0; i < players.Size(); ++i) base[i] = players.Bytes(i);
    uint64_t expected = 0;
    const double cpuStart = serverCPU();
    for (auto _ : state) {
        if (!feed(index)) {
            state.SkipWithError("feeding the stream failed");
            return;
        }
        expected += static_cast<uint64_t>(kFrameBytes) * kFramesPerSecond;
        if (!WaitFor([&] {
                for (size_t i = 0; i < players.Size(); ++i)
                    if (players.Bytes(i) - base[i] < expected) return false;
                return true;
            })) {
            state.SkipWithError("a player fell behind");
            return;
        }
    }
    const double cpu = serverCPU() - cpuStart;
    const double n = static_cast<double>(players.Size());
    const double streamSeconds = static_cast<double>(state.iterations());
    state.counters["server_cpu_s"] = cpu;
    state.counters["cpu_us_per_player_media_s"] = cpu > 0 ? cpu * 1e6 / (n * streamSeconds) : 0.0;
    state.counters["players_per_core"] = cpu > 0 ? n * streamSeconds / cpu : 0.0;
    for (size_t m = 0; m < memory.size(); ++m)
        state.counters[memory[m].first] = (memory[m].second() - memoryBase[m]) / n / 1024.0;
    state.SetBytesProcessed(state.iterations() * kFrameBytes * kFramesPerSecond *
                            static_cast<int64_t>(players.Size()));
}

}  // namespace players
