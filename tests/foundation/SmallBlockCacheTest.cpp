/*
 * Takes and gives back 48-byte blocks in numbers beyond what one thread caches, across threads and
 * through the standard allocator interface. The tests write to the blocks they take, so blocks
 * that overlap or are handed out twice can show up as damage as well as by address.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/SmallBlockCache.h"

namespace {

using Blocks = CSmallBlockCache<48>;

// Writes all 48 bytes of each block. The caller owns the blocks and must hand each one to
// Blocks::Give.
std::vector<void*> TakeAndFill(size_t count, unsigned char pattern) {
    std::vector<void*> blocks;
    for (size_t i = 0; i < count; ++i) {
        void* block = Blocks::Take();
        std::memset(block, pattern, 48);
        blocks.push_back(block);
    }
    return blocks;
}

}  // namespace

TEST(SmallBlockCacheTest, BlocksHeldAtOnceAreDistinctAndWholeAcrossReuse) {
    for (int round = 0; round < 3; ++round) {
        // More blocks than a thread keeps, so both the cache and the general allocator serve.
        const std::vector<void*> blocks =
            TakeAndFill(kMaxCachedBlocks + 100, static_cast<unsigned char>(round));
        // A block handed out twice would collapse in the set and make it smaller than the vector.
        EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).size(), blocks.size());
        for (void* block : blocks) {
            const auto* bytes = static_cast<const unsigned char*>(block);
            EXPECT_EQ(bytes[0], round);
            EXPECT_EQ(bytes[47], round);
        }
        for (void* block : blocks) Blocks::Give(block);
    }
    // Giving back null must be accepted.
    Blocks::Give(nullptr);
}

TEST(SmallBlockCacheTest, BlocksTakenOnOneThreadAreGivenBackOnAnother) {
    std::vector<void*> blocks = TakeAndFill(300, 0xA5);
    std::thread other([&blocks] {
        for (void* block : blocks) Blocks::Give(block);
        // That thread's cache serves it and is freed when it ends.
        const std::vector<void*> again = TakeAndFill(300, 0x5A);
        for (void* block : again) Blocks::Give(block);
    });
    // The join comes first so that this thread takes blocks again only after the other thread has
    // ended.
    other.join();
    const std::vector<void*> mine = TakeAndFill(10, 1);
    for (void* block : mine) Blocks::Give(block);
}

TEST(SmallBlockCacheTest, AllocatorServesNodeContainers) {
    std::map<int, std::string, std::less<>, CSmallBlockAllocator<std::pair<const int, std::string>>> map;
    for (int i = 0; i < 2000; ++i) map.emplace(i, std::to_string(i));
    // Erasing the 1000 even keys sends nodes back between live ones; odd keys such as 1999 must
    // keep their values.
    for (int i = 0; i < 2000; i += 2) map.erase(i);
    ASSERT_EQ(map.size(), 1000u);
    EXPECT_EQ(map.at(1999), "1999");
    std::vector<int, CSmallBlockAllocator<int>> numbers(100, 7);  // arrays come from ::operator new
    EXPECT_EQ(numbers[99], 7);
}
