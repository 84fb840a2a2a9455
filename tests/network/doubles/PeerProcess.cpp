/*
 * Runs the peer script through a shell and reads its output from one pipe, which stays open from
 * Start until Finish collects the exit status.
 */
#include "PeerProcess.h"

#include <sys/wait.h>

#include <cstdlib>

#include "tests/support/ShellPipe.h"

PeerProcess::~PeerProcess() { Finish(); }

std::string PeerProcess::Start(const std::string& arguments) {
    // Unbuffered output (-u) lets the first line arrive while the script is still running.
    const std::string command =
        "timeout 120 python3 -u " + SourcePath("tests/network/scripts/peer.py") + " " + arguments;
    m_pipe = ::popen(command.c_str(), "r");
    if (m_pipe == nullptr) return {};
    char line[256];
    if (std::fgets(line, sizeof(line), m_pipe) == nullptr) return {};
    m_firstLine = line;
    while (!m_firstLine.empty() && (m_firstLine.back() == '\n' || m_firstLine.back() == '\r')) m_firstLine.pop_back();
    return m_firstLine;
}

int PeerProcess::Port() const { return std::atoi(m_firstLine.c_str()); }

std::string PeerProcess::Finish(int* exitCode) {
    std::string output;
    int status = -1;
    if (m_pipe != nullptr) {
        char buffer[4096];
        // Reading to the end before pclose keeps the peer from blocking on a full pipe.
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), m_pipe)) > 0) output.append(buffer, n);
        const int raw = ::pclose(m_pipe);
        // Clearing the pointer makes a second Finish, such as the destructor's, harmless.
        m_pipe = nullptr;
        // A command ended by a signal leaves the status at -1.
        if (raw != -1 && WIFEXITED(raw)) status = WEXITSTATUS(raw);
    }
    if (exitCode != nullptr) *exitCode = status;
    return output;
}
