#include "foundation/JobEntriesHeap.h"

#include <algorithm>

#include "foundation/HumanReadable.h"
#include "foundation/TextFormat.h"
#include "foundation/TraceFrame.h"

namespace {

// std::*_heap build max-heaps; "greater due time" makes the earliest entry the head.
bool LaterDue(const SJobEntry& a, const SJobEntry& b) { return a.m_llDueTime > b.m_llDueTime; }

constexpr int64_t kShortDelayLimitUs = 5'000'000;  // shorter delays are written in seconds with 3 decimals
constexpr int kDelayTextSize = 30;                 // a delay text must stay below this many characters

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

int32_t CJobEntriesHeap::PrintQueue(char* buffer, int32_t size) const {
    TRACE_FRAME("JEH::PQ");
    int32_t written = 0;
    for (const SJobEntry& entry : m_entries) {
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
