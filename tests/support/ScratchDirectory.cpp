#include "tests/support/ScratchDirectory.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include "foundation/Utf8.h"

ScratchDirectory::ScratchDirectory() {
    static std::atomic<unsigned> counter{0};
    const auto base = std::filesystem::temp_directory_path();
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ostringstream name;
        name << "qvx-test-" << stamp << "-" << counter.fetch_add(1) << "-" << attempt;
        std::error_code error;
        if (std::filesystem::create_directory(base / name.str(), error)) {
            m_path = base / name.str();
            return;
        }
    }
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code error;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, error);
}

std::string ScratchDirectory::File(const std::string& name) const { return (m_path / name).string(); }

std::u16string ScratchDirectory::FileW(const std::string& name) const { return UTF8ToWide(File(name)); }

bool WriteBytesToFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::string ReadBytesFromFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}
