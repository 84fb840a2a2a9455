#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// Polls `condition` every 2 ms until it holds or `timeoutMs` has passed; returns its last value. The
// one bounded wait of tests that watch another thread reach a state.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 10'000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

}  // namespace test_support
