#pragma once
#include <cstdint>
#include <vector>

#include "foundation/IScheduler.h"

// One queued run of a task. Copied by value.
struct SJobEntry {
    enum EState : int32_t { kValid = 1, kRemoved = 2 };

    int64_t m_llDelay = 0;    // microseconds, as given to Schedule
    int64_t m_llDueTime = 0;  // ticks of the scheduler's stopwatch
    const char* m_szName = nullptr;  // not owned: callers pass literals
    IScheduledTask* m_pTask = nullptr;  // not counted
    ScheduledExecuteFunction m_pfnExecute = nullptr;
    ScheduledAbortFunction m_pfnAbort = nullptr;
    uintptr_t m_context1 = 0;
    uintptr_t m_context2 = 0;
    int32_t m_iSequence = 0;
    int32_t m_iState = kValid;

    bool IsValid() const { return m_iState == kValid; }
    // Same task: by object when `pTask` is set, or by execute function when `pfnExecute` is set.
    bool MatchesTask(const IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute) const {
        return (pTask != nullptr && m_pTask == pTask) || (pfnExecute != nullptr && m_pfnExecute == pfnExecute);
    }
};

// Binary min-heap of entries ordered by due time alone (equal due times have no defined order). Removal
// is lazy: the scheduler marks entries removed in place (the due time, and so the heap order, stays).
// No lock: the scheduler's lock guards it.
class CJobEntriesHeap {
public:
    static constexpr size_t kInitialCapacity = 50;

    explicit CJobEntriesHeap(size_t capacity = kInitialCapacity) { m_entries.reserve(capacity); }

    bool IsEmpty() const { return m_entries.empty(); }
    int32_t GetLength() const { return static_cast<int32_t>(m_entries.size()); }
    size_t GetCapacity() const { return m_entries.capacity(); }

    void Push(const SJobEntry& entry);
    // The entry with the smallest due time. The heap must not be empty.
    SJobEntry& Head() { return m_entries.front(); }
    // Removes the head. The heap must not be empty.
    void Pop();

    // Entries in array order (not due order), for searches and dumps.
    SJobEntry& At(int32_t index) { return m_entries[static_cast<size_t>(index)]; }
    const SJobEntry& At(int32_t index) const { return m_entries[static_cast<size_t>(index)]; }

    // Subtracts `difference` ticks from every due time, removed entries included.
    void ShiftDueTimes(int64_t difference);
    // Empties `from` and keeps its valid entries here.
    void MoveValidItemsFrom(CJobEntriesHeap& from);
    // Writes one line per valid entry, in array order, into `buffer` of `size` bytes:
    // "[sequence] name: delay text [rt=due time]\r\n". Stops at the first line that does not fit whole
    // and at the first delay whose text is empty or 30 characters or longer. Returns the characters
    // written.
    int32_t PrintQueue(char* buffer, int32_t size) const;

private:
    std::vector<SJobEntry> m_entries;
};
