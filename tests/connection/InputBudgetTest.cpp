// The input budget's shares: each holder within its own, peers before a login within the strangers'
// part, everyone within the capacity.
#include <gtest/gtest.h>

#include "connection/InputBudget.h"

namespace {

constexpr int64_t kMiB = 1024 * 1024;

TEST(InputBudgetTest, EachHolderTakesWithinItsShareTheStrangersWithinTheirPartAndAllWithinTheCapacity) {
    CInputBudget budget(40 * kMiB, 10 * kMiB);
    const SInputHolder anna{"user anna", 16 * kMiB, false};
    const SInputHolder bob{"user bob", 16 * kMiB, false};
    const SInputHolder address{"address 10.0.0.1", 4 * kMiB, true};
    const SInputHolder other{"address 10.0.0.2", 4 * kMiB, true};
    const SInputHolder carl{"device 7", 16 * kMiB, false};
    const SInputHolder own{};
    struct Step {
        const SInputHolder* holder;
        int64_t llBytes;  // taken when positive, given back when negative
        bool taken;
    } const steps[] = {
        {&anna, 16 * kMiB, true},        // anna's whole share
        {&anna, 1, false},               // … and not a byte more
        {&bob, 8 * kMiB, true},          // bob's is his own
        {&address, 4 * kMiB, true},      // an address's whole share
        {&address, 1, false},
        {&other, 4 * kMiB, true},        // another address's
        {&other, -4 * kMiB, true},
        {&other, 3 * kMiB, true},        // 7 MiB of the strangers' 10
        {&other, 1 * kMiB, true},
        {&address, -1 * kMiB, true},
        {&other, 1 * kMiB, false},       // its share is spent
        {&carl, 8 * kMiB, true},         // 39 MiB in use
        {&carl, 2 * kMiB, false},        // within its share, beyond the capacity
        {&own, 1 * kMiB, true},          // this side's own: the capacity only
        {&own, 1, false},
        {&anna, -16 * kMiB, true},
        {&bob, 8 * kMiB, true},          // what anna gave back
    };
    for (const Step& step : steps) {
        if (step.llBytes > 0) {
            EXPECT_EQ(step.taken, budget.TryTake(*step.holder, step.llBytes))
                << step.holder->strKey << " " << step.llBytes;
        } else {
            budget.Give(*step.holder, -step.llBytes);
        }
    }
    EXPECT_EQ(0, budget.GetHeldBy("user anna"));
    EXPECT_EQ(16 * kMiB, budget.GetHeldBy("user bob"));
    EXPECT_EQ(3 * kMiB, budget.GetHeldBy("address 10.0.0.1"));
    EXPECT_EQ(4 * kMiB, budget.GetHeldBy("address 10.0.0.2"));
    EXPECT_EQ(8 * kMiB, budget.GetHeldBy("device 7"));
    EXPECT_EQ(7 * kMiB, budget.GetHeldByStrangers());
    EXPECT_EQ(32 * kMiB, budget.GetInUse());
}

}  // namespace
