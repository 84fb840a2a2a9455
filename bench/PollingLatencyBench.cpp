// bench-links: qvx_network
// Latency from a datagram's arrival to its handler with one polling thread serving 10,000 idle and
// 100 active loopback UDP sockets: the system's polling thread (scheduler pass, socket handlers
// manager over per-thread one-shot epoll) against a bare level-triggered epoll loop and a bare poll(2)
// loop over the same sockets. Each iteration sends one datagram to the next active socket and times
// the interval from just before the send (loopback queues the datagram on the receiver before sendto
// returns) to the moment the serving thread has read it.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "foundation/Scheduler.h"
#include "network/ManagementPollingThread.h"
#include "network/PollingContext.h"
#include "network/SocketTrafficListener.h"
#include "platform/Socket.h"

namespace {

constexpr int kIdleSockets = 10'000;
constexpr int kActiveSockets = 100;
constexpr int kSockets = kIdleSockets + kActiveSockets;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What a serving thread reports: how many datagrams it has read, and when it read the last one.
std::atomic<uint64_t> g_handled{0};
std::atomic<int64_t> g_handledAtNs{0};

void ReadOne(platform::SocketHandle socket) {
    char buffer[64];
    const platform::DatagramResult got = platform::ReceiveFrom(socket, buffer, sizeof(buffer));
    if (got.bytes >= 0) {
        g_handledAtNs.store(NowNs(), std::memory_order_release);
        g_handled.fetch_add(1, std::memory_order_acq_rel);
    }
}

// 10,100 bound loopback sockets (the first kActiveSockets receive the traffic) and one sender.
struct SocketSet {
    SocketSet() {
        if (platform::RaiseOpenDescriptorLimit(kSockets + 256) < kSockets + 64) {
            std::fprintf(stderr, "descriptor limit too low for %d sockets\n", kSockets);
            return;
        }
        for (int i = 0; i < kSockets; ++i) {
            platform::UniqueSocket socket(platform::OpenSocket(platform::SocketKind::kDatagram));
            platform::Bind(socket.Get(), platform::Ipv4Endpoint{platform::Ipv4LoopbackAddress(), 0});
            platform::Ipv4Endpoint bound;
            platform::GetLocalEndpoint(socket.Get(), &bound);
            ports.push_back(bound.port);
            sockets.push_back(std::move(socket));
        }
        sender.Reset(platform::OpenSocket(platform::SocketKind::kDatagram));
        ok = true;
    }
    std::vector<platform::UniqueSocket> sockets;
    std::vector<uint16_t> ports;
    platform::UniqueSocket sender;
    bool ok = false;
};

SocketSet& Sockets() {
    static SocketSet set;
    return set;
}

// Sends to active socket `index` and waits for the serving thread to read it. Returns the latency in
// seconds, or a negative value when nothing was read within a second.
double SendAndTime(SocketSet& set, int index) {
    const uint64_t before = g_handled.load(std::memory_order_acquire);
    const char payload[8] = {};
    const int64_t sentAt = NowNs();
    platform::SendTo(set.sender.Get(), payload, sizeof(payload),
                     platform::Ipv4Endpoint{platform::Ipv4LoopbackAddress(), set.ports[static_cast<size_t>(index)]});
    const int64_t giveUp = sentAt + 1'000'000'000;
    while (g_handled.load(std::memory_order_acquire) == before) {
        if (NowNs() > giveUp) return -1.0;
    }
    return static_cast<double>(g_handledAtNs.load(std::memory_order_acquire) - sentAt) * 1e-9;
}

template <class Loop>
void RunLatency(benchmark::State& state, Loop& loop) {
    SocketSet& set = Sockets();
    if (!set.ok) {
        state.SkipWithError("sockets could not be made");
        return;
    }
    // The first kActiveSockets sockets take the traffic; state.range(0) idle ones are served besides.
    loop.Start(set, kActiveSockets + static_cast<int>(state.range(0)));
    int next = 0;
    for (auto _ : state) {
        const double seconds = SendAndTime(set, next);
        next = (next + 1) % kActiveSockets;
        if (seconds < 0) {
            state.SkipWithError("a datagram was not served within a second");
            break;
        }
        state.SetIterationTime(seconds);
    }
    loop.Stop();
}

// The system's loop: CManagementPollingThread over a CSocketTrafficListener with every socket
// registered, and the owner's scheduler polled on every pass.
class CDatagramReader : public ISocketTrafficHandler {
public:
    explicit CDatagramReader(platform::SocketHandle socket) : m_socket(socket) {}
    uint32_t GetWantedEvents() override { return kWantInput; }
    platform::SocketHandle GetSocket() override { return m_socket; }
    void* HandleInput() override {
        ReadOne(m_socket);
        return nullptr;
    }
    void ProcessInput(void*) override {}
    void HandleOutput() override {}
    void HandleError() override {}

private:
    platform::SocketHandle m_socket;
};

class CBenchContext : public IPollingContext {
public:
    CBenchContext() : m_scheduler(MakeSticky<CScheduler>()) {}
    IScheduler* GetScheduler() override { return m_scheduler.Get(); }

private:
    CStickyPtr<CScheduler> m_scheduler;
};

struct SystemLoop {
    void Start(SocketSet& set, int count) {
        for (int i = 0; i < count; ++i) {
            auto& socket = set.sockets[static_cast<size_t>(i)];
            readers.push_back(MakeSticky<CDatagramReader>(socket.Get()));
            listener.AddHandler(readers.back().Get());
        }
        thread->SetContext(context.Get());
        thread->SetSocketTrafficListener(&listener);
        thread->Start(CManagementPollingThread::kThreadName, 0);
        while (thread->GetRunningLoops() == 0) std::this_thread::yield();
        // One full pass so that every socket is armed before timing starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    void Stop() {
        thread->Stop();
        thread->WaitForExit(INFINITE);
        for (auto& reader : readers) listener.RemoveHandler(reader.Get());
    }
    CStickyPtr<CBenchContext> context = MakeSticky<CBenchContext>();
    CStickyPtr<CManagementPollingThread> thread = MakeSticky<CManagementPollingThread>();
    CSocketTrafficListener listener;
    std::vector<CStickyPtr<CDatagramReader>> readers;
};

// A bare level-triggered epoll loop: all sockets registered once, 100 ms waits, read what is ready.
struct BareEpollLoop {
    void Start(SocketSet& set, int count) {
        epoll = epoll_create1(EPOLL_CLOEXEC);
        for (int i = 0; i < count; ++i) {
            auto& socket = set.sockets[static_cast<size_t>(i)];
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = socket.Get();
            epoll_ctl(epoll, EPOLL_CTL_ADD, socket.Get(), &event);
        }
        worker = std::thread([this] {
            epoll_event ready[256];
            while (!stop.load(std::memory_order_acquire)) {
                const int count = epoll_wait(epoll, ready, 256, 100);
                for (int i = 0; i < count; ++i) ReadOne(ready[i].data.fd);
            }
        });
    }
    void Stop() {
        stop = true;
        worker.join();
        platform::CloseSocket(epoll);
    }
    int epoll = -1;
    std::atomic<bool> stop{false};
    std::thread worker;
};

// A bare poll(2) loop over one array of every socket, 100 ms waits, scanning for the ready ones.
struct BarePollLoop {
    void Start(SocketSet& set, int count) {
        for (int i = 0; i < count; ++i) entries.push_back(pollfd{set.sockets[static_cast<size_t>(i)].Get(), POLLIN, 0});
        worker = std::thread([this] {
            while (!stop.load(std::memory_order_acquire)) {
                int count = poll(entries.data(), entries.size(), 100);
                for (size_t i = 0; i < entries.size() && count > 0; ++i) {
                    if (entries[i].revents & POLLIN) {
                        ReadOne(entries[i].fd);
                        --count;
                    }
                }
            }
        });
    }
    void Stop() {
        stop = true;
        worker.join();
    }
    std::vector<pollfd> entries;
    std::atomic<bool> stop{false};
    std::thread worker;
};

void BM_PollingThread_100Active(benchmark::State& state) {
    SystemLoop loop;
    RunLatency(state, loop);
}
void BM_BareEpoll_100Active(benchmark::State& state) {
    BareEpollLoop loop;
    RunLatency(state, loop);
}
void BM_BarePoll_100Active(benchmark::State& state) {
    BarePollLoop loop;
    RunLatency(state, loop);
}

// The argument is the number of idle sockets served besides the 100 active ones.
BENCHMARK(BM_PollingThread_100Active)->Arg(0)->Arg(1000)->Arg(kIdleSockets)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20000);
BENCHMARK(BM_BareEpoll_100Active)->Arg(0)->Arg(kIdleSockets)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20000);
BENCHMARK(BM_BarePoll_100Active)->Arg(0)->Arg(kIdleSockets)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5000);

}  // namespace

BENCHMARK_MAIN();
