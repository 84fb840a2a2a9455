#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "connection/PendingSessions.h"

namespace {

// A session the count can hold: counts how many of its kind are alive, so that a test sees every
// reference the count took given back.
class FakeSession : public virtual ISticky {
  public:
    FakeSession() { ++alive; }
    ~FakeSession() override { --alive; }
    static inline std::atomic<int32_t> alive{0};
};

using CSessions = TPendingSessions<FakeSession>;
using CSession = CStickyPtr<FakeSession>;

class PendingSessionsTest : public ::testing::Test {
  protected:
    // Admits a new session of `address`; returns it (null when refused), its displaced session in
    // `*pDisplaced` and the flood mark in `*pbFirst`.
    CSession Admit(const std::string& address, CSession* pDisplaced = nullptr, bool* pbFirst = nullptr) {
        CSession session = MakeSticky<FakeSession>();
        CSession displaced;
        bool bFirst = false;
        const bool bAdmitted = sessions.TryAdmit(address, session, &displaced, &bFirst);
        if (pDisplaced != nullptr) *pDisplaced = displaced;
        if (pbFirst != nullptr) *pbFirst = bFirst;
        return bAdmitted ? session : nullptr;
    }
    static std::string Address(int32_t i) {
        return "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200);
    }

    CSessions sessions;  // releases the sessions it still holds when the test ends
};

TEST_F(PendingSessionsTest, AnAddressIsBoundedAndItsFirstRefusalIsMarked) {
    std::vector<CSession> own;
    for (int32_t i = 0; i < CSessions::kMaxPerAddress; ++i) own.push_back(Admit("10.0.0.1"));
    for (const CSession& session : own) ASSERT_TRUE(session);
    bool bFirst = false;
    EXPECT_FALSE(Admit("10.0.0.1", nullptr, &bFirst));
    EXPECT_TRUE(bFirst);
    EXPECT_FALSE(Admit("10.0.0.1", nullptr, &bFirst));
    EXPECT_FALSE(bFirst);  // the same flood
    sessions.Leave("10.0.0.1", own[3].Get());
    EXPECT_EQ(CSessions::kMaxPerAddress - 1, sessions.GetCount("10.0.0.1"));
    EXPECT_TRUE(Admit("10.0.0.1"));
    // A session never admitted, or under another address, leaves nothing.
    sessions.Leave("10.0.0.1", own[3].Get());
    sessions.Leave("10.0.0.2", own[4].Get());
    EXPECT_EQ(CSessions::kMaxPerAddress, sessions.GetTotal());
}

// 20 addresses hold 32 sessions each, 384 more one each: the total is reached.
TEST_F(PendingSessionsTest, AtTheTotalANewSessionTakesThePlaceOfTheOldestOfTheAddressThatHoldsMost) {
    std::vector<std::vector<CSession>> large(20);
    for (int32_t i = 0; i < CSessions::kMaxPerAddress; ++i)
        for (int32_t a = 0; a < 20; ++a) large[a].push_back(Admit(Address(a)));
    for (int32_t i = 20; i < 404; ++i) ASSERT_TRUE(Admit(Address(i)));
    ASSERT_EQ(CSessions::kMaxTotal, sessions.GetTotal());

    // Of the addresses that hold most, the one whose oldest session is oldest gives it up.
    CSession displaced;
    bool bFirst = false;
    ASSERT_TRUE(Admit("10.9.0.1", &displaced, &bFirst));
    EXPECT_EQ(large[0][0].Get(), displaced.Get());
    EXPECT_TRUE(bFirst);
    EXPECT_EQ(CSessions::kMaxPerAddress - 1, sessions.GetCount(Address(0)));
    EXPECT_EQ(CSessions::kMaxTotal, sessions.GetTotal());
    ASSERT_TRUE(Admit("10.9.0.1", &displaced, &bFirst));
    EXPECT_EQ(large[1][0].Get(), displaced.Get());
    EXPECT_FALSE(bFirst);  // the same flood
    // The displaced session left the count: its own leave changes nothing.
    sessions.Leave(Address(1), displaced.Get());
    EXPECT_EQ(CSessions::kMaxTotal, sessions.GetTotal());
    // An address that holds one takes a place too, from the largest.
    ASSERT_TRUE(Admit(Address(300), &displaced));
    EXPECT_EQ(large[2][0].Get(), displaced.Get());
    EXPECT_EQ(2, sessions.GetCount(Address(300)));
}

// 64 addresses hold 16 sessions each: none holds more than another.
TEST_F(PendingSessionsTest, AtTheTotalAnAddressThatHoldsAsManyAsAnyOtherIsRefusedUntilRoomIsFree) {
    std::vector<std::vector<CSession>> held(64);
    for (int32_t i = 0; i < 16; ++i)
        for (int32_t a = 0; a < 64; ++a) held[a].push_back(Admit(Address(a)));
    ASSERT_EQ(CSessions::kMaxTotal, sessions.GetTotal());
    CSession displaced;
    bool bFirst = false;
    EXPECT_FALSE(Admit(Address(5), &displaced, &bFirst));
    EXPECT_FALSE(displaced);
    EXPECT_TRUE(bFirst);
    // A new address takes the oldest place; then its second session holds fewer than 16 still.
    ASSERT_TRUE(Admit("10.9.0.1", &displaced, &bFirst));
    EXPECT_EQ(held[0][0].Get(), displaced.Get());
    EXPECT_TRUE(bFirst);  // the first taken place of the flood is marked apart from its first refusal
    EXPECT_FALSE(Admit(Address(6), nullptr, &bFirst));
    EXPECT_FALSE(bFirst);
    // A session that leaves (one logged in) frees room: the next one is admitted without taking a
    // place, but the flood goes on and is not marked again.
    sessions.Leave(Address(0), held[0][1].Get());
    ASSERT_TRUE(Admit(Address(0), &displaced, &bFirst));
    EXPECT_FALSE(displaced);
    EXPECT_FALSE(bFirst);
    EXPECT_FALSE(Admit(Address(7), nullptr, &bFirst));
    EXPECT_FALSE(bFirst);
    // Once the flood has ebbed below kFloodEndTotal, a refusal is marked again.
    for (int32_t a = 1; sessions.GetTotal() >= CSessions::kFloodEndTotal; ++a)
        for (const CSession& session : held[a]) sessions.Leave(Address(a), session.Get());
    ASSERT_TRUE(Admit(Address(7)));
    for (int32_t i = 0; sessions.GetTotal() < CSessions::kMaxTotal; ++i)
        ASSERT_TRUE(Admit(Address(100 + i % 64)));
    EXPECT_FALSE(Admit(Address(63), nullptr, &bFirst));
    EXPECT_TRUE(bFirst);
}

TEST_F(PendingSessionsTest, TheCountHoldsOneReferencePerSessionAndGivesItBack) {
    const int32_t before = FakeSession::alive.load();
    {
        CSessions own;
        FakeSession* pRaw = nullptr;
        {
            CSession session = MakeSticky<FakeSession>();
            pRaw = session.Get();
            ASSERT_TRUE(own.TryAdmit("10.0.0.1", session, nullptr, nullptr));
        }
        EXPECT_EQ(before + 1, FakeSession::alive.load());  // the count keeps it
        own.Leave("10.0.0.1", pRaw);
        EXPECT_EQ(before, FakeSession::alive.load());
        // A displaced session is handed over with the count's reference.
        for (int32_t i = 0; i < CSessions::kMaxTotal; ++i) {
            ASSERT_TRUE(
                own.TryAdmit(i < 2 ? "10.0.0.1" : Address(i), MakeSticky<FakeSession>(), nullptr, nullptr));
        }
        CSession displaced;
        ASSERT_TRUE(own.TryAdmit("10.0.0.2", MakeSticky<FakeSession>(), &displaced, nullptr));
        ASSERT_TRUE(displaced);
        EXPECT_EQ(1, own.GetCount("10.0.0.1"));
        displaced = nullptr;
        EXPECT_EQ(before + CSessions::kMaxTotal, FakeSession::alive.load());
    }
    // Sessions still counted when the count goes are released with it.
    EXPECT_EQ(before, FakeSession::alive.load());
}

}  // namespace
