/*
 * Gives tests a connection whose traffic goes nowhere: Send reports success at once and the read
 * side stays empty. One public atomic, `state`, drives it all: it starts connected, Disconnect
 * moves it to disconnected, and Send and GetReadQueueState answer from it. Within the interface
 * that move is final, since Connect and Reconnect both refuse.
 */
#pragma once
#include <atomic>

#include "foundation/Sticky.h"
#include "network/ConnectionInterfaces.h"

// A connected in-memory byte stream that takes every send and never has input, safe from any thread
// (the state is an atomic). Made with MakeSticky; `alive` counts live instances.
class MemoryConnection : public IInternetConnection {
  public:
    static inline std::atomic<int32_t> alive{0};
    MemoryConnection() { ++alive; }
    ~MemoryConnection() override { --alive; }

    void Disconnect() override { state = csDisconnected; }
    int32_t GetCurrentWriteQueueLength() override { return 0; }
    int32_t Send(const void*, int32_t iLength, IDataTransportHandler* pHandler) override {
        // A refused send returns 0 without calling the handler, so no sent report arrives for it.
        if (state.load() != csConnected || iLength < 1) return 0;
        // The handler runs inside Send, on the caller's thread and before Send returns; its buffer
        // is null, so only the length is meaningful.
        if (pHandler != nullptr) pHandler->HandleTransportData(nullptr, iLength, kTransportSent);
        return iLength;
    }
    int32_t Receive(void*, int32_t) override { return 0; }
    int32_t GetConnectionState() override { return state.load(); }
    int32_t Reconnect() override { return rrNotPossible; }
    int32_t GetReadQueueState() override { return state.load() == csConnected ? rqsEmpty : rqsClosed; }
    int32_t GetAvailableReadQueueLength() override { return 0; }
    // Equal to the maximal length below, so the write queue looks empty however much was sent.
    int32_t GetAvailableWriteQueueLength() override { return 65536; }
    int32_t GetMaximalWriteQueueLength() override { return 65536; }
    int64_t GetOutputQueueDelayTime() override { return 0; }
    const char* GetLocalAddress() override { return "127.0.0.1"; }
    uint32_t GetLocalPort() override { return 40000; }
    void SetLocalAddress(const char*) override {}
    void SetLocalInterfaceName(const char16_t*) override {}
    bool Connect(const char*, bool, uint32_t, IConnectionProtocolManagement*) override { return false; }
    bool HasElapsed(int64_t) override { return false; }

    std::atomic<int32_t> state{csConnected};
};
