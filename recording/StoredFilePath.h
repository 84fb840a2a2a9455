#pragma once
#include <string>

// Resolution of a stored file or directory named by a peer (a browser, a device command) below one of
// the server's storage roots. Peers give a relative directory ('/' or '\' between its parts; may be
// empty) and, for a file, a plain name. Pure functions over the file system; any thread.

// Whether `wstrName` is one plain file name: not empty, not "." or "..", no separator, ':', NUL or other
// control character.
bool IsPlainStoredFileName(const std::u16string& wstrName);

// Joins `wstrRoot`, the relative directory and the name (empty for the directory itself) with '/' into
// `pwstrPath`, after checking that the directory is a safe relative path (IsSafeRelativePath: not
// absolute, no ':' or NUL, no ".." part) without control characters and that the name is plain. When
// `bMustExist` is set, the joined path must also exist and, once every symbolic link is resolved, lie
// inside the resolved root: a regular file when a name is given, a directory otherwise. False when any
// check fails; `pwstrPath` is then left unchanged.
bool ResolveStoredPath(const std::u16string& wstrRoot, const std::u16string& wstrDirectory,
                       const std::u16string& wstrName, bool bMustExist, std::u16string* pwstrPath);

// Whether `strResolvedPath` (absolute, every link resolved: the path of an open file as the system
// holds it) is `wstrRoot` or lies below it once the root's own links are resolved. The resolved root
// is remembered per root text and resolved again when the root names another directory (its device
// and inode changed), so the usual check costs one stat(2). Thread-safe.
bool IsResolvedPathInsideRoot(const std::u16string& wstrRoot, const std::string& strResolvedPath);

// Whether `wstrRoot` is already its own resolved path (absolute, no symbolic link, "." or ".." in it;
// a trailing '/' aside): a path joined below it by ResolveStoredPath that has no link in any component
// then lies inside it. A root once found so is remembered without looking again (no stat(2) per
// call), so a true answer may be old: callers only use it to open the joined path with a refusal of
// links in every component (CFileAccess::OpenWithoutLinks), which refuses a root made a link since
// (ELOOP) and then take the checked way (IsResolvedPathInsideRoot). Thread-safe.
bool IsStoredRootWithoutLinks(const std::u16string& wstrRoot);
