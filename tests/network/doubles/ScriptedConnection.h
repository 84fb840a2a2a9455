#pragma once
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "network/ConnectionInterfaces.h"

// A connection that gives its input in scripted chunks: only the chunks released so far are
// available, and each Receive returns bytes of the first chunk only, so every refill of a reader
// ends at a chunk boundary. The test owns it; AddRef/Release only count.
class ScriptedConnection : public IConnection {
public:
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }

    // Queues a chunk; released ones are readable at once.
    void AddChunk(const std::string& chunk, bool released = true) {
        if (chunk.empty()) return;
        (released ? m_released : m_held).push_back(chunk);
    }
    // Makes the next held chunk readable; false when none is held.
    bool ReleaseNext() {
        if (m_held.empty()) return false;
        m_released.push_back(m_held.front());
        m_held.pop_front();
        return true;
    }

    void Disconnect() override { ++disconnects; }
    int32_t GetCurrentWriteQueueLength() override { return 0; }
    int32_t Send(const void*, int32_t, IDataTransportHandler*) override { return 0; }
    int32_t Receive(void* pBuffer, int32_t iLength) override {
        receiveSizes.push_back(iLength);
        if (m_released.empty() || iLength < 1) return 0;
        std::string& front = m_released.front();
        const size_t n = std::min(front.size(), static_cast<size_t>(iLength));
        std::memcpy(pBuffer, front.data(), n);
        front.erase(0, n);
        if (front.empty()) m_released.pop_front();
        return static_cast<int32_t>(n);
    }
    int32_t GetConnectionState() override { return csConnected; }
    int32_t Reconnect() override { return rrNotPossible; }
    int32_t GetReadQueueState() override {
        if (readQueueStateOverride >= 0) return readQueueStateOverride;
        return m_released.empty() ? rqsEmpty : rqsDataWaiting;
    }
    int32_t GetAvailableReadQueueLength() override {
        if (availableOverride != kNoOverride) return availableOverride;
        return m_released.empty() ? 0 : static_cast<int32_t>(m_released.front().size());
    }
    int32_t GetAvailableWriteQueueLength() override { return 0; }
    int32_t GetMaximalWriteQueueLength() override { return 0; }
    int64_t GetOutputQueueDelayTime() override { return 0; }

    static constexpr int32_t kNoOverride = -12345;
    int32_t availableOverride = kNoOverride;  // reported available count instead of the chunk's
    int32_t readQueueStateOverride = -1;
    int refs = 0;
    int disconnects = 0;
    std::vector<int32_t> receiveSizes;

private:
    std::deque<std::string> m_released;
    std::deque<std::string> m_held;
};
