#include <gtest/gtest.h>

#include <string>

#include "connection/PendingSessions.h"

namespace {

TEST(PendingSessionsTest, SessionsAreBoundedPerAddressAndInAllAndTheFirstRefusalIsMarked) {
    CPendingSessions sessions;
    bool bFirst = false;
    for (int32_t i = 0; i < CPendingSessions::kMaxPerAddress; ++i) EXPECT_TRUE(sessions.TryAdmit("10.0.0.1", &bFirst));
    EXPECT_FALSE(sessions.TryAdmit("10.0.0.1", &bFirst));
    EXPECT_TRUE(bFirst);
    EXPECT_FALSE(sessions.TryAdmit("10.0.0.1", &bFirst));
    EXPECT_FALSE(bFirst);  // the same flood
    sessions.Leave("10.0.0.1");
    EXPECT_TRUE(sessions.TryAdmit("10.0.0.1", &bFirst));
    // The total bounds every address together.
    for (int32_t i = CPendingSessions::kMaxPerAddress; i < CPendingSessions::kMaxTotal; ++i) {
        EXPECT_TRUE(sessions.TryAdmit("10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200), nullptr));
    }
    EXPECT_EQ(CPendingSessions::kMaxTotal, sessions.GetTotal());
    EXPECT_FALSE(sessions.TryAdmit("10.2.0.1", &bFirst));
    EXPECT_TRUE(bFirst);
    sessions.Leave("10.0.0.9");  // never admitted: nothing changes
    EXPECT_EQ(CPendingSessions::kMaxTotal, sessions.GetTotal());
}

}  // namespace
