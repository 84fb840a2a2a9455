#pragma once
// Helpers of the monitor tests: the Python monitor peer and a look through a test log for a secret.
#include <string>

#include "tests/support/MemoryLogger.h"
#include "tests/support/ShellPipe.h"

namespace monitor_test {

// Runs tests/tools/monitor_peer.py against `port` with `arguments` (its steps, after optional
// --source/--host); returns what it printed, one line per step. Bounded by 60 s.
inline std::string RunMonitorPeer(uint32_t port, const std::string& arguments,
                                  const std::string& options = "") {
    const SShellResult result =
        RunShellWithInput("python3 " + SourcePath("tests/tools/monitor_peer.py") + " " + options + " " +
                              std::to_string(port) + " " + arguments,
                          "", 60);
    return result.output;
}

// Whether any record of `logger` carries `secret` in its text or parameters.
inline bool LogContains(const CMemoryLogger& logger, const std::string& secret) {
    for (const CMemoryLogger::SEntry& entry : logger.Entries())
        if (entry.XML.find(secret) != std::string::npos) return true;
    return false;
}

}  // namespace monitor_test
