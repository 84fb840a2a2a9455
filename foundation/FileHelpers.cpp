/*
 * Lets callers that hold 16-bit paths use the platform's file calls, which take UTF-8. A path is
 * converted first and reaches the platform only if that worked. The listings convert names back,
 * drop those that do not survive the round trip, and sort what they found before appending it to
 * the caller's vector. File times pass through a pair of conversions between Unix seconds with
 * nanoseconds and 100-nanosecond ticks counted from 1601. No state is kept between calls.
 */
#include "foundation/FileHelpers.h"

#include <algorithm>
#include <cerrno>

#include "foundation/SystemHelpers.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "platform/FileSystem.h"

namespace {

// The kernel's form of a path. A NUL inside the path would silently cut it short in the kernel, so
// such a path is refused (EINVAL) rather than shortened.
bool ToNative(const std::u16string& path, std::string* native) {
    // Only an embedded NUL is refused here; an empty path converts and is left for the platform
    // call to judge.
    if (path.find(u'\0') != std::u16string::npos) {
        errno = EINVAL;
        return false;
    }
    *native = WideToUTF8(path);
    return true;
}

// A kernel name as 16-bit text; false when the bytes are not UTF-8 that converts back unchanged.
bool FromNative(const std::string& name, std::u16string* out) {
    std::u16string wide = UTF8ToWide(name);
    // A name altered by the conversion would give the caller a path that no longer leads to this
    // entry.
    if (WideToUTF8(wide) != name) return false;
    *out = std::move(wide);
    return true;
}

FileTime ToFileTime(const timespec& t) {
    const int64_t since1601 = static_cast<int64_t>(t.tv_sec) + kSecondsFrom1601To1970;
    // A moment before 1601 is clamped to 0. One tick is 100 ns, so a tv_nsec of 1,234,567 adds
    // 12,345 ticks and the last 67 ns are lost.
    if (since1601 < 0) return 0;
    return static_cast<FileTime>(since1601) * kFileTimeTicksPerSecond + static_cast<FileTime>(t.tv_nsec) / 100;
}

timespec ToTimespec(FileTime fileTime) {
    timespec t{};
    // The quotient is made signed before the subtraction, so a time between 1601 and 1970 gives
    // negative seconds instead of wrapping. The remainder counts forward from that second: 5 ticks
    // become 500 ns.
    t.tv_sec = static_cast<time_t>(static_cast<int64_t>(fileTime / kFileTimeTicksPerSecond) - kSecondsFrom1601To1970);
    t.tv_nsec = static_cast<long>(fileTime % kFileTimeTicksPerSecond) * 100;
    return t;
}

char16_t AsciiLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool EndsWithNoCase(const std::u16string& name, const std::u16string& suffix) {
    // This must come before the subtraction, which would wrap for a suffix longer than the name.
    // For ".flv" against "Clip.FLV" the offset is 4 and the four letters match without case. An
    // empty suffix skips the loop and matches.
    if (suffix.size() > name.size()) return false;
    const size_t offset = name.size() - suffix.size();
    for (size_t i = 0; i < suffix.size(); ++i) {
        if (AsciiLower(name[offset + i]) != AsciiLower(suffix[i])) return false;
    }
    return true;
}

}  // namespace

bool FileExists(const std::u16string& path) {
    std::string native;
    return ToNative(path, &native) && platform::IsReadableFile(native.c_str());
}

uint64_t GetFileSize64(const std::u16string& path) {
    std::string native;
    uint64_t size = 0;
    return (ToNative(path, &native) && platform::GetFileSize(native.c_str(), &size)) ? size : 0;
}

bool DeleteFileLogged(const std::u16string& path) {
    std::string native;
    return ToNative(path, &native) && platform::DeleteFile(native.c_str());
}

bool RemoveDirectoryLogged(const std::u16string& path) {
    std::string native;
    return ToNative(path, &native) && platform::RemoveDirectory(native.c_str());
}

bool MoveFileLogged(const std::u16string& from, const std::u16string& to) {
    std::string nativeFrom;
    std::string nativeTo;
    return ToNative(from, &nativeFrom) && ToNative(to, &nativeTo) &&
           platform::MoveFileNoReplace(nativeFrom.c_str(), nativeTo.c_str());
}

bool CreateDirectoryLogged(const std::u16string& path) {
    std::string native;
    return ToNative(path, &native) && platform::CreateDirectory(native.c_str());
}

bool CreateDirectoryPath(const std::u16string& path) {
    TRACE_FRAME("MU::CDP");
    // One call settles the case where the directory exists or only its last level is missing; the
    // walk below is for deeper gaps.
    if (CreateDirectoryLogged(path)) return true;
    if (path.empty() || path.size() >= kMaxDirectoryPathLength) return false;

    const char16_t separator = GetPathSeparator();
    std::u16string work = path;
    if (work.back() == separator) {
        while (!work.empty() && work.back() == separator) work.pop_back();
        // A path made of separators alone trims to nothing, and its untrimmed form has already
        // failed above.
        if (work.empty()) return false;
        if (CreateDirectoryLogged(work)) return true;
        YieldThread("CDP");
    }

    // Walk back towards the root until a prefix exists or can be made; `cuts` holds the separator
    // positions tried, deepest first.
    std::vector<size_t> cuts;
    bool created = false;
    // For "/a/b/c/d" with only "/a" present, the cut at 6 fails because "/a/b" is missing, then
    // the cut at 4 creates "/a/b" and ends the loop with cuts = {6, 4}. A name without a separator
    // leaves `cuts` empty and `created` false, so the function returns false.
    for (size_t i = work.size(); i-- > 0 && !created;) {
        if (work[i] != separator) continue;
        cuts.push_back(i);
        created = CreateDirectoryLogged(work.substr(0, i));
        if (!created) YieldThread("CDP");
    }
    // Then create each deeper level in turn, ending with the whole path.
    for (size_t k = cuts.size(); k-- > 0 && created;) {
        // The next deeper cut ends this level; at k == 0 none is left and the whole path is used.
        // In the example above, k = 1 creates "/a/b/c" and k = 0 creates "/a/b/c/d". A level that
        // someone else makes in the meantime does not stop the loop, because an existing directory
        // counts as success.
        const size_t end = k == 0 ? work.size() : cuts[k - 1];
        created = CreateDirectoryLogged(work.substr(0, end));
        YieldThread("CDP");
    }
    return created;
}

bool GetAvailableDiskSpace(const std::u16string& path, uint64_t* totalBytes, uint64_t* freeBytes) {
    std::string native;
    return ToNative(path, &native) && platform::GetDiskSpace(native.c_str(), totalBytes, freeBytes);
}

bool GetFileTimes(const std::u16string& path, FileTime* creation, FileTime* lastAccess, FileTime* lastWrite) {
    std::string native;
    platform::FileTimes times;
    // The outputs are written only after both steps succeed, so a failed call leaves the caller's
    // values as they were.
    if (!ToNative(path, &native) || !platform::GetFileTimes(native.c_str(), &times)) return false;
    if (creation) *creation = ToFileTime(times.creation);
    if (lastAccess) *lastAccess = ToFileTime(times.lastAccess);
    if (lastWrite) *lastWrite = ToFileTime(times.lastWrite);
    return true;
}

bool SetFileTimes(const std::u16string& path, const FileTime* creation, const FileTime* lastAccess,
                  const FileTime* lastWrite) {
    // Refused before the path is even converted, so the other two times are not changed by a call
    // that then reports failure.
    if (creation) {
        errno = EINVAL;
        return false;
    }
    std::string native;
    if (!ToNative(path, &native)) return false;
    // The zero timespec is only a filler for a null input. The null pointer passed below is what
    // leaves that time unchanged, so the zero is not written as a 1970 date.
    const timespec access = lastAccess ? ToTimespec(*lastAccess) : timespec{};
    const timespec write = lastWrite ? ToTimespec(*lastWrite) : timespec{};
    return platform::SetFileTimes(native.c_str(), nullptr, lastAccess ? &access : nullptr,
                                  lastWrite ? &write : nullptr);
}

bool KeepFileCreationTime(const std::u16string& path, FileTime creation) {
    std::string native;
    return ToNative(path, &native) && platform::SetKeptCreationTime(native.c_str(), ToTimespec(creation));
}

bool GetKeptFileCreationTime(const std::u16string& path, FileTime* creation) {
    std::string native;
    timespec kept{};
    if (!ToNative(path, &native) || !platform::GetKeptCreationTime(native.c_str(), &kept)) return false;
    if (creation) *creation = ToFileTime(kept);
    return true;
}

int ListFiles(const std::u16string& directory, const std::u16string& suffix, std::vector<std::u16string>* names) {
    std::string native;
    std::vector<platform::DirectoryEntry> entries;
    if (!ToNative(directory, &native) || !platform::ListDirectory(native.c_str(), &entries)) return -1;
    bool anyMatch = false;
    std::vector<std::u16string> found;
    for (const platform::DirectoryEntry& entry : entries) {
        std::u16string name;
        if (!FromNative(entry.name, &name) || !EndsWithNoCase(name, suffix)) continue;
        // Set before the type is looked at, so a directory named "x.flv" makes the result 0 rather
        // than -1 when no regular file matches.
        anyMatch = true;
        if (entry.isRegularFile) found.push_back(std::move(name));
    }
    if (!anyMatch) return -1;
    // Sorting happens in a separate vector, so names the caller already had keep their places in
    // front. The order is by 16-bit unit: "B" comes before "a".
    std::sort(found.begin(), found.end());
    if (names) names->insert(names->end(), found.begin(), found.end());
    return static_cast<int>(found.size());
}

int ListSubdirectories(const std::u16string& directory, std::vector<std::u16string>* names) {
    std::string native;
    std::vector<platform::DirectoryEntry> entries;
    if (!ToNative(directory, &native) || !platform::ListDirectory(native.c_str(), &entries)) return -1;
    std::vector<std::u16string> found;
    for (const platform::DirectoryEntry& entry : entries) {
        // The leading-dot test also removes "." and "..", so a walk cannot go round through them.
        // Links to directories do pass here; a walk that must not follow them needs
        // ListDirectoryNoFollow.
        if (!entry.isDirectory || entry.name.empty() || entry.name[0] == '.') continue;
        std::u16string name;
        if (FromNative(entry.name, &name)) found.push_back(std::move(name));
    }
    std::sort(found.begin(), found.end());
    if (names) names->insert(names->end(), found.begin(), found.end());
    return static_cast<int>(found.size());
}

bool IsSymbolicLink(const std::u16string& path) {
    std::string native;
    return ToNative(path, &native) && platform::IsSymbolicLink(native.c_str());
}

bool ListDirectoryNoFollow(const std::u16string& directory, std::vector<std::u16string>* files,
                           std::vector<std::u16string>* subdirectories) {
    std::string native;
    std::vector<platform::DirectoryEntry> entries;
    if (!ToNative(directory, &native) || !platform::ListDirectory(native.c_str(), &entries)) return false;
    std::vector<std::u16string> foundFiles, foundDirectories;
    for (const platform::DirectoryEntry& entry : entries) {
        if (entry.name == "." || entry.name == "..") continue;
        std::u16string name;
        if (!FromNative(entry.name, &name)) continue;
        // isDirectory also holds for a link to a directory, so the link flag has to be tested with
        // it. A real "sub" becomes a subdirectory, a link to a directory goes with the files, and
        // a real ".sub" goes in neither list, as does an entry that is neither file nor directory,
        // such as a socket.
        if (entry.isDirectory && !entry.isSymbolicLink) {
            if (entry.name[0] != '.') foundDirectories.push_back(std::move(name));
        } else if (entry.isRegularFile || (entry.isDirectory && entry.isSymbolicLink)) {
            foundFiles.push_back(std::move(name));
        }
    }
    std::sort(foundFiles.begin(), foundFiles.end());
    std::sort(foundDirectories.begin(), foundDirectories.end());
    // Nothing is appended until the whole directory has been read and both lists are sorted, so a
    // false result leaves the caller's vectors untouched.
    if (files) files->insert(files->end(), foundFiles.begin(), foundFiles.end());
    if (subdirectories) {
        subdirectories->insert(subdirectories->end(), foundDirectories.begin(), foundDirectories.end());
    }
    return true;
}
