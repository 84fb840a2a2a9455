/*
 * Carries whole messages over Unix-domain sockets and lets another thread break a wait on them.
 * Connecting and listening share one address builder and hand back a non-blocking descriptor that
 * the caller then owns. As sends and receives return at once, a caller that gets a would-block
 * error waits in WaitSocket and tries again. That wait also watches an InterruptEvent's descriptor
 * and leaves it signalled, so the latch holds until Clear.
 */
#include "platform/MessageSocket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// Needs a non-null `error`. The length test keeps one byte free, so the zero left by the memset
// ends the path: with Linux's 108-byte `sun_path`, 107 characters fit and 108 give ENAMETOOLONG.
bool MakeAddress(const std::string& path, sockaddr_un* address, int* error) {
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address->sun_path)) {
        *error = path.empty() ? ENOENT : ENAMETOOLONG;
        return false;
    }
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

}  // namespace

SocketHandle ConnectMessageSocket(const std::string& path, int* error) {
    int ignored = 0;
    // MakeAddress writes through `error` unchecked, so a null from the caller is replaced first.
    if (error == nullptr) error = &ignored;
    sockaddr_un address;
    if (!MakeAddress(path, &address, error)) return kInvalidSocket;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return kInvalidSocket;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        *error = errno;
        ::close(fd);
        return kInvalidSocket;
    }
    return fd;
}

SocketHandle ListenMessageSocket(const std::string& path, int backlog, int* error) {
    int ignored = 0;
    if (error == nullptr) error = &ignored;
    sockaddr_un address;
    if (!MakeAddress(path, &address, error)) return kInvalidSocket;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return kInvalidSocket;
    }
    // bind creates the socket file and fails with EADDRINUSE if `path` already exists; nothing
    // here removes an old one.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, backlog) != 0) {
        *error = errno;
        ::close(fd);
        return kInvalidSocket;
    }
    return fd;
}

SocketHandle AcceptMessageSocket(SocketHandle listener, int* error) {
    // Linux does not pass the listener's non-blocking flag on to accepted sockets, so both flags
    // are asked for again.
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0 && error != nullptr) *error = errno;
    return fd < 0 ? kInvalidSocket : fd;
}

int64_t SendMessage(SocketHandle socket, const void* head, size_t headLength, const void* body,
                    size_t bodyLength, int* error) {
    iovec parts[2];
    parts[0].iov_base = const_cast<void*>(head);
    parts[0].iov_len = headLength;
    parts[1].iov_base = const_cast<void*>(body);
    parts[1].iov_len = bodyLength;
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    // Both parts go out in one call because each send is a message of its own; two calls would
    // reach the peer as two messages.
    const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
        if (error != nullptr) *error = errno;
        return -1;
    }
    return sent;
}

MessageResult ReceiveMessage(SocketHandle socket, uint8_t* head, void* body, size_t bodySize) {
    iovec parts[2];
    parts[0].iov_base = head;
    parts[0].iov_len = 1;
    parts[1].iov_base = body;
    parts[1].iov_len = bodySize;
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    MessageResult result;
    // MSG_TRUNC as a request makes the return value the message's full length, head byte included.
    // With `bodySize` 10, a 21-byte message gives length 21 and `truncated` set, with 10 bytes in
    // `body`.
    const ssize_t got = ::recvmsg(socket, &message, MSG_TRUNC | MSG_DONTWAIT);
    if (got < 0) {
        result.error = errno;
        return result;
    }
    result.length = got;
    result.truncated = (message.msg_flags & MSG_TRUNC) != 0;
    return result;
}

SocketWait WaitSocket(SocketHandle socket, short events, int interrupt, int timeoutMs, int* error) {
    // poll skips a negative descriptor, so an `interrupt` of -1 needs no separate case.
    pollfd entries[2] = {{interrupt, POLLIN, 0}, {socket, events, 0}};
    while (true) {
        const int ready = ::poll(entries, 2, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) continue;  // a signal is no reason to give up; the deadline is coarse
            if (error != nullptr) *error = errno;
            return SocketWait::kFailed;
        }
        if (ready == 0) return SocketWait::kTimedOut;
        if (interrupt >= 0 && (entries[0].revents & POLLIN) != 0) return SocketWait::kInterrupted;
        // Tested before the general case below, which would report a closed descriptor as ready.
        if ((entries[1].revents & POLLNVAL) != 0) {
            if (error != nullptr) *error = EBADF;
            return SocketWait::kFailed;
        }
        if (entries[1].revents != 0) return SocketWait::kReady;
    }
}

InterruptEvent::InterruptEvent() {
    m_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_fd < 0) m_error = errno;
}

InterruptEvent::~InterruptEvent() {
    if (m_fd >= 0) ::close(m_fd);
}

void InterruptEvent::Signal() {
    if (m_fd < 0) return;
    const uint64_t one = 1;
    // Only fails when the counter would overflow, which leaves it signalled anyway.
    [[maybe_unused]] const ssize_t written = ::write(m_fd, &one, sizeof(one));
}

// One read takes the eventfd's whole counter back to zero, so a single Clear undoes three Signals.
// With nothing signalled the non-blocking read fails at once.
void InterruptEvent::Clear() {
    if (m_fd < 0) return;
    uint64_t value = 0;
    [[maybe_unused]] const ssize_t got = ::read(m_fd, &value, sizeof(value));
}

// Polls with a zero timeout and does not read, so asking leaves the latch as it was.
bool InterruptEvent::IsSignalled() const {
    if (m_fd < 0) return false;
    pollfd entry{m_fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

}  // namespace platform
