#pragma once
#include <cstdint>

// Bytes the process's allocator has handed out and not taken back: the sanitizer's allocator when one
// runs (its statistics count what callers asked for), else the C library's (mallinfo2). Any thread;
// other threads' allocations count too, so a test compares two readings where nothing else runs.
int64_t AllocatedBytes();
