#include "NetNamespace.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {
constexpr int kChildCannotUnshare = 90;
constexpr int kChildNoLoopback = 91;
}  // namespace

::testing::AssertionResult RunInNetNamespace(const std::function<void()>& body, int timeoutMs) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0) return ::testing::AssertionFailure() << "fork failed";
    if (child == 0) {
        if (::unshare(CLONE_NEWNET) != 0) {
            std::perror("unshare(CLONE_NEWNET)");
            std::fflush(stderr);
            ::_exit(kChildCannotUnshare);
        }
        if (RunNetCommand("ip link set lo up") != 0) ::_exit(kChildNoLoopback);
        body();
        const bool failed = ::testing::Test::HasFailure();
        std::fflush(stdout);
        std::fflush(stderr);
        // _exit: the child must not run the parent's atexit handlers or gtest's teardown.
        ::_exit(failed ? 1 : 0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0) return ::testing::AssertionFailure() << "waitpid failed";
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return ::testing::AssertionFailure() << "namespace child overran " << timeoutMs << " ms and was killed";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFSIGNALED(status)) return ::testing::AssertionFailure() << "namespace child died of signal " << WTERMSIG(status);
    const int code = WEXITSTATUS(status);
    if (code == kChildCannotUnshare) {
        return ::testing::AssertionFailure() << "cannot make a network namespace (tests need root)";
    }
    if (code == kChildNoLoopback) return ::testing::AssertionFailure() << "cannot set loopback up ('ip' missing?)";
    if (code != 0) return ::testing::AssertionFailure() << "failures inside the namespace (see above)";
    return ::testing::AssertionSuccess();
}

int RunNetCommand(const std::string& command) {
    std::fflush(stdout);
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool AddVethPair(const std::string& first, const std::string& second) {
    return RunNetCommand("ip link add " + first + " type veth peer name " + second) == 0 && SetLinkUp(first, true) &&
           SetLinkUp(second, true);
}

bool SetLinkUp(const std::string& link, bool up) {
    return RunNetCommand("ip link set " + link + (up ? " up" : " down")) == 0;
}

bool AddAddress(const std::string& link, const std::string& addressWithPrefix) {
    return RunNetCommand("ip addr add " + addressWithPrefix + " brd + dev " + link) == 0;
}

bool RemoveAddress(const std::string& link, const std::string& addressWithPrefix) {
    return RunNetCommand("ip addr del " + addressWithPrefix + " dev " + link) == 0;
}

bool WaitForLinkRunning(const std::string& link, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::string check = "ip link show dev " + link + " | grep -q LOWER_UP";
    while (RunNetCommand(check) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
