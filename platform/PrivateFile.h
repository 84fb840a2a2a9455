#pragma once
#include <cstddef>

namespace platform {

// Replaces the file at `path` (UTF-8) with `length` bytes of `data` as one step: the bytes go to a new
// temporary file beside it (created readable and writable by the owner only, then given `mode`),
// which is flushed to the device and renamed over `path`; the directory is flushed too. A reader sees
// the old file or the new one, never a part of either; on any failure the old file stays and the
// temporary file is removed. Returns false on failure with errno in `*error` (when not null).
// Thread-safe: no state is kept (concurrent writers of one path: the last rename wins).
bool ReplaceFileAtomically(const char* path, const void* data, size_t length, unsigned mode, int* error);

// The permission bits of the file at `path` (e.g. 0600), or -1 when it cannot be examined.
int GetFileMode(const char* path);

}  // namespace platform
