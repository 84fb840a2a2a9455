/*
 * Builds digest answers as a client would send them and offers them to a replay guard, which
 * accepts a given answer once while it remembers it. One test runs on a fake clock with a
 * generated nonce; the others pass the time in, so expiry and eviction can be checked to the
 * microsecond.
 */
#include "connection/DigestReplayGuard.h"

#include <gtest/gtest.h>

#include <string>

#include "connection/DigestNonce.h"
#include "tests/support/FakeSystemClock.h"

namespace {

constexpr uint64_t kNowUs = 13'400'000'000ULL * 1'000'000ULL;  // some time in this century, since 1601

// The response is computed last because it needs the nonce, count and target that Parse has just
// stored. A different count therefore gives a different response.
SAuthorizationFields Answer(const std::string& nonce, const std::string& nc, const std::string& target) {
    SAuthorizationFields fields;
    fields.Parse("Digest username=\"u\", realm=\"user\", nonce=\"" + nonce + "\", uri=\"" + target +
                 "\", qop=auth, nc=" + nc + ", cnonce=\"c\"");
    fields.ComputeDigestResponse("GET", "pw", fields.m_strResponse);
    return fields;
}

TEST(DigestReplayGuardTest, RepeatedResponseIsRefusedWhileCountingClientsPass) {
    FakeSystemClock clock(1'700'000'000LL * 1'000'000LL);
    std::string nonce;
    ASSERT_TRUE(MakeDigestNonce(nonce));
    CDigestReplayGuard guard;
    const SAuthorizationFields first = Answer(nonce, "00000001", "/a");
    ASSERT_TRUE(first.CheckDigestResponse("GET", "pw", "/a"));
    EXPECT_TRUE(guard.AcceptOnce(first));
    EXPECT_FALSE(guard.AcceptOnce(first));  // the same request seen again: a replay
    EXPECT_TRUE(guard.AcceptOnce(Answer(nonce, "00000002", "/a")));
    EXPECT_TRUE(guard.AcceptOnce(Answer(nonce, "00000003", "/b")));
    // This answer is built anew, so it is refused for its content and not for being the same
    // object.
    EXPECT_FALSE(guard.AcceptOnce(Answer(nonce, "00000003", "/b")));
    // Five answers were offered and two refused; refusals add no entry.
    EXPECT_EQ(guard.GetEntryCount(), 3u);
}

TEST(DigestReplayGuardTest, EntriesLeaveOnceTheirNonceCannotBeValid) {
    CDigestReplayGuard guard;
    const SAuthorizationFields fields = Answer("N", "1", "/");
    ASSERT_TRUE(guard.AcceptOnceAt(fields, kNowUs));
    // One microsecond before the life ends the answer is still refused, and this refusal does not
    // prolong the entry, or the next call would be refused too.
    EXPECT_FALSE(guard.AcceptOnceAt(fields, kNowUs + kDigestNonceLifeUs - 1));
    EXPECT_TRUE(guard.AcceptOnceAt(fields, kNowUs + kDigestNonceLifeUs));
    EXPECT_EQ(guard.GetEntryCount(), 1u);
}

TEST(DigestReplayGuardTest, MemoryIsBoundedAndTheOldestLeavesFirst) {
    CDigestReplayGuard guard;
    // Ten answers more than fit, so numbers 0 to 9 have been pushed out when the loop ends.
    const size_t total = CDigestReplayGuard::kMaxEntries + 10;
    for (size_t i = 0; i < total; ++i) {
        ASSERT_TRUE(guard.AcceptOnceAt(Answer("N", std::to_string(i), "/"), kNowUs + i));
    }
    EXPECT_EQ(guard.GetEntryCount(), CDigestReplayGuard::kMaxEntries);
    EXPECT_TRUE(guard.AcceptOnceAt(Answer("N", "0", "/"), kNowUs + total));               // evicted
    EXPECT_FALSE(guard.AcceptOnceAt(Answer("N", std::to_string(total - 1), "/"), kNowUs + total));  // kept
}

}  // namespace
