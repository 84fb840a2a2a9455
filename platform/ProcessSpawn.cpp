/*
 * Starts child programs and later collects their exit status, so that none stays a zombie. A
 * caller keeps the process id from the spawn and hands it either to the bulk collector, which
 * never waits, or to the timed wait, which polls. Both collect through waitpid, which yields a
 * child's status only once, so a given child belongs to one of them.
 */
#include "platform/ProcessSpawn.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

namespace platform {
namespace {

// A child killed by SIGKILL (9) gives 137, as in a shell; a status that is neither an exit nor a
// signal gives -1.
int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// The monotonic clock keeps a deadline right when the wall clock is set.
int64_t NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace

int SpawnProgram(const std::vector<std::string>& argv, int* error) {
    if (argv.empty() || argv[0].empty()) {
        if (error) *error = EINVAL;
        return -1;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers borrow the strings of `argv`, which outlive the spawn call; the list must end
    // with a null pointer.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int result = posix_spawnp(&pid, args[0], nullptr, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        // posix_spawnp returns its error number instead of setting errno.
        if (error) *error = result;
        return -1;
    }
    return static_cast<int>(pid);
}

int ReapEndedChildren(std::vector<int>& pids) {
    int collected = 0;
    auto ended = [&collected](int pid) {
        int status = 0;
        const pid_t result = waitpid(pid, &status, WNOHANG);
        // A pid that is no child of ours any more (ECHILD) is forgotten as well.
        if (result == pid || (result < 0 && errno == ECHILD)) {
            ++collected;
            return true;
        }
        return false;
    };
    // remove_if tests each pid exactly once, so the collecting and counting inside the test happen
    // once per child.
    pids.erase(std::remove_if(pids.begin(), pids.end(), ended), pids.end());
    return collected;
}

bool WaitForChild(int pid, int timeoutMs, int* exitStatus) {
    const int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        int status = 0;
        const pid_t result = waitpid(pid, &status, WNOHANG);
        if (result == pid) {
            if (exitStatus) *exitStatus = ExitCodeOf(status);
            return true;
        }
        if (result < 0 && errno != EINTR) return false;
        // The deadline is tested after the child, so a timeout of 0 still checks once.
        if (NowMs() >= deadline) return false;
        timespec pause{0, 5'000'000};  // 5 ms between checks of a short-lived child
        nanosleep(&pause, nullptr);
    }
}

}  // namespace platform
