/*
 * Provides file helpers for tests: paths inside a self-removing directory, whole-file reads and
 * writes, and a recursive search by suffix. Writing goes through a temporary file and a rename, so
 * readers see either the old content or the new.
 */
#include "tests/support/ScratchDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "foundation/Utf8.h"

// Relies on m_directory being declared before m_path, so the directory exists when its path is
// copied.
ScratchDirectory::ScratchDirectory() : m_path(m_directory.Path()) {}

std::string ScratchDirectory::File(const std::string& name) const { return (m_path / name).string(); }

std::u16string ScratchDirectory::FileW(const std::string& name) const { return UTF8ToWide(File(name)); }

bool WriteBytesToFile(const std::string& path, const std::string& bytes) {
    // Written under a temporary name beside the target and renamed over it, so that a peer waiting
    // for the file never opens it empty or half-written.
    const std::string temporary = path + ".part." + std::to_string(getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closed before the check, because buffered bytes may fail only when flushed.
        out.close();
        if (!out) {
            std::remove(temporary.c_str());
            return false;
        }
    }
    struct stat existing {};
    // The mode is copied before the rename, so a replaced script is never seen without its execute
    // bit. The mask drops the file type: 0100755 becomes 0755.
    if (stat(path.c_str(), &existing) == 0) chmod(temporary.c_str(), existing.st_mode & 07777);
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

std::string ReadBytesFromFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> FilesWithSuffix(const std::filesystem::path& root, const std::string& suffix) {
    std::vector<std::string> out;
    std::error_code error;
    // The iterator below would throw on a missing root.
    if (!std::filesystem::exists(root, error)) return out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string path = entry.path().string();
        // The size test comes first, as the subtraction in the compare would wrap for a path
        // shorter than the suffix.
        if (entry.is_regular_file() && path.size() >= suffix.size() &&
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(path);
    }
    // Directory order is unspecified; sorting makes results repeatable.
    std::sort(out.begin(), out.end());
    return out;
}
