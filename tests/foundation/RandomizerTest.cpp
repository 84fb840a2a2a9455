/*
 * Checks a pseudo-random generator whose state belongs to the calling thread while one randomizer
 * object serves the whole process. Fixed seeds pin the sequence and its range, and a fake clock
 * makes the seeds derived from time predictable. The last test starts real threads, whose entry
 * seeds the generator from that clock before Run draws.
 */
#include "foundation/Randomizer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/SimpleThread.h"
#include "platform/Wait.h"
#include "tests/support/FakeSystemClock.h"

namespace {

TEST(RandomizerTest, SequenceIsTheClassicLinearCongruentialOne) {
    // The first numbers of the C runtime's rand after srand(1).
    SeedThreadRandomWith(1);
    const int32_t expected[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962, 24464};
    // Each call advances the thread's state, so this compares ten draws in a row and not ten
    // separate seeds.
    for (const int32_t value : expected) EXPECT_EQ(ThreadRandom(), value);
}

TEST(RandomizerTest, NumbersStayBetweenZeroAnd32767) {
    SeedThreadRandomWith(0xDEADBEEF);
    bool sawHigh = false;
    for (int i = 0; i < 100000; ++i) {
        const int32_t value = GetActiveRandomizer()->Random();
        ASSERT_GE(value, 0);
        ASSERT_LE(value, 32767);
        // Shows that the upper end of the range is reached; a generator that delivered fewer bits
        // would pass the two bounds alone.
        sawHigh = sawHigh || value > 32000;
    }
    EXPECT_TRUE(sawHigh);
}

TEST(RandomizerTest, EachThreadHasItsOwnSequence) {
    SeedThreadRandomWith(7);
    const int32_t first = ThreadRandom();
    std::vector<int32_t> other;
    std::thread([&] {
        // A thread that never seeded starts from seed 1, whatever the main thread did.
        other.push_back(ThreadRandom());
    }).join();
    // 41 is the first number after seed 1, as in the sequence test above; the main thread's seed 7
    // had no influence.
    EXPECT_EQ(other.at(0), 41);
    SeedThreadRandomWith(7);
    EXPECT_EQ(ThreadRandom(), first);
}

TEST(RandomizerTest, SeedComesFromTheLowBitsOfUtcMicroseconds) {
    FakeSystemClock clock(1'700'000'000'000'000LL);
    SeedThreadRandom();
    const int32_t a = ThreadRandom();
    // Moves the clock's Unix time to an epoch in 1601 by adding the 11,644,473,600 seconds up to
    // 1970, in microseconds. The cast below then keeps the low 32 bits as the seed.
    const uint64_t micros1601 = 1'700'000'000'000'000ULL + 11'644'473'600ULL * 1'000'000;
    SeedThreadRandomWith(static_cast<uint32_t>(micros1601));
    EXPECT_EQ(ThreadRandom(), a);
}

TEST(RandomizerTest, GetTimeIsUnixSecondsAndMixValueIsIdentity) {
    FakeSystemClock clock(1'234'567'890'999'999LL);
    IRandomizer* randomizer = GetActiveRandomizer();
    // The remaining 999,999 microseconds are dropped, not rounded up.
    EXPECT_EQ(randomizer->GetTime(), 1'234'567'890);
    EXPECT_EQ(randomizer->MixValue(0xCAFEBABE), 0xCAFEBABEu);
}

TEST(RandomizerTest, OneInstanceForTheWholeProcess) {
    IRandomizer* mine = GetActiveRandomizer();
    IRandomizer* theirs = nullptr;
    std::thread([&] { theirs = GetActiveRandomizer(); }).join();
    EXPECT_EQ(mine, theirs);
    EXPECT_NE(mine, nullptr);
}

// Draws five numbers at the start of its thread, where the entry has just seeded the sequence.
class DrawingThread : public CSimpleThread {
public:
    // Written by the thread and read by the test only after WaitForExit has succeeded, so it needs
    // no lock.
    std::vector<int32_t> drawn;

protected:
    uint32_t Run(uintptr_t) override {
        for (int i = 0; i < 5; ++i) drawn.push_back(GetActiveRandomizer()->Random());
        return 0;
    }
};

TEST(RandomizerTest, ThreadsStartedInTheSameMicrosecondDrawTheSameSequence) {
    FakeSystemClock clock(1'700'000'000'000'001LL);
    DrawingThread a;
    DrawingThread b;
    ASSERT_TRUE(a.Start("draw a", 0));
    ASSERT_TRUE(b.Start("draw b", 0));
    ASSERT_TRUE(a.WaitForExit(INFINITE));
    ASSERT_TRUE(b.WaitForExit(INFINITE));
    EXPECT_EQ(a.drawn.size(), 5u);
    EXPECT_EQ(a.drawn, b.drawn);

    // One microsecond more changes the low bits of the time and with them the seed, so the third
    // thread draws other numbers.
    clock.Advance(1);
    DrawingThread c;
    ASSERT_TRUE(c.Start("draw c", 0));
    ASSERT_TRUE(c.WaitForExit(INFINITE));
    EXPECT_NE(c.drawn, a.drawn);
}

}  // namespace
