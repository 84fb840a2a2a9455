/*
 * Has gdb attach to the running process and returns the backtraces of its threads, or a bracketed
 * note when there are none.
 */
#include "tests/support/ThreadStacks.h"

#include <unistd.h>

#include "tests/support/ShellPipe.h"

std::string ThisProcessThreadStacks(int timeoutSeconds) {
    if (!IsToolAvailable("gdb")) return "(gdb is not installed: no thread stacks)\n";
    // Only thread headers and frame lines pass the grep, so gdb's own messages are dropped and a
    // failed attach leaves the output empty.
    const SShellResult result = RunShellWithInput(
        "gdb -p " + std::to_string(::getpid()) +
            " -batch -nx -ex 'set pagination off' -ex 'thread apply all bt 30' 2>&1 | grep -E '^(Thread|#)'",
        "", timeoutSeconds);
    if (result.output.empty()) return "(gdb could not attach: no thread stacks)\n";
    return result.output;
}
