#pragma once
#include <cstdio>
#include <string>

// An outside peer (tests/network/scripts/peer.py) run in the background: Start launches it and reads
// its first output line (the port it bound, or "ready"); Finish waits for it (bounded by the command's
// own time limit) and returns the rest of its output.
class PeerProcess {
public:
    PeerProcess() = default;
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Runs `python3 peer.py <arguments>` under a 120 s limit. Returns the first line (without its
    // newline); empty when the peer could not start.
    std::string Start(const std::string& arguments);
    // The first line as a port number (0 when it is not one).
    int Port() const;
    // Waits for the peer to end. Returns its remaining output; `exitCode` gets its status (-1 when it
    // could not be read).
    std::string Finish(int* exitCode = nullptr);

private:
    FILE* m_pipe = nullptr;
    std::string m_firstLine;
};
