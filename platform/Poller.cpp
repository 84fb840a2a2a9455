#include "platform/Poller.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace platform {

static_assert(sizeof(PollEntry) == sizeof(pollfd), "PollEntry mirrors pollfd");
static_assert(offsetof(PollEntry, socket) == offsetof(pollfd, fd), "PollEntry mirrors pollfd");
static_assert(offsetof(PollEntry, events) == offsetof(pollfd, events), "PollEntry mirrors pollfd");
static_assert(offsetof(PollEntry, returned) == offsetof(pollfd, revents), "PollEntry mirrors pollfd");
// The poll(2) bits and the epoll bits are the same numbers on Linux; events pass through unchanged.
static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLERR == POLLERR && EPOLLHUP == POLLHUP &&
                  EPOLLRDHUP == POLLRDHUP,
              "poll and epoll bits agree");

namespace {
constexpr int kMaxReportsPerWait = 1024;  // epoll_wait refuses larger arrays only above INT_MAX; keep calls small
// The token of the wake descriptor's reports (reserved: see Arm).
constexpr uint64_t kWakeToken = ~uint64_t{0};
}

ReadinessPoller::ReadinessPoller() {
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_error = m_epoll < 0 ? errno : 0;
}

ReadinessPoller::~ReadinessPoller() {
    const int wake = m_wake.load(std::memory_order_acquire);
    if (wake >= 0) ::close(wake);
    if (m_epoll >= 0) ::close(m_epoll);
}

int ReadinessPoller::Wake() {
    if (m_epoll < 0) return m_error;
    int wake = m_wake.load(std::memory_order_acquire);
    if (wake < 0) {
        std::lock_guard<std::mutex> guard(m_wakeMutex);
        wake = m_wake.load(std::memory_order_acquire);
        if (wake < 0) {
            wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (wake < 0) return errno;
            // Level-triggered and not one-shot: reported until a wait reads it.
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = kWakeToken;
            if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, wake, &event) != 0) {
                const int error = errno;
                ::close(wake);
                return error;
            }
            m_wake.store(wake, std::memory_order_release);
        }
    }
    const uint64_t one = 1;
    // A full counter (EAGAIN) means a wake is pending already.
    if (::write(wake, &one, sizeof one) < 0 && errno != EAGAIN) return errno;
    return 0;
}

int ReadinessPoller::Arm(SocketHandle socket, short events, uint64_t token, bool bAdded) {
    if (m_epoll < 0) return m_error;
    epoll_event event{};
    event.events = static_cast<uint32_t>(events & (POLLIN | POLLOUT));
    // Input is armed with the peer's shutdown too, so that a report tells whether an end of the
    // stream may follow the bytes (without it, only a read or a peek could tell).
    if (events & POLLIN) event.events |= EPOLLRDHUP;
    event.data.u64 = token;
    // The other operation follows only when the first one says the socket is (ENOENT: not) there.
    const int first = bAdded ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(m_epoll, first, socket, &event) == 0) return 0;
    if (errno != (bAdded ? ENOENT : EEXIST)) return errno;
    if (::epoll_ctl(m_epoll, bAdded ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, socket, &event) == 0) return 0;
    return errno;
}

int ReadinessPoller::Disarm(SocketHandle socket) {
    if (m_epoll < 0) return m_error;
    epoll_event unused{};
    return ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, socket, &unused) == 0 ? 0 : errno;
}

int ReadinessPoller::Wait(PollReady* ready, int capacity, int timeoutMs, int* error) {
    if (error != nullptr) *error = 0;
    if (m_epoll < 0) {
        if (error != nullptr) *error = m_error;
        return -1;
    }
    if (capacity > kMaxReportsPerWait) capacity = kMaxReportsPerWait;
    if (capacity <= 0) capacity = 1;
    epoll_event events[kMaxReportsPerWait];
    const int count = ::epoll_wait(m_epoll, events, capacity, timeoutMs < 0 ? -1 : timeoutMs);
    if (count < 0) {
        if (errno == EINTR) return 0;
        if (error != nullptr) *error = errno;
        return -1;
    }
    int reported = 0;
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == kWakeToken) {
            // Every wake so far is consumed by this one report.
            uint64_t wakes = 0;
            [[maybe_unused]] const ssize_t read = ::read(m_wake.load(std::memory_order_acquire), &wakes, sizeof wakes);
            continue;
        }
        ready[reported].token = events[i].data.u64;
        ready[reported].events =
            static_cast<short>(events[i].events & (POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDHUP));
        ++reported;
    }
    return reported;
}

int PollSockets(PollEntry* entries, size_t count, int timeoutMs, int* error) {
    if (error != nullptr) *error = 0;
    const int result = ::poll(reinterpret_cast<pollfd*>(entries), count, timeoutMs < 0 ? -1 : timeoutMs);
    if (result < 0) {
        if (errno == EINTR) return 0;
        if (error != nullptr) *error = errno;
        return -1;
    }
    return result;
}

}  // namespace platform
