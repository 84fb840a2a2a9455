#include <gtest/gtest.h>

#include <string>

#include "server/messages/LoginPacing.h"

namespace {

constexpr int64_t kSecond = 1'000'000;

TEST(LoginPacingTest, AnAddressIsPacedOnlyFromTheThresholdAndEachDecisionMovesItsNextTurn) {
    CLoginPacing pacing;
    const std::string address = "10.1.2.3";
    int64_t now = 100 * kSecond;
    // Below the threshold every login is decided at once (the conversation's own wait aside).
    for (int32_t i = 0; i < CLoginPacing::kAddressThreshold; ++i) {
        EXPECT_EQ(now, pacing.TakeDecisionTime(address, now, 0));
        pacing.RecordFailure(address, now);
    }
    EXPECT_EQ(now + 5, pacing.TakeDecisionTime(address, now, now + 5));  // the conversation waits
    // From the threshold on: one decision now, the next one spacing later, whoever asks.
    EXPECT_EQ(now, pacing.TakeDecisionTime(address, now, 0));
    const int64_t next = pacing.TakeDecisionTime(address, now, 0);
    EXPECT_EQ(now + CLoginPacing::kAddressStepUs, next);
    EXPECT_EQ(next, pacing.PeekDecisionTime(address, now + 1));     // told without taking it
    EXPECT_EQ(next, pacing.TakeDecisionTime(address, now + 1, 0));  // not taken by asking early
    EXPECT_EQ(next, pacing.TakeDecisionTime(address, next, 0));     // taken at its time
    EXPECT_LT(next, pacing.PeekDecisionTime(address, next));        // … which moved the next one
    // Another address is not slowed by this one.
    EXPECT_EQ(now, pacing.TakeDecisionTime("10.9.9.9", now, 0));
    EXPECT_EQ(now, pacing.PeekDecisionTime("10.9.9.9", now));
}

TEST(LoginPacingTest, TheSpacingIsCappedAndAnAddressIsForgottenAfterAQuietPeriod) {
    CLoginPacing pacing;
    const std::string address = "10.1.2.3";
    const int64_t now = 100 * kSecond;
    for (int32_t i = 0; i < 5000; ++i) pacing.RecordFailure(address, now);
    EXPECT_EQ(now, pacing.TakeDecisionTime(address, now, 0));
    EXPECT_EQ(now + CLoginPacing::kMaxAddressSpacingUs, pacing.TakeDecisionTime(address, now, 0));
    const int64_t later = now + CLoginPacing::kMaxAddressSpacingUs + CLoginPacing::kForgetAfterUs + 1;
    EXPECT_EQ(0, pacing.GetFailures(address, later));
    EXPECT_EQ(later, pacing.TakeDecisionTime(address, later, 0));
}

TEST(LoginPacingTest, TheTableKeepsItsBoundByForgettingTheOldestAddress) {
    CLoginPacing pacing;
    const int64_t now = 100 * kSecond;
    for (size_t i = 0; i <= CLoginPacing::kMaxAddresses; ++i) {
        pacing.RecordFailure("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                             now + static_cast<int64_t>(i));
    }
    EXPECT_EQ(0, pacing.GetFailures("10.0.0.0", now + 10));  // the oldest made room
    EXPECT_EQ(1, pacing.GetFailures("10.0.0.1", now + 10));
}

}  // namespace
