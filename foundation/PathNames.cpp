/*
 * Splits, joins and checks 16-bit paths by searching their text for separators; only the rename
 * reaches the file system. Either slash counts when a path is read, and a join adds
 * GetPathSeparator() only where neither ends the directory. The checks see text alone, so they
 * follow no links.
 */
#include "foundation/PathNames.h"

#include "foundation/FileHelpers.h"
#include "foundation/SystemHelpers.h"
#include "foundation/TraceFrame.h"

namespace {

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

std::u16string JoinPath(const std::u16string& directory, const std::u16string& name) {
    std::u16string path = directory;
    if (!path.empty() && !IsSeparator(path.back())) path.push_back(GetPathSeparator());
    return path + name;
}

}  // namespace

void GetFileExtension(const std::u16string& path, std::u16string& extension) {
    // One search covers all three characters: in "a.b/c" the last hit is the '/', so the earlier
    // dot yields no extension.
    const size_t last = path.find_last_of(u"/\\.");
    if (last != std::u16string::npos && path[last] == u'.') {
        extension.assign(path, last, std::u16string::npos);
    } else {
        extension.clear();
    }
}

void SplitFileName(std::u16string& path, std::u16string& name) {
    const size_t last = path.find_last_of(u"/\\");
    if (last == std::u16string::npos) {
        name = std::move(path);
        path.clear();
        return;
    }
    // The name must be copied before the resize cuts it off: "a/b" gives last = 1, name "b", path
    // "a/".
    name.assign(path, last + 1, std::u16string::npos);
    path.resize(last + 1);
}

void AddTrailingPathSeparator(std::u16string& path) {
    if (!path.empty() && !IsSeparator(path.back())) path.push_back(GetPathSeparator());
}

void RemoveTrailingPathSeparator(std::u16string& path) {
    if (!path.empty() && IsSeparator(path.back())) path.pop_back();
}

bool IsPlainFileName(const std::u16string& text) {
    return !text.empty() && text.find_first_of(u"/\\") == std::u16string::npos;
}

bool IsSafeRelativePath(const std::u16string& path) {
    if (!path.empty() && IsSeparator(path.front())) return false;
    // The explicit length 2 keeps the NUL in the searched set.
    if (path.find_first_of(std::u16string_view(u":\0", 2)) != std::u16string::npos) return false;
    size_t start = 0;
    for (;;) {
        size_t stop = start;
        while (stop < path.size() && !IsSeparator(path[stop])) ++stop;
        // Only a whole component of two dots fails; "a..b" and "..." pass.
        if (stop - start == 2 && path[start] == u'.' && path[start + 1] == u'.') return false;
        if (stop >= path.size()) return true;
        start = stop + 1;
    }
}

bool RenameFileInDirectory(const std::u16string& directory, const std::u16string& oldName,
                           const std::u16string& newName) {
    TRACE_FRAME("MU::RFID");
    return MoveFileLogged(JoinPath(directory, oldName), JoinPath(directory, newName));
}
