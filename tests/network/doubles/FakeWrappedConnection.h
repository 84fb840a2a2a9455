/*
 * Plays the inner connection under a wrapper without any socket. Input moves through two queues:
 * held chunks stay invisible until ReleaseNext moves the oldest one over, and Receive and the read
 * queries look at released chunks only. Send checks the state and room, then keeps a copy of the
 * bytes. Connect, Reconnect and Disconnect just record the call and leave the state alone, so a
 * test that wants a state change sets it itself.
 */
#pragma once
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "network/ConnectionInterfaces.h"

// An internet connection double for wrappers: input comes in chunks the test releases (each Receive
// gives bytes of the first released chunk only), every accepted Send is recorded and completed at once
// (result 0), and the room, the state and a refusal are set by the test. The pass-through queries give
// fixed values the test can recognise. The test owns it; AddRef/Release only count. One thread.
class FakeWrappedConnection : public IInternetConnection {
public:
    // The count starts at 0 and frees nothing, so a wrapper that returns each reference it took
    // leaves refs at 0.
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }

    // Empty chunks are ignored so that a queued chunk always has bytes; otherwise the read state
    // would announce data while Receive returned 0. A released chunk overtakes those still held:
    // hold "A", add "B" released, and the reader gets "B" first.
    void AddChunk(const std::string& chunk, bool released = true) {
        if (chunk.empty()) return;
        (released ? m_released : m_held).push_back(chunk);
    }
    bool ReleaseNext() {
        if (m_held.empty()) return false;
        m_released.push_back(m_held.front());
        m_held.pop_front();
        return true;
    }

    void Disconnect() override { ++disconnects; }
    int32_t GetCurrentWriteQueueLength() override { return 77; }
    // Takes all or nothing, and room does not shrink: with room 10, a send of 11 returns 0 without
    // recording or calling the handler, while sends of 10 succeed repeatedly. The handler runs
    // before Send returns, so the caller must be ready for completion inside the call.
    int32_t Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler) override {
        if (refuseSends || state != csConnected || iLength < 1 || iLength > room) return 0;
        sent.emplace_back(static_cast<const char*>(pData), static_cast<size_t>(iLength));
        if (pHandler) pHandler->HandleTransportData(pData, iLength, kTransportSent);
        return iLength;
    }
    // Never joins chunks. With "abcde" and "fg" released, reads of up to 3 bytes give "abc", "de",
    // "fg". The state is not checked, so released bytes can still be read after the connection is
    // marked closed.
    int32_t Receive(void* pBuffer, int32_t iLength) override {
        if (m_released.empty() || iLength < 1) return 0;
        std::string& front = m_released.front();
        const size_t n = std::min(front.size(), static_cast<size_t>(iLength));
        std::memcpy(pBuffer, front.data(), n);
        front.erase(0, n);
        if (front.empty()) m_released.pop_front();
        return static_cast<int32_t>(n);
    }
    int32_t GetConnectionState() override { return state; }
    int32_t Reconnect() override {
        ++reconnects;
        return reconnectResult;
    }
    // The state is tested first, so a closed connection reports rqsClosed even with released
    // chunks left.
    int32_t GetReadQueueState() override {
        if (state != csConnected) return rqsClosed;
        return m_released.empty() ? rqsEmpty : rqsDataWaiting;
    }
    // Counts the front chunk alone, which is the most a single Receive can return.
    int32_t GetAvailableReadQueueLength() override {
        return m_released.empty() ? 0 : static_cast<int32_t>(m_released.front().size());
    }
    int32_t GetAvailableWriteQueueLength() override { return room; }
    int32_t GetMaximalWriteQueueLength() override { return maximal; }
    int64_t GetOutputQueueDelayTime() override { return 4242; }
    const char* GetLocalAddress() override { return "127.0.0.9"; }
    uint32_t GetLocalPort() override { return 5099; }
    void SetLocalAddress(const char* szAddress) override { localAddress = szAddress ? szAddress : ""; }
    void SetLocalInterfaceName(const char16_t* wszName) override { interfaceName = wszName ? wszName : u""; }
    bool Connect(const char* szHost, bool bAllowNameLookup, uint32_t dwPort,
                 IConnectionProtocolManagement* pManager) override {
        ++connects;
        connectHost = szHost ? szHost : "";
        connectLookup = bAllowNameLookup;
        connectPort = dwPort;
        connectManager = pManager;
        return connectResult;
    }
    // Fixed threshold instead of a clock: 999 has elapsed, 1000 has not.
    bool HasElapsed(int64_t llMicroseconds) override { return llMicroseconds < 1000; }

    int refs = 0;
    int disconnects = 0;
    int reconnects = 0;
    int connects = 0;
    int32_t state = csConnected;
    int32_t room = 262104;
    int32_t maximal = 262104;
    bool refuseSends = false;
    int32_t reconnectResult = rrStarted;
    bool connectResult = true;
    std::vector<std::string> sent;
    std::string localAddress;
    std::u16string interfaceName;
    std::string connectHost;
    bool connectLookup = false;
    uint32_t connectPort = 0;
    IConnectionProtocolManagement* connectManager = nullptr;

private:
    std::deque<std::string> m_released;
    std::deque<std::string> m_held;
};
