/*
 * Turns termination signals into data that a loop can poll for. Open blocks the signals and then
 * creates a signalfd for the same set; TakePending reads one signal from it, and Wait polls first
 * and then calls TakePending. Close undoes the blocking, also from the destructor.
 */
#include "platform/TerminationSignals.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace platform {
namespace {

sigset_t TerminationSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // A closed terminal (or a session that ends) asks the program to end as SIGTERM does.
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

TerminationSignals::~TerminationSignals() {
    Close();
}

bool TerminationSignals::Open(int* error) {
    if (m_fd >= 0) return true;
    const sigset_t set = TerminationSet();
    sigset_t previous;
    // Blocking comes first because an unblocked signal would take its normal action instead of
    // staying pending for the descriptor. pthread_sigmask returns its error number and does not
    // set errno.
    if (int result = pthread_sigmask(SIG_BLOCK, &set, &previous); result != 0) {
        if (error) *error = result;
        return false;
    }
    m_fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_fd < 0) {
        if (error) *error = errno;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return false;
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    return true;
}

int TerminationSignals::TakePending() {
    if (m_fd < 0) return 0;
    signalfd_siginfo info{};
    for (;;) {
        const ssize_t n = read(m_fd, &info, sizeof(info));
        if (n == static_cast<ssize_t>(sizeof(info))) return static_cast<int>(info.ssi_signo);
        if (n < 0 && errno == EINTR) continue;
        // The descriptor is non-blocking, so a read with nothing pending fails at once and ends
        // here.
        return 0;
    }
}

int TerminationSignals::Wait(int timeoutMs) {
    if (m_fd < 0) return 0;
    pollfd entry{m_fd, POLLIN, 0};
    const int ready = poll(&entry, 1, timeoutMs);
    // An interrupted poll gives 0 just as a time-out does, so even a wait without limit can return
    // 0.
    if (ready <= 0) return 0;
    return TakePending();
}

void TerminationSignals::Close() {
    if (m_fd < 0) return;
    close(m_fd);
    m_fd = -1;
    // A signal still pending and not taken is delivered once it is unblocked.
    const sigset_t set = TerminationSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace platform
