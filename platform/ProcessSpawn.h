#pragma once
#include <string>
#include <vector>

// Starting outside programs (the desktop's opener of web addresses). Programs are started with an
// argument vector, never through a shell, so no text given to them is interpreted as a command.

namespace platform {

// Starts the program `argv[0]` (searched on PATH when it holds no '/') with the arguments `argv`, the
// process's environment, an empty signal mask and default signal dispositions (the caller's blocked
// termination signals are not inherited). Does not wait for it. Returns the child's process id, or -1
// with `*error` set (an empty vector gives EINVAL; a program not found gives ENOENT). Any thread.
int SpawnProgram(const std::vector<std::string>& argv, int* error);

// Collects the ended children among `pids` without waiting and removes them from the list, so no
// finished child is left behind as a zombie. Returns how many were collected. Any thread.
int ReapEndedChildren(std::vector<int>& pids);

// Waits at most `timeoutMs` for child `pid` to end and collects it. True with `*exitStatus` set to its
// exit code (128 + the signal number when a signal ended it); false on time-out or when `pid` is not a
// child of this process.
bool WaitForChild(int pid, int timeoutMs, int* exitStatus);

}  // namespace platform
