#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TempDirectory.h"

// A fresh empty directory under the system's temporary directory, removed with its content when the
// object goes (a TempDirectory), seen through std::filesystem paths and 16-bit file names.
class ScratchDirectory {
public:
    ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    // The path of `name` inside the directory, as 8-bit and as 16-bit text.
    std::string File(const std::string& name) const;
    std::u16string FileW(const std::string& name) const;

private:
    TempDirectory m_directory;
    std::filesystem::path m_path;
};

// Writes `bytes` as the whole content of `path`, made visible at once (written beside it, then
// renamed; an existing file's mode is kept); false on failure.
bool WriteBytesToFile(const std::string& path, const std::string& bytes);
// The whole content of `path` (empty when it cannot be read).
std::string ReadBytesFromFile(const std::string& path);
// Every regular file below `root` whose name ends with `suffix`, sorted (none when `root` is missing).
std::vector<std::string> FilesWithSuffix(const std::filesystem::path& root, const std::string& suffix);
