#include "tests/support/ScratchDirectory.h"

#include <fstream>
#include <sstream>

#include "foundation/Utf8.h"

ScratchDirectory::ScratchDirectory() : m_path(m_directory.Path()) {}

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
