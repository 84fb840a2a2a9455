/*
 * Wraps Linux file system calls on paths behind functions that answer true or false, leaving errno
 * to explain a failed system call. Descriptors opened here are held by a small guard class, so an
 * early return closes them without disturbing errno. A move tries a rename first and falls back to
 * copy and delete between file systems. A creation time that Linux cannot set is kept as text in
 * an extended attribute, written and parsed by a matching pair of functions.
 */
#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

// Closes a descriptor on every path out of a function, keeping errno as the failure left it.
class ScopedFd {
public:
    // Takes ownership of the descriptor. A negative one is accepted, so the result of open can be
    // wrapped directly and tested through Get().
    explicit ScopedFd(int fd) : m_fd(fd) {}
    ~ScopedFd() {
        if (m_fd >= 0) {
            const int saved = errno;
            ::close(m_fd);
            errno = saved;
        }
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int Get() const { return m_fd; }
    // Hands ownership to the caller; the destructor then finds -1 and closes nothing.
    int Release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO, and O_NOCTTY
// keeps a terminal from becoming the controlling one.
int OpenForReading(const char* path) {
    return ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

// Repeats write after short writes: with 100 bytes to go and 60 taken, the next round passes the
// remaining 40. On false, part of the data may already be written and errno holds the cause.
bool WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The cross-file-system half of a move: copies a regular file to a target that must not exist yet,
// with the source's mode and times, then deletes the source. On failure the partial target is
// removed and errno tells the first failure.
bool CopyThenDelete(const char* from, const char* to) {
    // O_NOFOLLOW makes a symbolic link fail here with ELOOP; otherwise the target's contents would
    // be copied and then the link itself deleted.
    ScopedFd in(::open(from, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    if (in.Get() < 0) return false;
    struct stat st{};
    if (::fstat(in.Get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EXDEV;  // only regular files are copied; anything else keeps rename's answer
        return false;
    }
    // O_EXCL makes an existing target fail with EEXIST. That return comes before the cleanup
    // below, so a file that this call did not create is never unlinked.
    ScopedFd out(::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, st.st_mode & 07777));
    if (out.Get() < 0) return false;

    bool ok = true;
    constexpr size_t kChunk = 64 * 1024;
    std::vector<char> buffer(kChunk);
    for (;;) {
        const ssize_t n = ::read(in.Get(), buffer.data(), kChunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!WriteAll(out.Get(), buffer.data(), static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    if (ok) {
        // The times are set after the last write, since writing would move the modification time
        // again. fsync follows, so that the data has been flushed before the source is deleted.
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ok = ::futimens(out.Get(), times) == 0 && ::fsync(out.Get()) == 0;
    }
    // Closed by hand because close can report a late write error, which the destructor would
    // ignore. Release() comes first so that the descriptor is not closed twice.
    if (ok) ok = ::close(out.Release()) == 0;
    if (!ok) {
        // unlink may overwrite errno, and the caller needs the error that stopped the copy.
        const int saved = errno;
        ::unlink(to);
        errno = saved;
        return false;
    }
    if (::unlink(from) != 0) {
        // The copy is whole but the source stays: undo the copy so the move did not half happen.
        const int saved = errno;
        ::unlink(to);
        errno = saved;
        return false;
    }
    return true;
}

}  // namespace

bool IsReadableFile(const char* path) {
    // A regular file is asked without opening it (two system calls instead of three): the kernel's
    // access check for the effective ids is the one an open for reading makes. Anything else (a
    // FIFO, a device, a socket) is opened, since only the open tells whether it can be.
    struct stat named{};
    if (::stat(path, &named) != 0) return false;
    if (S_ISDIR(named.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (S_ISREG(named.st_mode)) return ::faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) == 0;
    ScopedFd fd(OpenForReading(path));
    if (fd.Get() < 0) return false;
    struct stat st{};
    // Asked again through the descriptor, because the path may have come to name something else
    // between the stat and the open.
    if (::fstat(fd.Get(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    return true;
}

// The size is taken from an opened descriptor, so a file that exists but may not be read fails
// here, although a plain stat could have told its size.
bool GetFileSize(const char* path, uint64_t* size) {
    ScopedFd fd(OpenForReading(path));
    if (fd.Get() < 0) return false;
    struct stat st{};
    if (::fstat(fd.Get(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (size) *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool DeleteFile(const char* path) { return ::unlink(path) == 0; }

bool RemoveDirectory(const char* path) { return ::rmdir(path) == 0; }

bool MoveFileNoReplace(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    // Only EXDEV leads to the copy. Other errors, EEXIST for a taken target among them, go back to
    // the caller; there is no retry with a plain rename, which could replace the target.
    if (errno != EXDEV) return false;
    // renameat2 has already refused an existing target on this side; the copy refuses one through
    // O_EXCL on the other.
    return CopyThenDelete(from, to);
}

bool CreateDirectory(const char* path) {
    if (::mkdir(path, 0777) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st{};
    // stat follows links, so a link to a directory counts as success too.
    if (::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return true;
    // The stat may have changed errno, for example to ENOENT for a broken link, so the mkdir
    // result is put back.
    errno = EEXIST;
    return false;
}

bool IsDirectory(const char* path) {
    struct stat st{};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsSymbolicLink(const char* path) {
    struct stat st{};
    return ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

bool GetDiskSpace(const char* path, uint64_t* totalBytes, uint64_t* availableBytes) {
    struct statvfs vfs{};
    if (::statvfs(path, &vfs) != 0) return false;
    // Block counts are in units of f_frsize; f_bsize stands in when that is 0. With a unit of
    // 4096, 1000 blocks give 4096000 bytes.
    const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    if (totalBytes) *totalBytes = static_cast<uint64_t>(vfs.f_blocks) * unit;
    if (availableBytes) *availableBytes = static_cast<uint64_t>(vfs.f_bavail) * unit;
    return true;
}

bool GetFileTimes(const char* path, FileTimes* times) {
    struct statx sx{};
    if (::statx(AT_FDCWD, path, 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
    // A null `times` turns the call into a check that the path can be queried.
    if (!times) return true;
    auto toTimespec = [](const statx_timestamp& t) {
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(t.tv_sec);
        ts.tv_nsec = static_cast<long>(t.tv_nsec);
        return ts;
    };
    // The kernel reports in stx_mask which fields it filled, so the birth time is used only when
    // its bit came back.
    times->hasBirthTime = (sx.stx_mask & STATX_BTIME) != 0;
    times->creation = toTimespec(times->hasBirthTime ? sx.stx_btime : sx.stx_ctime);
    times->lastAccess = toTimespec(sx.stx_atime);
    times->lastWrite = toTimespec(sx.stx_mtime);
    return true;
}

bool SetFileTimes(const char* path, const timespec* creation, const timespec* lastAccess,
                  const timespec* lastWrite) {
    if (creation) {
        errno = EINVAL;
        return false;
    }
    struct stat st{};
    // Checked first so that a missing path fails even when both times are null and utimensat is
    // not called.
    if (::stat(path, &st) != 0) return false;
    if (!lastAccess && !lastWrite) return true;
    timespec times[2];
    // UTIME_OMIT in tv_nsec tells the kernel to leave that time alone, whatever tv_sec holds. Both
    // slots start so, and each given time replaces its own.
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = times[0];
    if (lastAccess) times[0] = *lastAccess;
    if (lastWrite) times[1] = *lastWrite;
    return ::utimensat(AT_FDCWD, path, times, 0) == 0;
}

namespace {
constexpr const char* kKeptCreationAttribute = "user.qvx.created";
constexpr size_t kKeptCreationMaxLength = 40;  // bytes; "-9223372036854775808.999999999" fits
}  // namespace

bool SetKeptCreationTime(const char* path, const timespec& creation) {
    // The range check keeps the fraction at exactly nine digits, which the reader insists on.
    if (creation.tv_nsec < 0 || creation.tv_nsec > 999'999'999) {
        errno = EINVAL;
        return false;
    }
    char text[kKeptCreationMaxLength + 8];
    const int length =
        std::snprintf(text, sizeof(text), "%lld.%09ld", static_cast<long long>(creation.tv_sec),
                      static_cast<long>(creation.tv_nsec));
    if (length <= 0 || static_cast<size_t>(length) > kKeptCreationMaxLength) {
        errno = EINVAL;
        return false;
    }
    // Only the text is stored, without its terminating NUL: 5 s and 7 ns become the 11 bytes
    // "5.000000007". Flags of 0 create the attribute or replace an earlier one.
    return ::setxattr(path, kKeptCreationAttribute, text, static_cast<size_t>(length), 0) == 0;
}

bool GetKeptCreationTime(const char* path, timespec* creation) {
    char text[kKeptCreationMaxLength + 1];
    // A value longer than the limit fails with ERANGE instead of being cut, so a partial text is
    // never parsed.
    const ssize_t length = ::getxattr(path, kKeptCreationAttribute, text, kKeptCreationMaxLength);
    if (length <= 0) return false;
    // Layout: an optional '-', 1 to 19 digits, '.', exactly nine digits; nothing else.
    size_t i = 0;
    const size_t end = static_cast<size_t>(length);
    const bool negative = text[0] == '-';
    if (negative) ++i;
    long long seconds = 0;
    const size_t firstDigit = i;
    while (i < end && text[i] >= '0' && text[i] <= '9') {
        // The difference counts the digits already taken, so an eighteenth is accepted and a
        // nineteenth refused. The sum stays below 10^18 and cannot overflow.
        if (i - firstDigit >= 18) return false;  // beyond what a time_t second count needs
        seconds = seconds * 10 + (text[i] - '0');
        ++i;
    }
    // The point and nine digits must fill the rest exactly: in "12.000000034" i is 2 and end is
    // 12. The length test runs before text[i] is read, which keeps that read inside the value.
    if (i == firstDigit || i + 10 != end || text[i] != '.') return false;
    long nanoseconds = 0;
    for (++i; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        nanoseconds = nanoseconds * 10 + (text[i] - '0');
    }
    if (creation) {
        // The sign applies to the seconds alone, as in a timespec: "-5.250000000" gives -5 s plus
        // 250000000 ns, that is 4.75 s before the epoch.
        creation->tv_sec = static_cast<time_t>(negative ? -seconds : seconds);
        creation->tv_nsec = nanoseconds;
    }
    return true;
}

// Entries are appended without clearing the vector, and those read before an error stay in it.
bool ListDirectory(const char* directory, std::vector<DirectoryEntry>* entries) {
    ScopedFd fd(::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0) return false;
    DIR* dir = ::fdopendir(fd.Get());
    if (!dir) return false;
    const int dirFd = fd.Release();  // owned by `dir` from here on
    bool ok = true;
    for (;;) {
        // readdir returns null both at the end and on error; only errno tells them apart, so it is
        // cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            ok = errno == 0;
            break;
        }
        DirectoryEntry out;
        out.name = entry->d_name;
        struct stat st{};
        // d_type tells most entries apart without a stat; links and unknown types are followed.
        if (entry->d_type == DT_DIR) {
            out.isDirectory = true;
        } else if (entry->d_type == DT_REG) {
            out.isRegularFile = true;
        } else if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            struct stat own{};
            // A file system may give no type at all (DT_UNKNOWN), and then an lstat-like query
            // decides whether the entry is a link.
            out.isSymbolicLink = entry->d_type == DT_LNK ||
                                 (::fstatat(dirFd, entry->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0 &&
                                  S_ISLNK(own.st_mode));
            // This query follows the link. When the target is missing it fails, and both flags
            // stay false.
            if (::fstatat(dirFd, entry->d_name, &st, 0) == 0) {
                out.isDirectory = S_ISDIR(st.st_mode);
                out.isRegularFile = S_ISREG(st.st_mode);
            }
        }
        if (entries) entries->push_back(std::move(out));
    }
    const int saved = errno;
    ::closedir(dir);
    errno = saved;
    return ok;
}

bool GetOpenFilePath(int file, std::string* resolved) {
    if (file < 0 || resolved == nullptr) return false;
    char link[40];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", file);
    char target[4096];
    const ssize_t length = ::readlink(link, target, sizeof target);
    // readlink neither terminates the text nor reports a cut, so a completely filled buffer is
    // refused as possibly cut. Pipes and sockets read as names like "pipe:[123]", which the test
    // for a leading slash turns away.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target || target[0] != '/') return false;
    constexpr char kDeleted[] = " (deleted)";
    constexpr size_t kDeletedLength = sizeof kDeleted - 1;
    if (static_cast<size_t>(length) > kDeletedLength &&
        std::memcmp(target + length - kDeletedLength, kDeleted, kDeletedLength) == 0) {
        // Either a deleted file or a name that really ends so: only a live file of that name is kept.
        struct stat byName{};
        struct stat byDescriptor{};
        const std::string name(target, static_cast<size_t>(length));
        // Device and inode together identify a file, so both must match between the name and the
        // descriptor.
        if (::stat(name.c_str(), &byName) != 0 || ::fstat(file, &byDescriptor) != 0 ||
            byName.st_dev != byDescriptor.st_dev || byName.st_ino != byDescriptor.st_ino)
            return false;
    }
    resolved->assign(target, static_cast<size_t>(length));
    return true;
}

bool GetFileIdentity(const char* path, uint64_t* device, uint64_t* inode) {
    struct stat st{};
    if (path == nullptr || ::stat(path, &st) != 0) return false;
    if (device != nullptr) *device = static_cast<uint64_t>(st.st_dev);
    if (inode != nullptr) *inode = static_cast<uint64_t>(st.st_ino);
    return true;
}

bool ResolveRealPath(const char* path, std::string* resolved) {
    if (path == nullptr || resolved == nullptr) return false;
    // With a null buffer realpath allocates the result itself, so it must be freed after the copy.
    char* pResult = ::realpath(path, nullptr);
    if (pResult == nullptr) return false;
    resolved->assign(pResult);
    ::free(pResult);
    return true;
}

bool IsRegularFile(const char* path) {
    struct stat st{};
    return path != nullptr && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace platform
