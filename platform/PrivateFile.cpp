/*
 * Writes a whole file so that its path switches from old content to new in one rename, and reads
 * back permission bits. The replacement runs through a fixed order: create a temporary, set its
 * mode, write, flush, close, rename, then flush the directory. Each step before the rename can
 * fail without touching the target. No state outlives a call.
 */
#include "platform/PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace platform {

namespace {

// Returns false so that a failing path can store its code and leave in one statement.
bool Fail(int* error, int code) {
    if (error != nullptr) *error = code;
    return false;
}

// Flushes the directory that holds `path`, so that the rename itself survives a crash.
void FlushParentDirectory(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "a.txt" gives ".", "/a.txt" gives "/", and "/etc/a.txt" gives "/etc".
    const std::string directory =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

bool ReplaceFileAtomically(const char* path, const void* data, size_t length, unsigned mode, int* error) {
    if (path == nullptr || *path == '\0' || (data == nullptr && length > 0)) return Fail(error, EINVAL);
    // The temporary shares the target's directory because rename cannot cross file systems.
    std::string temporary = std::string(path) + ".XXXXXX";
    // mkostemp creates the file with mode 0600, exclusively: no other file is ever opened here.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return Fail(error, errno);
    // Takes the errno by value, before close and unlink can overwrite it.
    const auto abandon = [&](int code) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return Fail(error, code);
    };
    if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) return abandon(errno);
    const char* p = static_cast<const char*>(data);
    size_t left = length;
    while (left > 0) {
        const ssize_t written = ::write(fd, p, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        p += written;
        left -= static_cast<size_t>(written);
    }
    // The data must reach the device before the rename, or a crash could leave the new name on
    // incomplete content.
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return Fail(error, code);
    }
    if (::rename(temporary.c_str(), path) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return Fail(error, code);
    }
    FlushParentDirectory(path);
    return true;
}

int GetFileMode(const char* path) {
    struct stat status {};
    if (path == nullptr || ::stat(path, &status) != 0) return -1;
    return static_cast<int>(status.st_mode & 07777);
}

}  // namespace platform
