#include "tests/support/CommandOutput.h"

#include <stdio.h>
#include <sys/wait.h>

int RunCommandCapture(const std::string& command, std::string* output) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = ::fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
    const int status = ::pclose(pipe);
    if (output) *output = std::move(text);
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ToolAvailable(const std::string& tool) {
    return RunCommandCapture("command -v '" + tool + "' >/dev/null 2>&1", nullptr) == 0;
}
