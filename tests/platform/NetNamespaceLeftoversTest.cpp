// The namespace helper the program tests run in: a script that failed before stopping what it started
// must not leave those processes running to load the tests after it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "tests/support/NetNamespace.h"
#include "tests/support/TempDirectory.h"

namespace {

pid_t ReadPid(const std::string& path) {
    std::ifstream file(path);
    long pid = 0;
    file >> pid;
    return static_cast<pid_t>(pid);
}

TEST(NetNamespaceTest, ProcessesTheBodyLeftRunningAreGoneWhenItReturns) {
    TempDirectory work;
    const std::string direct = work.Join("direct");
    const std::string nested = work.Join("nested");
    // One process orphaned by its shell, and one two shells deep.
    ASSERT_TRUE(RunInNetNamespace(
        [&] {
            EXPECT_EQ(RunNetCommand("sleep 300 & echo $! > '" + direct + "'"), 0);
            EXPECT_EQ(RunNetCommand("sh -c 'sleep 300 & echo $! > \"" + nested + "\"'"), 0);
        },
        30'000));
    for (const std::string& path : {direct, nested}) {
        const pid_t pid = ReadPid(path);
        ASSERT_GT(pid, 0) << path;
        EXPECT_EQ(::kill(pid, 0), -1) << "process " << pid << " still runs";
        EXPECT_EQ(errno, ESRCH);
    }
}

}  // namespace
