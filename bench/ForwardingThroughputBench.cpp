// bench-links: qvx_sensors qvx_server
// TCP port forwarding through the relay server against a direct loopback connection to the same echo
// service, in this same program. The relay server runs on loopback with the configuration device as
// its local device, forwarding rule 0 to a TCP echo service; a monitor conversation logs in over XML,
// opens a tunnel ("Connect"), then each iteration sends 1 MiB as "Send" commands of 32 KiB
// attachments and reads the echoed bytes back from "Client Data" messages. The direct case writes
// and reads the same 1 MiB on a plain connection to the echo service. Bytes per second count the
// payload carried one way.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/LoopbackClient.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "sensors/WSQVXConfigDevice.h"
#include "server/MessagingProtocolManagement.h"

namespace {

using bench::ConnectLoopback;
using bench::QvxMessage;
using bench::SendAll;

constexpr size_t kChunk = 32 * 1024;       // bytes of one "Send"
constexpr size_t kPerIteration = 1 << 20;  // bytes carried per iteration
constexpr size_t kWindow = 256 * 1024;     // bytes in flight at most
constexpr const char kEnd[] = "</qvx:Message>";

// A blocking echo service on its own thread, one thread per connection.
struct EchoService {
    int listenFd = -1;
    uint16_t port = 0;
    std::thread thread;
    std::vector<std::thread> workers;

    void Start() {
        listenFd = bench::ListenLoopback(16, port);
        thread = std::thread([this] {
            for (;;) {
                const int fd = ::accept(listenFd, nullptr, nullptr);
                if (fd < 0) return;
                workers.emplace_back([fd] {
                    std::vector<char> buffer(1 << 16);
                    for (;;) {
                        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                        if (n <= 0 || !SendAll(fd, buffer.data(), static_cast<size_t>(n))) break;
                    }
                    ::close(fd);
                });
            }
        });
    }
    void Stop() {
        ::shutdown(listenFd, SHUT_RDWR);
        ::close(listenFd);
        thread.join();
        for (std::thread& worker : workers) worker.join();
    }
};

// The monitor's side of the XML conversation: documents, each possibly followed by a zero byte and
// an attachment of its "qvx:DataSize" bytes.
struct MonitorReader {
    int fd = -1;
    std::string data;

    // The next document's text and attachment; false when the conversation closed.
    bool Next(std::string& text, std::string& attachment) {
        for (;;) {
            const size_t end = data.find(kEnd);
            if (end != std::string::npos) {
                const size_t after = end + sizeof(kEnd) - 1;
                size_t size = 0;
                const size_t at = data.find("<qvx:DataSize>");
                if (at != std::string::npos && at < end)
                    size = std::strtoul(data.c_str() + at + 14, nullptr, 10);
                if (size == 0 || data.size() >= after + 1 + size) {
                    text = data.substr(0, after);
                    attachment = size > 0 ? data.substr(after + 1, size) : std::string();
                    data.erase(0, size > 0 ? after + 1 + size : after);
                    return true;
                }
            }
            char buffer[1 << 16];
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) return false;
            data.append(buffer, static_cast<size_t>(n));
        }
    }
};

std::string Command(const char* type, int32_t device, size_t dataSize) {
    std::string body =
        std::string("<qvx:CaptureDeviceCommand qvx:Type=\"") + type + "\" qvx:DeviceID=\"" +
        std::to_string(device) +
        "\" qvx:MonitorsChain=\"0\"><qvx:Index>0</qvx:Index><qvx:ReceiveToken>11</qvx:ReceiveToken>";
    if (dataSize > 0) body += "<qvx:DataSize>" + std::to_string(dataSize) + "</qvx:DataSize>";
    return QvxMessage(body + "</qvx:CaptureDeviceCommand>");
}

void BM_ForwardingThroughTheRelayServer(benchmark::State& state) {
    EchoService echo;
    echo.Start();
    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    CMessagingProtocolManagement::PrepareProcessNetworking(&provider, &traffic);
    CStickyPtr<CMessagingProtocolManagement> manager = MakeSticky<CMessagingProtocolManagement>();
    manager->Initialize();
    manager->SetNetworkTimeEnabled(false);
    CStickyPtr<CWSQVXConfigDevice> device = MakeSticky<CWSQVXConfigDevice>();
    device->SetConnectionsProvider(&provider);
    device->SetForwardingConnectionsProvider(&provider);
    SForwardingRule rule;
    rule.Address = u"127.0.0.1";
    rule.PortNumber = echo.port;
    rule.Protocol = 1;
    device->SetForwardingRules({rule});
    device->SetRelayServer(manager.Get());
    device->Init();
    device->InitIdentity();
    manager->RegisterCaptureDeviceHandler(device.Get());
    manager->StartPolling(&traffic, 2);
    const int32_t deviceId = device->GetConfiguration()->DeviceID;
    MonitorReader monitor;
    std::string text, attachment;
    bool ready = manager->StartServers(&provider, "127.0.0.1", 0, 0);
    if (ready) {
        monitor.fd = ConnectLoopback(static_cast<uint16_t>(manager->GetListeningTCPPort()));
        // Loopback conversations are trusted: the monitor needs no password.
        const std::string login = QvxMessage(
            "<qvx:MonitorIdentification><qvx:UserName>bench</qvx:UserName><qvx:Password>x</qvx:Password>"
            "</qvx:MonitorIdentification>");
        const std::string connect = Command("Connect", deviceId, 0);
        ready = SendAll(monitor.fd, login.data(), login.size()) &&
                SendAll(monitor.fd, connect.data(), connect.size());
        while (ready) {
            ready = monitor.Next(text, attachment);
            if (text.find("Client Connected") != std::string::npos) break;
            if (text.find("Client Disconnected") != std::string::npos) ready = false;
        }
    }
    if (!ready) state.SkipWithError("the tunnel did not open");
    const std::string pattern(kChunk, 'x');
    const std::string header = Command("Send", deviceId, kChunk) + std::string(1, '\0');
    std::atomic<size_t> received{0};
    for (auto _ : state) {
        if (!ready) break;
        size_t sent = 0;
        size_t got = 0;
        // One thread: send while the window has room, else read.
        while (got < kPerIteration) {
            if (sent < kPerIteration && sent - got < kWindow) {
                if (!SendAll(monitor.fd, header.data(), header.size()) ||
                    !SendAll(monitor.fd, pattern.data(), pattern.size())) {
                    state.SkipWithError("monitor conversation lost");
                    ready = false;
                    break;
                }
                sent += kChunk;
                continue;
            }
            if (!monitor.Next(text, attachment)) {
                state.SkipWithError("monitor conversation lost");
                ready = false;
                break;
            }
            if (text.find("Client Data") != std::string::npos) got += attachment.size();
        }
        received += got;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
    if (monitor.fd >= 0) ::close(monitor.fd);
    manager->DisconnectEverything();
    device->Terminate();
    manager->ReleaseAllResources();
    echo.Stop();
}
BENCHMARK(BM_ForwardingThroughTheRelayServer)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DirectLoopbackToTheEchoService(benchmark::State& state) {
    EchoService echo;
    echo.Start();
    const int fd = ConnectLoopback(echo.port);
    const std::string pattern(kChunk, 'x');
    std::vector<char> buffer(1 << 16);
    for (auto _ : state) {
        size_t sent = 0;
        size_t got = 0;
        while (got < kPerIteration) {
            if (sent < kPerIteration && sent - got < kWindow) {
                SendAll(fd, pattern.data(), pattern.size());
                sent += kChunk;
                continue;
            }
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                state.SkipWithError("connection lost");
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
    ::close(fd);
    echo.Stop();
}
BENCHMARK(BM_DirectLoopbackToTheEchoService)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
