/*
 * Exercises a memory block that is read and written like a file, through one position shared by
 * reads and writes. A block that owns its bytes grows through a replaceable reallocation function,
 * while an attached one works in the caller's buffer and takes only what fits. Tests of failed
 * growth keep a FailingAllocations object in scope, which affects blocks made before it as well as
 * after. The checks on ownership rely partly on ASan to report wrong or missing frees.
 */
#include "foundation/MemBlock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies from the start of the block, wherever its position is. The caller keeps n within
// GetSize().
std::string Contents(const CMemBlockPtr& block, uint32_t n) {
    return std::string(reinterpret_cast<const char*>(block.GetData()), n);
}

// Makes every reallocation fail while it lives.
class FailingAllocations {
public:
    // The setter returns the function it replaces. Keeping that and putting it back in the
    // destructor matters because the function is shared: later tests in the same process could not
    // allocate otherwise.
    FailingAllocations() : m_previous(SetMemBlockReallocateFunction([](void*, size_t) -> void* { return nullptr; })) {}
    ~FailingAllocations() { SetMemBlockReallocateFunction(m_previous); }

private:
    MemBlockReallocateFunction m_previous;
};

}  // namespace

TEST(MemBlockTest, ConstructorsMakeEmptySizedOrCopiedBlocks) {
    CMemBlockPtr empty;
    EXPECT_EQ(empty.GetData(), nullptr);
    EXPECT_EQ(empty.GetSize(), 0u);
    EXPECT_EQ(empty.GetPosition(), 0);
    EXPECT_FALSE(empty.IsAttached());

    CMemBlockPtr sized(100);
    EXPECT_NE(sized.GetData(), nullptr);
    EXPECT_EQ(sized.GetSize(), 100u);
    CMemBlockPtr none(0u);
    EXPECT_EQ(none.GetData(), nullptr);

    const char text[] = "hello";
    CMemBlockPtr copy(text, 5);
    EXPECT_EQ(copy.GetSize(), 5u);
    EXPECT_NE(copy.GetData(), reinterpret_cast<const uint8_t*>(text));
    EXPECT_EQ(Contents(copy, 5), "hello");
    EXPECT_FALSE(copy.IsAttached());

    // From here to the end of the test allocation fails. A constructor has no result to return, so
    // failure shows as null data and size 0.
    FailingAllocations failing;
    CMemBlockPtr failed(100);
    EXPECT_EQ(failed.GetData(), nullptr);
    EXPECT_EQ(failed.GetSize(), 0u);
}

TEST(MemBlockTest, WritesGrowAnOwnedBlockByDoubling) {
    CMemBlockPtr block;
    // 0x5A is the letter Z, which is why overwriting the first three bytes below gives "abcZ".
    const std::vector<uint8_t> bytes(100, 0x5A);
    EXPECT_EQ(block.Write(bytes.data(), 5), 5);
    EXPECT_EQ(block.GetSize(), 32u);
    EXPECT_EQ(block.GetPosition(), 5);
    // 5 + 40 = 45 bytes no longer fit in 32, and doubling to 64 is enough. The next write needs 45
    // + 100 = 145, more than twice 64, so doubling does not serve there.
    EXPECT_EQ(block.Write(bytes.data(), 40), 40);
    EXPECT_EQ(block.GetSize(), 64u);
    EXPECT_EQ(block.GetPosition(), 45);
    // A single large write grows to exactly what it needs.
    EXPECT_EQ(block.Write(bytes.data(), 100), 100);
    EXPECT_EQ(block.GetSize(), 145u);
    EXPECT_EQ(block.GetPosition(), 145);
    // Writes inside the block overwrite without growing.
    ASSERT_TRUE(block.SetPosition(0));
    EXPECT_EQ(block.Write("abc", 3), 3);
    EXPECT_EQ(block.GetSize(), 145u);
    EXPECT_EQ(Contents(block, 4), "abcZ");
    // A length of zero or less writes nothing and leaves the position at 3.
    EXPECT_EQ(block.Write("x", 0), 0);
    EXPECT_EQ(block.Write("x", -1), 0);
    EXPECT_EQ(block.GetPosition(), 3);
    EXPECT_TRUE(block.Flush());
}

TEST(MemBlockTest, AttachedBlockTakesOnlyWhatFitsAndNeverFreesTheBuffer) {
    uint8_t outside[8] = {};
    CMemBlockPtr block(16);
    // The block turns from its own 16 bytes to the caller's 8. The array is declared before the
    // block, so it outlives it.
    block.Attach(outside, 8);
    EXPECT_TRUE(block.IsAttached());
    EXPECT_EQ(block.GetData(), outside);
    EXPECT_EQ(block.GetPosition(), 0);
    const char ten[] = "0123456789";
    // The result is the number of bytes taken, so a caller has to compare it with the length it
    // asked for.
    EXPECT_EQ(block.Write(ten, 10), 8);
    EXPECT_EQ(block.GetPosition(), 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(outside), 8), "01234567");
    EXPECT_EQ(block.Write(ten, 1), 0);

    // Reallocate leaves the attached buffer alone and makes the block own a new one.
    uint8_t* data = block.Reallocate(4);
    ASSERT_NE(data, nullptr);
    EXPECT_NE(data, outside);
    EXPECT_FALSE(block.IsAttached());
    EXPECT_EQ(block.GetSize(), 4u);
    EXPECT_EQ(block.GetPosition(), 4);  // kept within the new size
    EXPECT_EQ(std::string(reinterpret_cast<char*>(outside), 8), "01234567");
    // ASan reports it if the destructor ever frees `outside`.
    CMemBlockPtr second;
    second.Attach(outside, 8);
}

TEST(MemBlockTest, FailedGrowthTakesWhatFits) {
    CMemBlockPtr block(4);
    FailingAllocations failing;
    EXPECT_EQ(block.Write("abcdef", 6), 4);
    EXPECT_EQ(block.GetPosition(), 4);
    EXPECT_EQ(block.GetSize(), 4u);
    EXPECT_EQ(Contents(block, 4), "abcd");
    // When growth fails, the old bytes and size stay as they were, so a null or false result does
    // not cost the caller its data.
    EXPECT_EQ(block.Reallocate(100), nullptr);
    EXPECT_EQ(block.GetSize(), 4u);
    EXPECT_FALSE(block.SetData("xyzxyz", 6));
    EXPECT_EQ(Contents(block, 4), "abcd");
    // Three bytes already fit in the four, so this succeeds without allocating even while
    // allocations fail.
    EXPECT_EQ(block.EnsureSize(3), block.GetData());
    EXPECT_EQ(block.EnsureSize(5), nullptr);
}

TEST(MemBlockTest, ReadCopiesUpToTheEnd) {
    CMemBlockPtr block("abcdef", 6);
    ASSERT_TRUE(block.SetPosition(4));
    char out[8] = {};
    // Only 6 - 4 = 2 bytes are left, so the read is short; the next one, at the end, returns 0.
    EXPECT_EQ(block.Read(out, 4), 2);
    EXPECT_EQ(std::string(out, 2), "ef");
    EXPECT_EQ(block.GetPosition(), 6);
    EXPECT_EQ(block.Read(out, 4), 0);
    ASSERT_TRUE(block.SetPosition(0));
    EXPECT_EQ(block.Read(out, -3), 0);
    EXPECT_EQ(block.Read(out, 3), 3);
    EXPECT_EQ(std::string(out, 3), "abc");
    CMemBlockPtr empty;
    EXPECT_EQ(empty.Read(out, 3), 0);
}

TEST(MemBlockTest, SetPositionAcceptsOnlyPositionsWithinTheBlock) {
    CMemBlockPtr block(10);
    ASSERT_TRUE(block.SetPosition(3));
    struct Case {
        int64_t position;
        bool ok;
    };
    // Position 10 is the end of the block and is allowed. The two large values would become 0 and
    // 5 if cut to 32 bits, both inside the block, so the range has to be checked on the full 64
    // bits.
    const Case cases[] = {{0, true}, {10, true}, {11, false}, {-1, false}, {0x100000000LL, false},
                          {0x100000005LL, false}, {INT64_MIN, false}};
    for (const Case& c : cases) {
        // Starting from 3 each time shows that a refused position leaves the current one alone.
        ASSERT_TRUE(block.SetPosition(3));
        EXPECT_EQ(block.SetPosition(c.position), c.ok) << c.position;
        EXPECT_EQ(block.GetPosition(), c.ok ? c.position : 3) << c.position;
    }
}

TEST(MemBlockTest, WriteAtStaysWithinTheBlock) {
    CMemBlockPtr block("0123456789", 10);
    ASSERT_TRUE(block.SetPosition(1));
    struct Case {
        int64_t offset;
        int32_t length;
        bool ok;
    };
    // Unlike Write, WriteAt takes all or nothing and never grows the block: 4 + 8 = 12 exceeds 10
    // and is refused, 2 + 8 = 10 just fits. With INT64_MAX, adding the length to the offset would
    // overflow, so the check must not depend on that sum.
    const Case cases[] = {{4, 8, false}, {2, 8, true},  {10, 0, true},  {11, 0, false}, {-1, 2, false},
                          {0, -1, false}, {INT64_MAX, 1, false}, {0, 10, true}};
    for (const Case& c : cases)
        EXPECT_EQ(block.WriteAt(c.offset, c.length, "abcdefghij"), c.ok) << c.offset << " " << c.length;
    EXPECT_EQ(Contents(block, 10), "abcdefghij");
    EXPECT_EQ(block.GetPosition(), 1);
    EXPECT_EQ(block.GetSize(), 10u);
    ASSERT_TRUE(block.WriteAt(2, 8, "ABCDEFGH"));
    EXPECT_EQ(Contents(block, 10), "abABCDEFGH");
}

TEST(MemBlockTest, ReallocateEnsureSizeSetDataAndFree) {
    CMemBlockPtr block("abcd", 4);
    uint8_t* data = block.Reallocate(8);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(Contents(block, 4), "abcd");
    // Six bytes fit in the eight at hand, so the buffer must not move. Asking for 20 grows the
    // block to exactly that.
    EXPECT_EQ(block.EnsureSize(6), data);
    EXPECT_NE(block.EnsureSize(20), nullptr);
    EXPECT_EQ(block.GetSize(), 20u);
    EXPECT_EQ(Contents(block, 4), "abcd");

    EXPECT_TRUE(block.SetData("xyz", 3));
    EXPECT_EQ(block.GetSize(), 3u);
    EXPECT_EQ(Contents(block, 3), "xyz");
    // From inside the block itself.
    EXPECT_TRUE(block.SetData(block.GetData() + 1, 2));
    EXPECT_EQ(Contents(block, 2), "yz");
    EXPECT_TRUE(block.SetData(nullptr, 0));
    EXPECT_EQ(block.GetData(), nullptr);

    ASSERT_TRUE(block.SetData("hello", 5));
    ASSERT_TRUE(block.SetPosition(5));
    // Here null is the normal result, not a failure: size 0 leaves no buffer, and the position
    // falls from 5 to 0 with it.
    EXPECT_EQ(block.Reallocate(0), nullptr);
    EXPECT_EQ(block.GetSize(), 0u);
    EXPECT_EQ(block.GetPosition(), 0);

    ASSERT_TRUE(block.SetData("hello", 5));
    block.Free();
    EXPECT_EQ(block.GetData(), nullptr);
    EXPECT_EQ(block.GetSize(), 0u);
    EXPECT_EQ(block.GetPosition(), 0);
    EXPECT_FALSE(block.IsAttached());
}

TEST(MemBlockTest, WritingFromItsOwnBufferWhileGrowingIsSafe) {
    CMemBlockPtr block;
    // These 32 bytes fill the block, so the next write has to grow it. Copying from the old
    // address after the buffer moved would read freed memory.
    ASSERT_EQ(block.Write("0123456789abcdefghijklmnopqrstuv", 32), 32);
    // The source lies in the block; the write doubles it, which may move the buffer.
    EXPECT_EQ(block.Write(block.GetData(), 32), 32);
    EXPECT_EQ(block.GetSize(), 64u);
    EXPECT_EQ(Contents(block, 64), "0123456789abcdefghijklmnopqrstuv0123456789abcdefghijklmnopqrstuv");
}

TEST(MemBlockTest, WorksThroughItsFileInterfaces) {
    CMemBlockPtr block;
    IFileRW& file = block;
    IFileWriter& writer = file;
    IFileReader& reader = file;
    EXPECT_EQ(writer.Write("data", 4), 4);
    // The position set through the writer is the one the reader starts from; without going back to
    // 0 the read would find the end.
    EXPECT_TRUE(writer.SetPosition(0));
    char out[4];
    EXPECT_EQ(reader.Read(out, 4), 4);
    EXPECT_EQ(std::string(out, 4), "data");
    IRandomPositionWriter& random = block;
    EXPECT_TRUE(random.WriteAt(0, 1, "D"));
    EXPECT_EQ(Contents(block, 4), "Data");
}

TEST(MemBlockTest, MovingHandsTheBufferOver) {
    CMemBlockPtr a("abc", 3);
    const uint8_t* data = a.GetData();
    // Comparing addresses proves that the buffer changes hands without a copy. The source must end
    // up empty, or two blocks would free the same bytes.
    CMemBlockPtr b(std::move(a));
    EXPECT_EQ(b.GetData(), data);
    EXPECT_EQ(a.GetData(), nullptr);  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
    CMemBlockPtr c;
    c = std::move(b);
    EXPECT_EQ(c.GetData(), data);
    EXPECT_EQ(c.GetSize(), 3u);
}

TEST(MemBlockTest, HeapBufferOwnsItsBytesUntilReleased) {
    CHeapBuffer buffer(64);
    ASSERT_NE(buffer.Get(), nullptr);
    // Touches all 64 bytes, so ASan would report a buffer that is too small.
    std::memset(buffer.Get(), 1, 64);
    buffer.Release();
    EXPECT_EQ(buffer.Get(), nullptr);
    // Releasing a buffer that is already empty must do nothing.
    buffer.Release();
    CHeapBuffer kept(16);  // freed by its destructor (ASan's leak check would notice otherwise)
    EXPECT_NE(kept.Get(), nullptr);
}
