#pragma once
#include <cstdio>
#include <string>
#include <vector>

// An outside peer run in the background from a script under tests/network/scripts/ (bounded by a
// 120 s time limit and by the script's own): Start launches it and waits for its first line ("ready"
// or a port); Finish waits for it to end and returns its further lines.
class ScriptPeer {
public:
    ScriptPeer() = default;
    ~ScriptPeer();
    ScriptPeer(const ScriptPeer&) = delete;
    ScriptPeer& operator=(const ScriptPeer&) = delete;

    // Runs `python3 -u tests/network/scripts/<script> <arguments>`. Returns the first line (without its
    // line end); empty when the peer could not start.
    std::string Start(const std::string& script, const std::string& arguments);
    // Waits for the peer to end and returns its remaining lines.
    std::vector<std::string> Finish();

private:
    FILE* m_pipe = nullptr;
};
