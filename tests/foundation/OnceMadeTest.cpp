#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/OnceMade.h"

namespace {

// Counts the objects made and dropped, so that a test sees every copy a race built.
struct CountedObject {
    static inline std::atomic<int> made{0};
    static inline std::atomic<int> alive{0};
    explicit CountedObject(int value = 7) : iValue(value) {
        ++made;
        ++alive;
    }
    ~CountedObject() { --alive; }
    CountedObject(const CountedObject&) = delete;
    CountedObject& operator=(const CountedObject&) = delete;
    int iValue;
    std::atomic<int> iCount{0};
};

TEST(OnceMadeTest, PeekNeverMakesItAndGetMakesItOnceWithItsArguments) {
    CountedObject::made = 0;
    CountedObject::alive = 0;
    {
        COnceMade<CountedObject> member;
        EXPECT_EQ(nullptr, member.Peek());
        EXPECT_EQ(0, CountedObject::made.load());
        CountedObject& first = member.Get(42);
        EXPECT_EQ(42, first.iValue);
        // Later arguments are not used: it stays the one made first, in place.
        CountedObject& second = member.Get(5);
        EXPECT_EQ(&first, &second);
        EXPECT_EQ(42, second.iValue);
        EXPECT_EQ(&first, member.Peek());
        EXPECT_EQ(1, CountedObject::made.load());
    }
    EXPECT_EQ(0, CountedObject::alive.load());  // the owner's end frees it
}

// Threads that find nothing made make it at once: every one of them gets the same object, the copies that
// lost the race are freed at once, and no count given to it is lost (ThreadSanitizer-clean).
TEST(OnceMadeTest, ThreadsThatMakeItAtOnceAllGetTheOneThatWasPublished) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    constexpr int kCountsPerThread = 50;
    for (int round = 0; round < kRounds; ++round) {
        CountedObject::made = 0;
        CountedObject::alive = 0;
        COnceMade<CountedObject> member;
        std::atomic<bool> go{false};
        std::vector<CountedObject*> seen(kThreads, nullptr);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                CountedObject& mine = member.Get(t);
                seen[t] = &mine;
                for (int i = 0; i < kCountsPerThread; ++i) ++mine.iCount;
            });
        }
        go = true;
        for (std::thread& thread : threads) thread.join();
        ASSERT_NE(nullptr, member.Peek());
        for (CountedObject* p : seen) ASSERT_EQ(member.Peek(), p);
        EXPECT_EQ(kThreads * kCountsPerThread, member.Peek()->iCount.load());
        EXPECT_EQ(1, CountedObject::alive.load()) << "round " << round << ": the losers' copies are freed";
        EXPECT_GE(CountedObject::made.load(), 1);
    }
}

TEST(OnceMadeTest, AMemberMadeWithoutArgumentsIsValueInitialised) {
    COnceMade<std::string> text;
    EXPECT_EQ(nullptr, text.Peek());
    text.Get() = "made";
    EXPECT_EQ("made", *text.Peek());
}

}  // namespace

// Readers of a member that was never made get the field type's default, without making the member;
// once it is made they read its own values.
TEST(OnceMadeTest, PeekedFieldsAreDefaultsUntilTheMemberIsMade) {
    struct Fields {
        std::string text;
        int number = 0;
    };
    COnceMade<Fields> fields;
    COnceMade<std::u16string> name;
    EXPECT_TRUE(fields.PeekField(&Fields::text).empty());
    EXPECT_EQ(0, fields.PeekField(&Fields::number));
    EXPECT_TRUE(name.PeekOrDefault().empty());
    EXPECT_EQ(nullptr, fields.Peek());
    EXPECT_EQ(nullptr, name.Peek());
    fields.Get().text = "made";
    name.Get() = u"door";
    EXPECT_EQ("made", fields.PeekField(&Fields::text));
    EXPECT_EQ(&fields.Peek()->text, &fields.PeekField(&Fields::text));
    EXPECT_EQ(u"door", name.PeekOrDefault());
}
