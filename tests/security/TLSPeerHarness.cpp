#include "tests/security/TLSPeerHarness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "network/TransportObjectFactory.h"
#include "platform/Socket.h"

CTestNetwork::CTestNetwork() {
    m_provider.SetSocketObjectFactory(GetTransportObjectFactory());
    m_provider.SetSocketTrafficListener(&m_traffic);
    m_thread = std::thread([this] {
        while (!m_stop.load()) {
            const int32_t result = m_traffic.Wait(20);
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

int32_t CCollectingManager::ManageConnectionProtocol(bool bAccepted, const char*, const char*, uint32_t,
                                                     const char*, uint32_t, IInternetConnection* pConnection,
                                                     int32_t iEvent, INetworkConnectionsProvider*) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (iEvent >= 1 && iEvent <= 4) ++m_counts[iEvent];
    if (bAccepted && iEvent == ceConnected) m_accepted.emplace_back(pConnection);
    return 0;
}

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

CBackgroundCommand::CBackgroundCommand(const std::string& command, const std::string& outputPath,
                                       const std::string& input) {
    std::string inputPath = outputPath + ".in";
    std::ofstream(inputPath, std::ios::binary) << input;
    const std::string full =
        command + " < '" + inputPath + "' > '" + outputPath + "' 2> '" + outputPath + ".err'";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::execl("/bin/sh", "sh", "-c", full.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    m_pid = pid;
}

CBackgroundCommand::~CBackgroundCommand() {
    if (m_pid > 0 && !Wait(0)) {
        ::kill(-m_pid, SIGTERM);  // the command's own process group, made for it above
        ::waitpid(m_pid, nullptr, 0);
    }
}

bool CBackgroundCommand::Wait(int timeoutMs) {
    if (m_pid <= 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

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

void WaitForOutputDrained(IInternetConnection* connection, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (connection->GetCurrentWriteQueueLength() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

CStickyPtr<CStdSecureSession> ConnectSecureClient(CTestNetwork& network, CCollectingManager& manager,
                                                  uint32_t port, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        CStickyPtr<IInternetConnection> carrier = network.Provider().CreateReliableConnection();
        CStickyPtr<CStdSecureSession> session = MakeSticky<CStdSecureSession>();
        session->SetConnection(carrier.Get());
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

std::string ReadTextFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}
