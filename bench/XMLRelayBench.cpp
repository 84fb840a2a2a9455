// bench-links: qvx_server
// XML status messages relayed from a device to its monitors, through the relay server and through a
// minimal pugixml relay written in this same program, both on loopback and served by one thread. A
// device conversation (plain XML text) sends batches of "CaptureDeviceStatus" documents; N monitor
// conversations read every one back. The relay server parses each document, runs its device status
// handler and writes the status to every monitor; the pugixml relay splits the device's stream at
// each closing "</qvx:Message>", parses the document with pugixml, reads its device id and writes the
// document back to text once for all monitors. Rows pair by name for bench/ratio_table.py:
//   BM_RelayServerXMLStatusRelay/N against BM_PugixmlXMLStatusRelay/N
// Counters: cpu_us_per_message = the serving side's CPU per status delivered to one monitor;
// messages_per_core_s its inverse. The relay server's CPU is the process's minus the benchmark's
// thread (the device and the monitors' reading); the pugixml relay's is its thread's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/LoopbackClient.h"
#include "bench/RelayPlayersSupport.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "server/MessagingProtocolManagement.h"
#include "server/collections/MonitorChannelsMap.h"

#if defined(QVX_BENCH_PUGIXML)
#include <pugixml.hpp>
#endif

namespace {

using bench::ConnectLoopback;
using bench::QvxMessage;
using bench::SendAll;

constexpr int kBatch = 32;  // status documents per iteration
constexpr int32_t kDevice = 3001;
constexpr char kEnd[] = "</qvx:Message>";
constexpr size_t kEndLength = sizeof(kEnd) - 1;

// A device status as devices send it, its input port's value changing with `index`.
std::string Status(uint32_t index) {
    return QvxMessage(
        "<qvx:CaptureDeviceStatus qvx:DeviceID=\"3001\"><qvx:Name>Bench</qvx:Name>"
        "<qvx:InputPorts><qvx:InputPort qvx:Name=\"door\" qvx:Value=\"" +
        std::to_string(index & 1) +
        "\"/></qvx:InputPorts><qvx:VideoChannels qvx:DefaultChannel=\"0\"/>"
        "</qvx:CaptureDeviceStatus>");
}

// Reads documents from `fd` until `count` statuses came; other documents are skipped. `pending` keeps
// what was read past the last whole document.
bool ReadStatuses(int fd, int count, std::string& pending) {
    char buffer[65536];
    int seen = 0;
    size_t from = 0;
    while (true) {
        size_t end;
        while ((end = pending.find(kEnd, from)) != std::string::npos) {
            const size_t next = end + kEndLength;
            if (pending.find("CaptureDeviceStatus", from) < end) ++seen;
            from = next;
            if (seen == count) {
                pending.erase(0, from);
                return true;
            }
        }
        pending.erase(0, from);
        from = 0;
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) return false;
        pending.append(buffer, static_cast<size_t>(got));
    }
}

// Makes sure every monitor was told about the device before the measuring starts. A monitor hears
// of a device whole (its configuration and newest status) once its conversation is ready to send;
// until then the device's statuses are not sent to it one by one, the newest coming with the device
// instead. A monitor not yet ready when the device logged in would miss the statuses read in the same
// turn of the polling thread, and the run would wait for them in vain. One status is sent and read
// back at every monitor: it comes alone or with the device, once either way. False when a monitor got
// nothing for 30 s.
bool TellMonitorsAboutDevice(int device, const std::vector<int>& monitors) {
    if (!SendAll(device, Status(1))) return false;
    for (int fd : monitors) {
        timeval timeout{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        std::string pending;
        if (!ReadStatuses(fd, 1, pending)) return false;
    }
    return true;
}

void RunRelay(benchmark::State& state, int device, const std::vector<int>& monitors,
              const std::function<double()>& serverCPU) {
    const players::SBatchRun run =
        players::RunBatches(state, device, monitors, kBatch, Status, ReadStatuses, serverCPU);
    if (!run.bOk) return;
    const double messages =
        static_cast<double>(state.iterations()) * kBatch * static_cast<double>(monitors.size());
    state.counters["server_cpu_s"] = run.cpuSeconds;
    state.counters["cpu_us_per_message"] = messages > 0 ? run.cpuSeconds * 1e6 / messages : 0.0;
    state.counters["messages_per_core_s"] = run.cpuSeconds > 0 ? messages / run.cpuSeconds : 0.0;
    state.SetItemsProcessed(static_cast<int64_t>(messages));
}

void BM_RelayServerXMLStatusRelay(benchmark::State& state) {
    const int monitorsWanted = static_cast<int>(state.range(0));
    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    CStickyPtr<CMessagingProtocolManagement> manager;
    const uint16_t port = players::StartLoopbackRelay(traffic, provider, manager, 3001);
    if (port == 0) {
        state.SkipWithError("servers did not start");
        return;
    }
    const int32_t self = static_cast<int32_t>(::gettid());
    std::vector<int> monitors;
    for (int i = 0; i < monitorsWanted; ++i) {
        const int fd = ConnectLoopback(port);
        SendAll(fd,
                QvxMessage("<qvx:MonitorIdentification><qvx:UserName>user" + std::to_string(i) +
                           "</qvx:UserName><qvx:Password>secret</qvx:Password></qvx:MonitorIdentification>"));
        monitors.push_back(fd);
    }
    const int device = ConnectLoopback(port);
    SendAll(device,
            QvxMessage("<qvx:CaptureDeviceConfig qvx:DeviceModel=\"bench\" qvx:SoftwareVersion=\"1.0\" "
                       "qvx:DeviceID=\"3001\" qvx:Password=\"secret\"><qvx:VideoChannels "
                       "qvx:Quantity=\"1\"/></qvx:CaptureDeviceConfig>"));
    if (!players::WaitFor(
            [&] {
                return manager->IsDeviceKnown(kDevice) &&
                       manager->GetMonitorChannelsMap()->GetCount() == monitorsWanted;
            },
            10)) {
        state.SkipWithError("device or monitors not logged in");
    } else if (!TellMonitorsAboutDevice(device, monitors)) {
        state.SkipWithError("monitors not told about the device");
    } else {
        RunRelay(state, device, monitors,
                 [self] { return players::ProcessCPUSeconds() - players::ThreadCPUSeconds(self); });
    }
    for (int fd : monitors) ::close(fd);
    ::close(device);
    manager->DisconnectEverything();
    manager->ReleaseAllResources();
}
BENCHMARK(BM_RelayServerXMLStatusRelay)->Arg(1)->Arg(10)->UseRealTime()->MinTime(2.0);

#if defined(QVX_BENCH_PUGIXML)
// ---- the comparison: one thread, epoll, pugixml ----

struct PugixmlRelay {
    int listenFd = -1;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::atomic<int32_t> tid{0};
    std::thread thread;

    void Start(int sinkCount) {
        listenFd = bench::ListenLoopback(1024, port);
        thread = std::thread([this, sinkCount] { Run(sinkCount); });
    }

    // Writes text once per document into one string, as pugixml's writer interface asks.
    struct StringWriter : pugi::xml_writer {
        std::string* out;
        void write(const void* data, size_t size) override {
            out->append(static_cast<const char*>(data), size);
        }
    };

    // The first sinkCount connections are the monitors, the next one the device.
    void Run(int sinkCount) {
        tid.store(static_cast<int32_t>(::gettid()));
        std::vector<int> sinks;
        for (int i = 0; i < sinkCount; ++i) sinks.push_back(::accept(listenFd, nullptr, nullptr));
        const int source = ::accept(listenFd, nullptr, nullptr);
        const int epollFd = ::epoll_create1(0);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = source;
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, source, &event);
        std::vector<char> buffer(1 << 16);
        std::string input, output;
        StringWriter writer;
        writer.out = &output;
        epoll_event events[4];
        while (!stop.load()) {
            const int n = ::epoll_wait(epollFd, events, 4, 50);
            if (n <= 0) continue;
            const ssize_t got = ::recv(source, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got <= 0) break;
            input.append(buffer.data(), static_cast<size_t>(got));
            output.clear();
            size_t from = 0, end;
            while ((end = input.find(kEnd, from)) != std::string::npos) {
                const size_t next = end + kEndLength;
                pugi::xml_document document;
                if (document.load_buffer(input.data() + from, next - from)) {
                    const pugi::xml_node status = document.first_child().first_child();
                    if (status.attribute("qvx:DeviceID").as_int() == kDevice)
                        document.save(writer, "", pugi::format_raw | pugi::format_no_declaration);
                }
                from = next;
            }
            input.erase(0, from);
            for (int fd : sinks) SendAll(fd, output);
        }
        for (int fd : sinks) ::close(fd);
        ::close(source);
        ::close(epollFd);
    }
    void Stop() {
        stop.store(true);
        if (thread.joinable()) thread.join();
        ::close(listenFd);
    }
};

void BM_PugixmlXMLStatusRelay(benchmark::State& state) {
    const int sinkCount = static_cast<int>(state.range(0));
    PugixmlRelay server;
    server.Start(sinkCount);
    std::vector<int> monitors;
    for (int i = 0; i < sinkCount; ++i) monitors.push_back(ConnectLoopback(server.port));
    const int device = ConnectLoopback(server.port);
    RunRelay(state, device, monitors, [&server] { return players::ThreadCPUSeconds(server.tid.load()); });
    for (int fd : monitors) ::shutdown(fd, SHUT_RDWR);
    ::shutdown(device, SHUT_RDWR);
    server.Stop();
    for (int fd : monitors) ::close(fd);
    ::close(device);
}
BENCHMARK(BM_PugixmlXMLStatusRelay)->Arg(1)->Arg(10)->UseRealTime()->MinTime(2.0);
#endif

}  // namespace

BENCHMARK_MAIN();
