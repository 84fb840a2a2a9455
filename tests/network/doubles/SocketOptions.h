/*
 * Reads a socket's current options back from the system into a plain struct that can be compared
 * and printed as a whole. Each option is queried on its own, so one failed query leaves the others
 * valid.
 */
#pragma once
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <ostream>

#include "platform/Socket.h"

// The options a connection's socket is given (CReliableConnection::SetSocketOptions), as the system
// reports them for one socket; -1 for one it would not tell.
struct SSocketOptions {
    int keepAlive = -1;
    int noDelay = -1;
    int sendBuffer = -1;
    int receiveBuffer = -1;
    int nonBlocking = -1;

    // Two -1 values compare equal, so a match alone doesn't show that the options could be read.
    bool operator==(const SSocketOptions&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const SSocketOptions& options) {
    return out << "{keep-alive " << options.keepAlive << ", no delay " << options.noDelay << ", send buffer "
               << options.sendBuffer << ", receive buffer " << options.receiveBuffer << ", non-blocking "
               << options.nonBlocking << "}";
}

inline SSocketOptions ReadSocketOptions(platform::SocketHandle socket) {
    const auto read = [socket](int level, int name) {
        int value = 0;
        socklen_t length = sizeof(value);
        return ::getsockopt(socket, level, name, &value, &length) == 0 ? value : -1;
    };
    SSocketOptions options;
    options.keepAlive = read(SOL_SOCKET, SO_KEEPALIVE);
    options.noDelay = read(IPPROTO_TCP, TCP_NODELAY);
    // The system may report another size than was set; Linux, for one, doubles the requested
    // value.
    options.sendBuffer = read(SOL_SOCKET, SO_SNDBUF);
    options.receiveBuffer = read(SOL_SOCKET, SO_RCVBUF);
    const int flags = ::fcntl(socket, F_GETFL, 0);
    // Failure is checked first: -1 has every bit set, so the mask alone would report 1.
    options.nonBlocking = flags < 0 ? -1 : (flags & O_NONBLOCK) != 0 ? 1 : 0;
    return options;
}
