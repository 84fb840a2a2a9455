#pragma once
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

// Files, directories, file times and disk space on Linux. Paths are UTF-8 byte strings as the kernel
// takes them. Every function is stateless and may be called from any thread; failures are reported by
// the result, with the reason left in errno (platform::LastError).

namespace platform {

// True when `path` names something that is not a directory and that this process may open for
// reading. A regular file is not opened; anything else is, without blocking (a FIFO is opened
// non-blocking), and the descriptor is closed at once.
bool IsReadableFile(const char* path);

// The size of the file at `path` opened for reading; false when it cannot be opened (or is a
// directory).
bool GetFileSize(const char* path, uint64_t* size);

// unlink(2) / rmdir(2). True on success.
bool DeleteFile(const char* path);
bool RemoveDirectory(const char* path);

// Moves a file or directory. Never replaces an existing target: renameat2 with RENAME_NOREPLACE, and
// when the two paths lie on different file systems a regular file is copied (to a new file only:
// O_EXCL) with its mode and times, then the source is deleted; a partial copy is removed again.
// Directories do not move across file systems (EXDEV). True on success.
bool MoveFileNoReplace(const char* from, const char* to);

// mkdir(2) with mode 0777 (less the umask). True on success and when a directory of that name exists
// already; false when anything else (a file, a link to a file) holds the name.
bool CreateDirectory(const char* path);

// True when `path` exists and is a directory (symbolic links followed).
bool IsDirectory(const char* path);

// True when `path` itself is a symbolic link (lstat(2); the link is not followed).
bool IsSymbolicLink(const char* path);

// statvfs(3): the file system's total size and the bytes an unprivileged caller may still use.
bool GetDiskSpace(const char* path, uint64_t* totalBytes, uint64_t* availableBytes);

// The three times of a file or directory (symbolic links followed). Linux keeps a birth time only on
// some file systems: when it has none, `creation` is the status-change time and `hasBirthTime` is
// false.
struct FileTimes {
    timespec creation{};
    timespec lastAccess{};
    timespec lastWrite{};
    bool hasBirthTime = false;
};
bool GetFileTimes(const char* path, FileTimes* times);

// Sets the last-access and last-write times; a null pointer leaves that time as it is. The path must
// exist. Linux cannot set a creation time: the call fails (EINVAL) and changes nothing when
// `creation` is given.
bool SetFileTimes(const char* path, const timespec* creation, const timespec* lastAccess,
                  const timespec* lastWrite);

// The creation time this system keeps for a file itself, where Linux cannot set a birth time: the
// extended attribute "user.qvx.created", whose value is the Unix time as ASCII "SECONDS.NANOSECONDS"
// (nine digits). It moves with the file when it is renamed. Set: false when the file is missing or
// its file system keeps no user attributes (ENOTSUP). Get: false also when none was kept or the
// value does not read as such a time.
bool SetKeptCreationTime(const char* path, const timespec& creation);
bool GetKeptCreationTime(const char* path, timespec* creation);

// One entry of a directory listing. `isDirectory` and `isRegularFile` follow symbolic links; an entry
// whose link is broken is neither.
struct DirectoryEntry {
    std::string name;
    bool isDirectory = false;
    bool isRegularFile = false;
    bool isSymbolicLink = false;  // the entry itself is a link (isDirectory/isRegularFile tell its target)
};

// Every entry of `directory`, "." and ".." included, in the order the kernel gives them. False when
// the directory cannot be opened or read.
bool ListDirectory(const char* directory, std::vector<DirectoryEntry>* entries);

// The absolute path with every symbolic link, "." and ".." resolved (realpath(3)); the target must
// exist. False, `resolved` unchanged, when it cannot be resolved.
bool ResolveRealPath(const char* path, std::string* resolved);

// True when `path` is a regular file (symbolic links followed); false for directories, devices,
// FIFOs, sockets and broken links.
bool IsRegularFile(const char* path);

// The absolute path the kernel holds for the open descriptor `file` (every link already resolved when
// it was opened), read with one readlink(2) of /proc/self/fd. False when it cannot be read and when
// the file was deleted since it was opened.
bool GetOpenFilePath(int file, std::string* resolved);

// The device and inode of `path` (symbolic links followed); false when it cannot be stat'ed.
bool GetFileIdentity(const char* path, uint64_t* device, uint64_t* inode);

}  // namespace platform
