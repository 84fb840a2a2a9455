#pragma once
#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "network/ConnectionInterfaces.h"

// An in-memory connection for driving a connection context without sockets: input is queued in
// chunks (each Receive returns bytes of the first chunk only, so a reader's refill ends at a chunk
// boundary), sends are collected, and the state, the stopwatch answer and the connect results are the
// test's to set. The test owns it: AddRef/Release only count. One thread at a time, except `sent`,
// which a mutex guards.
class FakeInternetConnection : public IInternetConnection {
  public:
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }

    void AddInput(const std::string& chunk) {
        if (!chunk.empty()) m_input.push_back(chunk);
    }
    std::string Sent() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }

    void Disconnect() override {
        ++disconnects;
        state = csDisconnected;
    }
    int32_t GetCurrentWriteQueueLength() override { return writeQueueLength; }
    int32_t Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler) override {
        if (state != csConnected || iLength < 1 || sendsLeft == 0) return 0;
        if (sendsLeft > 0) --sendsLeft;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sent.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
        }
        if (pHandler != nullptr) pHandler->HandleTransportData(pData, iLength, 0);
        return iLength;
    }
    // Takes shared bytes (as a plain socket does) only when `takesShared`; they are collected with
    // the sends, in order.
    int32_t SendShared(ISharedBytes* pBytes, IDataTransportHandler* pHandler) override {
        if (!takesShared) return kSharedBytesRefused;
        if (state != csConnected || sendsLeft == 0) return 0;
        if (sendsLeft > 0) --sendsLeft;
        ++sharedSends;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sent.append(reinterpret_cast<const char*>(pBytes->GetBytes()),
                          static_cast<size_t>(pBytes->GetLength()));
        }
        if (pHandler != nullptr) pHandler->HandleTransportData(pBytes, pBytes->GetLength(), 0);
        return pBytes->GetLength();
    }
    int32_t Receive(void* pBuffer, int32_t iLength) override {
        if (m_input.empty() || iLength < 1) return 0;
        std::string& front = m_input.front();
        const size_t n = std::min(front.size(), static_cast<size_t>(iLength));
        std::memcpy(pBuffer, front.data(), n);
        front.erase(0, n);
        if (front.empty()) m_input.pop_front();
        return static_cast<int32_t>(n);
    }
    int32_t GetConnectionState() override { return state; }
    int32_t Reconnect() override {
        ++reconnects;
        return rrStarted;
    }
    int32_t GetReadQueueState() override {
        if (state != csConnected) return rqsClosed;
        return m_input.empty() ? rqsEmpty : rqsDataWaiting;
    }
    int32_t GetAvailableReadQueueLength() override {
        return m_input.empty() ? 0 : static_cast<int32_t>(m_input.front().size());
    }
    int32_t GetAvailableWriteQueueLength() override { return availableWrite; }
    int32_t GetMaximalWriteQueueLength() override { return maximalWrite; }
    int64_t GetOutputQueueDelayTime() override { return 7; }
    const char* GetLocalAddress() override { return "127.0.0.2"; }
    uint32_t GetLocalPort() override { return 40000; }
    void SetLocalAddress(const char*) override {}
    void SetLocalInterfaceName(const char16_t*) override {}
    bool Connect(const char* szHost, bool, uint32_t dwPort, IConnectionProtocolManagement*) override {
        ++connects;
        lastConnectHost = szHost ? szHost : "";
        lastConnectPort = dwPort;
        if (connectSucceeds) state = connectCompletesAtOnce ? csConnected : csConnecting;
        return connectSucceeds;
    }
    bool HasElapsed(int64_t) override { return elapsed; }
    bool RequestInputTurn() override {
        ++turnRequests;
        return grantsTurns && state == csConnected;
    }
    void DelayAcknowledgements() override { ++delayedAcknowledgementRequests; }

    int32_t state = csConnected;
    bool grantsTurns = false;  // RequestInputTurn promises another data event (as a socket's does)
    int turnRequests = 0;
    int delayedAcknowledgementRequests = 0;
    bool elapsed = true;
    bool connectSucceeds = true;
    bool connectCompletesAtOnce = false;
    int32_t sendsLeft = -1;  // sends accepted before refusing; -1 without limit
    bool takesShared = false;  // SendShared queues shared bytes (else refused: the owner copies)
    int sharedSends = 0;
    int32_t availableWrite = 1000;
    int32_t maximalWrite = 4000;
    int32_t writeQueueLength = 0;
    int refs = 0;
    int disconnects = 0;
    int reconnects = 0;
    int connects = 0;
    std::string lastConnectHost;
    uint32_t lastConnectPort = 0;

  private:
    std::deque<std::string> m_input;
    std::mutex m_mutex;
    std::string m_sent;
};
