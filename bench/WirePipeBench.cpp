// bench-links: qvx_sensors
// Frames per second from the coordinator through the simulated wire bus (a SEQPACKET read pipe, the
// USB wire connection serving 6 header bytes and then the data, as the wire link thread asks), against
// a plain blocking SEQPACKET read of the same transfers parsed in place. One transfer carries one
// frame of 16 data bytes; a producer thread keeps the pipe full.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/ErrorCodes.h"
#include "platform/MessageSocket.h"
#include "sensors/SimulatedWireBus.h"
#include "sensors/WinUSBWireConnection.h"
#include "sensors/WireFrame.h"

namespace {

// Measures how fast one thread takes frames out of a local socket, through the wire connection
// classes or with bare recv calls. CFedBus listens on both pipe sockets and prepares one transfer,
// which its feeder thread sends over and over. Each benchmark builds the bus, connects, and only
// then calls Start, which accepts both connections. The timed loop then reads a frame, decodes its
// header and computes the CRC over its data.
constexpr int32_t kDataSize = 16;

// A bus directory with one coordinator whose read pipe is fed by a producer thread.
class CFedBus {
  public:
    CFedBus() {
        char pattern[] = "/tmp/qvx-wire-bench-XXXXXX";
        m_dir = ::mkdtemp(pattern) ? pattern : "";
        ::mkdir((m_dir + "/c0").c_str(), 0700);
        m_write = platform::ListenMessageSocket(m_dir + "/c0/PIPE_0x00", 4, nullptr);
        m_read = platform::ListenMessageSocket(m_dir + "/c0/PIPE_0x01", 4, nullptr);
        uint8_t data[kDataSize] = {};
        m_message.push_back(CSimulatedWireBus::kTransferType);
        m_message.resize(1 + kWireHeaderSize + kDataSize);
        // Type byte, header and data make 1 + 6 + 16 = 23 bytes, of which BuildWireFrame gets the
        // last 22.
        BuildWireFrame(wcReport, 26, 0x2A51, data, kDataSize, m_message.data() + 1,
                       static_cast<int32_t>(m_message.size() - 1));
    }
    // Stop comes first because the feeder uses m_message and an accepted socket; the files go
    // before the directories, since rmdir removes only empty ones.
    ~CFedBus() {
        Stop();
        platform::CloseSocket(m_write);
        platform::CloseSocket(m_read);
        ::unlink((m_dir + "/c0/PIPE_0x00").c_str());
        ::unlink((m_dir + "/c0/PIPE_0x01").c_str());
        ::rmdir((m_dir + "/c0").c_str());
        ::rmdir(m_dir.c_str());
    }
    const std::string& Directory() const { return m_dir; }
    // Accepts the program's connections (after it connected) and starts feeding the read pipe.
    void Start() {
        m_acceptedWrite = Accept(m_write);
        m_acceptedRead = Accept(m_read);
        m_feeder = std::thread([this] {
            while (!m_stop.load()) {
                int error = 0;
                if (platform::SendMessage(m_acceptedRead, m_message.data(), m_message.size(), nullptr, 0,
                                          &error) >= 0)
                    continue;
                // Would-block means the pipe is full, so wait for room and look at m_stop again;
                // any other error, such as a closed peer, ends the feeder.
                if (error != platform::kErrorWouldBlock) return;
                platform::WaitSocket(m_acceptedRead, POLLOUT, -1, 50, &error);
            }
        });
    }
    void Stop() {
        m_stop.store(true);
        // Joined before the close, so the feeder can't send on a closed handle. A second call,
        // from the destructor, finds no thread to join.
        if (m_feeder.joinable()) m_feeder.join();
        platform::CloseSocket(m_acceptedRead);
        platform::CloseSocket(m_acceptedWrite);
        m_acceptedRead = m_acceptedWrite = platform::kInvalidSocket;
    }

  private:
    // Gives up after 1000 tries and returns kInvalidSocket.
    static platform::SocketHandle Accept(platform::SocketHandle listener) {
        for (int i = 0; i < 1000; ++i) {
            int error = 0;
            const platform::SocketHandle s = platform::AcceptMessageSocket(listener, &error);
            if (s != platform::kInvalidSocket) return s;
            platform::WaitSocket(listener, POLLIN, -1, 10, &error);
        }
        return platform::kInvalidSocket;
    }

    std::string m_dir;
    // Named from the program's side: the bus sends on the read pipe.
    platform::SocketHandle m_write = platform::kInvalidSocket, m_read = platform::kInvalidSocket;
    platform::SocketHandle m_acceptedWrite = platform::kInvalidSocket,
                           m_acceptedRead = platform::kInvalidSocket;
    std::vector<uint8_t> m_message;
    // Never cleared, so a bus can be fed only once.
    std::atomic<bool> m_stop{false};
    std::thread m_feeder;
};

void BM_FramesThroughWireConnection(benchmark::State& state) {
    CFedBus bus;
    CStickyPtr<CWinUSBWireConnection> wire =
        MakeSticky<CWinUSBWireConnection>(std::make_unique<CSimulatedWireBus>(bus.Directory()));
    if (!wire->Connect()) {
        state.SkipWithError("no connection");
        return;
    }
    bus.Start();
    uint8_t header[kWireHeaderSize];
    uint8_t data[kWireMaxDataSize];
    for (auto _ : state) {
        // Receive may return fewer bytes than asked, so both loops add up until the header and
        // then its h.Size data bytes are complete.
        int32_t got = 0;
        while (got < kWireHeaderSize) got += wire->Receive(header + got, kWireHeaderSize - got);
        const SWireFrameHeader h = DecodeWireFrameHeader(header);
        got = 0;
        while (got < h.Size) got += wire->Receive(data + got, h.Size - got);
        benchmark::DoNotOptimize(CalculateCRC7(0, data, h.Size) == h.Crc);
    }
    wire->Disconnect();
    bus.Stop();
    state.SetItemsProcessed(state.iterations());
}
// Wall time counts here, as the frames come from another thread whose work the CPU time of this
// one leaves out.
BENCHMARK(BM_FramesThroughWireConnection)->UseRealTime();

void BM_FramesThroughPlainBlockingRead(benchmark::State& state) {
    CFedBus bus;
    int error = 0;
    // Carries no data here, but Start accepts on both listeners and would otherwise run through
    // all its tries for this one.
    const platform::SocketHandle write =
        platform::ConnectMessageSocket(bus.Directory() + "/c0/PIPE_0x00", &error);
    const platform::SocketHandle read =
        platform::ConnectMessageSocket(bus.Directory() + "/c0/PIPE_0x01", &error);
    if (read == platform::kInvalidSocket || write == platform::kInvalidSocket) {
        state.SkipWithError("no connection");
        return;
    }
    platform::SetNonBlocking(read, false);
    bus.Start();
    uint8_t message[1 + kWireMaxFrameSize];
    for (auto _ : state) {
        const ssize_t got = ::recv(read, message, sizeof(message), 0);
        // Below 7 bytes there is no full header; this also catches 0 at the end of the connection
        // and -1 on error.
        if (got < 1 + kWireHeaderSize) {
            state.SkipWithError("short read");
            break;
        }
        const SWireFrameHeader h = DecodeWireFrameHeader(message + 1);
        benchmark::DoNotOptimize(CalculateCRC7(0, message + 1 + kWireHeaderSize, h.Size) == h.Crc);
    }
    platform::CloseSocket(read);
    platform::CloseSocket(write);
    bus.Stop();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FramesThroughPlainBlockingRead)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
