// fuzz-links: qvx_recording
// Paths of stored files as browsers and devices send them: the text after "/Recordings/" (URL-decoded,
// split into directory and name) or a command's directory and name. Besides crashes and sanitizer
// reports, checks that an accepted path never climbs out of its root: the joined text holds no ".."
// part, and a path that must exist resolves (links followed) inside the root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/Encodings.h"
#include "foundation/PathNames.h"
#include "foundation/Utf8.h"
#include "platform/FileSystem.h"
#include "recording/StoredFilePath.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

std::string g_base;  // the temporary folder of the root, removed at exit

void RemoveRoot() {
    platform::RemoveDirectory((g_base + "/root/sub").c_str());
    platform::RemoveDirectory((g_base + "/root").c_str());
    platform::RemoveDirectory(g_base.c_str());
}

// A root with a subdirectory, made once per process and removed at its exit.
const std::string& Root() {
    static const std::string root = [] {
        char pattern[] = "/tmp/qvx-stored-path-fuzz-XXXXXX";
        const char* szBase = ::mkdtemp(pattern);
        Check(szBase != nullptr);
        const std::string base = szBase;
        g_base = base;
        std::atexit(RemoveRoot);
        const std::string inside = base + "/root";
        platform::CreateDirectory(inside.c_str());
        platform::CreateDirectory((inside + "/sub").c_str());
        std::string resolved;
        Check(platform::ResolveRealPath(inside.c_str(), &resolved));
        return resolved;
    }();
    return root;
}

bool HasParentPart(const std::u16string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of(u"/\\", start);
        if (end == std::u16string::npos) end = path.size();
        if (path.compare(start, end - start, u"..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

void CheckAccepted(const std::u16string& root, const std::u16string& directory, const std::u16string& name,
                   bool bMustExist) {
    std::u16string joined;
    if (!ResolveStoredPath(root, directory, name, bMustExist, &joined)) return;
    Check(joined.compare(0, root.size(), root) == 0);
    Check(!HasParentPart(joined));
    Check(joined.find(u'\0') == std::u16string::npos);
    if (bMustExist) {
        std::string resolved;
        Check(platform::ResolveRealPath(WideToUTF8(joined).c_str(), &resolved));
        const std::string& rootText = Root();
        Check(resolved == rootText || resolved.compare(0, rootText.size() + 1, rootText + "/") == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::u16string root = UTF8ToWide(Root());
    // As a browser sends it: one URL path, decoded, split at its last separator.
    std::string url(reinterpret_cast<const char*>(data), size);
    UrlDecodeInPlace(url);
    if (url.find('\0') == std::string::npos) {
        std::u16string directory = UTF8ToWide(url);
        std::u16string name;
        SplitFileName(directory, name);
        CheckAccepted(root, directory, name, false);
        CheckAccepted(root, directory, name, true);
        CheckAccepted(root, directory, u"", true);
    }
    // As a command carries it: directory and name in 16-bit text, apart at the first 0xFF byte.
    std::u16string wide;
    for (size_t i = 0; i + 1 < size; i += 2)
        wide.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    const size_t split = wide.find(u'\xFFFF');
    const std::u16string directory = wide.substr(0, split);
    const std::u16string name = split == std::u16string::npos ? std::u16string() : wide.substr(split + 1);
    CheckAccepted(root, directory, name, false);
    if (IsPlainStoredFileName(name))
        Check(name != u"." && name != u".." && name.find(u'/') == std::u16string::npos);
    return 0;
}
