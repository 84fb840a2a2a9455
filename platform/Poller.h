#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/Socket.h"

// Readiness waiting over many sockets. Event bits are those of poll(2) (POLLIN, POLLOUT, POLLERR,
// POLLHUP, POLLNVAL; see platform/ErrorCodes.h for the names the system uses).

namespace platform {

// One socket's readiness report.
struct PollReady {
    uint64_t token = 0;   // the value given to Arm
    short events = 0;     // poll(2) bits that are ready; POLLERR and POLLHUP are always reported, and
                          // POLLRDHUP (the peer shut its sending side) with input
};

// An epoll instance in which every arming is one-shot: once a socket has been reported, it is not
// reported again until it is armed anew. That lets several threads each keep an instance and wait on
// disjoint sets of sockets, and lets a caller change what it waits for between waits at the cost of
// one system call per change. Level-triggered: a socket armed while already ready is reported at once.
// Thread-safe: Arm and Disarm may be called while another thread waits.
class ReadinessPoller {
public:
    ReadinessPoller();
    ~ReadinessPoller();
    ReadinessPoller(const ReadinessPoller&) = delete;
    ReadinessPoller& operator=(const ReadinessPoller&) = delete;

    // False when the instance could not be made (CreationError tells why); every call then fails.
    bool IsValid() const { return m_epoll >= 0; }
    int CreationError() const { return m_error; }

    // Adds `socket` or re-arms it for one report of `events` (POLLIN and/or POLLOUT; errors and
    // hang-ups are always included; with POLLIN, the peer's shutdown too), tagged with `token`. `bAdded` says
    // whether the caller added the socket to this instance and has not removed it since: the call then
    // re-arms first, else adds first, so that the usual case takes one system call; a wrong guess costs the
    // other call, never a failure. Returns 0 or the errno (EBADF for a closed socket).
    int Arm(SocketHandle socket, short events, uint64_t token, bool bAdded);
    // Removes `socket` from the instance. Returns 0 or the errno (ENOENT when it was not there).
    int Disarm(SocketHandle socket);
    // Waits at most `timeoutMs` milliseconds (-1: no limit, 0: just check) and stores at most
    // `capacity` reports. Returns their number (0 on time-out), or -1 with `*error` set. An
    // interrupted wait returns 0.
    int Wait(PollReady* ready, int capacity, int timeoutMs, int* error);

private:
    int m_epoll = -1;
    int m_error = 0;
};

// poll(2) over an array; the layout matches struct pollfd.
struct PollEntry {
    int socket;
    short events;
    short returned;
};

// Waits at most `timeoutMs` (-1: no limit) for any entry to become ready and fills `returned`.
// Returns the number of ready entries, 0 on time-out or interruption, or -1 with `*error` set.
int PollSockets(PollEntry* entries, size_t count, int timeoutMs, int* error);

}  // namespace platform
