#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/TimeHelpers.h"

// Files, directories, file times and disk space by 16-bit path (converted to UTF-8 for the kernel).
// Stateless; any thread. Failures are reported by the result only, nothing is logged; the reason is
// left in errno for callers that report it (platform::LastError, GetErrorText).

// True when the path names a file (not a directory) that this process can open for reading.
bool FileExists(const std::u16string& path);

// The size of the file, 0 when it cannot be opened for reading.
uint64_t GetFileSize64(const std::u16string& path);

// Deletes a file (not a directory). True on success.
bool DeleteFileLogged(const std::u16string& path);
// Removes an empty directory. True on success.
bool RemoveDirectoryLogged(const std::u16string& path);
// Moves or renames a file or directory. Never replaces an existing target (false, EEXIST). A file
// moved to another file system is copied and the source deleted. True on success.
bool MoveFileLogged(const std::u16string& from, const std::u16string& to);

// Creates one directory. True on success and when a directory of that name already exists; false
// when a file holds the name or the parent is missing.
bool CreateDirectoryLogged(const std::u16string& path);

// Paths of this many 16-bit units or more are refused by CreateDirectoryPath (the kernel's own limit).
constexpr size_t kMaxDirectoryPathLength = 4096;

// Creates a directory with all its missing parents (trace frame "MU::CDP"). Trailing separators are
// ignored. True when the directory exists at the end; false for an empty or over-long path or when
// one level cannot be created.
bool CreateDirectoryPath(const std::u16string& path);

// The total size of the file system holding `path` and the bytes still available to this process.
// False when it cannot be queried.
bool GetAvailableDiskSpace(const std::u16string& path, uint64_t* totalBytes, uint64_t* freeBytes);

// The creation, last-access and last-write times of a file or directory as UTC FileTimes; any output
// may be null. Where the file system keeps no creation time, the status-change time stands in for
// it. False when the path cannot be read.
bool GetFileTimes(const std::u16string& path, FileTime* creation, FileTime* lastAccess, FileTime* lastWrite);

// Sets the last-access and last-write times (null leaves a time unchanged). Linux cannot set a
// creation time: a non-null `creation` makes the call fail (EINVAL) with nothing changed. False when
// the file does not exist or the times cannot be set.
bool SetFileTimes(const std::u16string& path, const FileTime* creation, const FileTime* lastAccess,
                  const FileTime* lastWrite);

// The creation time kept for a file by this system itself (Linux sets no birth time): stored with the
// file, it survives a rename. Keep: false when the file is missing or its file system cannot keep it.
// Get: false also when none was kept.
bool KeepFileCreationTime(const std::u16string& path, FileTime creation);
bool GetKeptFileCreationTime(const std::u16string& path, FileTime* creation);

// Appends to `names` the name of every regular file (links followed) in `directory` whose name ends
// with `suffix` (ASCII letters compared without case, e.g. ".flv"), in ascending order, and returns
// how many were appended. Returns -1 when the directory cannot be read or no entry at all ("." and
// ".." included, so an empty suffix always matches) ends with the suffix. Names that are not valid
// UTF-8 cannot be given as 16-bit paths and are left out.
int ListFiles(const std::u16string& directory, const std::u16string& suffix, std::vector<std::u16string>* names);

// Appends the name of every subdirectory (links followed) whose name does not begin with '.', in
// ascending order; returns how many, or -1 when the directory cannot be read.
int ListSubdirectories(const std::u16string& directory, std::vector<std::u16string>* names);

// True when `path` itself is a symbolic link (not followed).
bool IsSymbolicLink(const std::u16string& path);

// Lists `directory` for walks that must not leave the tree they start in. Appends to `files` the names
// of its regular files (links to files included) and of its symbolic links to directories, and to
// `subdirectories` the names of its real subdirectories whose names do not begin with '.', each in
// ascending order; either output may be null. A link to a directory is never a subdirectory here, so
// a walk that descends only into `subdirectories` stays below `directory`, and deleting a "file" of the
// list removes at most a link. Names that are not valid UTF-8 are left out. False when the directory
// cannot be read.
bool ListDirectoryNoFollow(const std::u16string& directory, std::vector<std::u16string>* files,
                           std::vector<std::u16string>* subdirectories);
