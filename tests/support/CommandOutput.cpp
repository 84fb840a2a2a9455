#include "tests/support/CommandOutput.h"

#include "tests/support/ShellPipe.h"

namespace {
constexpr int kCommandTimeoutSeconds = 600;  // the longest any outside tool of the tests may run
}  // namespace

int RunCommandCapture(const std::string& command, std::string* output) {
    SShellResult result = RunShellWithInput(command, "", kCommandTimeoutSeconds);
    if (output) *output = std::move(result.output);
    return result.exitCode;
}

bool ToolAvailable(const std::string& tool) { return IsToolAvailable(tool); }
