/*
 * Drives the secure session against outside peers on loopback. One thread polls the network and
 * delivers connection events to a collecting manager, whose counts the test thread watches to
 * learn that a connect succeeded or failed. Peers run as shell commands with their output in
 * files, and a relay thread can sit between client and server to slow the client's bytes. Waits
 * here poll until a deadline, so a silent peer ends in a false, null or partial result that the
 * caller has to check.
 */
#include "tests/security/TLSPeerHarness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "network/TransportObjectFactory.h"
#include "platform/Socket.h"

// The provider gets its socket factory and traffic listener before the thread starts, since the
// thread uses m_traffic from its first pass.
CTestNetwork::CTestNetwork() {
    m_provider.SetSocketObjectFactory(GetTransportObjectFactory());
    m_provider.SetSocketTrafficListener(&m_traffic);
    m_thread = std::thread([this] {
        while (!m_stop.load()) {
            // The 20 ms limit also bounds how long the destructor's join waits once m_stop is set
            // and nothing happens on the network.
            const int32_t result = m_traffic.Wait(20);
            // Any other result may come back without having waited; the pause keeps the loop from
            // spinning on it.
            if (result != ISocketTrafficListener::kWaitHandled &&
                result != ISocketTrafficListener::kWaitTimedOut) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    });
}

CTestNetwork::~CTestNetwork() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
}

// Runs on the polling thread while tests read the counts from their own, hence the lock.
int32_t CCollectingManager::ManageConnectionProtocol(bool bAccepted, const char*, const char*, uint32_t,
                                                     const char*, uint32_t, IInternetConnection* pConnection,
                                                     int32_t iEvent, INetworkConnectionsProvider*) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The event number is itself the index into m_counts, so anything outside 1 to 4 is left
    // uncounted, and Count answers 0 for it.
    if (iEvent >= 1 && iEvent <= 4) ++m_counts[iEvent];
    if (bAccepted && iEvent == ceConnected) m_accepted.emplace_back(pConnection);
    return 0;
}

// The front entry stays in the list, so a second call returns the same first accepted connection,
// not the next one. Null means that none came in time.
CStickyPtr<IInternetConnection> CCollectingManager::WaitForAccepted(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_accepted.empty()) return m_accepted.front();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return nullptr;
}

int32_t CCollectingManager::Count(int32_t event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return event >= 1 && event <= 4 ? m_counts[event] : 0;
}

// Both paths go into the shell line in single quotes, so they must not contain one. The
// redirections bind to the last command of a pipeline: in `a | b` only b would get them, which is
// why a caller puts a pipeline in parentheses.
CBackgroundCommand::CBackgroundCommand(const std::string& command, const std::string& outputPath,
                                       const std::string& input) {
    std::string inputPath = outputPath + ".in";
    // The temporary stream is closed at the end of this statement, so the input is complete on
    // disk before the command can open it.
    std::ofstream(inputPath, std::ios::binary) << input;
    const std::string full =
        command + " < '" + inputPath + "' > '" + outputPath + "' 2> '" + outputPath + ".err'";
    // Other threads may be running, and the child has only a copy of the calling one. The string
    // is therefore built before the fork, and the child makes only system calls that are allowed
    // in that state.
    const pid_t pid = ::fork();
    // The child leads a new process group whose id is its pid, so the destructor's signal to
    // -m_pid reaches the shell and what it started.
    if (pid == 0) {
        ::setpgid(0, 0);
        ::execl("/bin/sh", "sh", "-c", full.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // A failed fork stores -1, which Wait treats as already ended and the destructor leaves alone.
    m_pid = pid;
}

CBackgroundCommand::~CBackgroundCommand() {
    if (m_pid > 0 && !Wait(0)) {
        ::kill(-m_pid, SIGTERM);  // the command's own process group, made for it above
        ::waitpid(m_pid, nullptr, 0);
    }
}

// With a timeout of 0 it still checks once, which is how the destructor tells a finished command
// from a running one.
bool CBackgroundCommand::Wait(int timeoutMs) {
    if (m_pid <= 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // The pid is reaped and the system may give it to another process, so it is forgotten
            // here and never signalled or waited for again.
            m_pid = -1;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

namespace {

sockaddr_in LoopbackAddress(uint32_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Writes all of `n` bytes to a blocking socket; false when the socket failed.
bool WriteAll(int socket, const uint8_t* data, size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would end the whole test process. A send may take only part, so the loop continues with
        // the rest.
        const ssize_t written = ::send(socket, data, n, MSG_NOSIGNAL);
        if (written <= 0) return false;
        data += written;
        n -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

CSlowRelay::CSlowRelay(uint32_t targetPort, int32_t bytesPerTick, int tickMs) : m_targetPort(targetPort) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;  // inherited by the accepted socket: the client's bytes back up early
    ::setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    // Port 0 lets the system choose; getsockname below reads the choice back for m_port. Listening
    // starts before the constructor returns, so a client can connect at once.
    sockaddr_in address = LoopbackAddress(0);
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(m_listener, 1);
    socklen_t length = sizeof(address);
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this, bytesPerTick, tickMs] { Run(bytesPerTick, tickMs); });
}

// The thread must end before the listener is closed, because Run polls and accepts on that
// descriptor.
CSlowRelay::~CSlowRelay() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
    if (m_listener >= 0) ::close(m_listener);
}

// Serves a single client, then ends when either side closes or m_stop is set. The target's bytes
// pass at full speed; only the client's are held back. With 32 KiB per 5 ms, a megabyte needs at
// least 32 reads with 31 pauses between them, so 155 ms or more.
void CSlowRelay::Run(int32_t bytesPerTick, int tickMs) {
    pollfd accepting{m_listener, POLLIN, 0};
    while (!m_stop.load() && ::poll(&accepting, 1, 20) <= 0) {
    }
    if (m_stop.load()) return;
    const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    // The target may still be starting: try again for a while.
    int target = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (target < 0 && !m_stop.load() && std::chrono::steady_clock::now() < deadline) {
        target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = LoopbackAddress(m_targetPort);
        if (::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(target);
            target = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (target < 0) {
        ::close(client);
        return;
    }
    // Must hold bytesPerTick, the most one read from the client asks for; the floor of 64 KiB
    // serves the target's direction.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::max(bytesPerTick, 65536)));
    auto nextTick = std::chrono::steady_clock::now();
    bool open = true;
    while (open && !m_stop.load()) {
        pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
        const bool clientDue = std::chrono::steady_clock::now() >= nextTick;
        // poll reports POLLHUP and POLLERR even with no events requested, so the client branch
        // below tests clientDue again.
        if (!clientDue) fds[0].events = 0;  // the client's bytes wait for their tick
        if (::poll(fds, 2, clientDue ? 10 : 1) < 0) break;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(target, buffer.data(), buffer.size(), 0);
            if (n <= 0 || !WriteAll(client, buffer.data(), static_cast<size_t>(n))) open = false;
        }
        if (clientDue && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::recv(client, buffer.data(), static_cast<size_t>(bytesPerTick), 0);
            if (n <= 0 || !WriteAll(target, buffer.data(), static_cast<size_t>(n))) {
                open = false;
            } else {
                m_forwarded.fetch_add(n);
                // Counted from the end of the write, so time spent blocked on the target is not
                // made up by a burst.
                nextTick = std::chrono::steady_clock::now() + std::chrono::milliseconds(tickMs);
            }
        }
    }
    ::close(client);
    ::close(target);
}

// `closed` becomes true on an orderly end and on a receive error alike. It stays false when
// connecting or sending failed or time ran out; bytes received until then are still returned.
std::vector<uint8_t> ExchangeRaw(uint32_t port, const std::vector<uint8_t>& bytes, int timeoutMs,
                                 bool* closed) {
    std::vector<uint8_t> received;
    *closed = false;
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackAddress(port);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        !WriteAll(socket, bytes.data(), bytes.size())) {
        ::close(socket);
        return received;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{socket, POLLIN, 0};
        if (::poll(&fd, 1, 5) <= 0) continue;
        const ssize_t n = ::recv(socket, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            *closed = true;
            break;
        }
        received.insert(received.end(), buffer, buffer + n);
    }
    ::close(socket);
    return received;
}

// The port is free again once the socket goes at return, so the caller should bind it soon.
uint32_t FreeLoopbackPort() {
    platform::UniqueSocket socket(platform::OpenSocket(platform::SocketKind::kStream));
    platform::Bind(socket.Get(), platform::Ipv4Endpoint{platform::Ipv4LoopbackAddress(), 0});
    platform::Ipv4Endpoint bound;
    platform::GetLocalEndpoint(socket.Get(), &bound);
    return bound.port;
}

std::string ReceiveUntil(IInternetConnection* session, const std::string& expected, int timeoutMs) {
    std::string received;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Searches all the text so far, so a match split over two reads is found. The result may hold
    // bytes after the match, or lack it when time ran out.
    while (received.find(expected) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        const int32_t n = session->Receive(buffer, sizeof(buffer));
        if (n > 0) {
            received.append(buffer, static_cast<size_t>(n));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return received;
}

// Returns in the same way whether the queue emptied or time ran out.
void WaitForOutputDrained(IInternetConnection* connection, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (connection->GetCurrentWriteQueueLength() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Retries with a fresh carrier and session, so a server that is still starting only costs another
// round. The returned session is connected, but its handshake may still be running.
CStickyPtr<CStdSecureSession> ConnectSecureClient(CTestNetwork& network, CCollectingManager& manager,
                                                  uint32_t port, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        CStickyPtr<IInternetConnection> carrier = network.Provider().CreateReliableConnection();
        CStickyPtr<CStdSecureSession> session = MakeSticky<CStdSecureSession>();
        session->SetConnection(carrier.Get());
        // Taken before Connect, because the polling thread may report the event before Connect
        // returns. The counts cover the whole manager, so no other connection should use it
        // meanwhile.
        const int32_t connectedBefore = manager.Count(ceConnected);
        const int32_t lostBefore = manager.Count(ceDisconnected);
        if (session->Connect("127.0.0.1", false, port, &manager)) {
            while (std::chrono::steady_clock::now() < deadline &&
                   manager.Count(ceConnected) == connectedBefore &&
                   manager.Count(ceDisconnected) == lostBefore) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (manager.Count(ceConnected) > connectedBefore &&
                carrier->GetConnectionState() == csConnected) {
                return session;
            }
        }
        carrier->Disconnect();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
}

// A file that doesn't exist yet reads as empty, so callers can poll for it.
std::string ReadTextFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}
