#include "foundation/JobEntriesHeap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

// The heap's array order is visible (searches take the first match in array order, dumps list the
// entries in it), so it must stay the arrangement the standard heap algorithms give.

namespace {

// (due time, sequence) ordered by due time alone, as the heap orders its entries.
using Reference = std::vector<std::pair<int64_t, int32_t>>;

bool LaterDue(const std::pair<int64_t, int32_t>& a, const std::pair<int64_t, int32_t>& b) {
    return a.first > b.first;
}

void ExpectSameArrayOrder(const CJobEntriesHeap& heap, const Reference& reference) {
    ASSERT_EQ(heap.GetLength(), static_cast<int32_t>(reference.size()));
    for (int32_t i = 0; i < heap.GetLength(); ++i) {
        EXPECT_EQ(heap.At(i).m_iSequence, reference[static_cast<size_t>(i)].second) << "at " << i;
    }
}

}  // namespace

TEST(JobEntriesHeapTest, ArrayOrderIsTheStandardHeapsThroughPushesAndPops) {
    // Few distinct due times (many ties) and many distinct ones; heaps of odd and even lengths.
    for (const int64_t spread : {int64_t{3}, int64_t{1'000'000}}) {
        std::mt19937_64 random(static_cast<uint64_t>(spread));
        CJobEntriesHeap heap;
        Reference reference;
        int32_t sequence = 0;
        for (int step = 0; step < 4000; ++step) {
            const bool push = reference.empty() || random() % 5 < 3;
            if (push) {
                SJobEntry entry;
                entry.m_llDueTime = static_cast<int64_t>(random() % static_cast<uint64_t>(spread));
                entry.m_iSequence = ++sequence;
                heap.Push(entry);
                reference.emplace_back(entry.m_llDueTime, entry.m_iSequence);
                std::push_heap(reference.begin(), reference.end(), LaterDue);
            } else {
                EXPECT_EQ(heap.Head().m_iSequence, reference.front().second);
                heap.Pop();
                std::pop_heap(reference.begin(), reference.end(), LaterDue);
                reference.pop_back();
            }
            ExpectSameArrayOrder(heap, reference);
            if (HasFailure()) return;
        }
        while (!reference.empty()) {
            EXPECT_EQ(heap.Head().m_iSequence, reference.front().second);
            heap.Pop();
            std::pop_heap(reference.begin(), reference.end(), LaterDue);
            reference.pop_back();
            ExpectSameArrayOrder(heap, reference);
            if (HasFailure()) return;
        }
        EXPECT_TRUE(heap.IsEmpty());
    }
}
