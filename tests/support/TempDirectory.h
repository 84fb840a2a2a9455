#pragma once
#include <string>
#include <vector>

// A fresh directory under the system's temporary folder for one test, removed with everything in it
// when the object goes. Paths are UTF-8.
class TempDirectory {
public:
    TempDirectory();
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    // The directory itself, without a trailing '/'.
    const std::string& Path() const { return m_path; }
    // Path() + "/" + name.
    std::string Join(const std::string& name) const { return m_path + "/" + name; }

    // Writes `bytes` to `name` (created or truncated) inside the directory; returns the full path.
    std::string WriteFile(const std::string& name, const std::string& bytes) const;
    // Writes raw bytes to any path; false when it cannot be written.
    static bool WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes);
    // Reads a whole file; false when it cannot be read.
    static bool ReadBytes(const std::string& path, std::vector<unsigned char>* bytes);

private:
    std::string m_path;
};
