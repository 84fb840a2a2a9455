#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/Sticky.h"
#include "foundation/TraceFrame.h"
#include "platform/NativeThread.h"

// Every thread the system starts is a CSimpleThread: an object with one thread function, started
// under a name with one parameter. All threads enter through one common entry that names the thread,
// opens the trace frame "Win32 Thread Main" (variables "szThreadName", "dwThreadID"), seeds the
// thread's random sequence, runs the thread function and cleans up the thread's crash-report state.

// The stack every system thread gets. The design's 100,000 bytes were sized for 32-bit frames; measured
// on this 64-bit build (ThreadStackTest), a realistic chain of 16 nested operations that ends in
// reading a JSON document at the reader's nesting limit and an XML message peaks at 96 KB under
// AddressSanitizer (94% of 100,000 bytes rounded to pages) and 34 KB without it; reading the documents
// alone takes 86 KB and 20 KB. 256 KiB leaves more than half free in both builds. Pages are committed
// only when touched, so the larger size costs address space, not memory. Work that runs on system
// threads and may go deeper belongs in that test's workload.
constexpr size_t kSimpleThreadStackSize = 256 * 1024;

class CSimpleThread {
public:
    CSimpleThread() = default;
    // Closes (detaches) the thread handle. It neither stops nor waits for the thread: a derived class
    // stops its thread through its own flag or event before the object is destroyed.
    virtual ~CSimpleThread() = default;
    CSimpleThread(const CSimpleThread&) = delete;
    CSimpleThread& operator=(const CSimpleThread&) = delete;

    // Starts `Run(parameter)` on a new thread named `name` (the kernel keeps its first 15 bytes).
    // Returns true when the thread runs; `threadId` (when given) receives its id, the same id the
    // thread later stores in the object, or 0 after a failure. A handle held from an earlier start is
    // closed first, so one object may run several threads; only the last can be waited for. On
    // failure the reason is kept (GetLastError) and Run is never called. Call from one thread at a time.
    bool Start(const char* name, uintptr_t parameter, uint32_t* threadId = nullptr);

    // Waits at most `timeoutMs` (INFINITE: no limit) for the most recently started thread to end; true
    // when it has ended (its exit code in `exitCode` when given). False on time-out, when no thread is
    // held, or when called by that thread itself. Not safe against a concurrent Start.
    bool WaitForExit(uint32_t timeoutMs, uint32_t* exitCode = nullptr);

    // The errno of the last failed start, 0 when none.
    int32_t GetLastError() const { return m_dwLastError; }
    // The id the running thread stored for itself; 0 until the thread has started. Any thread.
    uint32_t GetThreadID() const { return m_dwThreadID.load(std::memory_order_acquire); }
    // The running thread's outermost trace frame ("Win32 Thread Main"); null until it has started.
    const CTraceFrame* GetOutermostFrame() const { return m_pOutermostFrame.load(std::memory_order_acquire); }

protected:
    // The thread function: takes the start parameter and returns the thread's exit code.
    virtual uint32_t Run(uintptr_t parameter) = 0;

private:
    static uint32_t SimpleThreadMain(void* startRecord);

    int32_t m_dwLastError = 0;
    // Written by the new thread while other threads may read them.
    std::atomic<uint32_t> m_dwThreadID{0};
    std::atomic<const CTraceFrame*> m_pOutermostFrame{nullptr};
    platform::NativeThread m_hThread;
};

// The start record shared by the creator and the new thread; created as an
// AutoDeleteThreadObjectImpl, so whichever of the two drops it last frees it.
struct SSimpleThreadFunctionParameters : public ISticky {
    SSimpleThreadFunctionParameters();
    ~SSimpleThreadFunctionParameters() override;

    CSimpleThread* m_pThread = nullptr;  // not counted
    uintptr_t m_dwParameter = 0;
    std::string m_strThreadName;
    uint32_t m_dwThreadID = 0;  // filled in by thread creation

    // Start records alive in the process (diagnostics and tests).
    static int32_t GetLiveCount();
};
