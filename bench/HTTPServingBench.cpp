// bench-links: qvx_server
// The relay server's HTTP serving against nginx, side by side on loopback, as cost per request on
// the serving side's CPU (so a shared machine moves the figures less than wall time): a small stored
// file ("/SoftwareUpdates/small.bin", 4 KiB, the same file from the same folder for nginx), the status
// page "/" (nginx serves a copy fetched first), and the accepting of new conversations while N idle
// TCP conversations are held open (each new one asks for the status page once, so that it is known to
// have been accepted, and is closed again).
//
// The client side is this program's benchmark thread: one keep-alive conversation asking one request
// at a time. The relay server's CPU is this process's minus the benchmark thread's; nginx's is its
// one process's (a single worker in the foreground, no master). Pin the whole program to one core
// (`taskset -c 5`) so that both sides share the same core; scripts/bench.sh runs it with interleaved
// repetitions and prints the ratios of the medians (cpu_us_per_request: relay server ÷ nginx).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/LoopbackClient.h"
#include "bench/RelayPlayersSupport.h"
#include "foundation/Utf8.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "server/MessagingProtocolManagement.h"

namespace {

constexpr size_t kSmallFileBytes = 4096;
constexpr size_t kLargeFileBytes = 8 * 1024 * 1024;
constexpr int kRequestsPerIteration = 100;
constexpr int kLargeRequestsPerIteration = 5;
constexpr int kAcceptsPerIteration = 50;

double ThisThreadCPUSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Reads one HTTP reply (header and a Content-Length body) from the blocking `fd` into `*reply`'s
// storage; false when the connection fails or the reply has no length.
bool ReadReply(int fd, std::string* buffer) {
    buffer->clear();
    size_t headerEnd = std::string::npos;
    size_t total = 0;
    char chunk[16384];
    for (;;) {
        if (headerEnd == std::string::npos) {
            headerEnd = buffer->find("\r\n\r\n");
            if (headerEnd != std::string::npos) {
                const size_t at = buffer->find("Content-Length: ");
                if (at == std::string::npos || at > headerEnd) return false;
                total = headerEnd + 4 + static_cast<size_t>(std::atoll(buffer->c_str() + at + 16));
            }
        }
        if (headerEnd != std::string::npos && buffer->size() >= total) return buffer->size() == total;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer->append(chunk, static_cast<size_t>(n));
    }
}

std::string Request(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n\r\n";
}

// The relay server (polled by one thread) and nginx (one foreground worker) over one folder.
struct SServers {
    SServers() {
        char szTemplate[] = "/tmp/qvx-bench-serving-XXXXXX";
        if (::mkdtemp(szTemplate) == nullptr) return;
        directory = szTemplate;
        std::string bytes(kSmallFileBytes, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
        std::ofstream(directory + "/small.bin", std::ios::binary) << bytes;
        bytes.resize(kLargeFileBytes);
        for (size_t i = kSmallFileBytes; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
        std::ofstream(directory + "/large.bin", std::ios::binary) << bytes;

        CMessagingProtocolManagement::PrepareProcessNetworking(&provider, &traffic);
        manager = MakeSticky<CMessagingProtocolManagement>();
        manager->Initialize();
        manager->SetNetworkTimeEnabled(false);
        manager->SetFileTransferRoots(UTF8ToWide(directory), UTF8ToWide(directory), UTF8ToWide(directory));
        manager->StartPolling(&traffic, 1);
        if (!manager->StartServers(&provider, "127.0.0.1", 0, 0)) return;
        ourPort = static_cast<uint16_t>(manager->GetListeningTCPPort());

        // The status page as our server shows it now, for nginx to serve the same bytes.
        const int fd = bench::ConnectLoopback(ourPort);
        std::string reply;
        if (fd < 0 || !bench::SendAll(fd, Request("/")) || !ReadReply(fd, &reply)) return;
        ::close(fd);
        std::ofstream(directory + "/index.html", std::ios::binary) << reply.substr(reply.find("\r\n\r\n") + 4);

        nginxPort = bench::FreeLoopbackPort();
        std::ofstream(directory + "/nginx.conf")
            << "daemon off; master_process off; worker_rlimit_nofile 30000;\npid " << directory
            << "/nginx.pid;\nerror_log " << directory << "/error.log;\nevents { worker_connections 25000; }\n"
            << "http {\n access_log off;\n sendfile on;\n tcp_nopush on;\n default_type text/html;\n"
            << " keepalive_requests 1000000;\n client_body_temp_path " << directory << ";\n proxy_temp_path "
            << directory << ";\n fastcgi_temp_path " << directory << ";\n uwsgi_temp_path " << directory
            << ";\n scgi_temp_path " << directory << ";\n server {\n  listen 127.0.0.1:" << nginxPort
            << " backlog=4096;\n  root " << directory << ";\n  index index.html;\n  location /SoftwareUpdates/ { alias "
            << directory << "/; }\n }\n}\n";
        nginxPid = ::fork();
        if (nginxPid == 0) {
            ::execlp("nginx", "nginx", "-p", directory.c_str(), "-e", (directory + "/error.log").c_str(), "-c",
                     (directory + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (nginxPid > 0 && !players::WaitFor([&] {
                const int c = bench::ConnectLoopback(nginxPort);
                if (c >= 0) ::close(c);
                return c >= 0;
            }))
            nginxPort = 0;
    }
    ~SServers() {
        if (nginxPid > 0) {
            ::kill(nginxPid, SIGTERM);
            ::waitpid(nginxPid, nullptr, 0);
        }
        if (manager) {
            manager->DisconnectEverything();
            manager->ReleaseAllResources();
        }
        std::error_code ignored;
        if (!directory.empty()) std::filesystem::remove_all(directory, ignored);
    }

    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    CStickyPtr<CMessagingProtocolManagement> manager;
    std::string directory;
    uint16_t ourPort = 0;
    uint16_t nginxPort = 0;
    pid_t nginxPid = -1;
};

SServers& Servers() {
    static SServers servers;
    return servers;
}

// The serving side's CPU seconds so far: nginx's process, or this process without this thread.
double ServerCPU(bool bNginx) {
    if (bNginx) return players::OtherProcessCPUSeconds(Servers().nginxPid);
    return players::ProcessCPUSeconds() - ThisThreadCPUSeconds();
}

void SetCounters(benchmark::State& state, double cpu, int64_t count) {
    state.counters["server_cpu_s"] = cpu;
    state.counters["cpu_us_per_request"] = count > 0 ? cpu * 1e6 / static_cast<double>(count) : 0.0;
}

// Keep-alive requests for `path`, `perIteration` per iteration, one at a time; every reply must be
// 200 with the body of the first, or, for a page whose text changes (`bPage`: the relay server's
// status page shows its up time, which grows by a digit or turns into minutes), a whole page.
void RunRequests(benchmark::State& state, bool bNginx, const std::string& path,
                 int perIteration = kRequestsPerIteration, bool bPage = false) {
    const uint16_t port = bNginx ? Servers().nginxPort : Servers().ourPort;
    if (port == 0) {
        state.SkipWithError(bNginx ? "nginx did not start" : "server did not start");
        return;
    }
    const int fd = bench::ConnectLoopback(port);
    const std::string request = Request(path);
    std::string reply;
    if (fd < 0 || !bench::SendAll(fd, request) || !ReadReply(fd, &reply)) {  // warm-up
        state.SkipWithError("first request failed");
        if (fd >= 0) ::close(fd);
        return;
    }
    // Header fields may change between replies (the relay server's keep-alive timeout): the body may not.
    const auto bodySize = [](const std::string& text) { return text.size() - text.find("\r\n\r\n") - 4; };
    const size_t expected = bodySize(reply);
    const auto bodyFits = [&](const std::string& text) {
        return bPage ? text.ends_with("</html>") : bodySize(text) == expected;
    };
    const double cpuStart = ServerCPU(bNginx);
    for (auto _ : state) {
        for (int i = 0; i < perIteration; ++i) {
            if (!bench::SendAll(fd, request) || !ReadReply(fd, &reply) || reply.compare(0, 12, "HTTP/1.1 200") != 0 ||
                !bodyFits(reply)) {
                state.SkipWithError("request failed");
                ::close(fd);
                return;
            }
        }
    }
    SetCounters(state, ServerCPU(bNginx) - cpuStart, state.iterations() * perIteration);
    ::close(fd);
}

void BM_RelayServerSmallFile(benchmark::State& state) {
    RunRequests(state, false, "/SoftwareUpdates/small.bin");
}
void BM_NginxSmallFile(benchmark::State& state) {
    RunRequests(state, true, "/SoftwareUpdates/small.bin");
}
void BM_RelayServerLargeFile(benchmark::State& state) {
    RunRequests(state, false, "/SoftwareUpdates/large.bin", kLargeRequestsPerIteration);
}
void BM_NginxLargeFile(benchmark::State& state) {
    RunRequests(state, true, "/SoftwareUpdates/large.bin", kLargeRequestsPerIteration);
}
void BM_RelayServerStatusPage(benchmark::State& state) {
    RunRequests(state, false, "/", kRequestsPerIteration, true);
}
void BM_NginxStatusPage(benchmark::State& state) {
    RunRequests(state, true, "/", kRequestsPerIteration, true);
}
BENCHMARK(BM_RelayServerSmallFile)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_NginxSmallFile)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RelayServerLargeFile)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_NginxLargeFile)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RelayServerStatusPage)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_NginxStatusPage)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

// state.range(0) idle conversations held open (connected, silent) while each iteration accepts
// kAcceptsPerIteration new ones: all are opened, the last asks for "/" (its answer means every one
// before it was accepted, the listener taking them in order), then all are closed.
void RunAccepts(benchmark::State& state, bool bNginx) {
    const uint16_t port = bNginx ? Servers().nginxPort : Servers().ourPort;
    if (port == 0) {
        state.SkipWithError(bNginx ? "nginx did not start" : "server did not start");
        return;
    }
    std::vector<int> held;
    for (int64_t i = 0; i < state.range(0); ++i) {
        const int fd = bench::ConnectLoopback(port);
        if (fd < 0) break;
        held.push_back(fd);
    }
    const std::string request = Request("/");
    std::string reply;
    bool bFailed = static_cast<int64_t>(held.size()) != state.range(0);
    // The held ones are known accepted once a later one is answered.
    if (!bFailed) {
        const int fd = bench::ConnectLoopback(port);
        bFailed = fd < 0 || !bench::SendAll(fd, request) || !ReadReply(fd, &reply);
        if (fd >= 0) ::close(fd);
    }
    double cpu = 0;
    for (auto _ : state) {
        if (bFailed) break;
        const double cpuStart = ServerCPU(bNginx);
        std::vector<int> fresh;
        for (int i = 0; i < kAcceptsPerIteration && !bFailed; ++i) {
            const int fd = bench::ConnectLoopback(port);
            bFailed = fd < 0;
            if (fd >= 0) fresh.push_back(fd);
        }
        bFailed = bFailed || !bench::SendAll(fresh.back(), request) || !ReadReply(fresh.back(), &reply);
        cpu += ServerCPU(bNginx) - cpuStart;
        for (int fd : fresh) ::close(fd);
    }
    if (bFailed) state.SkipWithError("a conversation failed (descriptor limit?)");
    SetCounters(state, cpu, state.iterations() * kAcceptsPerIteration);
    for (int fd : held) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the servers drop what was closed
}

void BM_RelayServerAcceptWithIdleHeld(benchmark::State& state) {
    RunAccepts(state, false);
}
void BM_NginxAcceptWithIdleHeld(benchmark::State& state) {
    RunAccepts(state, true);
}
BENCHMARK(BM_RelayServerAcceptWithIdleHeld)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_NginxAcceptWithIdleHeld)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5);

// The serving side's memory per idle conversation: state.range(0) conversations opened and held
// silent by a child process (so that this process's descriptors are the server's alone; a later
// conversation asks for "/", so every one before it is known accepted), the growth of the server's
// resident set (nginx: its process; ours: this process) divided by their number. For the relay server
// the growth of the heap in use is reported too: unlike the resident set it does not hide in what
// earlier rows freed. The resident figure is reported for each side's first run only (later ones
// reuse what it freed); run the rows in a process of their own (--benchmark_filter=IdleMemory) for
// resident figures that earlier rows did not warm.
bool HoldIdleConversations(uint16_t port, int64_t count, pid_t* pChild, int* pRelease) {
    int ready[2], release[2];
    if (::pipe(ready) != 0) return false;
    if (::pipe(release) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return false;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        std::vector<int> held;
        bool bOk = true;
        for (int64_t i = 0; i < count && bOk; ++i) {
            const int fd = bench::ConnectLoopback(port);
            bOk = fd >= 0;
            if (fd >= 0) held.push_back(fd);
        }
        std::string reply;
        if (bOk) {
            const int fd = bench::ConnectLoopback(port);
            bOk = fd >= 0 && bench::SendAll(fd, Request("/")) && ReadReply(fd, &reply);
            if (fd >= 0) ::close(fd);
        }
        const char result = bOk ? 1 : 0;
        (void)!::write(ready[1], &result, 1);
        char ignored;
        (void)!::read(release[0], &ignored, 1);  // until the parent closes its end
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char result = 0;
    const bool bOk = child > 0 && ::read(ready[0], &result, 1) == 1 && result == 1;
    ::close(ready[0]);
    *pChild = child;
    *pRelease = release[1];
    return bOk;
}

void RunIdleMemory(benchmark::State& state, bool bNginx) {
    const uint16_t port = bNginx ? Servers().nginxPort : Servers().ourPort;
    if (port == 0) {
        state.SkipWithError(bNginx ? "nginx did not start" : "server did not start");
        return;
    }
    const pid_t pid = bNginx ? Servers().nginxPid : 0;
    double resident = 0, heap = 0;
    bool bFailed = false;
    for (auto _ : state) {
        const double residentStart = players::ResidentBytes(pid);
        const double heapStart = players::HeapInUseBytes();
        pid_t child = -1;
        int release = -1;
        bFailed = !HoldIdleConversations(port, state.range(0), &child, &release);
        resident += players::ResidentBytes(pid) - residentStart;
        heap += players::HeapInUseBytes() - heapStart;
        if (release >= 0) ::close(release);
        if (child > 0) ::waitpid(child, nullptr, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the servers drop what was closed
        if (bFailed) break;
    }
    if (bFailed) state.SkipWithError("a conversation failed (descriptor limit?)");
    const double count = static_cast<double>(state.iterations() * state.range(0));
    // A side's later repetitions reuse what its first one freed: only the first shows resident growth.
    static bool abMeasured[2] = {false, false};
    if (!std::exchange(abMeasured[bNginx ? 1 : 0], true))
        state.counters["resident_bytes_per_conversation"] = resident / count;
    if (!bNginx) state.counters["heap_bytes_per_conversation"] = heap / count;
}

void BM_RelayServerIdleMemory(benchmark::State& state) {
    RunIdleMemory(state, false);
}
void BM_NginxIdleMemory(benchmark::State& state) {
    RunIdleMemory(state, true);
}
BENCHMARK(BM_RelayServerIdleMemory)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NginxIdleMemory)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
