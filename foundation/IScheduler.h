#pragma once
#include <cstdint>

#include "foundation/Sticky.h"

// The scheduler's interface and the task forms it runs. Delays are signed 64-bit microseconds; the two
// contexts of a task are opaque words that may carry pointers.

class CManualResetEvent;
class IScheduler;

// A task's execute action: runs once on the scheduler's polling thread with the scheduler's lock
// released. `pbReschedule` points at a flag that starts false; setting it queues the task again, due
// one delay after this run.
using ScheduledExecuteFunction = void (*)(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2,
                                          bool* pbReschedule);
// A task's abort action: called instead of the execute action when the task is removed or aborted,
// with the scheduler's lock released (owners drop what the queued task held).
using ScheduledAbortFunction = void (*)(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2);

// A schedulable object: the object form of the two actions above. The scheduler does not count or own
// the object; its owner keeps it alive while any run of it is queued.
class IScheduledTask {
public:
    virtual ~IScheduledTask() = default;
    virtual void Execute(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2, bool* pbReschedule) = 0;
    virtual void Abort(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2) = 0;
};

// Binds a task's two actions to member functions of an owner. The owner builds one per kind of task
// (usually in its constructor) and passes it to `Schedule` as the task object. The abort member may be
// null: then `Abort` does nothing.
template <class T>
class CScheduledTaskMethod final : public IScheduledTask {
public:
    using ExecuteMember = void (T::*)(IScheduler*, uintptr_t, uintptr_t, bool*);
    using AbortMember = void (T::*)(IScheduler*, uintptr_t, uintptr_t);

    CScheduledTaskMethod(T* pOwner, ExecuteMember pfnExecute, AbortMember pfnAbort = nullptr)
        : m_pOwner(pOwner), m_pfnExecute(pfnExecute), m_pfnAbort(pfnAbort) {}

    void Execute(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2, bool* pbReschedule) override {
        (m_pOwner->*m_pfnExecute)(pScheduler, context1, context2, pbReschedule);
    }
    void Abort(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2) override {
        if (m_pfnAbort != nullptr) (m_pOwner->*m_pfnAbort)(pScheduler, context1, context2);
    }

private:
    T* m_pOwner;
    ExecuteMember m_pfnExecute;
    AbortMember m_pfnAbort;
};

// Timed tasks run by the management polling thread. Any thread may call any operation. Tasks and abort
// actions run with the scheduler's lock released, so they may schedule, find or remove tasks themselves.
// A task is matched by its task object (when the given one is not null) or by its execute function
// (when that is not null).
class IScheduler : public ISticky {
public:
    // Queues a run of the task due `delayUs` microseconds from now (a delay of 0 or below is due at
    // once). `szName` is not copied: pass a literal. Always true. Wakes a thread in `Wait` when the new
    // run becomes the next one due.
    virtual bool Schedule(int64_t delayUs, const char* szName, IScheduledTask* pTask,
                          ScheduledExecuteFunction pfnExecute, ScheduledAbortFunction pfnAbort, uintptr_t context1,
                          uintptr_t context2) = 0;
    // Removes the first queued run matching the task and both contexts, calling its abort actions.
    // False when none is queued.
    virtual bool RemoveTaskWithContexts(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute,
                                        uintptr_t context1, uintptr_t context2) = 0;
    // Removes every queued run of the task, calling the abort actions of each. Returns how many.
    virtual int32_t RemoveTask(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute) = 0;
    // Empties the queue, calling the abort actions of every queued run. Returns how many were aborted.
    virtual int32_t AbortAll() = 0;
    // Whether a run of the task is queued.
    virtual bool FindTask(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute) = 0;
    // Whether a run of the task with both contexts is queued.
    virtual bool FindTaskWithContexts(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute,
                                      uintptr_t context1, uintptr_t context2) = 0;
    // Runs the due tasks on the calling thread. Never blocks on the lock: returns 1 at once when
    // another thread holds the scheduler, and stops between tasks when the lock is busy. Returns 2
    // when at least one task ran, else 1.
    virtual int32_t Poll() = 0;
    // Runs every due task (waiting for the lock as needed), then stores in `pllMicroseconds` the time
    // until the next queued run and returns true; false with `pllMicroseconds` unchanged when the queue
    // is empty.
    virtual bool GetTimeToNextTask(int64_t* pllMicroseconds) = 0;
    // The number of queued runs that are due now.
    virtual int32_t GetNumberOfDueTasks() = 0;
    // Writes the queue as text into `buffer` of `size` bytes (no NUL guaranteed). Returns the
    // characters written.
    virtual int32_t DumpQueue(char* buffer, int32_t size) = 0;
    // Runs the due tasks, then waits on `pEvent` at most `timeoutMs` ms or until the next run is due,
    // whichever is sooner (the time to the next run is rounded up to whole milliseconds, so a run not
    // due yet never makes a zero wait); a `Schedule` of a run due sooner than the waited-for one sets
    // the event.
    // The event is reset before returning. Returns whether the event was set.
    virtual bool Wait(CManualResetEvent* pEvent, uint32_t timeoutMs) = 0;
    // Queued entries, removed ones still in the queue included.
    virtual int32_t GetQueueLength() = 0;
    // `pfnHook(pContext)` is called, under the scheduler's lock, after every `Schedule` whose run becomes
    // the next one due: a loop that waits for the previous next run elsewhere than in `Wait` is woken
    // through it. The hook takes no lock but innermost ones of its own and calls no scheduler operation.
    // Null: none. Any thread; the default keeps no hook.
    virtual void SetNextRunHook(void (*pfnHook)(void*), void* pContext) {
        (void)pfnHook;
        (void)pContext;
    }
};

// The milliseconds to wait for a run due in `llDueInUs` microseconds, at most `capMs`: rounded up, so
// that a run less than a millisecond away gives a wait of 1 ms, not 0 (a zero wait only polls and
// returns, and a loop around it would spin until the run is due). A run already due gives 0.
constexpr uint32_t WaitMillisecondsUntilDue(int64_t llDueInUs, uint32_t capMs) {
    if (llDueInUs <= 0) return 0;
    const int64_t llMs = (llDueInUs + 999) / 1000;
    return llMs < static_cast<int64_t>(capMs) ? static_cast<uint32_t>(llMs) : capMs;
}
