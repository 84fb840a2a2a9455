#pragma once
#include <cstdint>
#include <memory>

#include "foundation/IScheduler.h"
#include "foundation/JobEntriesHeap.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Stopwatch.h"

// The microsecond task scheduler (see IScheduler for the operations' contracts). Created through
// AutoDeleteThreadObjectImpl (MakeSticky<CScheduler>()) and shared by everything the polling thread
// drives. Thread-safe: one recursive mutex guards the heap, the counters, the stopwatch and the last
// clock reading; tasks and abort actions always run with it released.
//
// Removal is lazy: a removed entry is marked and stays in the heap until it reaches the head or the heap
// is compacted (at least kCompactMinLength entries of which more than half are removed).
class CScheduler : public IScheduler {
public:
    static constexpr int32_t kCompactMinLength = 10;  // smaller heaps are never compacted

    CScheduler();
    // Aborts every queued run (each gets its abort actions), then frees the heap. Abort actions run
    // while the object is being destroyed: they must not add or drop references to the scheduler.
    ~CScheduler() override;
    CScheduler(const CScheduler&) = delete;
    CScheduler& operator=(const CScheduler&) = delete;

    bool Schedule(int64_t delayUs, const char* szName, IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute,
                  ScheduledAbortFunction pfnAbort, uintptr_t context1, uintptr_t context2) override;
    bool RemoveTaskWithContexts(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute, uintptr_t context1,
                                uintptr_t context2) override;
    int32_t RemoveTask(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute) override;
    int32_t AbortAll() override;
    bool FindTask(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute) override;
    bool FindTaskWithContexts(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute, uintptr_t context1,
                              uintptr_t context2) override;
    int32_t Poll() override;
    bool GetTimeToNextTask(int64_t* pllMicroseconds) override;
    int32_t GetNumberOfDueTasks() override;
    int32_t DumpQueue(char* buffer, int32_t size) override;
    bool Wait(CManualResetEvent* pEvent, uint32_t timeoutMs) override;
    int32_t GetQueueLength() override;
    void SetNextRunHook(void (*pfnHook)(void*), void* pContext) override;

    // Removed entries still in the heap (for tests and diagnostics).
    int32_t GetNumInvalidItems();

protected:
    // The scheduler's lock, for derived test doubles that must hold or inspect it.
    CMutualExclusion& GetMutex() { return m_mutex; }

private:
    // What a run of the due entries did; also the trace variables of Poll and GetTimeToNextTask.
    struct SRunState {
        const char* szTaskName = "undefined";
        int32_t iNumTasksExecuted = 0;
        bool bIsLocked = false;
        bool bHasNext = false;     // a valid entry that is not due yet is at the head
        int64_t llNextDueUs = 0;   // the time until it is due
    };
    // Runs the due entries, shared by Poll (`lockTimeoutMs` 0: stops when the lock is busy) and
    // GetTimeToNextTask (INFINITE). Returns false when it stopped because the lock could not be had.
    bool RunDueEntries(uint32_t lockTimeoutMs, SRunState& state);
    // Runs one popped entry with the lock released; reschedules it when it asks.
    void RunEntry(const SJobEntry& entry);
    // Reads the stopwatch; a reading earlier than the last one shifts every due time back by the same
    // amount. Called with the lock held.
    int64_t ReadClock();
    // Marks the entry at `index` removed, compacts when asked, then calls its abort actions with
    // `guard` released and takes `guard` again.
    void AbortEntry(int32_t index, CMutualExclusionLock& guard, bool bCompact);
    // Rebuilds the heap without its removed entries once they outnumber half of it.
    void CompactHeap();
    // Index of the first valid matching entry in array order, or -1. Lock held.
    int32_t FindEntry(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute, bool bWithContexts,
                      uintptr_t context1, uintptr_t context2) const;

    CMutualExclusion m_mutex;
    CStopwatch m_swTimeBase;
    std::unique_ptr<CJobEntriesHeap> m_pHeap;
    CManualResetEvent* m_pWaitingEvent = nullptr;
    void (*m_pfnNextRunHook)(void*) = nullptr;  // see SetNextRunHook; guarded by m_mutex
    void* m_pNextRunContext = nullptr;
    int32_t m_iSequence = 0;
    int32_t m_iNumInvalidItems = 0;
    int64_t m_llLastReading = 0;
};
