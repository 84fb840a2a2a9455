/*
 * Lists the IPv4 addresses of the network interfaces, and reads a text file up to a size limit.
 * Both functions empty their output first and return 0 or an errno value.
 */
#include "platform/InterfaceList.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

// The address stays in network byte order. A null pointer or another address family gives 0.
uint32_t Ipv4Of(const sockaddr* address) {
    if (address == nullptr || address->sa_family != AF_INET) return 0;
    return reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
}

}  // namespace

int ListIpv4InterfaceAddresses(std::vector<Ipv4InterfaceAddress>* out) {
    out->clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return errno;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface can be listed without an address. One with several IPv4 addresses yields an
        // item for each, under the name reported for it.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        Ipv4InterfaceAddress item;
        item.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
        item.address = Ipv4Of(entry->ifa_addr);
        item.netmask = Ipv4Of(entry->ifa_netmask);
        // Without a broadcast address of its own, an address may report itself there: that is none.
        if ((entry->ifa_flags & IFF_BROADCAST) != 0) item.broadcast = Ipv4Of(entry->ifa_broadaddr);
        if (item.broadcast == item.address) item.broadcast = 0;
        item.isUp = (entry->ifa_flags & IFF_UP) != 0;
        item.isRunning = (entry->ifa_flags & IFF_RUNNING) != 0;
        item.isLoopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        out->push_back(std::move(item));
    }
    ::freeifaddrs(list);
    return 0;
}

int ReadSmallTextFile(const char* path, size_t maxBytes, std::string* out, bool* truncated) {
    out->clear();
    if (truncated != nullptr) *truncated = false;
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return errno;
    char buffer[4096];
    int error = 0;
    for (;;) {
        const ssize_t got = ::read(file, buffer, sizeof(buffer));
        if (got < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (got == 0) break;
        // `out` never grows past maxBytes, so this cannot wrap. With maxBytes 5000 and two reads
        // of 4096, room is 5000, then 904: 904 bytes are added and the text is marked truncated. A
        // file of exactly maxBytes ends with a read of 0 and is not marked.
        const size_t room = maxBytes - out->size();
        if (static_cast<size_t>(got) > room) {
            out->append(buffer, room);
            if (truncated != nullptr) *truncated = true;
            break;
        }
        out->append(buffer, static_cast<size_t>(got));
    }
    ::close(file);
    return error;
}

}  // namespace platform
