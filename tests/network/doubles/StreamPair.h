#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/MemoryLogger.h"
#include "PoolPacketSource.h"
#include "QueueSender.h"
#include "StreamDispatcher.h"
#include "network/BiPacketStream.h"
#include "records/BinaryPacketFields.h"

// One end of a packet stream for single-threaded tests: its own pool and scheduler (the relay core),
// a sender that queues datagrams, and a logger. Members are declared so that the stream goes first
// and the sender and logger it points to go last.
struct StreamEndpoint {
    explicit StreamEndpoint(int32_t poolPackets = 512) : source(poolPackets) {}
    ~StreamEndpoint() {
        if (stream) stream->Disconnect();
        source.scheduler->AbortAll();
        stream = nullptr;
    }
    void Init(uint32_t frames) {
        stream = MakeSticky<CBiPacketStream>();
        stream->SetLogger(&logger);
        stream->SetRemoteAddress("127.0.0.1", 12655);
        stream->SetDatagramSender(&sender);
        stream->SetPacketPool(&source);
        stream->AllocatePacketMaps(frames);
    }

    CMemoryLogger logger{kLogLevelChatter};
    QueueSender sender;
    PoolPacketSource source;
    CStickyPtr<CBiPacketStream> stream;
};

// A parsed copy of one datagram for inspection.
struct SeenPacket {
    explicit SeenPacket(const std::vector<uint8_t>& bytes) : data(bytes) {
        parse = packet.Parse(data.data(), static_cast<uint32_t>(data.size()));
    }
    SeenPacket(const SeenPacket& other) : SeenPacket(other.data) {}
    std::vector<uint8_t> data;
    SBinaryPacketFields packet;
    int32_t parse;
    uint32_t Type() const { return packet.m_bptPacketType; }
    std::vector<uint32_t> AckNumbers() const {
        std::vector<uint32_t> out;
        if (Type() == bptStreamAck) out.push_back(packet.Index);
        if (Type() == bptStreamMultiAck)
            for (uint32_t i = 0; i < packet.Count; ++i) out.push_back(packet.GetMultiAckNumber(i));
        return out;
    }
};

inline std::vector<SeenPacket> Parsed(const std::deque<std::vector<uint8_t>>& wire) {
    std::vector<SeenPacket> out;
    for (const auto& d : wire) out.emplace_back(d);
    return out;
}

// Builds the wire form of a packet of `type` with the given fields (free-standing packet).
inline std::vector<uint8_t> BuildDatagram(uint32_t type, uint8_t session, uint32_t index = 0,
                                          const std::string& payload = "", uint32_t flags = 0,
                                          uint32_t window = 0, uint32_t frameSize = 0,
                                          const std::vector<uint32_t>& acks = {}) {
    SBinaryPacketFields p;
    p.m_bptPacketType = type;
    p.Session = session;
    p.Index = index;
    p.Flags = flags;
    p.PlaybackValue2 = window;
    p.FrameSize = frameSize;
    std::vector<uint8_t> ackBytes;
    for (uint32_t a : acks)
        for (int b = 0; b < 4; ++b) ackBytes.push_back(static_cast<uint8_t>(a >> (8 * b)));
    p.Count = static_cast<uint32_t>(acks.size());
    p.MultiAckNumbers = ackBytes.empty() ? nullptr : ackBytes.data();
    p.m_pPayloadPtr = reinterpret_cast<const uint8_t*>(payload.data());
    p.m_iPayloadLength = static_cast<uint32_t>(payload.size());
    if (!p.CreatePacketFromInfo()) return {};
    return std::vector<uint8_t>(p.m_pBuffer, p.m_pBuffer + p.m_iPacketLength);
}

// A client and a server stream wired through the test: Pump runs both schedulers and carries the
// queued datagrams across, through an optional filter per direction (return false to drop).
struct StreamPair {
    using Filter = std::function<bool(const SeenPacket&)>;

    explicit StreamPair(uint32_t clientFrames = 64, uint32_t serverFrames = 64) {
        client.Init(clientFrames);
        server.Init(serverFrames);
    }

    // Delivers every queued datagram once; returns how many moved.
    size_t DeliverOnce() {
        size_t moved = 0;
        for (auto& d : client.sender.Take()) {
            ++moved;
            if (!toServer || toServer(SeenPacket(d))) Deliver(server, d);
        }
        for (auto& d : server.sender.Take()) {
            ++moved;
            if (!toClient || toClient(SeenPacket(d))) Deliver(client, d);
        }
        return moved;
    }
    void Deliver(StreamEndpoint& to, const std::vector<uint8_t>& d) {
        const SDispatchResult r = DispatchDatagram(to.stream.Get(), to.source, d.data(), d.size());
        if (r.reset) ++resets;
        if (r.type == bptStreamEnd && r.handled) ++ends;
    }
    // Runs due tasks and carries datagrams until `done` holds or `timeoutMs` passed. True when done.
    bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            client.source.RunDueTasks();
            server.source.RunDueTasks();
            if (DeliverOnce() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    // Runs until nothing moves and nothing is due (bounded).
    void Settle() {
        for (int i = 0; i < 10000; ++i) {
            client.source.RunDueTasks();
            server.source.RunDueTasks();
            if (DeliverOnce() == 0 && client.source.scheduler->GetNumberOfDueTasks() == 0 &&
                server.source.scheduler->GetNumberOfDueTasks() == 0)
                return;
        }
    }
    bool Connect() {
        if (!client.stream->Connect("127.0.0.1", false, 12655, nullptr)) return false;
        return PumpUntil([&] {
            return client.stream->GetConnectionState() == csConnected &&
                   server.stream->GetConnectionState() == csConnected &&
                   client.stream->GetPeerFeatures() != 0 && server.stream->GetPeerFeatures() != 0;
        });
    }
    // Reads everything the server has in order.
    std::string ReadServer() { return ReadAll(*server.stream); }
    static std::string ReadAll(CBiPacketStream& stream) {
        std::string out;
        char buffer[4096];
        for (int i = 0; i < 100000; ++i) {
            const int32_t n = stream.Receive(buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

    StreamEndpoint client;
    StreamEndpoint server;
    Filter toServer;
    Filter toClient;
    int resets = 0;
    int ends = 0;
};
