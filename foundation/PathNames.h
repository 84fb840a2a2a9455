#pragma once
#include <string>

// Splitting, checking and joining 16-bit paths. '/' and '\' are both accepted as separators when
// reading a path (peers may send either); the separator this system writes is '/'
// (GetPathSeparator). Stateless and reentrant, except RenameFileInDirectory, which moves a file.

// The text from the last '.' to the end, the dot included, when the last of '/', '\' and '.' in the
// path is a '.'; otherwise empty (a dot in a directory name does not count).
void GetFileExtension(const std::u16string& path, std::u16string& extension);

// Moves the part after the last '/' or '\' into `name` and leaves the directory, with its final
// separator, in `path`; a path without separator moves entirely into `name`.
void SplitFileName(std::u16string& path, std::u16string& name);

// Appends the separator unless the path is empty or already ends with '/' or '\'.
void AddTrailingPathSeparator(std::u16string& path);
// Removes one final '/' or '\'.
void RemoveTrailingPathSeparator(std::u16string& path);

// True when the text is non-empty and holds no '/' or '\'.
bool IsPlainFileName(const std::u16string& text);

// The check made before acting on a path received from a peer, which must name something inside the
// directory it is joined to. False when the path begins with a separator ('/', '\': absolute, or a
// "\\host" share), holds a ':' (drive letters, "C:x", alternate streams) or a NUL, or has any
// component (between separators of either kind, the last one included) that is exactly "..". True
// otherwise, the empty path included.
bool IsSafeRelativePath(const std::u16string& path);

// Moves `directory`/`oldName` to `directory`/`newName` (a separator is added only when the directory
// does not end with one) with MoveFileLogged, which never replaces an existing file. Returns its
// result. Trace frame "MU::RFID".
bool RenameFileInDirectory(const std::u16string& directory, const std::u16string& oldName,
                           const std::u16string& newName);
