/*
 * Starts the Python simulator as a child process and drives it over a Unix control socket, one
 * JSON line out and one line back. The constructor spawns it, retries the connection until the
 * socket accepts, then asks for its status to set m_bReady. Fault and Stat build their requests as
 * text and search the answer for fixed text, all through Request. The destructor asks the
 * simulator to quit and reaps the process.
 */
#include "tests/sensors/doubles/WireSimulatorProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "tests/support/ShellPipe.h"

extern char** environ;

CWireSimulatorProcess::CWireSimulatorProcess(const std::string& directory,
                                             const std::vector<std::string>& arguments)
    : m_control(directory + "/control.sock") {
    std::vector<std::string> argv = {
        "python3", SourcePath("tests/tools/wire_simulator.py"), "--dir", directory, "--lifetime", "300"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The pointers refer to the strings inside argv, so argv must not change from here until the
    // spawn. The null pointer marks the end of the list.
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    pid_t pid = -1;
    // On failure m_pid stays -1, so the destructor has no process to wait for.
    if (::posix_spawnp(&pid, "python3", nullptr, nullptr, pointers.data(), environ) != 0) return;
    m_pid = pid;
    // Generous: a Python start on a machine busy with sanitizer builds can take many seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ConnectControl()) {
            // The search is for exact text, including the space after the colon.
            m_bReady = Request("{\"cmd\":\"status\"}").find("\"ok\": true") != std::string::npos;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

CWireSimulatorProcess::~CWireSimulatorProcess() {
    if (m_fd >= 0) {
        Request("{\"cmd\":\"quit\"}");
        ::close(m_fd);
    }
    if (m_pid > 0) {
        int status = 0;
        // Allows about 3 seconds (300 waits of 10 ms) for a normal exit before killing. The
        // waitpid calls also collect the exit status, so no zombie process is left behind.
        for (int i = 0; i < 300; ++i) {
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
    }
}

bool CWireSimulatorProcess::ConnectControl() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and the copy leaves out its last byte, so the path is always
    // terminated.
    std::strncpy(address.sun_path, m_control.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return false;
    }
    // The limit of 10 seconds applies to each recv, so a silent simulator makes Request return ""
    // and does not hang the test.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    m_fd = fd;
    return true;
}

std::string CWireSimulatorProcess::Request(const std::string& json) {
    if (m_fd < 0) return "";
    const std::string line = json + "\n";
    if (::send(m_fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return "";
    std::string answer;
    char c = 0;
    while (answer.size() < 1 << 20) {
        // Reading byte by byte takes nothing beyond the newline, so the next Request starts at its
        // own answer.
        if (::recv(m_fd, &c, 1, 0) != 1) return "";
        if (c == '\n') return answer;
        answer.push_back(c);
    }
    return "";
}

// The strings are put into the JSON without escaping, so they must not contain quotes or
// backslashes.
bool CWireSimulatorProcess::Fault(const std::string& kind, int count, const std::string& coordinator) {
    std::string request = "{\"cmd\":\"fault\",\"kind\":\"" + kind + "\",\"count\":" + std::to_string(count);
    if (!coordinator.empty()) request += ",\"coordinator\":\"" + coordinator + "\"";
    return Request(request + "}").find("\"ok\": true") != std::string::npos;
}

long CWireSimulatorProcess::Stat(const std::string& key, const std::string& coordinator,
                                 const std::string& sub) {
    std::string request = "{\"cmd\":\"stat\",\"key\":\"" + key + "\"";
    if (!coordinator.empty()) request += ",\"coordinator\":\"" + coordinator + "\"";
    if (!sub.empty()) request += ",\"sub\":\"" + sub + "\"";
    const std::string answer = Request(request + "}");
    const size_t at = answer.find("\"value\": ");
    if (at == std::string::npos) return -1;
    // The text searched for is 9 characters long, so parsing starts right at the number: "value":
    // 42 gives 42.
    return std::strtol(answer.c_str() + at + 9, nullptr, 10);
}

bool CWireSimulatorProcess::WaitStat(const std::string& key, long value, int timeoutMs,
                                     const std::string& coordinator) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Stat(key, coordinator) >= value) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A last look after the deadline, so a time-out of 0 still checks once and a value reached
    // during the final sleep counts.
    return Stat(key, coordinator) >= value;
}
