#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "network/TransportInterfaces.h"

// A datagram sender that puts every datagram on a queue (the wire the test delivers from), completing
// each send at once as the real sender does. The test owns it; AddRef/Release only count.
class QueueSender : public IPacketsSender {
public:
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    void Disconnect() override {}
    bool SetTarget(const char*, bool, bool, uint32_t) override { return true; }
    int32_t Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler, uintptr_t) override {
        if (onSend) onSend();
        const bool fail = failNext > 0;
        if (fail) --failNext;
        if (!fail) {
            std::lock_guard<std::mutex> guard(mutex);
            const uint8_t* p = static_cast<const uint8_t*>(pData);
            wire.emplace_back(p, p + iLength);
        }
        if (pHandler) pHandler->HandleTransportData(pData, fail ? 0 : iLength, fail ? 11 : 0);
        return fail ? -1 : iLength;
    }
    const char* GetAddress() override { return "127.0.0.1"; }
    uint32_t GetPort() override { return 1; }
    bool IsValid() override { return valid; }

    // Takes every queued datagram.
    std::deque<std::vector<uint8_t>> Take() {
        std::lock_guard<std::mutex> guard(mutex);
        std::deque<std::vector<uint8_t>> out;
        out.swap(wire);
        return out;
    }

    std::mutex mutex;
    std::deque<std::vector<uint8_t>> wire;
    std::function<void()> onSend;  // called before each send, on the sending thread
    int failNext = 0;              // the next sends fail with a socket error
    bool valid = true;
    int refs = 0;
};
