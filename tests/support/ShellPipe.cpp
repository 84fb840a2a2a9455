/*
 * Runs shell commands with given input and collects their output. The input goes into a temporary
 * file redirected to the command, since popen opens a pipe in one direction only; this also means
 * a large input cannot block against unread output. The exit code stays -1 unless the shell ends
 * normally.
 */
#include "tests/support/ShellPipe.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            // Closes the quote, adds an escaped one and reopens: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace

SShellResult RunShellWithInput(const std::string& command, const std::string& input, int timeoutSeconds) {
    SShellResult result;
    // A writable array, because mkstemp replaces the X's in place.
    char path[] = "/tmp/qvx_shell_input_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return result;
    size_t written = 0;
    // A write may take only part of the data, so it continues from where the last one stopped.
    while (written < input.size()) {
        const ssize_t n = ::write(fd, input.data() + written, input.size() - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    ::close(fd);
    // After a failed write the command is not run at all, rather than run on truncated input.
    if (written == input.size()) {
        // When the limit passes, timeout itself exits with 124, which then becomes the exit code.
        const std::string line = "timeout " + std::to_string(timeoutSeconds) + " /bin/sh -c " +
                                 ShellQuote(command) + " < " + path;
        if (FILE* pipe = ::popen(line.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, n);
            const int status = ::pclose(pipe);
            if (status != -1 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
        }
    }
    ::unlink(path);
    return result;
}

bool IsToolAvailable(const std::string& tool) {
    return RunShellWithInput("command -v " + ShellQuote(tool) + " >/dev/null", "", 10).exitCode == 0;
}

std::string SourcePath(const std::string& relative) { return std::string(QVX_SOURCE_DIR) + "/" + relative; }
