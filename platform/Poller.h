#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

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

// An epoll instance in which every arming stays until it is changed or removed: a socket is reported at
// every wait while it is ready for what it is armed for (level-triggered; a socket armed while already
// ready is reported at once). A caller that waits for the same events wait after wait arms a socket
// once; one that changes what it waits for between waits pays one system call per change. Several
// threads may each keep an instance and wait on disjoint sets of sockets.
// Each instance also holds a wake descriptor (made with the instance's first Wake), through which another
// thread ends a wait early without arming anything.
// Thread-safe: Arm, Disarm and Wake may be called while another thread waits.
class ReadinessPoller {
public:
    ReadinessPoller();
    ~ReadinessPoller();
    ReadinessPoller(const ReadinessPoller&) = delete;
    ReadinessPoller& operator=(const ReadinessPoller&) = delete;

    // False when the instance could not be made (CreationError tells why); every call then fails.
    bool IsValid() const { return m_epoll >= 0; }
    int CreationError() const { return m_error; }

    // Adds `socket` or changes its arming to `events` (POLLIN and/or POLLOUT; errors and hang-ups are
    // always included; with POLLIN, the peer's shutdown too), tagged with `token`. `bAdded`
    // says whether the caller added the socket to this instance and has not removed it since: the call
    // then changes it first, else adds first, so that the usual case takes one system call; a wrong guess
    // costs the other call, never a failure. Returns 0 or the errno (EBADF for a closed socket). The
    // token ~0 is reserved for the wake descriptor.
    int Arm(SocketHandle socket, short events, uint64_t token, bool bAdded);
    // Removes `socket` from the instance. Returns 0 or the errno (ENOENT when it was not there).
    int Disarm(SocketHandle socket);
    // Waits at most `timeoutMs` milliseconds (-1: no limit, 0: just check) and stores at most
    // `capacity` reports. Returns their number (0 on time-out), or -1 with `*error` set. An
    // interrupted wait returns 0. A wake (see Wake) ends the wait with the reports it has, 0 when
    // none; it is never reported itself.
    int Wait(PollReady* ready, int capacity, int timeoutMs, int* error);
    // Ends the current wait at once, or the next one when no thread waits now; wakes that come before
    // a wait ends count as one. Returns 0 or the errno of making or signalling the wake descriptor.
    // Any thread.
    int Wake();

private:
    int m_epoll = -1;
    int m_error = 0;
    // The wake descriptor (an eventfd registered in the instance for input), or -1 before the first
    // Wake. Set once, under m_wakeMutex; read by Wait without it.
    std::atomic<int> m_wake{-1};
    std::mutex m_wakeMutex;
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
