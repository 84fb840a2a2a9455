/*
 * Gives tests two wires with no hardware behind them, one over a real socket pair and one that
 * replays queued steps. In SocketPairWire the code under test uses m_fd while the test reads and
 * writes m_peer. Both look up the current descriptor under m_mutex and then block without holding
 * it, which works because replaced descriptors stay open in m_retired until destruction. In
 * ScriptedWire the Push methods queue steps, Receive takes them in order, and Disconnect ends the
 * script for good.
 */
#include "tests/sensors/doubles/WireDoubles.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

SocketPairWire::SocketPairWire() {
    Connect();
}

SocketPairWire::~SocketPairWire() {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (int fd : m_retired) ::close(fd);
    if (m_fd >= 0) ::close(m_fd);
    if (m_peer >= 0) ::close(m_peer);
}

void SocketPairWire::Connect() {
    int fds[2];
    // On failure the wire stays closed and the connect count is unchanged, which is how Reconnect
    // notices it through CurrentFd.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    std::lock_guard<std::mutex> guard(m_mutex);
    // Only the old peer is retired here: m_fd is already -1, either from construction or because
    // Reconnect calls Disconnect first.
    if (m_peer >= 0) m_retired.push_back(m_peer);
    m_fd = fds[0];
    m_peer = fds[1];
    m_bOpen = true;
    ++m_iConnects;
    m_changed.notify_all();
}

void SocketPairWire::Disconnect() {
    std::lock_guard<std::mutex> guard(m_mutex);
    // A repeated call stops here, so the same descriptor is never put in m_retired, and later
    // closed, twice.
    if (!m_bOpen) return;
    m_bOpen = false;
    // Wakes a reader waiting in poll; the coordinator can still read what was sent before. The
    // numbers stay reserved until destruction, so no reader ever sees one reused.
    ::shutdown(m_fd, SHUT_RDWR);
    m_retired.push_back(m_fd);
    m_fd = -1;
}

int SocketPairWire::CurrentFd() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_bOpen ? m_fd : -1;
}

int SocketPairWire::CurrentPeer() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_peer;
}

// Loops because a stream socket may take only part of the data. If the link fails after some bytes
// were taken, their count is returned; -1 means that none went out.
int32_t SocketPairWire::Send(const void* data, int32_t length) {
    const int fd = CurrentFd();
    if (fd < 0) return -1;
    int32_t written = 0;
    while (written < length) {
        const ssize_t n =
            ::send(fd, static_cast<const uint8_t*>(data) + written, length - written, MSG_NOSIGNAL);
        if (n <= 0) return written > 0 ? written : -1;
        written += static_cast<int32_t>(n);
    }
    return written;
}

int32_t SocketPairWire::Receive(void* buffer, int32_t length) {
    const int fd = CurrentFd();
    if (fd < 0) return -1;
    pollfd entry{fd, POLLIN, 0};
    // Waits without a time limit, and without the lock, so that Disconnect can get in and end the
    // wait with its shutdown.
    if (::poll(&entry, 1, -1) < 0) return -1;
    const ssize_t n = ::recv(fd, buffer, static_cast<size_t>(length), 0);
    if (n > 0) return static_cast<int32_t>(n);
    // End of stream: the link was closed here (0, as a wait ended by Disconnect) or by the peer.
    return CurrentFd() == fd ? -1 : 0;
}

// Reports 3 while this end is open and 1 otherwise. CoordinatorClose does not change it, since
// only Disconnect clears m_bOpen.
int32_t SocketPairWire::GetConnectionState() {
    return CurrentFd() >= 0 ? 3 : 1;
}

// The old link is dropped even when the reconnect is set to fail. After FailReconnects(2), two
// calls return kReconnectFailed with the wire closed, and the third makes a new pair.
int32_t SocketPairWire::Reconnect() {
    Disconnect();
    if (m_failReconnects.load() > 0) {
        --m_failReconnects;
        return kReconnectFailed;
    }
    Connect();
    return CurrentFd() >= 0 ? kReconnected : kReconnectFailed;
}

int32_t SocketPairWire::Connects() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_iConnects;
}

// The count includes the connect made by the constructor, so a test waiting for the first
// reconnect passes 2.
bool SocketPairWire::WaitForConnects(int32_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_iConnects >= count; });
}

bool SocketPairWire::CoordinatorWrite(const std::vector<uint8_t>& bytes) {
    const int peer = CurrentPeer();
    if (peer < 0) return false;
    return ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool SocketPairWire::ReadExact(int fd, uint8_t* buffer, size_t count, int timeoutMs) {
    // One deadline covers all partial reads, so data trickling in does not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t got = 0;
    while (got < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t n = ::recv(fd, buffer + got, count - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

std::optional<SocketPairWire::SFrame> SocketPairWire::CoordinatorReadFrame(int timeoutMs) {
    const int peer = CurrentPeer();
    if (peer < 0) return std::nullopt;
    uint8_t header[kWireHeaderSize];
    if (!ReadExact(peer, header, sizeof(header), timeoutMs)) return std::nullopt;
    SFrame frame;
    frame.Header = DecodeWireFrameHeader(header);
    frame.Data.resize(frame.Header.Size);
    // A frame with Size 0 is complete after its header, so no second read is started that would
    // wait for bytes that never come.
    if (frame.Header.Size > 0 && !ReadExact(peer, frame.Data.data(), frame.Data.size(), timeoutMs))
        return std::nullopt;
    return frame;
}

// Uses shutdown and not close, so the number stays reserved in m_peer until the destructor. The
// wire's own descriptor is still the current one, so its Receive returns -1 and not 0.
void SocketPairWire::CoordinatorClose() {
    const int peer = CurrentPeer();
    if (peer >= 0) ::shutdown(peer, SHUT_RDWR);
}

void ScriptedWire::Disconnect() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bClosed = true;
    m_changed.notify_all();
}

int32_t ScriptedWire::Send(const void* data, int32_t length) {
    // Tested before the closed state, so a fixed header result is returned even after Disconnect,
    // and nothing is recorded. Headers are told apart by length alone.
    const int32_t fixed = m_headerSendResult.load();
    if (fixed != -2 && length == kWireHeaderSize) return fixed;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_bClosed) return -1;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    m_sent.insert(m_sent.end(), bytes, bytes + length);
    return length;
}

int32_t ScriptedWire::Receive(void* buffer, int32_t length) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_bClosed || !m_steps.empty(); });
    // Closing wins over the script: steps still queued are not delivered after Disconnect.
    if (m_bClosed) return 0;
    // Counts only reads that reach a step, not those ended by Disconnect.
    ++m_reads;
    SStep& step = m_steps.front();
    if (step.Fixed) {
        const int32_t result = step.Result;
        m_steps.pop_front();
        return result;
    }
    // One read never joins two steps. With 10 bytes queued, a read asking for 6 gets 6 and leaves
    // 4; the next one asking for 6 gets those 4, even if another step follows.
    const size_t n = std::min(step.Bytes.size(), static_cast<size_t>(length));
    std::memcpy(buffer, step.Bytes.data(), n);
    step.Bytes.erase(step.Bytes.begin(), step.Bytes.begin() + static_cast<std::ptrdiff_t>(n));
    if (step.Bytes.empty()) m_steps.pop_front();
    return static_cast<int32_t>(n);
}

int32_t ScriptedWire::GetConnectionState() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_bClosed ? 1 : 3;
}

// Counts every attempt, failed ones too. It cannot reopen a disconnected wire and leaves the
// queued steps alone.
int32_t ScriptedWire::Reconnect() {
    ++m_reconnects;
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_bClosed ? kReconnectFailed : kReconnected;
}

void ScriptedWire::PushBytes(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_steps.push_back({bytes, false, 0});
    m_changed.notify_all();
}

void ScriptedWire::PushEmptyRead() {
    PushResult(0);
}

void ScriptedWire::PushResult(int32_t result) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_steps.push_back({{}, true, result});
    m_changed.notify_all();
}

std::vector<uint8_t> ScriptedWire::Sent() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_sent;
}
