#pragma once
#include <string>
#include <vector>

// Runs tests/tools/wire_simulator.py in the background on a bus directory and talks to its control
// socket. The process is ended (and its directory left to the caller) when the object goes.
class CWireSimulatorProcess {
  public:
    // Starts the simulator with `arguments` after "--dir DIR"; waits (at most 60 s) until it answers.
    CWireSimulatorProcess(const std::string& directory, const std::vector<std::string>& arguments);
    ~CWireSimulatorProcess();
    CWireSimulatorProcess(const CWireSimulatorProcess&) = delete;
    CWireSimulatorProcess& operator=(const CWireSimulatorProcess&) = delete;

    bool IsRunning() const { return m_bReady; }
    // Sends one JSON request line and returns the answer line ("" on failure).
    std::string Request(const std::string& json);
    // {"cmd":"fault","kind":kind,...}: true when the simulator did it.
    bool Fault(const std::string& kind, int count = 1, const std::string& coordinator = "");
    // One counter of a coordinator (the first full one when `coordinator` is empty); -1 on failure.
    long Stat(const std::string& key, const std::string& coordinator = "", const std::string& sub = "");
    // Waits (at most `timeoutMs`) until Stat(key) >= value.
    bool WaitStat(const std::string& key, long value, int timeoutMs, const std::string& coordinator = "");

  private:
    bool ConnectControl();

    std::string m_control;
    int m_pid = -1;
    int m_fd = -1;
    bool m_bReady = false;
};
