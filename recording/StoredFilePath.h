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
