/*
 * Wakes a polling thread through an eventfd counter: Wake adds one, which makes the descriptor
 * readable, and Drain takes the count back to zero. WaitReadable is the polling side.
 */
#include "platform/WakeDescriptor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace platform {

WakeDescriptor::WakeDescriptor() : m_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeDescriptor::~WakeDescriptor() {
    if (m_fd >= 0) close(m_fd);
}

void WakeDescriptor::Wake() {
    if (m_fd < 0) return;
    const uint64_t one = 1;
    // A full counter (never reached in practice) still leaves the descriptor readable.
    [[maybe_unused]] const ssize_t n = write(m_fd, &one, sizeof(one));
}

void WakeDescriptor::Drain() {
    if (m_fd < 0) return;
    uint64_t value = 0;
    // One read takes the whole count, so three wakes need one drain; at zero it fails without
    // blocking.
    [[maybe_unused]] const ssize_t n = read(m_fd, &value, sizeof(value));
}

unsigned WaitReadable(const int* fds, int count, int timeoutMs) {
    if (count > 32) count = 32;
    pollfd entries[32];
    for (int i = 0; i < count; ++i) entries[i] = pollfd{fds[i], POLLIN, 0};
    if (poll(entries, static_cast<nfds_t>(count), timeoutMs) <= 0) return 0;
    unsigned ready = 0;
    for (int i = 0; i < count; ++i) {
        // Hang-up and error count as ready too. Descriptors 0 and 2 ready give 1 | 4 = 5.
        if (entries[i].revents & (POLLIN | POLLHUP | POLLERR)) ready |= 1u << i;
    }
    return ready;
}

}  // namespace platform
