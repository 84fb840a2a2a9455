#include "foundation/JobEntriesHeap.h"

#include <algorithm>

#include "foundation/HumanReadable.h"
#include "foundation/TextFormat.h"
#include "foundation/TraceFrame.h"

namespace {

constexpr int64_t kShortDelayLimitUs = 5'000'000;  // shorter delays are written in seconds with 3 decimals
constexpr int kDelayTextSize = 30;                 // a delay text must stay below this many characters

}  // namespace

size_t CJobEntriesHeap::Store(const SJobEntry& entry) {
    if (m_freeSlots.empty()) {
        m_slots.push_back(entry);
        return m_slots.size() - 1;
    }
    const size_t slot = m_freeSlots.back();
    m_freeSlots.pop_back();
    m_slots[slot] = entry;
    return slot;
}

void CJobEntriesHeap::Push(const SJobEntry& entry) {
    m_keys.push_back({entry.m_llDueTime, Store(entry)});
    std::push_heap(m_keys.begin(), m_keys.end(), SLaterDue());
}

void CJobEntriesHeap::Pop() {
    m_freeSlots.push_back(m_keys.front().slot);
    PopHeapKey();
    if (m_keys.empty()) {
        // Every slot is free: the next entries fill the slots from the first one on, in the order they
        // come, as a plain array would, instead of wherever the last runs left their slots.
        m_slots.clear();
        m_freeSlots.clear();
        return;
    }
    // The scheduler looks at the new head next, usually after running a task: fetch its slot meanwhile.
    const char* head = reinterpret_cast<const char*>(&m_slots[m_keys.front().slot]);
    __builtin_prefetch(head);
    __builtin_prefetch(head + sizeof(SJobEntry) - 1);
}

void CJobEntriesHeap::PopHeapKey() {
    // std::pop_heap's steps exactly (the hole goes down to a leaf along the earlier child, then the
    // last key rises from there), so the array order is the one std::pop_heap leaves. The earlier
    // child is chosen by arithmetic rather than a branch: due times compare at random, and a
    // mispredicted branch per level cost more than the rest of the step.
    const std::ptrdiff_t length = static_cast<std::ptrdiff_t>(m_keys.size()) - 1;  // keys left after
    SKey* keys = m_keys.data();
    const SKey value = keys[length];
    std::ptrdiff_t hole = 0;
    std::ptrdiff_t child = 0;
    while (child < (length - 1) / 2) {
        child = 2 * (child + 1);
        child -= static_cast<std::ptrdiff_t>(keys[child].due > keys[child - 1].due);
        keys[hole] = keys[child];
        hole = child;
    }
    if ((length & 1) == 0 && child == (length - 2) / 2) {
        child = 2 * (child + 1);
        keys[hole] = keys[child - 1];
        hole = child - 1;
    }
    std::ptrdiff_t parent = (hole - 1) / 2;
    while (hole > 0 && keys[parent].due > value.due) {
        keys[hole] = keys[parent];
        hole = parent;
        parent = (hole - 1) / 2;
    }
    keys[hole] = value;
    m_keys.pop_back();
}

void CJobEntriesHeap::ShiftDueTimes(int64_t difference) {
    TRACE_FRAME("JEH::SRT");
    TRACE_VARIABLE("iDifference", &difference, tvtInt64);
    // The same shift for all keeps the heap order.
    for (SKey& key : m_keys) {
        key.due -= difference;
        m_slots[key.slot].m_llDueTime -= difference;
    }
}

void CJobEntriesHeap::MoveValidItemsFrom(CJobEntriesHeap& from) {
    TRACE_FRAME("JEH::MVIF");
    // Filtering and re-heaping once is linear; pushing one by one would be n log n for the same heap
    // (equal due times have no defined order either way).
    for (const SKey& key : from.m_keys) {
        const SJobEntry& entry = from.m_slots[key.slot];
        if (entry.IsValid()) m_keys.push_back({entry.m_llDueTime, Store(entry)});
    }
    std::make_heap(m_keys.begin(), m_keys.end(), SLaterDue());
    from.m_keys.clear();
    from.m_slots.clear();
    from.m_freeSlots.clear();
}

int32_t CJobEntriesHeap::PrintQueue(char* buffer, int32_t size) const {
    TRACE_FRAME("JEH::PQ");
    int32_t written = 0;
    for (const SKey& key : m_keys) {
        const SJobEntry& entry = m_slots[key.slot];
        if (!entry.IsValid()) continue;
        char delay[kDelayTextSize];
        const int n = entry.m_llDelay < kShortDelayLimitUs
                          ? FormatText(delay, sizeof(delay), "%.3f seconds",
                                       static_cast<double>(entry.m_llDelay) / 1000000.0)
                          : FormatShortTimeSpan(entry.m_llDelay / 1000000, delay, sizeof(delay));
        if (n <= 0 || n >= kDelayTextSize) break;
        const int32_t room = size - written;
        const int line = FormatText(buffer + written, static_cast<size_t>(room), "[%d] %s: %s [rt=%lld]\r\n",
                                    entry.m_iSequence, entry.m_szName != nullptr ? entry.m_szName : "", delay,
                                    static_cast<long long>(entry.m_llDueTime));
        if (line < 0 || line > room) break;
        written += line;
    }
    return written;
}
