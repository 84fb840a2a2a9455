/*
 * Starts real child programs and checks their exit codes, start failures, blocked-signal mask and
 * reaping, then checks that termination signals are delivered through a descriptor. A pid returned
 * by the spawn call is later waited for or reaped, so the tests leave no zombies behind.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/ProcessSpawn.h"
#include "platform/TerminationSignals.h"

namespace {

TEST(ProcessSpawnTest, ChildRunsWithArgumentsAndItsExitCodeIsCollected) {
    int error = 0;
    // With sh -c, the first word after the script becomes $0, so exit code 7 proves that the later
    // arguments reach the child.
    const int pid = platform::SpawnProgram({"sh", "-c", "exit $0", "7"}, &error);
    ASSERT_GT(pid, 0) << error;
    int status = -1;
    ASSERT_TRUE(platform::WaitForChild(pid, 10'000, &status));
    EXPECT_EQ(status, 7);
}

TEST(ProcessSpawnTest, MissingProgramAndEmptyVectorFail) {
    int error = 0;
    // A failed start shows up in the parent as -1 with an errno value, not as a child that exits
    // with an error.
    EXPECT_EQ(platform::SpawnProgram({"/nonexistent/program-for-test"}, &error), -1);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(platform::SpawnProgram({}, &error), -1);
    EXPECT_EQ(error, EINVAL);
}

TEST(ProcessSpawnTest, ChildDoesNotInheritBlockedTerminationSignals) {
    // A signal mask survives fork and exec, so what is open here could leak into the child. The
    // pattern matches only an all-zero mask, and grep's success becomes exit code 0.
    platform::TerminationSignals signals;
    int error = 0;
    ASSERT_TRUE(signals.Open(&error)) << error;
    // The child reports its blocked-signal mask: SIGTERM, SIGINT and SIGHUP must not be in it.
    const int pid =
        platform::SpawnProgram({"sh", "-c", "grep -q '^SigBlk:[[:space:]]*0*$' /proc/self/status"}, &error);
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_TRUE(platform::WaitForChild(pid, 10'000, &status));
    EXPECT_EQ(status, 0);
    signals.Close();
}

TEST(ProcessSpawnTest, ReapCollectsEndedChildrenOnly) {
    int error = 0;
    std::vector<int> pids;
    pids.push_back(platform::SpawnProgram({"true"}, &error));
    const int sleeper = platform::SpawnProgram({"sleep", "30"}, &error);
    pids.push_back(sleeper);
    ASSERT_GT(pids[0], 0);
    ASSERT_GT(sleeper, 0);
    int collected = 0;
    // The first child ends in its own time, so reaping is polled for about 5 s (1000 times 5 ms).
    // The sleeper's 30 s outlast that, which keeps the count at 1.
    for (int i = 0; i < 1000 && collected == 0; ++i) {
        collected = platform::ReapEndedChildren(pids);
        if (collected == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(collected, 1);
    EXPECT_EQ(pids, std::vector<int>{sleeper});
    kill(sleeper, SIGKILL);
    EXPECT_TRUE(platform::WaitForChild(sleeper, 10'000, nullptr));
}

TEST(TerminationSignalsTest, SignalArrivesOnTheDescriptorNotAsTermination) {
    platform::TerminationSignals signals;
    int error = 0;
    ASSERT_TRUE(signals.Open(&error)) << error;
    EXPECT_EQ(signals.TakePending(), 0);
    // Directed at this thread: other threads of the test program may not block the signal.
    ASSERT_EQ(pthread_kill(pthread_self(), SIGTERM), 0);
    EXPECT_EQ(signals.Wait(10'000), SIGTERM);
    ASSERT_EQ(pthread_kill(pthread_self(), SIGINT), 0);
    EXPECT_EQ(signals.Wait(10'000), SIGINT);
    // A closed terminal's hang-up is a termination request too, not the end of the process.
    ASSERT_EQ(pthread_kill(pthread_self(), SIGHUP), 0);
    EXPECT_EQ(signals.Wait(10'000), SIGHUP);
    // A wait of zero that gives 0 shows that the earlier waits consumed their signals.
    EXPECT_EQ(signals.Wait(0), 0);
    signals.Close();
    signals.Close();
}

}  // namespace
