#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/Sticky.h"
#include "network/ConnectionInterfaces.h"
#include "security/StdSecureSession.h"

// A carrier double for the secure session: an in-memory byte stream. What is sent goes to the peer
// carrier's input (when one is linked) and is also recorded; Receive hands out the input at most
// `m_readChunk` bytes at a time. A send's completion handler is told at once, or, with
// `m_deferCompletions`, only by CompleteDeferred (as a queue that has not drained yet). Faults: a
// number of sends refused from a given one on. One thread.
class CMemoryCarrier : public IInternetConnection {
  public:
    void Link(CMemoryCarrier* peer) { m_peer = peer; }
    // Bytes the carrier will hand out on Receive.
    void Inject(const std::vector<uint8_t>& bytes) {
        m_input.insert(m_input.end(), bytes.begin(), bytes.end());
    }
    void Inject(const uint8_t* bytes, size_t n) { m_input.insert(m_input.end(), bytes, bytes + n); }

    // IInternetConnection.
    // Closes; sends whose completion was deferred are told they were dropped.
    void Disconnect() override {
        ++m_disconnects;
        m_state = csDisconnected;
        CompleteDeferred(kTransportDroppedOnClose);
    }
    int32_t GetCurrentWriteQueueLength() override { return static_cast<int32_t>(m_deferred.size()); }
    int32_t Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler) override;
    int32_t Receive(void* pBuffer, int32_t iLength) override;
    int32_t GetConnectionState() override { return m_state; }
    int32_t Reconnect() override {
        ++m_reconnects;
        return rrNotPossible;
    }
    int32_t GetReadQueueState() override { return m_input.empty() ? rqsEmpty : rqsDataWaiting; }
    int32_t GetAvailableReadQueueLength() override { return static_cast<int32_t>(m_input.size()); }
    int32_t GetAvailableWriteQueueLength() override { return 1 << 20; }
    int32_t GetMaximalWriteQueueLength() override { return 1 << 20; }
    int64_t GetOutputQueueDelayTime() override { return 0; }
    const char* GetLocalAddress() override { return "127.0.0.1"; }
    uint32_t GetLocalPort() override { return 1; }
    void SetLocalAddress(const char*) override {}
    void SetLocalInterfaceName(const char16_t*) override {}
    bool Connect(const char*, bool, uint32_t, IConnectionProtocolManagement*) override { return true; }
    bool HasElapsed(int64_t) override { return false; }

    // Tells the handlers of the deferred sends, oldest first, with `result`.
    void CompleteDeferred(int32_t result);

    struct SDeferred {
        const void* pData;
        int32_t iLength;
        IDataTransportHandler* pHandler;
    };
    bool m_deferCompletions = false;
    std::function<void()> m_onSend;  // run inside every Send taken, after the bytes went
    std::deque<SDeferred> m_deferred;
    std::deque<uint8_t> m_input;
    std::vector<uint8_t> m_sent;       // every byte taken by Send, in order
    std::vector<int32_t> m_sendSizes;  // the length of every Send taken
    CMemoryCarrier* m_peer = nullptr;
    int32_t m_readChunk = 1 << 20;
    int32_t m_state = csConnected;
    int32_t m_sendsTaken = 0;
    int32_t m_refuseFromSend = -1;  // the index of the first Send to refuse (-1: none)
    int32_t m_refuseCount = 0;      // how many Sends to refuse from there
    int32_t m_disconnects = 0;
    int32_t m_reconnects = 0;
};

// A client session and a server session joined by two memory carriers.
struct SSessionPair {
    CStickyPtr<CMemoryCarrier> clientCarrier;
    CStickyPtr<CMemoryCarrier> serverCarrier;
    CStickyPtr<CStdSecureSession> client;
    CStickyPtr<CStdSecureSession> server;

    // `credentials` null: the process-wide server credentials.
    explicit SSessionPair(std::shared_ptr<const CTLSServerCredentials> credentials = nullptr);
    // Lets both sessions read until neither takes anything more (bounded).
    void Pump();
    // Starts the client's handshake and pumps. True when both ends are established.
    bool Handshake();
};

// The records of a byte stream: type and body length of each complete record.
struct SRecordHeader {
    uint8_t type;
    uint8_t major;
    uint8_t minor;
    uint32_t length;
};
std::vector<SRecordHeader> ParseRecordHeaders(const std::vector<uint8_t>& stream, size_t from = 0);
