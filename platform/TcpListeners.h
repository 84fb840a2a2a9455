#pragma once
#include <cstdint>
#include <vector>

// The TCP listening sockets of this process's network namespace, as the kernel lists them.

namespace platform {

// Replaces `*out` with the local IPv4 address of every socket listening for TCP on `port` (network
// byte order; 0 is "every address"), each once, in the order of `path` (the kernel's table,
// "/proc/net/tcp"; injectable for tests). Returns 0, or the errno of reading it. A table larger than
// 4 MiB is read to there. Thread-safe.
int ListTcpListenerAddresses(uint16_t port, std::vector<uint32_t>* out, const char* path = "/proc/net/tcp");

}  // namespace platform
