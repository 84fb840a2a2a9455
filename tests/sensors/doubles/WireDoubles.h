#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "sensors/WireConnection.h"
#include "sensors/WireFrame.h"

// Test-owned wire doubles: AddRef/Release count holders but never delete.

// A wire over a Unix socket pair; the test plays the coordinator on the other end. Every successful
// connect makes a new pair, so a reconnect is visible as a new coordinator end.
class SocketPairWire final : public IWireConnection {
  public:
    SocketPairWire();
    ~SocketPairWire() override;
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override { return --m_refs; }

    void Disconnect() override;
    int32_t Send(const void* data, int32_t length) override;
    int32_t Receive(void* buffer, int32_t length) override;
    int32_t GetConnectionState() override;
    int32_t Reconnect() override;

    int32_t Refs() const { return m_refs.load(); }
    // Makes the next `count` reconnects fail.
    void FailReconnects(int32_t count) { m_failReconnects.store(count); }
    // Number of successful connects (1 after construction).
    int32_t Connects();
    // Waits (at most `timeoutMs`) until at least `count` connects happened.
    bool WaitForConnects(int32_t count, int timeoutMs);

    // The coordinator's side of the latest pair (still readable after the wire closed it).
    bool CoordinatorWrite(const std::vector<uint8_t>& bytes);
    // Reads one frame at the coordinator within `timeoutMs`; nullopt on time-out or a closed pair.
    struct SFrame {
        SWireFrameHeader Header;
        std::vector<uint8_t> Data;
    };
    std::optional<SFrame> CoordinatorReadFrame(int timeoutMs);
    // Closes the coordinator's end: the wire's reader sees the link fail.
    void CoordinatorClose();

  private:
    bool ReadExact(int fd, uint8_t* buffer, size_t count, int timeoutMs);
    void Connect();
    int CurrentFd();
    int CurrentPeer();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_fd = -1;
    int m_peer = -1;
    bool m_bOpen = false;
    int32_t m_iConnects = 0;
    std::vector<int> m_retired;  // closed at destruction, so a reader never sees a reused number
    std::atomic<int32_t> m_failReconnects{0};
    std::atomic<int32_t> m_refs{0};
};

// A wire whose reads follow a script: each step delivers bytes (at most what the reader asks; the rest
// stays for the next read), an empty read (no bytes), or a fixed result. With no step left, Receive
// waits until one is added or the wire is disconnected (then it returns 0). Sends are recorded.
class ScriptedWire final : public IWireConnection {
  public:
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override { return --m_refs; }

    void Disconnect() override;
    int32_t Send(const void* data, int32_t length) override;
    int32_t Receive(void* buffer, int32_t length) override;
    int32_t GetConnectionState() override;
    int32_t Reconnect() override;

    void PushBytes(const std::vector<uint8_t>& bytes);
    void PushEmptyRead();
    // A read that reports `result` and copies nothing (negative: failure; larger than asked: too many).
    void PushResult(int32_t result);
    // Every later Send returns `result` for the header (6) writes when set to a value other than -2.
    void SetHeaderSendResult(int32_t result) { m_headerSendResult.store(result); }
    std::vector<uint8_t> Sent();
    int32_t Refs() const { return m_refs.load(); }
    int32_t Reconnects() const { return m_reconnects.load(); }
    int32_t Reads() const { return m_reads.load(); }

  private:
    struct SStep {
        std::vector<uint8_t> Bytes;
        bool Fixed = false;
        int32_t Result = 0;
    };
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<SStep> m_steps;
    std::vector<uint8_t> m_sent;
    bool m_bClosed = false;
    std::atomic<int32_t> m_headerSendResult{-2};
    std::atomic<int32_t> m_reconnects{0};
    std::atomic<int32_t> m_reads{0};
    std::atomic<int32_t> m_refs{0};
};
