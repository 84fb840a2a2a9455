// The flat pointer map: lookups, additions and removals agree with a node-based map through growth,
// long probe runs and runs that wrap round the end of the table.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "foundation/PointerIndex.h"

namespace {

struct SKey {
    int iPad[4];
};

TEST(PointerIndexTest, FindsAddsAndRemoves) {
    std::vector<SKey> keys(3);
    TPointerIndex<SKey, int> index;
    EXPECT_EQ(nullptr, index.Find(&keys[0]));
    EXPECT_FALSE(index.Erase(&keys[0]));
    auto [value, bAdded] = index.TryEmplace(&keys[0], 7);
    ASSERT_TRUE(bAdded);
    EXPECT_EQ(7, *value);
    // A key already there keeps its value.
    auto [again, bAddedAgain] = index.TryEmplace(&keys[0], 9);
    EXPECT_FALSE(bAddedAgain);
    EXPECT_EQ(7, *again);
    *again = 8;
    ASSERT_NE(nullptr, index.Find(&keys[0]));
    EXPECT_EQ(8, *index.Find(&keys[0]));
    EXPECT_EQ(nullptr, index.Find(&keys[1]));
    EXPECT_EQ(1u, index.Size());
    EXPECT_TRUE(index.Erase(&keys[0]));
    EXPECT_FALSE(index.Erase(&keys[0]));
    EXPECT_EQ(nullptr, index.Find(&keys[0]));
    EXPECT_EQ(0u, index.Size());
}

TEST(PointerIndexTest, NullKeyIsNeitherAddedNorFound) {
    TPointerIndex<SKey, int> index;
    EXPECT_EQ(nullptr, index.TryEmplace(nullptr, 1).first);
    EXPECT_FALSE(index.TryEmplace(nullptr, 1).second);
    EXPECT_EQ(nullptr, index.Find(nullptr));
    EXPECT_FALSE(index.Erase(nullptr));
    EXPECT_EQ(0u, index.Size());
}

// Random additions and removals against std::unordered_map, over keys spread through one block and
// over keys that share their low bits (addresses a fixed stride apart): every key present is found
// with its value and every key removed is not, whichever entries moved back into a removed one's slot.
TEST(PointerIndexTest, AgreesWithANodeMapThroughGrowthAndRemovals) {
    for (const size_t stride : {size_t{1}, size_t{64}, size_t{4096}}) {
        SCOPED_TRACE(stride);
        constexpr size_t kKeys = 3000;
        std::vector<SKey> block(kKeys * stride);
        std::vector<SKey*> keys;
        for (size_t i = 0; i < kKeys; ++i) keys.push_back(&block[i * stride]);
        std::mt19937 random(12345);
        TPointerIndex<SKey, uint32_t> index;
        std::unordered_map<SKey*, uint32_t> model;
        for (int step = 0; step < 40000; ++step) {
            SKey* key = keys[random() % kKeys];
            // More additions than removals early, then the reverse: the table grows, then empties.
            const bool bAdd = (random() % 100) < (step < 20000 ? 70u : 30u);
            if (bAdd) {
                const uint32_t value = static_cast<uint32_t>(step);
                const bool bAdded = index.TryEmplace(key, value).second;
                EXPECT_EQ(model.try_emplace(key, value).second, bAdded);
            } else {
                EXPECT_EQ(model.erase(key) == 1, index.Erase(key));
            }
            if (step % 1000 == 0) {
                ASSERT_EQ(model.size(), index.Size());
                for (SKey* each : keys) {
                    const uint32_t* found = index.Find(each);
                    const auto expected = model.find(each);
                    ASSERT_EQ(expected != model.end(), found != nullptr);
                    if (found != nullptr) ASSERT_EQ(expected->second, *found);
                }
            }
        }
        size_t visited = 0;
        index.ForEach([&](SKey* key, uint32_t& value) {
            ++visited;
            ASSERT_EQ(1u, model.count(key));
            EXPECT_EQ(model[key], value);
        });
        EXPECT_EQ(model.size(), visited);
    }
}

TEST(PointerIndexTest, ClearAndSwap) {
    std::vector<SKey> keys(100);
    TPointerIndex<SKey, std::shared_ptr<int>> index, other;
    const auto counted = std::make_shared<int>(5);
    for (SKey& key : keys) index.TryEmplace(&key, counted);
    EXPECT_EQ(101, counted.use_count());
    index.Swap(other);
    EXPECT_EQ(0u, index.Size());
    EXPECT_EQ(100u, other.Size());
    ASSERT_NE(nullptr, other.Find(&keys[42]));
    EXPECT_EQ(nullptr, index.Find(&keys[42]));
    // Clear releases the values and keeps the table usable.
    other.Clear();
    EXPECT_EQ(1, counted.use_count());
    EXPECT_EQ(nullptr, other.Find(&keys[42]));
    EXPECT_TRUE(other.TryEmplace(&keys[42], counted).second);
    EXPECT_EQ(1u, other.Size());
}

}  // namespace
