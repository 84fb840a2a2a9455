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
//
// The heap itself holds only small keys (due time, slot); the entries stay in their slots, so sifting
// moves 16 bytes per step instead of a whole entry. The keys are ordered exactly as whole entries would
// be, so array order (searches, dumps) is the same. A reference to an entry stays valid until the next
// Push, Pop or MoveValidItemsFrom.
class CJobEntriesHeap {
public:
    static constexpr size_t kInitialCapacity = 50;

    explicit CJobEntriesHeap(size_t capacity = kInitialCapacity) {
        m_keys.reserve(capacity);
        m_slots.reserve(capacity);
    }

    bool IsEmpty() const { return m_keys.empty(); }
    int32_t GetLength() const { return static_cast<int32_t>(m_keys.size()); }
    size_t GetCapacity() const { return m_keys.capacity(); }

    void Push(const SJobEntry& entry);
    // The entry with the smallest due time. The heap must not be empty.
    SJobEntry& Head() { return m_slots[m_keys.front().slot]; }
    // Removes the head. The heap must not be empty.
    void Pop();

    // Entries in array order (not due order), for searches and dumps.
    SJobEntry& At(int32_t index) { return m_slots[m_keys[static_cast<size_t>(index)].slot]; }
    const SJobEntry& At(int32_t index) const { return m_slots[m_keys[static_cast<size_t>(index)].slot]; }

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
    // One heap element: a copy of the entry's due time and the index of its slot.
    struct SKey {
        int64_t due;
        size_t slot;
    };
    // std::*_heap build max-heaps; "greater due time" makes the earliest entry the head.
    struct SLaterDue {
        bool operator()(const SKey& a, const SKey& b) const { return a.due > b.due; }
    };

    // Removes the head key, leaving the keys as std::pop_heap would.
    void PopHeapKey();
    // Stores `entry` in a free slot and returns the slot's index.
    size_t Store(const SJobEntry& entry);

    std::vector<SKey> m_keys;         // the heap
    std::vector<SJobEntry> m_slots;   // entries; a slot is free while no key names it
    std::vector<size_t> m_freeSlots;  // reused last in, first out
};
