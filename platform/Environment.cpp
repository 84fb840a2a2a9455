/*
 * Wraps the POSIX calls for environment variables, terminals, the home directory and descriptor
 * input and output, giving strings and flags in place of C results. Reads and writes that a signal
 * interrupts are repeated here, so callers need not handle EINTR.
 */
#include "platform/Environment.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

namespace platform {

std::string GetEnvironmentVariable(const char* name) {
    const char* value = getenv(name);
    return value ? std::string(value) : std::string();
}

bool IsTerminal(int fd) {
    return isatty(fd) == 1;
}

std::string GetHomeDirectory() {
    std::string home = GetEnvironmentVariable("HOME");
    if (!home.empty() && home[0] == '/') return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit.
    if (size <= 0) size = 16384;
    std::vector<char> buffer(static_cast<size_t>(size));
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/') {
        // pw_dir points into buffer, so it is copied into the returned string before buffer is
        // freed.
        return found->pw_dir;
    }
    return {};
}

bool WriteAll(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = write(fd, p, length);
        if (n < 0) {
            // EINTR means nothing was written, so p and length still fit the retry.
            if (errno == EINTR) continue;
            return false;
        }
        // After a short write only the rest is sent: of 10 bytes with n = 4, the next call writes
        // 6.
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

int64_t ReadAvailable(int fd, void* buffer, size_t length) {
    for (;;) {
        const ssize_t n = read(fd, buffer, length);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

}  // namespace platform
