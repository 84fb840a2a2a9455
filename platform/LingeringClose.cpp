#include "platform/LingeringClose.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Poller.h"

namespace platform {
namespace {

using LingerClock = std::chrono::steady_clock;

// Reads and drops what is unread on `socket` now, at most `maxReads` reads. True when the peer's end
// (or an error) was met: nothing more will come.
bool DropUnreadInput(SocketHandle socket, int maxReads) {
    char buffer[4096];
    for (int i = 0; i < maxReads; ++i) {
        const ssize_t received = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (received > 0) continue;
        if (received < 0 && errno == EINTR) continue;
        return received == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
    return false;
}

bool IsSetToResetOnClose(SocketHandle socket) {
    linger value{};
    socklen_t length = sizeof value;
    return ::getsockopt(socket, SOL_SOCKET, SO_LINGER, &value, &length) == 0 && value.l_onoff != 0 &&
           value.l_linger == 0;
}

// The lingering sockets and the thread that reads them until they end or their time is up.
class Lingerer {
  public:
    static Lingerer& Instance() {
        // Never destroyed: its thread runs until the process ends (or End).
        static auto* pInstance = new Lingerer;
        return *pInstance;
    }

    // Takes `socket`, whose sending side is shut. False (nothing taken) when the set is full or the
    // thread cannot run.
    bool Take(SocketHandle socket) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_bStopping || m_deadlines.size() >= kMaxLingering || !m_poller.IsValid() || !StartLocked())
            return false;
        const bool bWasEmpty = m_deadlines.empty();
        m_deadlines[socket] = LingerClock::now() + std::chrono::milliseconds(kLingerMs);
        if (m_poller.Arm(socket, POLLIN, static_cast<uint64_t>(socket), false) != 0) {
            m_deadlines.erase(socket);
            return false;
        }
        lock.unlock();
        // A thread waiting without a limit learns of the new deadline.
        if (bWasEmpty) m_poller.Wake();
        return true;
    }

    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_deadlines.size();
    }

    // Ends the thread (waiting for it) and closes what it held.
    void End() {
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_thread.joinable()) return;
            m_bStopping = true;
            thread = std::move(m_thread);
        }
        m_poller.Wake();
        thread.join();
        std::map<SocketHandle, LingerClock::time_point> left;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            left.swap(m_deadlines);
            m_bStopping = false;
        }
        for (const auto& [socket, deadline] : left) {
            m_poller.Disarm(socket);
            DropUnreadInput(socket, 16);
            CloseSocket(socket);
        }
    }

  private:
    bool StartLocked() {
        if (m_thread.joinable()) return true;
        try {
            m_thread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    // Closes `socket`, which this thread took out of the set.
    void Finish(SocketHandle socket) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_deadlines.erase(socket);
        }
        m_poller.Disarm(socket);
        CloseSocket(socket);
    }

    void Run() {
        PollReady ready[64];
        for (;;) {
            int timeoutMs = -1;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_bStopping) return;
                if (!m_deadlines.empty()) {
                    LingerClock::time_point first = LingerClock::time_point::max();
                    for (const auto& [socket, deadline] : m_deadlines) first = std::min(first, deadline);
                    const auto left =
                        std::chrono::ceil<std::chrono::milliseconds>(first - LingerClock::now());
                    timeoutMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, kLingerMs));
                }
            }
            int error = 0;
            const int count = m_poller.Wait(ready, 64, timeoutMs, &error);
            for (int i = 0; i < count; ++i) {
                const auto socket = static_cast<SocketHandle>(ready[i].token);
                const bool bGone = (ready[i].events & (POLLERR | POLLHUP | POLLNVAL)) != 0;
                if (DropUnreadInput(socket, 16) || bGone) Finish(socket);
            }
            if (count < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // The sockets whose time is up.
            std::vector<SocketHandle> expired;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                const LingerClock::time_point now = LingerClock::now();
                for (const auto& [socket, deadline] : m_deadlines)
                    if (deadline <= now) expired.push_back(socket);
            }
            for (const SocketHandle socket : expired) {
                DropUnreadInput(socket, 16);
                Finish(socket);
            }
        }
    }

    std::mutex m_mutex;
    std::map<SocketHandle, LingerClock::time_point> m_deadlines;  // m_mutex: the lingering sockets
    std::thread m_thread;     // m_mutex: the thread, joinable while it runs
    bool m_bStopping = false;  // m_mutex: End asked the thread to return
    ReadinessPoller m_poller;
};

}  // namespace

void CloseLingering(SocketHandle socket) {
    if (socket == kInvalidSocket) return;
    if (IsSetToResetOnClose(socket) || ::shutdown(socket, SHUT_WR) != 0 ||
        !Lingerer::Instance().Take(socket)) {
        // What is unread now would make the close a reset.
        if (!IsSetToResetOnClose(socket)) DropUnreadInput(socket, 64);
        CloseSocket(socket);
    }
}

size_t LingeringCount() { return Lingerer::Instance().Count(); }

void EndLingering() { Lingerer::Instance().End(); }

}  // namespace platform
