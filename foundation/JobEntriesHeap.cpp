#include "foundation/JobEntriesHeap.h"

#include <algorithm>

#include "foundation/TraceFrame.h"

namespace {

// std::*_heap build max-heaps; "greater due time" makes the earliest entry the head.
bool LaterDue(const SJobEntry& a, const SJobEntry& b) { return a.m_llDueTime > b.m_llDueTime; }

}  // namespace

void CJobEntriesHeap::Push(const SJobEntry& entry) {
    m_entries.push_back(entry);
    std::push_heap(m_entries.begin(), m_entries.end(), LaterDue);
}

void CJobEntriesHeap::Pop() {
    std::pop_heap(m_entries.begin(), m_entries.end(), LaterDue);
    m_entries.pop_back();
}

void CJobEntriesHeap::ShiftDueTimes(int64_t difference) {
    TRACE_FRAME("JEH::SRT");
    TRACE_VARIABLE("iDifference", &difference, tvtInt64);
    // The same shift for all keeps the heap order.
    for (SJobEntry& entry : m_entries) entry.m_llDueTime -= difference;
}

void CJobEntriesHeap::MoveValidItemsFrom(CJobEntriesHeap& from) {
    TRACE_FRAME("JEH::MVIF");
    // Filtering and re-heaping once is linear; pushing one by one would be n log n for the same heap
    // (equal due times have no defined order either way).
    for (const SJobEntry& entry : from.m_entries) {
        if (entry.IsValid()) m_entries.push_back(entry);
    }
    std::make_heap(m_entries.begin(), m_entries.end(), LaterDue);
    from.m_entries.clear();
}
