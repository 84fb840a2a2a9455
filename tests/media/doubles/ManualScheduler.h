/*
 * Holds scheduled work in a plain list and hands it back on the test's command, through either a
 * task object or a pair of plain functions. Scheduling appends an entry; from there it leaves by
 * being run or by being removed, and a removal also calls its abort. Both exits first take the
 * entries out under the mutex and call out only after releasing it, so a callback may schedule,
 * search or remove again without deadlocking on the non-recursive mutex.
 */
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/IScheduler.h"

// A scheduler that only queues: tests run the queued tasks when they choose (RunAll), so no clock is
// involved. Owned by the test (counts are kept, never deletes). The queue is guarded, so one thread may
// queue while another runs the tasks; tasks and aborts run outside the guard, on the calling thread.
// Entries() is for one-thread tests only.
class ManualScheduler : public IScheduler {
  public:
    struct SEntry {
        // Recorded for tests to inspect; it neither orders nor holds back the entry.
        int64_t llDelayUs = 0;
        std::string Name;
        IScheduledTask* pTask = nullptr;
        ScheduledExecuteFunction pfnExecute = nullptr;
        ScheduledAbortFunction pfnAbort = nullptr;
        uintptr_t Context1 = 0;
        uintptr_t Context2 = 0;
    };

    int32_t AddRef() override { return ++m_iRefs; }
    int32_t Release() override { return --m_iRefs; }

    // A refusal returns false before anything is stored, so neither execute nor abort will follow
    // for that request. A null name is stored as an empty string.
    bool Schedule(int64_t delayUs, const char* szName, IScheduledTask* pTask,
                  ScheduledExecuteFunction pfnExecute, ScheduledAbortFunction pfnAbort, uintptr_t context1,
                  uintptr_t context2) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_bRefuse) return false;
        m_entries.push_back({delayUs, szName ? szName : "", pTask, pfnExecute, pfnAbort, context1, context2});
        ++m_iScheduled;
        return true;
    }
    // Takes out only the oldest match, so a task queued twice with equal contexts needs two calls.
    bool RemoveTaskWithContexts(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute,
                                uintptr_t context1, uintptr_t context2) override {
        SEntry found;
        bool bFound = false;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            for (size_t i = 0; i < m_entries.size(); ++i) {
                // Copied, because the erase below would leave a reference pointing at another
                // entry or past the end.
                const SEntry e = m_entries[i];
                if (Matches(e, pTask, pfnExecute) && e.Context1 == context1 && e.Context2 == context2) {
                    m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(i));
                    found = e;
                    bFound = true;
                    break;
                }
            }
        }
        if (bFound) Abort(found);
        return bFound;
    }
    int32_t RemoveTask(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute) override {
        std::vector<SEntry> removed, kept;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            // One pass splits the queue and keeps the relative order in both halves, so aborts run
            // oldest first and the survivors keep their turn.
            for (const SEntry& e : m_entries) (Matches(e, pTask, pfnExecute) ? removed : kept).push_back(e);
            m_entries = kept;
        }
        for (const SEntry& e : removed) Abort(e);
        return static_cast<int32_t>(removed.size());
    }
    int32_t AbortAll() override {
        std::vector<SEntry> removed;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            removed.swap(m_entries);
        }
        for (const SEntry& e : removed) Abort(e);
        return static_cast<int32_t>(removed.size());
    }
    bool FindTask(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const SEntry& e : m_entries)
            if (Matches(e, pTask, pfnExecute)) return true;
        return false;
    }
    bool FindTaskWithContexts(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute, uintptr_t context1,
                              uintptr_t context2) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const SEntry& e : m_entries)
            if (Matches(e, pTask, pfnExecute) && e.Context1 == context1 && e.Context2 == context2)
                return true;
        return false;
    }
    int32_t Poll() override { return RunAll() > 0 ? 2 : 1; }
    bool GetTimeToNextTask(int64_t*) override { return false; }
    // Delays are ignored, so everything queued counts as due.
    int32_t GetNumberOfDueTasks() override { return GetQueueLength(); }
    int32_t DumpQueue(char*, int32_t) override { return 0; }
    bool Wait(CManualResetEvent*, uint32_t) override { return false; }
    int32_t GetQueueLength() override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return static_cast<int32_t>(m_entries.size());
    }

    // Runs every queued task once, oldest first (tasks queued meanwhile wait for the next call).
    int32_t RunAll() {
        std::vector<SEntry> due;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            // Swapping empties the queue before the first task runs: with A and B queued and A
            // scheduling C, this call runs A and B, returns 2 and leaves C queued.
            due.swap(m_entries);
        }
        for (const SEntry& e : due) {
            bool again = false;
            if (e.pTask)
                e.pTask->Execute(this, e.Context1, e.Context2, &again);
            else if (e.pfnExecute)
                e.pfnExecute(this, e.Context1, e.Context2, &again);
        }
        return static_cast<int32_t>(due.size());
    }
    const std::vector<SEntry>& Entries() const { return m_entries; }

    bool m_bRefuse = false;
    // Counts accepted requests and does not fall when entries run or are removed.
    int32_t m_iScheduled = 0;
    int32_t m_iRefs = 0;

  private:
    // A given task decides alone and the function is then ignored; the function is compared only
    // when the task is null. With both null nothing matches.
    static bool Matches(const SEntry& e, IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute) {
        return (pTask && e.pTask == pTask) || (!pTask && pfnExecute && e.pfnExecute == pfnExecute);
    }
    // Prefers the task object, as RunAll does; an entry with neither a task nor an abort function
    // is dropped silently. Call it with the mutex released.
    void Abort(const SEntry& e) {
        if (e.pTask)
            e.pTask->Abort(this, e.Context1, e.Context2);
        else if (e.pfnAbort)
            e.pfnAbort(this, e.Context1, e.Context2);
    }

    std::mutex m_mutex;
    std::vector<SEntry> m_entries;
};
