// The packet stream's number map: ascending order, lookups and removal, also when its freed nodes are
// taken again for later numbers (as a stream's window slides) and across the 32-bit wire wrap.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "network/PacketNumberMap.h"

namespace {

std::vector<uint64_t> Keys(CPacketNumberMap& map) {
    std::vector<uint64_t> keys;
    for (auto& [number, entry] : map) keys.push_back(number);
    return keys;
}

TEST(PacketNumberMapTest, KeepsAscendingOrderAndRefusesADuplicateNumber) {
    CPacketNumberMap map(9, nullptr);
    for (uint64_t n : {5u, 1u, 3u, 4u, 2u}) {
        SStreamPacketEntry entry;
        entry.dwSendCount = static_cast<uint32_t>(n);
        EXPECT_TRUE(map.Insert(n, entry));
    }
    SStreamPacketEntry other;
    other.dwSendCount = 99;
    EXPECT_FALSE(map.Insert(3, other));
    EXPECT_EQ(3u, map.Find(3)->dwSendCount);
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3, 4, 5}), Keys(map));
    EXPECT_EQ(5u, map.Last().first);
    EXPECT_EQ(5u, map.GetInsertions());
    EXPECT_EQ(9u, map.GetCapacity());
    EXPECT_EQ(nullptr, map.Find(6));
    map.Erase(uint64_t{3});
    EXPECT_FALSE(map.Contains(3));
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 4, 5}), Keys(map));
    map.Erase(map.begin());
    EXPECT_EQ((std::vector<uint64_t>{2, 4, 5}), Keys(map));
    map.Clear();
    EXPECT_TRUE(map.IsEmpty());
    EXPECT_EQ(0u, map.GetSize());
}

// A window that slides over many numbers, with acknowledgements out of order, against a plain map:
// every entry found under its number with its own values, nothing lost or doubled when nodes are
// reused, also across the wrap of the wire's 32-bit numbers.
TEST(PacketNumberMapTest, ASlidingWindowWithOutOfOrderRemovalMatchesAPlainMap) {
    struct Case {
        uint64_t first;
        uint32_t window;
    };
    for (const Case c : {Case{0, 1}, Case{0, 64}, Case{0xFFFFFF00ull, 200}, Case{1ull << 40, 1024}}) {
        SCOPED_TRACE(c.window);
        CPacketNumberMap map(c.window + 1, nullptr);
        std::map<uint64_t, int64_t> reference;
        std::mt19937 rng(c.window);
        uint64_t next = c.first;
        for (int step = 0; step < 20000; ++step) {
            if (reference.size() < c.window && (rng() % 3 != 0 || reference.empty())) {
                SStreamPacketEntry entry;
                entry.llQueuedUs = static_cast<int64_t>(next * 7);
                ASSERT_TRUE(map.Insert(next, entry));
                reference[next] = entry.llQueuedUs;
                ++next;
            } else {
                // Mostly the oldest, sometimes any other.
                auto it = reference.begin();
                if (rng() % 4 == 0) std::advance(it, rng() % reference.size());
                map.Erase(it->first);
                reference.erase(it);
            }
            ASSERT_EQ(reference.size(), map.GetSize());
        }
        std::vector<uint64_t> expected;
        for (const auto& [number, queued] : reference) {
            expected.push_back(number);
            const SStreamPacketEntry* entry = map.Find(number);
            ASSERT_NE(nullptr, entry);
            EXPECT_EQ(queued, entry->llQueuedUs);
        }
        EXPECT_EQ(expected, Keys(map));
        EXPECT_EQ(next - c.first, map.GetInsertions());
        map.Clear();
        EXPECT_TRUE(map.IsEmpty());
        // The nodes kept for reuse serve a new run after a clear.
        SStreamPacketEntry entry;
        EXPECT_TRUE(map.Insert(7, entry));
        EXPECT_EQ((std::vector<uint64_t>{7}), Keys(map));
    }
}

}  // namespace
