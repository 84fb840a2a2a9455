#pragma once
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "network/TransportInterfaces.h"
#include "records/BinaryPacketInterfaces.h"

// A pooled packet with a buffer of its own that counts how often it went back to its pool.
class FakePacket : public IReturnablePacket {
public:
    explicit FakePacket(size_t size) : buffer(size) {}
    void ReturnToPool() override { ++returns; }
    std::vector<uint8_t> buffer;
    std::atomic<int> returns{0};
};

// A packet parser that records every datagram (copied) and, when given packets, lends their buffers
// for the next datagrams.
class RecordingPacketParser : public IPacketParser {
public:
    struct Datagram {
        std::string sender;
        uint32_t port;
        std::vector<uint8_t> data;
        IReturnablePacket* packet;
        IPacketsReceiver* receiver;
        INetworkConnectionsProvider* provider;
    };

    int32_t ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider, const char* szSender,
                          uint32_t dwPort, const void* pData, int32_t iLength, IReturnablePacket* pPacket) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        const uint8_t* bytes = static_cast<const uint8_t*>(pData);
        m_datagrams.push_back(Datagram{szSender, dwPort, std::vector<uint8_t>(bytes, bytes + iLength), pPacket,
                                       pReceiver, pProvider});
        if (pPacket != nullptr) pPacket->ReturnToPool();  // the parser owns it: done with it at once
        return 0;
    }

    IReturnablePacket* AllocatePacketBuffer(void** ppData, int32_t* piSize) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_next >= m_packets.size()) return nullptr;
        FakePacket* packet = m_packets[m_next++];
        *ppData = packet->buffer.data();
        *piSize = static_cast<int32_t>(packet->buffer.size());
        return packet;
    }

    // Packets lent, in order, for the next datagrams; the parser does not own them.
    void LendPackets(std::vector<FakePacket*> packets) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_packets = std::move(packets);
        m_next = 0;
    }

    std::vector<Datagram> Datagrams() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_datagrams;
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_datagrams.size();
    }

private:
    std::mutex m_mutex;
    std::vector<Datagram> m_datagrams;
    std::vector<FakePacket*> m_packets;
    size_t m_next = 0;
};
