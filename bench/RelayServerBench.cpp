// bench-links: qvx_server
// XML messages per second through the relay server on one core, against a plain single-threaded
// epoll echo server written in C style in this same program, both on loopback. Each iteration sends
// one batch of "Test Message" documents on every client conversation and reads one whole document
// back per message: the relay server parses each document, dispatches it to its maintenance handler
// and writes a "Test Message Received" document; the echo server returns the bytes it read. Both
// servers are served by one thread, so the items per second are per core. The relay server is run
// with a number of idle conversations held open beside the active ones (its argument), which also
// shows how many idle conversations it holds.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/LoopbackClient.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "server/MessagingProtocolManagement.h"
#include "server/collections/ConnectionContextsSet.h"

namespace {

using bench::ConnectLoopback;

constexpr int kClients = 8;  // active conversations
constexpr int kBatch = 16;   // messages in flight per conversation per iteration
constexpr const char kEnd[] = "</qvx:Message>";
constexpr const char kPing[] =
    "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\"><qvx:MaintenanceMessage qvx:Type=\"Test "
    "Message\"/></qvx:Message>";

// Sends `count` pings and reads until `count` end markers arrived. False on a closed connection.
bool Exchange(int fd, int count, std::string& pending) {
    std::string batch;
    for (int i = 0; i < count; ++i) batch += kPing;
    if (::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(batch.size()))
        return false;
    int seen = 0;
    char buffer[65536];
    while (seen < count) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return false;
        pending.append(buffer, static_cast<size_t>(n));
        size_t at;
        while ((at = pending.find(kEnd)) != std::string::npos) {
            pending.erase(0, at + sizeof(kEnd) - 1);
            ++seen;
        }
    }
    return true;
}

// ---- the comparison: a bare epoll echo server on one thread ----

struct EchoServer {
    int listenFd = -1;
    int epollFd = -1;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;

    void Start() {
        listenFd = bench::ListenLoopback(1024, port, SOCK_NONBLOCK);
        epollFd = ::epoll_create1(0);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = listenFd;
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &event);
        thread = std::thread([this] { Run(); });
    }
    void Run() {
        epoll_event events[256];
        char buffer[65536];
        while (!stop.load()) {
            const int n = ::epoll_wait(epollFd, events, 256, 50);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == listenFd) {
                    int client;
                    while ((client = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                        const int one = 1;
                        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                        epoll_event event{};
                        event.events = EPOLLIN;
                        event.data.fd = client;
                        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, client, &event);
                    }
                    continue;
                }
                const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
                if (got <= 0) {
                    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
                    ::close(fd);
                    continue;
                }
                ssize_t sent = 0;
                while (sent < got) {  // loopback with small batches: the send buffer has room
                    const ssize_t m =
                        ::send(fd, buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
                    if (m <= 0) break;
                    sent += m;
                }
            }
        }
    }
    void Stop() {
        stop.store(true);
        if (thread.joinable()) thread.join();
        ::close(epollFd);
        ::close(listenFd);
    }
};

void RunClients(benchmark::State& state, uint16_t port) {
    std::vector<int> clients;
    std::vector<std::string> pending(kClients);
    for (int i = 0; i < kClients; ++i) clients.push_back(ConnectLoopback(port));
    for (auto _ : state) {
        for (int i = 0; i < kClients; ++i) {
            if (clients[i] < 0 || !Exchange(clients[i], kBatch, pending[i])) {
                state.SkipWithError("conversation lost");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kClients * kBatch);
    for (int fd : clients) ::close(fd);
}

void BM_RelayServerXMLMessages(benchmark::State& state) {
    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    CMessagingProtocolManagement::PrepareProcessNetworking(&provider, &traffic);
    CStickyPtr<CMessagingProtocolManagement> manager = MakeSticky<CMessagingProtocolManagement>();
    manager->Initialize();
    manager->SetNetworkTimeEnabled(false);
    manager->StartPolling(&traffic, 1);  // one core
    if (!manager->StartServers(&provider, "127.0.0.1", 0, 0)) {
        state.SkipWithError("servers did not start");
        return;
    }
    const uint16_t port = static_cast<uint16_t>(manager->GetListeningTCPPort());
    std::vector<int> idle;
    for (int64_t i = 0; i < state.range(0); ++i) idle.push_back(ConnectLoopback(port));
    // The idle conversations the server holds, once it has accepted them all (at most 10 s).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (static_cast<int64_t>(manager->GetConnectionContextsSet()->GetCount()) < state.range(0) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.counters["idle_held"] = static_cast<double>(manager->GetConnectionContextsSet()->GetCount());
    RunClients(state, port);
    for (int fd : idle) ::close(fd);
    manager->DisconnectEverything();
    manager->ReleaseAllResources();
}
BENCHMARK(BM_RelayServerXMLMessages)->Arg(0)->Arg(500)->UseRealTime();

void BM_EpollEchoServer(benchmark::State& state) {
    EchoServer server;
    server.Start();
    std::vector<int> idle;
    for (int64_t i = 0; i < state.range(0); ++i) idle.push_back(ConnectLoopback(server.port));
    RunClients(state, server.port);
    for (int fd : idle) ::close(fd);
    server.Stop();
}
BENCHMARK(BM_EpollEchoServer)->Arg(0)->Arg(500)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
