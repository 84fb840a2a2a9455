#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Sticky.h"
#include "network/SocketTrafficHandler.h"
#include "platform/ErrorCodes.h"
#include "platform/Socket.h"
#include "tests/platform/doubles/LoopbackTcpPair.h"  // MakeLoopbackTcpPair, for the tests using this

// A shared, ordered record of handler calls ("in:A", "proc:A", "err:A", "out:A").
class CallLog {
public:
    void Add(std::string entry) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_entries.push_back(std::move(entry));
    }
    std::vector<std::string> Entries() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_entries;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_entries.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_entries;
};

// A socket handler over a real socket that logs its calls. Input drains the socket (datagrams, or
// stream bytes up to the end). Hooks let a test act from inside a call.
class TestSocketHandler : public ISocketTrafficHandler {
public:
    TestSocketHandler(std::string name, platform::SocketHandle socket, CallLog* log, uint32_t wanted)
        : m_name(std::move(name)), m_socket(socket), m_log(log), m_wanted(wanted) {}
    ~TestSocketHandler() override = default;

    uint32_t GetWantedEvents() override { return m_wanted.load(); }
    platform::SocketHandle GetSocket() override { return m_socket.Get(); }
    // Closes the socket (GetSocket then gives the invalid handle). The test's thread only.
    void CloseSocket() { m_socket.Reset(); }

    void* HandleInput() override {
        EnterCall();
        if (m_log) m_log->Add("in:" + m_name);
        char buffer[2048];
        for (int i = 0; i < 64; ++i) {
            const platform::IoResult got = platform::Receive(m_socket.Get(), buffer, sizeof(buffer));
            if (got.bytes > 0) {
                m_bytesRead += got.bytes;
                continue;
            }
            if (got.bytes == 0) m_sawEnd = true;
            if (got.bytes < 0 && got.error != platform::kErrorWouldBlock) m_sawEnd = true;
            break;
        }
        if (onInput) onInput();
        LeaveCall();
        return &m_work;
    }
    void ProcessInput(void* pWork) override {
        if (m_log) m_log->Add("proc:" + m_name + (pWork == &m_work ? "" : "!"));
        ++m_processed;
    }
    void HandleOutput() override {
        EnterCall();
        if (m_log) m_log->Add("out:" + m_name);
        if (onOutput) onOutput();
        LeaveCall();
    }
    void HandleError() override {
        EnterCall();
        if (m_log) m_log->Add("err:" + m_name);
        ++m_errors;
        LeaveCall();
    }

    void SetWanted(uint32_t wanted) { m_wanted.store(wanted); }
    const std::string& Name() const { return m_name; }

    std::function<void()> onInput;
    std::function<void()> onOutput;
    std::atomic<int64_t> m_bytesRead{0};
    std::atomic<int> m_processed{0};
    std::atomic<int> m_errors{0};
    std::atomic<bool> m_sawEnd{false};
    // Set when two threads were inside this handler at once.
    std::atomic<bool> m_overlapped{false};

private:
    void EnterCall() {
        if (m_inside.fetch_add(1) != 0) m_overlapped = true;
    }
    void LeaveCall() { m_inside.fetch_sub(1); }

    std::string m_name;
    platform::UniqueSocket m_socket;
    CallLog* m_log;
    std::atomic<uint32_t> m_wanted;
    std::atomic<int> m_inside{0};
    int m_work = 0;
};

// A UDP socket bound to 127.0.0.1 on a port the system chooses; `port` receives it.
inline platform::SocketHandle OpenLoopbackDatagramSocket(uint16_t* port) {
    platform::SocketHandle socket = platform::OpenSocket(platform::SocketKind::kDatagram);
    platform::Ipv4Endpoint local{platform::Ipv4LoopbackAddress(), 0};
    platform::Bind(socket, local);
    platform::Ipv4Endpoint bound;
    platform::GetLocalEndpoint(socket, &bound);
    if (port) *port = bound.port;
    return socket;
}

// Sends one datagram of `size` bytes to 127.0.0.1:`port` from `from`.
inline bool SendLoopbackDatagram(platform::SocketHandle from, uint16_t port, size_t size = 8) {
    std::vector<char> data(size, 'x');
    const platform::IoResult sent =
        platform::SendTo(from, data.data(), data.size(), platform::Ipv4Endpoint{platform::Ipv4LoopbackAddress(), port});
    return sent.bytes == static_cast<int64_t>(size);
}
