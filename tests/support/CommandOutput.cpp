/*
 * Thin layer over RunShellWithInput for commands that need no input, plus a splitter for what they
 * print.
 */
#include "tests/support/CommandOutput.h"

#include <sstream>

#include "tests/support/ShellPipe.h"

namespace {
constexpr int kCommandTimeoutSeconds = 600;  // the longest any outside tool of the tests may run
}  // namespace

int RunCommandCapture(const std::string& command, std::string* output) {
    SShellResult result = RunShellWithInput(command, "", kCommandTimeoutSeconds);
    // `output` may be null when only the exit status matters.
    if (output) *output = std::move(result.output);
    return result.exitCode;
}

bool ToolAvailable(const std::string& tool) { return IsToolAvailable(tool); }

std::vector<std::string> OutputLines(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream stream(output);
    // A final newline adds no empty line, but inner blank lines stay: "a\n\nb\n" gives "a", "",
    // "b".
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}
