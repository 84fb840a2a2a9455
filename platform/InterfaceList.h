#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The machine's IPv4 interface addresses, from getifaddrs(3).

namespace platform {

// One IPv4 address of one interface. Addresses are in network byte order; 0 when absent.
struct Ipv4InterfaceAddress {
    std::string name;        // the interface name (or the address label, such as "eth0:1")
    uint32_t address = 0;
    uint32_t netmask = 0;
    uint32_t broadcast = 0;  // the broadcast address when the interface has one
    bool isUp = false;       // administratively up (IFF_UP)
    bool isRunning = false;  // operationally up: carrier present (IFF_RUNNING)
    bool isLoopback = false;
};

// Replaces `*out` with every IPv4 address of every interface, in the order the system lists them.
// Returns 0, or the errno of getifaddrs (then `*out` is left empty). Thread-safe.
int ListIpv4InterfaceAddresses(std::vector<Ipv4InterfaceAddress>* out);

// Reads at most `maxBytes` of the file at `path` into `*out` (a longer file is cut there, with
// `*truncated` set when not null). Returns 0 or the errno of open/read. For small system text files
// such as /etc/resolv.conf. Thread-safe.
int ReadSmallTextFile(const char* path, size_t maxBytes, std::string* out, bool* truncated = nullptr);

}  // namespace platform
