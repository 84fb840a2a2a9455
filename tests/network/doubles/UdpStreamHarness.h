#pragma once
// Two packet stream ends over real UDP sockets on loopback, each with its own relay-core double (pool
// and scheduler), socket traffic listener and management polling thread, and a lossy UDP relay that
// can be put between them. Used by the loopback tests and the packet stream benchmark; uses no test
// framework.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "PoolPacketSource.h"
#include "StreamDispatcher.h"
#include "network/BiPacketStream.h"
#include "network/ManagementPollingThread.h"
#include "network/SocketConnectionsProvider.h"
#include "network/SocketTrafficListener.h"
#include "network/TransportObjectFactory.h"
#include "platform/ErrorCodes.h"
#include "platform/Poller.h"
#include "platform/Socket.h"

// One end: it plays the connection context that owns the stream (parses every datagram of its
// listener into a pooled packet and calls the stream's handler) and the application that reads what
// arrives in order.
class UdpStreamEnd : public IPacketParser {
public:
    UdpStreamEnd(bool bServer, uint32_t dwFrames, int32_t iPoolPackets = 4096)
        : m_bServer(bServer), source(iPoolPackets) {
        provider.SetSocketObjectFactory(GetTransportObjectFactory());
        provider.SetSocketTrafficListener(&traffic);
        stream = MakeSticky<CBiPacketStream>();
        stream->SetRemoteAddress("127.0.0.1", 0);
        stream->SetPacketPool(&source);
        stream->AllocatePacketMaps(dwFrames);
    }
    ~UdpStreamEnd() override { Stop(); }

    // Listens on 127.0.0.1 (a port the system chooses) and starts the polling thread. The stream sends
    // from the listener's socket, so the peer's replies come back to it.
    bool Start() {
        uint32_t port = 0;
        listener = provider.CreateDatagramsListener(u"", "127.0.0.1", &port, false, this);
        if (!listener) return false;
        m_port = static_cast<uint16_t>(port);
        sender = listener->CreateSender();
        stream->SetDatagramSender(sender.Get());
        thread = MakeSticky<CManagementPollingThread>();
        thread->SetContext(&source);
        thread->SetSocketTrafficListener(&traffic);
        return thread->Start(CManagementPollingThread::kThreadName, 0);
    }
    uint16_t Port() const { return m_port; }
    // Client: sends to 127.0.0.1:`port` and starts the session.
    bool Connect(uint16_t port) {
        sender->SetTarget("127.0.0.1", false, false, port);
        m_bTargeted = true;
        return stream->Connect("127.0.0.1", false, port, nullptr);
    }
    // Stops the polling thread and waits (bounded) until its threads are done, then closes the stream
    // and the listener.
    void Stop() {
        if (thread) {
            thread->Stop();
            // Every loop's thread has let go of this end (its source and listeners) when this returns.
            thread->WaitForExit(10000);
            thread = nullptr;
        }
        if (stream) stream->Disconnect();
        if (listener) listener->Disconnect();
        source.scheduler->AbortAll();
        listener = nullptr;
        sender = nullptr;
    }

    int32_t ProcessPacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char* szSenderAddress,
                          uint32_t dwSenderPort, const void* pData, int32_t iLength,
                          IReturnablePacket* pPacket) override {
        SBinaryPacketFields* p = static_cast<SBinaryPacketFields*>(pPacket);
        if (!p) {
            p = source.AllocateBinaryPacket(56);
            if (!p) return 0;
            if (iLength > static_cast<int32_t>(p->m_mbMemory.GetSize())) {
                p->ReturnToPool();
                return 0;
            }
            std::memcpy(p->m_mbMemory.GetData(), pData, static_cast<size_t>(iLength));
            pData = p->m_mbMemory.GetData();
        }
        if (m_bServer && !m_bTargeted) {
            // A server answers whoever started the session.
            sender->SetTarget(szSenderAddress, false, false, dwSenderPort);
            m_bTargeted = true;
        }
        const int32_t parse = p->Parse(static_cast<const uint8_t*>(pData), static_cast<uint32_t>(iLength));
        const SDispatchResult r = DispatchStreamPacket(stream.Get(), p, parse);
        if (r.stored) Drain();
        ++datagrams;
        if (r.handled && (r.type == bptStreamAck || r.type == bptStreamMultiAck)) NoteAcknowledgement();
        return 0;
    }
    IReturnablePacket* AllocatePacketBuffer(void** ppData, int32_t* piSize) override {
        SBinaryPacketFields* p = source.AllocateBinaryPacket(56);
        if (!p) return nullptr;
        *ppData = p->m_mbMemory.GetData();
        *piSize = static_cast<int32_t>(p->m_mbMemory.GetSize());
        return p;
    }

    // What arrived in order so far (copy; any thread).
    std::vector<uint8_t> Received() {
        std::lock_guard<std::mutex> guard(m_receivedMutex);
        return m_received;
    }
    size_t ReceivedBytes() const { return m_receivedBytes.load(); }
    // Waits until an acknowledgement arrives after `seen` (a value of Acknowledgements()) or `timeout`
    // passed, as a writer that waits for window room does; returns the count then.
    uint64_t WaitForAcknowledgement(uint64_t seen, std::chrono::microseconds timeout) {
        std::unique_lock<std::mutex> guard(m_ackMutex);
        m_ackChanged.wait_for(guard, timeout, [&] { return m_acknowledgements != seen; });
        return m_acknowledgements;
    }
    // The acknowledgements the stream handled so far (any thread).
    uint64_t Acknowledgements() {
        std::lock_guard<std::mutex> guard(m_ackMutex);
        return m_acknowledgements;
    }
    void KeepReceived(bool bKeep) { m_bKeep = bKeep; }

private:
    void NoteAcknowledgement() {
        {
            std::lock_guard<std::mutex> guard(m_ackMutex);
            ++m_acknowledgements;
        }
        m_ackChanged.notify_all();
    }
    void Drain() {
        uint8_t buffer[16384];
        for (;;) {
            const int32_t n = stream->Receive(buffer, sizeof buffer);
            if (n <= 0) break;
            if (m_bKeep) {
                std::lock_guard<std::mutex> guard(m_receivedMutex);
                m_received.insert(m_received.end(), buffer, buffer + n);
            }
            m_receivedBytes += static_cast<size_t>(n);
        }
    }

    bool m_bServer;
    bool m_bTargeted = false;
    bool m_bKeep = true;
    uint16_t m_port = 0;
    std::mutex m_receivedMutex;
    std::vector<uint8_t> m_received;
    std::atomic<size_t> m_receivedBytes{0};
    std::mutex m_ackMutex;
    std::condition_variable m_ackChanged;
    uint64_t m_acknowledgements = 0;  // m_ackMutex

public:
    PoolPacketSource source;
    CSocketTrafficListener traffic;
    CSocketConnectionsProvider provider;
    CStickyPtr<CManagementPollingThread> thread;
    CStickyPtr<IPacketsReceiver> listener;
    CStickyPtr<IPacketsSender> sender;
    CStickyPtr<CBiPacketStream> stream;
    std::atomic<uint64_t> datagrams{0};
};

// A UDP forwarder between a client and a server on loopback that drops a share of the datagrams and
// holds back another share for a random time (which reorders them). Seeded, so a run repeats its
// decisions for the same sequence of datagrams. The client writes to ClientPort(); what the server
// answers goes back to the client's last address.
class LossyRelay {
public:
    struct Settings {
        uint32_t seed = 1;
        double dropShare = 0.10;
        double delayShare = 0.25;
        int minDelayUs = 500;
        int maxDelayUs = 15000;
    };

    LossyRelay(uint16_t serverPort, const Settings& settings)
        : m_settings(settings), m_rng(settings.seed), m_server{platform::Ipv4LoopbackAddress(), serverPort} {
        for (platform::UniqueSocket* s : {&m_clientSide, &m_serverSide}) {
            s->Reset(platform::OpenSocket(platform::SocketKind::kDatagram));
            platform::Bind(s->Get(), platform::Ipv4Endpoint{platform::Ipv4LoopbackAddress(), 0});
            platform::SetNonBlocking(s->Get(), true);
            platform::SetReceiveBufferSize(s->Get(), 4 << 20);
        }
        platform::Ipv4Endpoint local;
        platform::GetLocalEndpoint(m_clientSide.Get(), &local);
        m_clientPort = local.port;
        m_thread = std::thread([this] { Run(); });
    }
    ~LossyRelay() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    uint16_t ClientPort() const { return m_clientPort; }

    std::atomic<uint64_t> forwarded{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> delayed{0};

private:
    struct Held {
        std::chrono::steady_clock::time_point due;
        uint64_t order;
        bool toServer;
        std::vector<uint8_t> data;
        bool operator>(const Held& other) const { return due != other.due ? due > other.due : order > other.order; }
    };

    void Run() {
        std::vector<uint8_t> buffer(65536);
        while (!m_stop) {
            int timeoutMs = 5;
            if (!m_held.empty()) {
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(m_held.top().due -
                                                                                       std::chrono::steady_clock::now());
                timeoutMs = std::clamp<int>(static_cast<int>(wait.count()), 0, 5);
            }
            platform::PollEntry entries[2] = {{m_clientSide.Get(), platform::kPollReadNormal, 0},
                                              {m_serverSide.Get(), platform::kPollReadNormal, 0}};
            int error = 0;
            platform::PollSockets(entries, 2, timeoutMs, &error);
            for (int side = 0; side < 2; ++side) {
                for (int i = 0; i < 256; ++i) {  // bounded burst per wake-up
                    const platform::DatagramResult r =
                        platform::ReceiveFrom(side == 0 ? m_clientSide.Get() : m_serverSide.Get(), buffer.data(),
                                              buffer.size());
                    if (r.bytes <= 0) break;
                    if (side == 0) m_client = r.from;
                    Decide(side == 0, std::vector<uint8_t>(buffer.begin(), buffer.begin() + r.bytes));
                }
            }
            const auto now = std::chrono::steady_clock::now();
            while (!m_held.empty() && m_held.top().due <= now) {
                Held h = m_held.top();
                m_held.pop();
                Forward(h.toServer, h.data);
            }
        }
    }
    void Decide(bool toServer, std::vector<uint8_t> data) {
        const double roll = m_uniform(m_rng);
        if (roll < m_settings.dropShare) {
            ++dropped;
            return;
        }
        if (roll < m_settings.dropShare + m_settings.delayShare) {
            ++delayed;
            std::uniform_int_distribution<int> delay(m_settings.minDelayUs, m_settings.maxDelayUs);
            m_held.push(Held{std::chrono::steady_clock::now() + std::chrono::microseconds(delay(m_rng)), m_order++,
                             toServer, std::move(data)});
            return;
        }
        Forward(toServer, data);
    }
    void Forward(bool toServer, const std::vector<uint8_t>& data) {
        if (toServer)
            platform::SendTo(m_serverSide.Get(), data.data(), data.size(), m_server);
        else if (m_client.port != 0)
            platform::SendTo(m_clientSide.Get(), data.data(), data.size(), m_client);
        ++forwarded;
    }

    Settings m_settings;
    std::mt19937 m_rng;
    std::uniform_real_distribution<double> m_uniform{0.0, 1.0};
    platform::Ipv4Endpoint m_server;
    platform::Ipv4Endpoint m_client{};
    platform::UniqueSocket m_clientSide;
    platform::UniqueSocket m_serverSide;
    uint16_t m_clientPort = 0;
    std::priority_queue<Held, std::vector<Held>, std::greater<Held>> m_held;
    uint64_t m_order = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Writes `data` into the end's stream as fast as its window allows, until all was accepted or
// `deadline`; while the window is full it waits for the next acknowledgement (at most 1 ms), as a
// writer told of window room would. Returns the bytes accepted.
inline size_t WriteAllOnAcknowledgements(UdpStreamEnd& end, const std::vector<uint8_t>& data,
                                         std::chrono::steady_clock::time_point deadline, size_t chunk = 65536) {
    size_t offset = 0;
    while (offset < data.size() && std::chrono::steady_clock::now() < deadline) {
        const uint64_t seen = end.Acknowledgements();
        const int32_t room = end.stream->GetAvailableWriteQueueLength();
        const size_t n = room > 0 ? std::min({static_cast<size_t>(room), data.size() - offset, chunk}) : 0;
        const int32_t accepted = n > 0 ? end.stream->Send(data.data() + offset, static_cast<int32_t>(n), nullptr) : 0;
        if (accepted <= 0) {
            end.WaitForAcknowledgement(seen, std::chrono::milliseconds(1));
            continue;
        }
        offset += static_cast<size_t>(accepted);
    }
    return offset;
}

// Writes `data` into `stream` as fast as its window allows, until all was accepted or `deadline`.
// Returns the bytes accepted.
inline size_t WriteAll(CBiPacketStream& stream, const std::vector<uint8_t>& data,
                       std::chrono::steady_clock::time_point deadline, size_t chunk = 65536) {
    size_t offset = 0;
    while (offset < data.size() && std::chrono::steady_clock::now() < deadline) {
        const int32_t room = stream.GetAvailableWriteQueueLength();
        if (room <= 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        const size_t n = std::min({static_cast<size_t>(room), data.size() - offset, chunk});
        const int32_t accepted = stream.Send(data.data() + offset, static_cast<int32_t>(n), nullptr);
        if (accepted <= 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        offset += static_cast<size_t>(accepted);
    }
    return offset;
}
