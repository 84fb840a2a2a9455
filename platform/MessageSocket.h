#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Socket.h"

// Unix-domain SOCK_SEQPACKET sockets (one send is one message, kept whole) and the eventfd that
// interrupts a wait on them. Every socket and eventfd is non-blocking and close-on-exec; sends never
// raise SIGPIPE. Errors are values (errno codes, see platform/ErrorCodes.h); nothing here logs.

namespace platform {

// Connects a new SOCK_SEQPACKET socket to the listening socket file `path`. Returns it, or
// kInvalidSocket with the errno in `*error` (ENOENT missing file, ECONNREFUSED no listener,
// ENAMETOOLONG a path longer than a socket address holds).
SocketHandle ConnectMessageSocket(const std::string& path, int* error);
// Creates `path` as a listening SOCK_SEQPACKET socket (for tests, benchmarks and simulators).
SocketHandle ListenMessageSocket(const std::string& path, int backlog, int* error);
// Accepts one pending connection (non-blocking); kInvalidSocket with `*error` set when none.
SocketHandle AcceptMessageSocket(SocketHandle listener, int* error);

// Sends one message made of `head` followed by `body` (either may be empty). Returns the message's
// length, or -1 with `*error` set (kErrorWouldBlock when the peer's queue is full: nothing was sent).
int64_t SendMessage(SocketHandle socket, const void* head, size_t headLength, const void* body,
                    size_t bodyLength, int* error);

// One received message: `length` is its full length even when it did not fit (MSG_TRUNC); 0 means
// the peer closed; -1 a failure with `error` set (kErrorWouldBlock: nothing waiting).
struct MessageResult {
    int64_t length = -1;
    int error = 0;
    bool truncated = false;
};
// Reads one message: its first byte into `*head`, the rest into `body` (at most `bodySize` bytes).
MessageResult ReceiveMessage(SocketHandle socket, uint8_t* head, void* body, size_t bodySize);

// Outcome of WaitSocket.
enum class SocketWait { kReady, kInterrupted, kTimedOut, kFailed };
// Waits until `socket` is ready for `events` (POLLIN or POLLOUT; errors and hang-ups count as
// ready), `interrupt` (an eventfd, or -1) is signalled, or `timeoutMs` passes (-1: no limit).
// The interrupt wins when both are ready. kFailed sets `*error`.
SocketWait WaitSocket(SocketHandle socket, short events, int interrupt, int timeoutMs, int* error);

// An eventfd used as a latch: once signalled it stays so until Clear. Thread-safe.
class InterruptEvent {
  public:
    InterruptEvent();
    ~InterruptEvent();
    InterruptEvent(const InterruptEvent&) = delete;
    InterruptEvent& operator=(const InterruptEvent&) = delete;

    // False when the eventfd could not be made (CreationError tells why).
    bool IsValid() const { return m_fd >= 0; }
    int CreationError() const { return m_error; }
    // The descriptor to poll for POLLIN.
    int Handle() const { return m_fd; }
    void Signal();
    void Clear();
    bool IsSignalled() const;

  private:
    int m_fd = -1;
    int m_error = 0;
};

}  // namespace platform
