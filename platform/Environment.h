#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The process environment and its standard streams.

namespace platform {

// The value of environment variable `name`; empty when it is unset. Reads the environment as it was
// when the process started (no thread of the program changes it). Any thread.
std::string GetEnvironmentVariable(const char* name);

// True when descriptor `fd` is a terminal (isatty).
bool IsTerminal(int fd);

// The user's home directory: $HOME when set and absolute, else the password database's entry, else
// empty.
std::string GetHomeDirectory();

// Writes all `length` bytes to descriptor `fd` (retrying partial writes and interruptions). False when
// a write fails (a closed pipe gives EPIPE, as SIGPIPE is ignored).
bool WriteAll(int fd, const void* data, size_t length);

// One read(2) of at most `length` bytes from descriptor `fd` (a terminal, a pipe): returns what was
// available, 0 at the end of input, -1 on error. Retries an interrupted read.
int64_t ReadAvailable(int fd, void* buffer, size_t length);

}  // namespace platform
