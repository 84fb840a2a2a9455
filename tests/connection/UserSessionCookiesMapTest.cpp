/*
 * Drives the session map through its whole life cycle: ids are created, refreshed, removed and
 * expired, by direct calls and through a scheduler's queue. A fake clock moves time on by exact
 * amounts, so the 600-second limit is tested to the microsecond without waiting. Creating a
 * session hands out an id, and refreshing it returns the user's name and starts the life again.
 * Expired entries go in two ways, by a refresh that finds them ended or by the expiry task. The
 * last test runs creation, refresh and removal from several threads on one map.
 */
#include "connection/UserSessionCookiesMap.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Encodings.h"
#include "foundation/Randomizer.h"
#include "foundation/Scheduler.h"
#include "tests/support/FakeSystemClock.h"

namespace {

constexpr int64_t kSecondUs = 1'000'000;
constexpr int64_t kStartUs = 1'700'000'000LL * kSecondUs;  // an arbitrary fixed wall-clock time

// Leaves out '=', so padding before the last two characters of an id fails the check.
bool IsBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Sixteen characters ending in "==" stand for 10 bytes: three groups of 3 bytes give 12
// characters, and the last byte gives 2 more and the padding.
TEST(UserSessionCookiesMapTest, CreatedIdsAreSixteenBase64CharactersEndingInPaddingAndAllDiffer) {
    CUserSessionCookiesMap map;
    std::set<std::string> ids;
    constexpr int kCount = 500;
    for (int i = 0; i < kCount; ++i) {
        std::string id;
        ASSERT_TRUE(map.CreateCookie(id, u"user"));
        ASSERT_EQ(id.size(), CUserSessionCookiesMap::kSessionIdLength) << id;
        EXPECT_EQ(id.substr(14), "==") << id;
        for (size_t c = 0; c < 14; ++c) EXPECT_TRUE(IsBase64Character(id[c])) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(kCount));
    EXPECT_EQ(map.GetSessionCount(), static_cast<size_t>(kCount));
}

// The ids come from the kernel's random source, not from the process's seeded sequence: the same seed
// twice gives different ids, and neither is the id the seeded sequence would have made.
TEST(UserSessionCookiesMapTest, IdsDoNotFollowTheSeededRandomSequence) {
    // Builds the id that the seeded generator would give, one byte per Random call, as the value
    // that real ids must not equal.
    auto predictableId = [] {
        SeedThreadRandomWith(1);
        uint8_t bytes[CUserSessionCookiesMap::kSessionIdRandomBytes];
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(GetActiveRandomizer()->Random() & 0xFF);
        return Base64EncodeToString(bytes, sizeof bytes);
    };
    const std::string predictable = predictableId();

    CUserSessionCookiesMap map;
    std::string first;
    std::string second;
    // Seeded the same before each creation, so ids drawn from the seeded sequence would come out
    // equal.
    SeedThreadRandomWith(1);
    ASSERT_TRUE(map.CreateCookie(first, u"a"));
    SeedThreadRandomWith(1);
    ASSERT_TRUE(map.CreateCookie(second, u"b"));
    EXPECT_NE(first, second);
    EXPECT_NE(first, predictable);
    EXPECT_NE(second, predictable);
}

// The limit is exclusive: one microsecond short of 600 seconds is alive, exactly 600 is ended.
TEST(UserSessionCookiesMapTest, SessionLivesSixHundredSecondsAfterItsLastUse) {
    struct Case {
        int64_t idleUs;
        bool alive;
    };
    const Case cases[] = {
        {0, true},
        {599 * kSecondUs, true},
        {600 * kSecondUs - 1, true},
        {600 * kSecondUs, false},
        {601 * kSecondUs, false},
        {86'400 * kSecondUs, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.idleUs);
        // Set up before the map, so that the session is created at the fake time. Each case gets
        // its own clock and map and starts with one unused session.
        FakeSystemClock clock(kStartUs);
        CUserSessionCookiesMap map;
        std::string id;
        ASSERT_TRUE(map.CreateCookie(id, u"operator"));
        clock.Advance(c.idleUs);
        std::u16string user;
        EXPECT_EQ(map.RefreshCookie(id, user), c.alive);
        if (c.alive) {
            EXPECT_EQ(user, u"operator");
            // The life started again at this use.
            clock.Advance(599 * kSecondUs);
            // For the case just under 600 seconds this is nearly 1199 seconds after creation, so
            // it passes only if the refresh above restarted the life.
            EXPECT_TRUE(map.RefreshCookie(id, user));
        } else {
            EXPECT_TRUE(user.empty());
            EXPECT_EQ(map.GetSessionCount(), 0u);  // erased by the refresh that found it expired
            EXPECT_FALSE(map.RefreshCookie(id, user));
        }
    }
}

// Ten uses 500 seconds apart keep the session for 5000 seconds, far beyond one life. A full 600
// seconds without use then ends it.
TEST(UserSessionCookiesMapTest, EachUseRestartsTheLife) {
    FakeSystemClock clock(kStartUs);
    CUserSessionCookiesMap map;
    std::string id;
    ASSERT_TRUE(map.CreateCookie(id, u"u"));
    std::u16string user;
    for (int i = 0; i < 10; ++i) {
        clock.Advance(500 * kSecondUs);
        ASSERT_TRUE(map.RefreshCookie(id, user)) << i;
    }
    clock.Advance(600 * kSecondUs);
    EXPECT_FALSE(map.RefreshCookie(id, user));
}

TEST(UserSessionCookiesMapTest, UnknownCaseVariantAndRemovedIdsAreNotFound) {
    CUserSessionCookiesMap map;
    std::string id;
    // Draw until the id has a letter whose case can be flipped (almost always the first draw).
    for (int i = 0; i < 20 && id.find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos; ++i) {
        // Each draw adds a session and overwrites the id, so the map may hold more than one. The
        // counts below are therefore compared with a value read at that time.
        ASSERT_TRUE(map.CreateCookie(id, u"u"));
    }
    const size_t letter = id.find_first_of("abcdefghijklmnopqrstuvwxyz");
    ASSERT_NE(letter, std::string::npos);
    std::string variant = id;
    // Changes one letter to upper case; base64 tells the cases apart, so this is a different id
    // and must not match.
    variant[letter] = static_cast<char>(variant[letter] - 'a' + 'A');

    std::u16string user;
    EXPECT_FALSE(map.RefreshCookie(variant, user));
    EXPECT_FALSE(map.RefreshCookie("AAAAAAAAAAAAAA==", user));
    EXPECT_FALSE(map.RefreshCookie("", user));
    // A longer text that starts with a valid id must not match either.
    EXPECT_FALSE(map.RefreshCookie(id + "x", user));
    EXPECT_TRUE(user.empty());
    EXPECT_TRUE(map.RefreshCookie(id, user));

    const size_t before = map.GetSessionCount();
    map.RemoveCookie("unknown");
    EXPECT_EQ(map.GetSessionCount(), before);
    map.RemoveCookie(id);
    EXPECT_FALSE(map.RefreshCookie(id, user));
    EXPECT_EQ(map.GetSessionCount(), before - 1);
}

TEST(UserSessionCookiesMapTest, ExpiryTaskErasesOnlyEndedSessionsAndAlwaysAsksToRunAgain) {
    FakeSystemClock clock(kStartUs);
    CUserSessionCookiesMap map;
    std::string old;
    std::string young;
    ASSERT_TRUE(map.CreateCookie(old, u"old"));
    clock.Advance(300 * kSecondUs);
    ASSERT_TRUE(map.CreateCookie(young, u"young"));
    clock.Advance(300 * kSecondUs);  // old: exactly 600 s idle; young: 300 s

    bool reschedule = false;
    // Called directly in place of the scheduler. The flag starts as false, so the true checked
    // next must have been set by the call.
    map.FreeExpiredCookies(nullptr, 0, 0, &reschedule);
    EXPECT_TRUE(reschedule);
    EXPECT_EQ(map.GetSessionCount(), 1u);
    std::u16string user;
    EXPECT_FALSE(map.RefreshCookie(old, user));
    EXPECT_TRUE(map.RefreshCookie(young, user));
    EXPECT_EQ(user, u"young");

    reschedule = false;
    map.FreeExpiredCookies(nullptr, 0, 0, &reschedule);  // nothing to erase: still reschedules
    EXPECT_TRUE(reschedule);
    EXPECT_EQ(map.GetSessionCount(), 1u);
}

// The scheduler is declared outside the inner block and outlives the map, so the queue can still
// be inspected after the map is gone.
TEST(UserSessionCookiesMapTest, ExpiryTaskIsQueuedOnceAndTakenBackByCancelOrDestruction) {
    CStickyPtr<CScheduler> scheduler = MakeSticky<CScheduler>();
    {
        CUserSessionCookiesMap map;
        EXPECT_FALSE(map.ScheduleExpiryTask(nullptr));
        ASSERT_TRUE(map.ScheduleExpiryTask(scheduler.Get()));
        ASSERT_TRUE(map.ScheduleExpiryTask(scheduler.Get()));
        // Cancelled entries may stay in the queue marked invalid, so they are subtracted to count
        // the live ones. Scheduling twice leaves one.
        EXPECT_EQ(scheduler->GetQueueLength() - scheduler->GetNumInvalidItems(), 1);
        map.CancelExpiryTask(scheduler.Get());
        EXPECT_EQ(scheduler->GetQueueLength() - scheduler->GetNumInvalidItems(), 0);
        // Left queued on purpose, so that the destructor has a task to take back.
        ASSERT_TRUE(map.ScheduleExpiryTask(scheduler.Get()));
    }
    // The destroyed map took its task back: nothing queued refers to it.
    EXPECT_EQ(scheduler->GetQueueLength() - scheduler->GetNumInvalidItems(), 0);
}

TEST(UserSessionCookiesMapTest, ConcurrentSessionsStayConsistent) {
    CUserSessionCookiesMap map;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    std::vector<std::thread> threads;
    // One slot per thread, so no lock is needed; the main thread reads them after the joins.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&map, &failures, t] {
            const std::u16string name = u"user" + std::u16string(1, static_cast<char16_t>(u'0' + t));
            for (int i = 0; i < kPerThread; ++i) {
                std::string id;
                std::u16string user;
                // Finding another thread's name under the new id counts as a failure too, which
                // catches mixed-up entries.
                if (!map.CreateCookie(id, name) || !map.RefreshCookie(id, user) || user != name) ++failures[t];
                if (i % 2 == 0) map.RemoveCookie(id);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
    // Each thread removes the sessions with even i, 100 of its 200, which leaves 4 * 100 = 400.
    EXPECT_EQ(map.GetSessionCount(), static_cast<size_t>(kThreads * kPerThread / 2));
}

}  // namespace
