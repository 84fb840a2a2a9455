#pragma once
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/Wait.h"

namespace platform {

// The function a new thread runs; its result is the thread's exit code.
using ThreadEntry = uint32_t (*)(void* argument);

// One POSIX thread. The object is the thread's handle: closing it (or destroying the object) detaches
// the thread, which runs on and frees its own resources when it ends; it never stops or waits for the
// thread. One owner, one thread at a time.
class NativeThread {
public:
    NativeThread() = default;
    ~NativeThread() { Close(); }
    NativeThread(const NativeThread&) = delete;
    NativeThread& operator=(const NativeThread&) = delete;

    // Starts `entry(argument)` on a new thread whose stack holds at least `stackBytes` (raised to the
    // system minimum and rounded up to whole pages). Returns 0 once the thread runs, with its kernel
    // id (the id it reads for itself through CurrentThreadId) in `*threadId` when given; returns an
    // errno value when it cannot start, and then `entry` never runs. A handle still held from an
    // earlier start must have been closed first (EBUSY otherwise).
    int Start(ThreadEntry entry, void* argument, size_t stackBytes, uint32_t* threadId);

    // Whether a handle is held.
    bool IsStarted() const { return m_started; }

    // Detaches the thread and forgets the handle. Nothing happens when none is held.
    void Close();

    // Waits at most `timeoutMs` milliseconds (INFINITE: no limit) for the thread to end. On
    // kSignalled the handle is released and `*exitCode` (when given) is the entry's result; kTimeout
    // keeps the handle; kFailed when no handle is held or the wait is refused (a thread waiting for
    // itself).
    WaitResult Join(uint32_t timeoutMs, uint32_t* exitCode);

    // The stack size a thread gets when `stackBytes` is asked for.
    static size_t EffectiveStackSize(size_t stackBytes);

private:
    pthread_t m_thread{};
    bool m_started = false;
};

// Fault injection for tests: the next `count` starts anywhere in the process fail with `error` (an
// errno value) before any thread is created. A count of 0 disarms it.
void FailNextThreadStarts(int error, int count);

// Gives the rest of the calling thread's time slice to other threads (sched_yield).
void YieldProcessor();

// Sleeps for `milliseconds` (resumed after signals, so the whole time passes). 0 yields.
void SleepMilliseconds(uint32_t milliseconds);

// The bounds of the calling thread's stack: its lowest address and its size in bytes. False when
// the C library cannot tell. For measurements of stack use.
bool GetCurrentStackBounds(void** lowest, size_t* size);

}  // namespace platform
