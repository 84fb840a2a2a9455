#include "NetNamespace.h"

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/LingeringClose.h"

namespace {
constexpr int kChildCannotUnshare = 90;
constexpr int kChildNoLoopback = 91;

// The processes whose parent is `parent`, read from /proc.
std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> children;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return children;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so read after the last ')'.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent)
            children.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return children;
}

// Kills and reaps every process left behind by the body (the calling process is their subreaper, so
// orphans of failed scripts come back to it): a program a failed script never stopped must not live on
// and load the tests after it. Bounded in rounds; each round reaps what it killed.
void KillLeftovers() {
    for (int round = 0; round < 20; ++round) {
        const std::vector<pid_t> left = ChildrenOf(::getpid());
        if (left.empty()) return;
        for (const pid_t pid : left) ::kill(pid, SIGKILL);
        for (const pid_t pid : left) ::waitpid(pid, nullptr, 0);
    }
}
}  // namespace

::testing::AssertionResult RunInNetNamespace(const std::function<void()>& body, int timeoutMs) {
    std::fflush(stdout);
    std::fflush(stderr);
    // The child starts threads of its own: the lingering closer's thread, the one thread the libraries
    // leave running between tests, is ended first, so that the child is forked from one thread.
    platform::EndLingering();
    const pid_t child = ::fork();
    if (child < 0) return ::testing::AssertionFailure() << "fork failed";
    if (child == 0) {
        if (::unshare(CLONE_NEWNET) != 0) {
            std::perror("unshare(CLONE_NEWNET)");
            std::fflush(stderr);
            ::_exit(kChildCannotUnshare);
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        if (RunNetCommand("ip link set lo up") != 0) ::_exit(kChildNoLoopback);
        body();
        const bool failed = ::testing::Test::HasFailure();
        KillLeftovers();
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
