#pragma once
#include <cstddef>
#include <string>

// Checks of the names peers give for files and folders of the server's storage. Reentrant.

constexpr size_t kMaxPeerFileNameLength = 255;  // units of one name
constexpr size_t kMaxPeerPathLength = 1024;     // units of a relative folder path

// One plain name: not empty, not "." or "..", at most 255 units, without '/', '\', ':' or a control
// character (NUL included).
bool IsSafePlainFileName(const std::u16string& name);

// A relative folder: plain names (IsSafePlainFileName) joined by '/' or '\', or the empty text (the
// root itself). Nothing absolute, no empty part, nothing climbing out. On success `*pNormalized` (may
// be null) gets the parts joined by '/'.
bool NormalizeSafeRelativePath(const std::u16string& path, std::u16string* pNormalized);
