/*
 * Creates a uniquely named directory for a test and deletes the whole tree on destruction. An
 * empty m_path records that creation failed, and the destructor then does nothing. The byte
 * helpers work on whole files in binary mode, and the static ones accept paths outside the
 * directory.
 */
#include "tests/support/TempDirectory.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

TempDirectory::TempDirectory() {
    std::error_code ec;
    std::string base = std::filesystem::temp_directory_path(ec).string();
    // Used when the system's temporary path cannot be determined, for example when TMPDIR names no
    // directory.
    if (ec || base.empty()) base = "/tmp";
    std::string pattern = base + "/qvx-test-XXXXXX";
    // mkdtemp fills in the X's within `pattern`, so the final name is known only after it
    // succeeds.
    if (::mkdtemp(pattern.data())) m_path = pattern;
}

TempDirectory::~TempDirectory() {
    if (m_path.empty()) return;
    // Error codes are used throughout because an exception leaving a destructor would end the
    // process.
    std::error_code ec;
    // Make every directory writable again first, so a test that removed permissions cleans up too.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Done while the iterator stands on the directory, before it descends, so a locked
        // directory can be opened on the next step.
        if (it->is_directory(ec)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                                               std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(m_path, ec);
}

std::string TempDirectory::WriteFile(const std::string& name, const std::string& bytes) const {
    const std::string path = Join(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

bool TempDirectory::WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool TempDirectory::ReadBytes(const std::string& path, std::vector<unsigned char>* bytes) {
    std::ifstream in(path, std::ios::binary);
    // On this failure `bytes` keeps its old content; on success the old content is replaced.
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}
