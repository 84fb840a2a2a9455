#include "platform/File.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace platform {
namespace {

void SetError(int* error, int code) {
    if (error) *error = code;
}

}  // namespace

namespace {

// How a path's symbolic links are taken.
enum class LinkRule {
    Follow,       // every link followed
    NoLinks,      // openat2(2) refusing every link on the path (ELOOP)
    NoFinalLink,  // O_NOFOLLOW: a link as the last component refused (ELOOP)
};

int OpenPath(const char* path, int flags, LinkRule links) {
    if (links == LinkRule::NoFinalLink) return ::open(path, flags | O_NOFOLLOW, 0666);
    if (links == LinkRule::Follow) return ::open(path, flags, 0666);
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) != 0 ? 0666 : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

int OpenFileChecked(const char* path, bool write, FileDisposition disposition, bool shared, LinkRule links,
                    int* error, int64_t* size) {
    if (!path || !*path) {
        SetError(error, EINVAL);
        return kNoFile;
    }
    // O_NONBLOCK keeps open(2) from waiting on a FIFO. It stays set: Linux ignores it for the reads,
    // writes and sendfile of a regular file (only RWF_NOWAIT makes those give up instead of waiting), so
    // clearing it would be a system call per open for nothing. O_TRUNC is not used: truncation waits
    // until the lock is held.
    int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (disposition != FileDisposition::OpenExisting) flags |= O_CREAT;
    int file;
    do {
        file = OpenPath(path, flags, links);
    } while (file < 0 && errno == EINTR);
    if (file < 0) {
        SetError(error, errno);
        return kNoFile;
    }
    // The lock comes before the status, so that the size handed back is the one seen with the lock
    // held (a writer that held the file until now has finished with it). Taking it never blocks
    // (LOCK_NB), whatever the file is; one that is not regular is refused by its kind even when the
    // lock was refused too.
    int locked;
    do {
        locked = ::flock(file, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    const int lockError = locked != 0 ? errno : 0;
    struct stat info;
    if (::fstat(file, &info) != 0) {
        SetError(error, errno);
        ::close(file);
        return kNoFile;
    }
    if (!S_ISREG(info.st_mode)) {
        SetError(error, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
        ::close(file);
        return kNoFile;
    }
    if (lockError != 0) {
        SetError(error, lockError);
        ::close(file);
        return kNoFile;
    }
    int64_t fileSize = static_cast<int64_t>(info.st_size);
    if (disposition == FileDisposition::CreateAlways && fileSize != 0) {
        if (::ftruncate(file, 0) != 0) {
            SetError(error, errno);
            ::close(file);
            return kNoFile;
        }
        fileSize = 0;
    }
    if (size) *size = fileSize;
    return file;
}

}  // namespace

int OpenFile(const char* path, bool write, FileDisposition disposition, bool shared, int* error,
             int64_t* size) {
    return OpenFileChecked(path, write, disposition, shared, LinkRule::Follow, error, size);
}

int OpenFileWithoutLinks(const char* path, bool write, FileDisposition disposition, bool shared, int* error,
                         int64_t* size) {
    return OpenFileChecked(path, write, disposition, shared, LinkRule::NoLinks, error, size);
}

int OpenFileNoFollow(const char* path, bool write, FileDisposition disposition, bool shared, int* error,
                     int64_t* size) {
    return OpenFileChecked(path, write, disposition, shared, LinkRule::NoFinalLink, error, size);
}

int64_t ReadFile(int file, void* buffer, size_t length, int* error) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::read(file, bytes + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetError(error, errno);
            return -1;
        }
        if (n == 0) break;  // end of file
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

int64_t WriteFile(int file, const void* data, size_t length, int* error) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(file, bytes + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetError(error, errno);
            break;
        }
        if (n == 0) {
            SetError(error, EIO);
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

int64_t SeekFile(int file, int64_t offset, bool fromCurrent, int* error) {
    const off_t position = ::lseek(file, static_cast<off_t>(offset), fromCurrent ? SEEK_CUR : SEEK_SET);
    if (position < 0) {
        SetError(error, errno);
        return -1;
    }
    return static_cast<int64_t>(position);
}

int64_t GetFileSize(int file, int* error) {
    struct stat info;
    if (::fstat(file, &info) != 0) {
        SetError(error, errno);
        return -1;
    }
    return static_cast<int64_t>(info.st_size);
}

bool FlushFile(int file, int* error) {
    if (::fsync(file) != 0) {
        SetError(error, errno);
        return false;
    }
    return true;
}

bool SetFileAppendOnly(int file, int* error) {
    const int flags = ::fcntl(file, F_GETFL);
    if (flags < 0 || ::fcntl(file, F_SETFL, flags | O_APPEND) != 0) {
        SetError(error, errno);
        return false;
    }
    return true;
}

bool TruncateFile(int file, int64_t size, int* error) {
    if (size < 0) {
        SetError(error, EINVAL);
        return false;
    }
    int result;
    do {
        result = ::ftruncate(file, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        SetError(error, errno);
        return false;
    }
    return true;
}

void CloseFile(int file) {
    if (file >= 0) ::close(file);
}

namespace {

void FillStamp(const struct stat& info, FileStamp* stamp) {
    stamp->device = static_cast<uint64_t>(info.st_dev);
    stamp->inode = static_cast<uint64_t>(info.st_ino);
    stamp->size = static_cast<int64_t>(info.st_size);
    stamp->modifiedNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    stamp->changedNs = static_cast<int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
    stamp->bRegular = S_ISREG(info.st_mode);
}

}  // namespace

bool GetFileStamp(int file, FileStamp* stamp, int* error) {
    struct stat info;
    if (::fstat(file, &info) != 0) {
        SetError(error, errno);
        return false;
    }
    FillStamp(info, stamp);
    return true;
}

bool GetPathStamp(const char* path, FileStamp* stamp, int* error) {
    struct stat info;
    if (::lstat(path, &info) != 0) {
        SetError(error, errno);
        return false;
    }
    FillStamp(info, stamp);
    return true;
}

int64_t WallClockNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace platform
