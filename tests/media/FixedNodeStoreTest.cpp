#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "media/FixedNodeStore.h"
#include "tests/support/AllocatedBytes.h"

namespace {

constexpr size_t kNode = 48;  // the size of a std::map<uint32_t, void*> node

TEST(FixedNodeStoreTest, SlotsAreTakenInOrderAndGivenBackOnesFirstAgain) {
    CFixedNodeStore store(8);
    EXPECT_EQ(store.GetFreeCount(), 8u);
    std::vector<void*> taken;
    for (int i = 0; i < 3; ++i) taken.push_back(store.Take(kNode, 8));
    EXPECT_EQ(store.GetFreeCount(), 5u);
    const auto step = static_cast<std::byte*>(taken[1]) - static_cast<std::byte*>(taken[0]);
    EXPECT_GE(step, static_cast<std::ptrdiff_t>(kNode));
    EXPECT_EQ(static_cast<std::byte*>(taken[2]) - static_cast<std::byte*>(taken[1]), step);
    // Last given back, first taken again; then the slots never taken, in order.
    store.Give(taken[0], 8);
    store.Give(taken[2], 8);
    EXPECT_EQ(store.GetFreeCount(), 7u);
    EXPECT_EQ(store.Take(kNode, 8), taken[2]);
    EXPECT_EQ(store.Take(kNode, 8), taken[0]);
    EXPECT_EQ(store.Take(kNode, 8), static_cast<std::byte*>(taken[2]) + step);
    EXPECT_EQ(store.GetFreeCount(), 4u);
    EXPECT_EQ(store.GetHeapFallbacks(), 0u);
}

TEST(FixedNodeStoreTest, BeyondItsSlotsOrForAnotherSizeTheHeapServesAndIsCounted) {
    CFixedNodeStore store(2);
    void* a = store.Take(kNode, 8);
    void* b = store.Take(kNode, 8);
    void* c = store.Take(kNode, 8);      // all taken
    void* d = store.Take(kNode * 4, 8);  // larger than a slot
    EXPECT_EQ(store.GetHeapFallbacks(), 2u);
    EXPECT_EQ(store.GetFreeCount(), 0u);
    for (void* p : {c, d, b, a}) store.Give(p, 8);
    EXPECT_EQ(store.GetFreeCount(), 2u);
    const std::set<void*> again{store.Take(kNode, 8), store.Take(kNode, 8)};
    EXPECT_EQ(again, (std::set<void*>{a, b}));
}

TEST(FixedNodeStoreTest, AMapOverTheStoreKeepsItsContents) {
    CFixedNodeStore store(64);
    using Map = std::map<uint32_t, uint32_t, std::less<uint32_t>,
                         CFixedNodeAllocator<std::pair<const uint32_t, uint32_t>>>;
    Map map{CFixedNodeAllocator<std::pair<const uint32_t, uint32_t>>(&store)};
    for (uint32_t i = 0; i < 1000; ++i) {
        map.emplace(i, i * 3);
        if (map.size() > 40) map.erase(map.begin());
    }
    ASSERT_EQ(map.size(), 40u);
    uint32_t expected = 960;
    for (const auto& [key, value] : map) {
        EXPECT_EQ(key, expected);
        EXPECT_EQ(value, expected * 3);
        ++expected;
    }
    EXPECT_EQ(store.GetHeapFallbacks(), 0u);
    EXPECT_EQ(store.GetFreeCount(), 24u);
}

TEST(FixedNodeStoreTest, AStoreSizedForManyNodesKeepsOnlyTheTakenOnesResident) {
    // A media stream's store is sized for seconds of packets and often holds a few dozen: its slots
    // are reserved at the first node, but memory is touched only for slots taken (no list of every
    // free slot is built up front).
    constexpr uint32_t kSlots = 400'000;  // 19 MB of slots
    const int64_t before = ResidentBytes();
    {
        CFixedNodeStore store(kSlots);
        std::vector<void*> taken;
        for (int round = 0; round < 100; ++round) {
            for (int i = 0; i < 33; ++i) taken.push_back(store.Take(kNode, 8));
            for (void* p : taken) store.Give(p, 8);
            taken.clear();
        }
        EXPECT_EQ(store.GetFreeCount(), kSlots);
        EXPECT_EQ(store.GetHeapFallbacks(), 0u);
        EXPECT_LT(ResidentBytes() - before, 256 * 1024);
    }
}

}  // namespace
