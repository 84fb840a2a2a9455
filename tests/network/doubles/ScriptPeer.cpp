/*
 * Start reads a script's output through a pipe, and Finish drains the rest to its end before
 * pclose collects the process. Both use the same FILE, so output already buffered behind the first
 * line isn't lost.
 */
#include "ScriptPeer.h"

#include <sstream>

#include "tests/support/ShellPipe.h"

ScriptPeer::~ScriptPeer() {
    Finish();
}

std::string ScriptPeer::Start(const std::string& script, const std::string& arguments) {
    const std::string command =
        "timeout 120 python3 -u " + SourcePath("tests/network/scripts/" + script) + " " + arguments;
    m_pipe = ::popen(command.c_str(), "r");
    if (m_pipe == nullptr) return {};
    char line[512];
    if (std::fgets(line, sizeof(line), m_pipe) == nullptr) return {};
    std::string first = line;
    while (!first.empty() && (first.back() == '\n' || first.back() == '\r')) first.pop_back();
    return first;
}

std::vector<std::string> ScriptPeer::Finish() {
    std::vector<std::string> lines;
    if (m_pipe == nullptr) return lines;
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), m_pipe)) > 0) output.append(buffer, n);
    ::pclose(m_pipe);
    // Makes a second Finish, including the one from the destructor, return at once instead of
    // closing the pipe twice.
    m_pipe = nullptr;
    std::istringstream stream(output);
    std::string line;
    while (std::getline(stream, line)) lines.push_back(line);
    return lines;
}
