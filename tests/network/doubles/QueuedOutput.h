#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "LoopbackSocketPair.h"
#include "network/ReliableConnection.h"

// What the tests of the TCP connection's send queue share: known bytes, a connection attached to a
// loopback pair, the drain of its queue into a reading peer, and a connection that takes bytes only.

// `size` bytes of a fixed pseudo-random sequence.
inline std::string QueuePattern(size_t size, uint32_t seed = 12345) {
    std::string data(size, '\0');
    uint32_t x = seed;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

// A connection on `pair`'s own end (not reported writable yet), its events to `pManager`.
inline CStickyPtr<CReliableConnection> AttachedConnection(SocketPair& pair,
                                                          IConnectionProtocolManagement* pManager) {
    CStickyPtr<CReliableConnection> connection = MakeSticky<CReliableConnection>(nullptr);
    connection->Attach(pair.ours.Release(), "127.0.0.1", pair.peerPort, true, pManager);
    return connection;
}

// Reads `size` bytes at the peer on a thread while writable reports are given until the queue is
// empty or the connection closed (bounded); what the peer read.
inline std::string DrainToPeer(SocketPair& pair, CReliableConnection* connection, size_t size) {
    std::string received;
    std::thread reader([&] { received = ReadExactly(pair.peer.Get(), size); });
    for (int i = 0; i < 5000; ++i) {
        connection->HandleOutput();
        if (connection->GetCurrentWriteQueueLength() == 0 || connection->GetConnectionState() != csConnected)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();
    return received;
}

// A connection of a layer that changes the bytes: it keeps the defaults, so it takes neither file
// ranges nor shared bytes. Takes no bytes either.
class BytesOnlyConnection : public IInternetConnection {
  public:
    void Disconnect() override {}
    int32_t GetCurrentWriteQueueLength() override { return 0; }
    int32_t Send(const void*, int32_t, IDataTransportHandler*) override { return 0; }
    int32_t Receive(void*, int32_t) override { return 0; }
    int32_t GetConnectionState() override { return csConnected; }
    int32_t Reconnect() override { return rrNotPossible; }
    int32_t GetReadQueueState() override { return rqsEmpty; }
    int32_t GetAvailableReadQueueLength() override { return 0; }
    int32_t GetAvailableWriteQueueLength() override { return 0; }
    int32_t GetMaximalWriteQueueLength() override { return 0; }
    int64_t GetOutputQueueDelayTime() override { return 0; }
    const char* GetLocalAddress() override { return ""; }
    uint32_t GetLocalPort() override { return 0; }
    void SetLocalAddress(const char*) override {}
    void SetLocalInterfaceName(const char16_t*) override {}
    bool Connect(const char*, bool, uint32_t, IConnectionProtocolManagement*) override { return false; }
    bool HasElapsed(int64_t) override { return false; }
};
