#include "platform/CrashSignals.h"

#include <signal.h>

#include <atomic>
#include <mutex>

namespace platform {
namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kCrashSignalCount = sizeof(kCrashSignals) / sizeof(kCrashSignals[0]);

std::atomic<CrashCallback> g_callback{nullptr};
struct sigaction g_previous[kCrashSignalCount];
std::once_flag g_installed;

void HandleCrashSignal(int signal, siginfo_t* info, void*) {
    // Taken once: a second fault inside the callback goes straight to the previous action.
    const CrashCallback callback = g_callback.exchange(nullptr, std::memory_order_acq_rel);
    for (int i = 0; i < kCrashSignalCount; ++i) {
        if (kCrashSignals[i] == signal) sigaction(signal, &g_previous[i], nullptr);
    }
    if (callback != nullptr) callback();
    // A fault the kernel raised repeats its instruction when the handler returns and meets the previous
    // action then. A signal a process sent (abort, kill) is raised again: it stays pending until the
    // handler returns.
    if (info == nullptr || info->si_code <= 0) raise(signal);
}

void Install() {
    struct sigaction action {};
    action.sa_sigaction = HandleCrashSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (int i = 0; i < kCrashSignalCount; ++i) sigaction(kCrashSignals[i], &action, &g_previous[i]);
}

}  // namespace

CrashCallback SetCrashCallback(CrashCallback callback) {
    std::call_once(g_installed, Install);
    return g_callback.exchange(callback, std::memory_order_acq_rel);
}

}  // namespace platform
