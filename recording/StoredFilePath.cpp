#include "recording/StoredFilePath.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "foundation/PathNames.h"
#include "foundation/Utf8.h"
#include "platform/FileSystem.h"

namespace {

bool HasControlCharacter(const std::u16string& text) {
    for (const char16_t c : text) {
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

std::string ToUTF8(const std::u16string& text) {
    return WideToUTF8(text.data(), text.size());
}

// True when `path` is `root` itself or lies below it (both resolved, absolute).
bool IsInside(const std::string& root, const std::string& path) {
    if (path == root) return true;
    if (root == "/") return true;
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// Resolved roots by their text, with the identity of the directory they resolved to.
struct SResolvedRoot {
    std::string resolved;
    uint64_t device = 0;
    uint64_t inode = 0;
};

bool ResolvedRoot(const std::u16string& wstrRoot, std::string* pResolved) {
    static std::mutex mutex;
    static std::map<std::u16string, SResolvedRoot> roots;
    constexpr size_t kMaxRoots = 64;  // roots are settings: a handful; the cache never grows past this
    const std::string root = ToUTF8(wstrRoot);
    SResolvedRoot now;
    if (!platform::GetFileIdentity(root.c_str(), &now.device, &now.inode)) return false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = roots.find(wstrRoot);
        if (found != roots.end() && found->second.device == now.device && found->second.inode == now.inode) {
            *pResolved = found->second.resolved;
            return true;
        }
    }
    if (!platform::ResolveRealPath(root.c_str(), &now.resolved)) return false;
    // The directory the resolution reached must be the one stat'ed (a root changed in between is
    // resolved again by the next call rather than remembered wrongly).
    uint64_t device = 0;
    uint64_t inode = 0;
    if (!platform::GetFileIdentity(now.resolved.c_str(), &device, &inode)) return false;
    *pResolved = now.resolved;
    if (device != now.device || inode != now.inode) return true;
    std::lock_guard<std::mutex> lock(mutex);
    if (roots.size() >= kMaxRoots) roots.clear();
    roots[wstrRoot] = std::move(now);
    return true;
}

}  // namespace

bool IsResolvedPathInsideRoot(const std::u16string& wstrRoot, const std::string& strResolvedPath) {
    std::string resolvedRoot;
    return !wstrRoot.empty() && !strResolvedPath.empty() && ResolvedRoot(wstrRoot, &resolvedRoot) &&
           IsInside(resolvedRoot, strResolvedPath);
}

bool IsStoredRootWithoutLinks(const std::u16string& wstrRoot) {
    // Roots found without links, by their text (see the header: the open that relies on the answer
    // checks every component itself).
    static std::mutex mutex;
    static std::set<std::u16string> withoutLinks;
    constexpr size_t kMaxRoots = 64;  // roots are settings: a handful; the set never grows past this
    if (wstrRoot.empty()) return false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (withoutLinks.count(wstrRoot) != 0) return true;
    }
    std::string resolvedRoot;
    if (!ResolvedRoot(wstrRoot, &resolvedRoot)) return false;
    std::string root = ToUTF8(wstrRoot);
    if (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root != resolvedRoot) return false;
    std::lock_guard<std::mutex> lock(mutex);
    if (withoutLinks.size() >= kMaxRoots) withoutLinks.clear();
    withoutLinks.insert(wstrRoot);
    return true;
}

bool IsPlainStoredFileName(const std::u16string& wstrName) {
    if (wstrName.empty() || wstrName == u"." || wstrName == u"..") return false;
    for (const char16_t c : wstrName) {
        if (c == u'/' || c == u'\\' || c == u':' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

bool ResolveStoredPath(const std::u16string& wstrRoot, const std::u16string& wstrDirectory,
                       const std::u16string& wstrName, bool bMustExist, std::u16string* pwstrPath) {
    if (wstrRoot.empty() || pwstrPath == nullptr) return false;
    if (!IsSafeRelativePath(wstrDirectory) || HasControlCharacter(wstrDirectory)) return false;
    if (!wstrName.empty() && !IsPlainStoredFileName(wstrName)) return false;
    // Every part of the directory must be a plain name: "." parts are refused as well as "..".
    std::u16string joined;
    joined.reserve(wstrRoot.size() + wstrDirectory.size() + wstrName.size() + 2);  // the separators
    joined = wstrRoot;
    size_t start = 0;
    while (start < wstrDirectory.size()) {
        size_t end = start;
        while (end < wstrDirectory.size() && wstrDirectory[end] != u'/' && wstrDirectory[end] != u'\\') ++end;
        const std::u16string part = wstrDirectory.substr(start, end - start);
        if (!part.empty()) {
            if (!IsPlainStoredFileName(part)) return false;
            AddTrailingPathSeparator(joined);
            joined += part;
        }
        start = end + 1;
    }
    if (!wstrName.empty()) {
        AddTrailingPathSeparator(joined);
        joined += wstrName;
    }
    if (bMustExist) {
        std::string resolvedRoot;
        std::string resolvedPath;
        const std::string path = ToUTF8(joined);
        if (!platform::ResolveRealPath(ToUTF8(wstrRoot).c_str(), &resolvedRoot) ||
            !platform::ResolveRealPath(path.c_str(), &resolvedPath) || !IsInside(resolvedRoot, resolvedPath))
            return false;
        if (wstrName.empty() ? !platform::IsDirectory(path.c_str()) : !platform::IsRegularFile(path.c_str()))
            return false;
    }
    *pwstrPath = std::move(joined);
    return true;
}
