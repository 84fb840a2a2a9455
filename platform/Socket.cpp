/*
 * Wraps the Linux IPv4 socket calls so that callers see plain values instead of errno and sockaddr
 * structures. Endpoints are converted on the way in and out by one pair of helpers, and option
 * setters funnel into a shared one. The transfer functions repeat a call that a signal interrupted
 * and put the byte count and the errno into one result. Partial transfers are handed back as they
 * are, so continuing with the remainder is the caller's work. Beyond the sockets themselves, the
 * code touches the process's SIGPIPE action, its descriptor limit and a per-thread peek counter.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace platform {
namespace {

// Only the port is swapped: the endpoint already holds its address in network byte order, and
// swapping it again would reverse it on a little-endian machine.
sockaddr_in ToSockaddr(const Ipv4Endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    address.sin_addr.s_addr = endpoint.address;
    return address;
}

// The family and length are checked before the cast; anything that is not a complete IPv4 address
// gives the default endpoint, address and port 0.
Ipv4Endpoint FromSockaddr(const sockaddr_storage& storage, socklen_t length) {
    Ipv4Endpoint endpoint;
    if (storage.ss_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* address = reinterpret_cast<const sockaddr_in*>(&storage);
        endpoint.address = address->sin_addr.s_addr;
        endpoint.port = ntohs(address->sin_port);
    }
    return endpoint;
}

// The system call runs as the argument, so errno is read straight after it. It is read only on
// failure, because a successful call does not reset it.
int ResultOf(int callResult) { return callResult == 0 ? 0 : errno; }

// The setters below pass a bool here; it becomes the int 1 or 0 that these options expect.
int SetIntOption(SocketHandle socket, int level, int name, int value) {
    return ResultOf(::setsockopt(socket, level, name, &value, sizeof(value)));
}

}  // namespace

uint32_t Ipv4LoopbackAddress() { return htonl(INADDR_LOOPBACK); }

uint32_t ParseIpv4Address(const char* text) {
    if (text == nullptr) return kIpv4None;
    in_addr address{};
    if (::inet_aton(text, &address) == 0) return kIpv4None;
    return address.s_addr;
}

bool ParseDottedQuad(const char* text, uint32_t* addressOut) {
    if (text == nullptr) return false;
    in_addr address{};
    if (::inet_pton(AF_INET, text, &address) != 1) return false;
    if (addressOut != nullptr) *addressOut = address.s_addr;
    return true;
}

std::string FormatIpv4Address(uint32_t address) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

SocketHandle OpenSocket(SocketKind kind, int* error) {
    // Both flags are set as the socket is created. Setting close-on-exec by a later fcntl would
    // leave a moment in which another thread's spawn could inherit the descriptor.
    const int type = (kind == SocketKind::kStream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
    const int protocol = kind == SocketKind::kStream ? IPPROTO_TCP : IPPROTO_UDP;
    const int socket = ::socket(AF_INET, type, protocol);
    if (error != nullptr) *error = socket < 0 ? errno : 0;
    return socket < 0 ? kInvalidSocket : socket;
}

int CloseSocket(SocketHandle socket) {
    if (socket == kInvalidSocket) return 0;
    // Linux releases the descriptor even when close reports EINTR: never retry.
    return ResultOf(::close(socket));
}

int SetNonBlocking(SocketHandle socket, bool nonBlocking) {
    const int flags = ::fcntl(socket, F_GETFL, 0);
    if (flags < 0) return errno;
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    // Saves the second system call when the mode is already the wanted one.
    if (wanted == flags) return 0;
    return ResultOf(::fcntl(socket, F_SETFL, wanted));
}

int Bind(SocketHandle socket, const Ipv4Endpoint& local) {
    const sockaddr_in address = ToSockaddr(local);
    return ResultOf(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
}

// The header's extern declaration gives this constant external linkage; a namespace-scope const
// alone would be private to this file.
const int kMaxListenBacklog = SOMAXCONN;

int Listen(SocketHandle socket, int backlog) { return ResultOf(::listen(socket, backlog)); }

SocketHandle Accept(SocketHandle listener, Ipv4Endpoint* peer, int* error) {
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    int accepted;
    do {
        // On Linux an accepted socket does not inherit the listener's non-blocking flag, so both
        // flags are asked for again here.
        accepted = ::accept4(listener, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    if (error != nullptr) *error = accepted < 0 ? errno : 0;
    if (accepted < 0) return kInvalidSocket;
    if (peer != nullptr) *peer = FromSockaddr(storage, length);
    return accepted;
}

// EMFILE is the process's own descriptor limit and ENFILE the system's; the other two stand for
// exhausted buffers or memory. Retrying at once on any of them would spin, since the listener
// stays readable.
bool IsAcceptResourceShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

int Connect(SocketHandle socket, const Ipv4Endpoint& remote) {
    const sockaddr_in address = ToSockaddr(remote);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return 0;
    // An interrupted connect goes on in the background, like a non-blocking one.
    return errno == EINTR ? EINPROGRESS : errno;
}

// After a Bind to port 0 this tells which port the system chose.
int GetLocalEndpoint(SocketHandle socket, Ipv4Endpoint* local) {
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return errno;
    if (local != nullptr) *local = FromSockaddr(storage, length);
    return 0;
}

int GetPeerEndpoint(SocketHandle socket, Ipv4Endpoint* peer) {
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return errno;
    if (peer != nullptr) *peer = FromSockaddr(storage, length);
    return 0;
}

// Two errors are kept apart: the return value says whether the query worked, `*pendingError` what
// happened to the socket. Because the query clears the error, a second call after a failed connect
// may report 0, so the first answer has to be kept.
int GetPendingError(SocketHandle socket, int* pendingError) {
    int value = 0;
    socklen_t length = sizeof(value);
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &value, &length) != 0) return errno;
    if (pendingError != nullptr) *pendingError = value;
    return 0;
}

int SetReuseAddress(SocketHandle socket, bool enable) { return SetIntOption(socket, SOL_SOCKET, SO_REUSEADDR, enable); }
int SetBroadcast(SocketHandle socket, bool enable) { return SetIntOption(socket, SOL_SOCKET, SO_BROADCAST, enable); }
int SetNoDelay(SocketHandle socket, bool enable) { return SetIntOption(socket, IPPROTO_TCP, TCP_NODELAY, enable); }
int SetKeepAlive(SocketHandle socket, bool enable) { return SetIntOption(socket, SOL_SOCKET, SO_KEEPALIVE, enable); }
int SetReceiveBufferSize(SocketHandle socket, int bytes) { return SetIntOption(socket, SOL_SOCKET, SO_RCVBUF, bytes); }
int SetSendBufferSize(SocketHandle socket, int bytes) { return SetIntOption(socket, SOL_SOCKET, SO_SNDBUF, bytes); }
int SetDelayedAcknowledgement(SocketHandle socket) {
    return SetIntOption(socket, IPPROTO_TCP, TCP_QUICKACK, false);
}

int SetLinger(SocketHandle socket, bool enable, int seconds) {
    linger value{};
    value.l_onoff = enable ? 1 : 0;
    value.l_linger = seconds;
    return ResultOf(::setsockopt(socket, SOL_SOCKET, SO_LINGER, &value, sizeof(value)));
}

int JoinMulticastGroup(SocketHandle socket, uint32_t group, uint32_t interfaceAddress) {
    ip_mreq request{};
    request.imr_multiaddr.s_addr = group;
    request.imr_interface.s_addr = interfaceAddress;
    return ResultOf(::setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)));
}

int Shutdown(SocketHandle socket, ShutdownHow how) {
    const int mode = how == ShutdownHow::kReceive ? SHUT_RD : how == ShutdownHow::kSend ? SHUT_WR : SHUT_RDWR;
    return ResultOf(::shutdown(socket, mode));
}

int GetAvailableBytes(SocketHandle socket, int* bytes) {
    int value = 0;
    if (::ioctl(socket, FIONREAD, &value) != 0) return errno;
    if (bytes != nullptr) *bytes = value;
    return 0;
}

// Repeating after EINTR cannot send data twice: a send that a signal stops after part of the data
// went out returns that count instead of an error.
IoResult Send(SocketHandle socket, const void* data, size_t length) {
    IoResult result;
    ssize_t sent;
    do {
        sent = ::send(socket, data, length, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    result.bytes = sent;
    result.error = sent < 0 ? errno : 0;
    return result;
}

IoResult SendFile(SocketHandle socket, int fileDescriptor, int64_t offset, size_t length) {
    // sendfile raises SIGPIPE on a socket the peer has closed; the error alone is wanted.
    static const bool ignoringPipe = [] {
        struct sigaction current {};
        // Only the default action is replaced, so a handler the program installed stays. The
        // static's initialiser runs once, even when several threads make the first call together.
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            ::sigaction(SIGPIPE, &ignore, nullptr);
        }
        return true;
    }();
    (void)ignoringPipe;
    IoResult result;
    // `bytes` keeps its initial -1 on this path, so the result reads as a failure like any other.
    if (offset < 0 || fileDescriptor < 0) {
        result.error = EINVAL;
        return result;
    }
    // sendfile advances this local copy, not the caller's offset. The caller adds `bytes` itself:
    // after 1000 bytes sent from offset 4096, the next call starts at 5096.
    off_t position = static_cast<off_t>(offset);
    ssize_t sent;
    do {
        sent = ::sendfile(socket, fileDescriptor, &position, length);
    } while (sent < 0 && errno == EINTR);
    result.bytes = sent;
    result.error = sent < 0 ? errno : 0;
    return result;
}

IoResult SendGathered(SocketHandle socket, const SendPart* parts, size_t count) {
    constexpr size_t kMaxParts = 64;
    iovec vectors[kMaxParts];
    size_t used = 0;
    // The limit counts filled slots, and empty pieces take none: of 100 pieces with 40 empty, the
    // other 60 all go out. Of 70 pieces of 10 bytes, only the first 64 are passed on, so `bytes`
    // is at most 640 and the caller must send the rest.
    for (size_t i = 0; i < count && used < kMaxParts; ++i) {
        if (parts[i].length == 0) continue;
        vectors[used].iov_base = const_cast<void*>(parts[i].data);
        vectors[used].iov_len = parts[i].length;
        ++used;
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = used;
    IoResult result;
    ssize_t sent;
    do {
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    result.bytes = sent;
    result.error = sent < 0 ? errno : 0;
    return result;
}

// A `size` of 0 on a stream socket can also give 0 bytes, which looks the same as a closed peer,
// so callers need a buffer with room.
IoResult Receive(SocketHandle socket, void* buffer, size_t size) {
    IoResult result;
    ssize_t received;
    do {
        received = ::recv(socket, buffer, size, 0);
    } while (received < 0 && errno == EINTR);
    result.bytes = received;
    result.error = received < 0 ? errno : 0;
    return result;
}

IoResult SendTo(SocketHandle socket, const void* data, size_t length, const Ipv4Endpoint& remote) {
    const sockaddr_in address = ToSockaddr(remote);
    IoResult result;
    ssize_t sent;
    do {
        sent = ::sendto(socket, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                        sizeof(address));
    } while (sent < 0 && errno == EINTR);
    result.bytes = sent;
    result.error = sent < 0 ? errno : 0;
    return result;
}

namespace {
DatagramResult ReceiveDatagram(SocketHandle socket, void* buffer, size_t size, int flags) {
    DatagramResult result;
    sockaddr_storage storage{};
    socklen_t length;
    ssize_t received;
    do {
        // recvfrom overwrites the length with the size of the sender's address, so it is set anew
        // for every attempt.
        length = sizeof(storage);
        received = ::recvfrom(socket, buffer, size, MSG_TRUNC | flags, reinterpret_cast<sockaddr*>(&storage),
                              &length);
    } while (received < 0 && errno == EINTR);
    result.bytes = received;
    result.error = received < 0 ? errno : 0;
    // With a 512-byte buffer, a datagram of 1500 bytes gives `bytes` 1500 and `truncated` true.
    // The sign is tested first because -1 cast to size_t would exceed every size and mark a
    // failure as truncated.
    result.truncated = received >= 0 && static_cast<size_t>(received) > size;
    if (received >= 0) result.from = FromSockaddr(storage, length);
    return result;
}
}  // namespace

DatagramResult ReceiveFrom(SocketHandle socket, void* buffer, size_t size) {
    return ReceiveDatagram(socket, buffer, size, 0);
}

DatagramResult ReceiveFromNow(SocketHandle socket, void* buffer, size_t size) {
    // MSG_DONTWAIT holds for this one call and leaves the socket's own blocking mode as it was.
    return ReceiveDatagram(socket, buffer, size, MSG_DONTWAIT);
}

int64_t RaiseOpenDescriptorLimit(int64_t count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    if (static_cast<int64_t>(limit.rlim_cur) < count) {
        rlimit wanted = limit;
        wanted.rlim_cur = static_cast<rlim_t>(count);
        // With a soft limit of 1024, a hard limit of 4096 and `count` 10000, the request is cut to
        // 4096, since setrlimit refuses a soft limit above the hard one.
        if (limit.rlim_max != RLIM_INFINITY && wanted.rlim_cur > limit.rlim_max) wanted.rlim_cur = limit.rlim_max;
        // `limit` changes only when the system accepted the request, so after a refusal the old
        // soft limit is returned.
        if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) limit = wanted;
    }
    return static_cast<int64_t>(limit.rlim_cur);
}

namespace {
// Per thread: the polling threads peek side by side, and a shared count would bounce between them.
constinit thread_local uint64_t t_qwStreamPeeks = 0;
}  // namespace

// A thread sees only its own peeks; a total over several threads has to be summed from a call made
// on each.
uint64_t StreamPeekCount() {
    return t_qwStreamPeeks;
}

StreamPeek PeekStream(SocketHandle socket, int* error) {
    // Counted before the loop, so repeats after a signal add nothing and failed peeks count too.
    ++t_qwStreamPeeks;
    char byte;
    ssize_t received;
    do {
        received = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    if (received > 0) return StreamPeek::kData;
    // One byte was asked for, so 0 can only mean the end of the stream, not an empty request.
    // Unread data is reported first: kEnd appears once the last byte has been read.
    if (received == 0) return StreamPeek::kEnd;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return StreamPeek::kNothing;
    // `*error` is written for kFailed only; with the other outcomes it keeps whatever the caller
    // had in it.
    if (error != nullptr) *error = errno;
    return StreamPeek::kFailed;
}

}  // namespace platform
