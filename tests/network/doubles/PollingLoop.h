#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "network/SocketTrafficHandler.h"

// Serves a socket traffic listener from a thread of its own (standing in for the management polling
// thread) until it is stopped or destroyed. Every wait is bounded, so Stop returns within one wait.
class PollingLoop {
public:
    explicit PollingLoop(ISocketTrafficListener* listener) : m_listener(listener) {
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                const int32_t result = m_listener->Wait(20);
                if (result != ISocketTrafficListener::kWaitHandled && result != ISocketTrafficListener::kWaitTimedOut) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
        });
    }
    ~PollingLoop() { Stop(); }
    void Stop() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
    }

private:
    ISocketTrafficListener* m_listener;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Waits until `condition` holds, at most `timeoutMs`. True when it held.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 10'000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
