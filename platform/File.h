#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

// Regular files through open(2) and friends, for the file-access object of the foundation. A file is
// an int descriptor (kNoFile when none). Every call reports failure by its result and stores errno in
// `*error` (when `error` is not null). Descriptors are close-on-exec. Thread-safe: no state is kept.

constexpr int kNoFile = -1;

enum class FileDisposition {
    OpenExisting,  // the file must exist
    CreateAlways,  // created, or truncated to 0 bytes when it exists
    OpenAlways,    // opened, or created when missing
};

// Opens the regular file at `path` (UTF-8, no NUL inside) for reading, or for reading and writing.
// `shared` takes a shared advisory lock (flock) so that other shared openers may use the file too;
// otherwise an exclusive one, and the open fails (EWOULDBLOCK) while anyone else holds the file through
// these functions; a truncation happens only once the lock is held. Anything but a regular file
// (a directory, a pipe, a device) is refused with EISDIR or EINVAL and is never blocked on.
// Returns the descriptor, or kNoFile. When `size` is not null it receives the file's size in bytes as
// the open saw it with the lock held (0 after a truncation), so that no second status call is needed.
// The descriptor keeps O_NONBLOCK, which Linux ignores for a regular file's reads and writes.
int OpenFile(const char* path, bool write, FileDisposition disposition, bool shared, int* error,
             int64_t* size = nullptr);

// OpenFile that refuses a path with a symbolic link in any of its components (ELOOP; openat2 with
// RESOLVE_NO_SYMLINKS: the path is then known to name the file itself). ENOSYS where the system lacks
// openat2.
int OpenFileWithoutLinks(const char* path, bool write, FileDisposition disposition, bool shared, int* error,
                         int64_t* size = nullptr);

// OpenFile that refuses a path whose last component is a symbolic link (ELOOP; O_NOFOLLOW). Links
// among the folders above it are followed.
int OpenFileNoFollow(const char* path, bool write, FileDisposition disposition, bool shared, int* error,
                     int64_t* size = nullptr);

// Reads up to `length` bytes at the current position, continuing after short reads until `length`
// bytes or the end of the file. Returns the count read, or -1 on error (bytes read before an error
// are lost to the caller only in the count; the position has moved past them).
int64_t ReadFile(int file, void* buffer, size_t length, int* error);

// Writes `length` bytes at the current position, continuing after short writes. Returns the count
// written (less than `length` only when an error stopped it; `*error` then holds it).
int64_t WriteFile(int file, const void* data, size_t length, int* error);

// Moves the position: `fromCurrent` false seeks from the start. Returns the new position, or -1.
int64_t SeekFile(int file, int64_t offset, bool fromCurrent, int* error);

// The size of the open file in bytes, or -1.
int64_t GetFileSize(int file, int* error);

// Flushes the file's data to the device (fsync). False on failure.
bool FlushFile(int file, int* error);

// Makes every later write of the descriptor go to the end of the file (O_APPEND), whatever the
// position: writers in several processes then never overwrite each other's data. False on failure.
bool SetFileAppendOnly(int file, int* error);

// Cuts the file to `size` bytes (ftruncate). False on failure (a negative size included).
bool TruncateFile(int file, int64_t size, int* error);

// Closes the descriptor (its lock goes with it). Does nothing for kNoFile.
void CloseFile(int file);

// What tells one state of a file from another: which file it is and its size and times, to the
// nanosecond the system keeps them (only as fine as its clock tick: two writes in one tick can leave
// the times alike). Any write, truncation or change of the file's status moves the change time.
struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNs = 0;  // since the epoch
    int64_t changedNs = 0;   // since the epoch
    bool bRegular = false;   // a regular file (not a link, a directory, a pipe or a device)

    bool operator==(const FileStamp&) const = default;
};

// The stamp of the open file. False on failure.
bool GetFileStamp(int file, FileStamp* stamp, int* error);
// The stamp of what `path` names, a link at its end not followed (then bRegular is false). False on
// failure (ENOENT when nothing is there).
bool GetPathStamp(const char* path, FileStamp* stamp, int* error);
// The system's wall clock in nanoseconds since the epoch: the clock the file times come from (always
// the real one, never the replaceable clock of platform/SystemTime.h that tests may set).
int64_t WallClockNanoseconds();

}  // namespace platform
