#include "platform/NativeThread.h"

#include <limits.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/Deadline.h"
#include "platform/Sanitizers.h"
#include "platform/Thread.h"

namespace platform {
namespace {

// What the creator hands to the new thread. Shared so that neither side depends on the other's
// lifetime: the creator waits only until the id is published, and the thread may still be touching
// the record when the creator has gone.
struct Launch {
    ThreadEntry entry = nullptr;
    void* argument = nullptr;
    std::atomic<uint32_t> threadId{0};
};

void* ThreadTrampoline(void* raw) {
    std::shared_ptr<Launch> launch;
    {
        std::unique_ptr<std::shared_ptr<Launch>> holder(static_cast<std::shared_ptr<Launch>*>(raw));
        launch = std::move(*holder);
    }
    const ThreadEntry entry = launch->entry;
    void* const argument = launch->argument;
    launch->threadId.store(CurrentThreadId(), std::memory_order_release);
    launch->threadId.notify_all();
    launch.reset();
    const uint32_t exitCode = entry(argument);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(exitCode));
}

std::atomic<int> g_injectedStartError{0};
std::atomic<int> g_injectedStartFailures{0};

// Takes one injected failure when one is armed; 0 otherwise.
int TakeInjectedStartError() {
    int remaining = g_injectedStartFailures.load();
    while (remaining > 0) {
        if (g_injectedStartFailures.compare_exchange_weak(remaining, remaining - 1)) return g_injectedStartError.load();
    }
    return 0;
}

size_t PageSize() {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : 4096;
}

}  // namespace

size_t NativeThread::EffectiveStackSize(size_t stackBytes) {
    size_t minimum = PTHREAD_STACK_MIN;
    if (stackBytes < minimum) stackBytes = minimum;
    const size_t page = PageSize();
    return (stackBytes + page - 1) / page * page;
}

int NativeThread::Start(ThreadEntry entry, void* argument, size_t stackBytes, uint32_t* threadId) {
    if (threadId) *threadId = 0;
    if (m_started) return EBUSY;
    if (!entry) return EINVAL;
    if (const int injected = TakeInjectedStartError()) return injected;

    auto launch = std::make_shared<Launch>();
    launch->entry = entry;
    launch->argument = argument;
    auto holder = std::make_unique<std::shared_ptr<Launch>>(launch);

    pthread_attr_t attr;
    int rc = ::pthread_attr_init(&attr);
    if (rc != 0) return rc;
    rc = ::pthread_attr_setstacksize(&attr, EffectiveStackSize(stackBytes));
    if (rc == 0) rc = ::pthread_create(&m_thread, &attr, &ThreadTrampoline, holder.get());
    ::pthread_attr_destroy(&attr);
    if (rc != 0) return rc;
    holder.release();  // the new thread owns it now
    m_started = true;

    // Wait for the thread to publish its kernel id: pthreads know it only inside the thread.
    uint32_t id = launch->threadId.load(std::memory_order_acquire);
    while (id == 0) {
        launch->threadId.wait(0, std::memory_order_acquire);
        id = launch->threadId.load(std::memory_order_acquire);
    }
    if (threadId) *threadId = id;
    return 0;
}

void NativeThread::Close() {
    if (!m_started) return;
    ::pthread_detach(m_thread);
    m_started = false;
}

WaitResult NativeThread::Join(uint32_t timeoutMs, uint32_t* exitCode) {
    if (!m_started) return WaitResult::kFailed;
    void* result = nullptr;
    int rc;
    if (timeoutMs == INFINITE) {
        rc = ::pthread_join(m_thread, &result);
    } else {
#if defined(QVX_THREAD_SANITIZER)
        // ThreadSanitizer does not intercept pthread_clockjoin_np: it would miss the join, take the
        // thread for still running and abort on the next thread that reuses its id. The real-time
        // variant it knows is close enough for instrumented test runs.
        timespec deadline{};
        ::clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1'000'000;
        if (deadline.tv_nsec >= 1'000'000'000) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1'000'000'000;
        }
        rc = ::pthread_timedjoin_np(m_thread, &result, &deadline);
#else
        const timespec deadline = MonotonicDeadline(timeoutMs);
        rc = ::pthread_clockjoin_np(m_thread, &result, CLOCK_MONOTONIC, &deadline);
#endif
    }
    if (rc == ETIMEDOUT) return WaitResult::kTimeout;
    if (rc != 0) return WaitResult::kFailed;
    m_started = false;
    if (exitCode) *exitCode = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(result));
    return WaitResult::kSignalled;
}

void FailNextThreadStarts(int error, int count) {
    g_injectedStartError.store(error);
    g_injectedStartFailures.store(count > 0 ? count : 0);
}

void YieldProcessor() { ::sched_yield(); }

void SleepMilliseconds(uint32_t milliseconds) {
    if (milliseconds == 0) {
        ::sched_yield();
        return;
    }
    timespec remaining{};
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1'000'000;
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

bool GetCurrentStackBounds(void** lowest, size_t* size) {
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return false;
    void* address = nullptr;
    size_t bytes = 0;
    const bool ok = ::pthread_attr_getstack(&attr, &address, &bytes) == 0;
    ::pthread_attr_destroy(&attr);
    if (!ok) return false;
    if (lowest) *lowest = address;
    if (size) *size = bytes;
    return true;
}

}  // namespace platform
