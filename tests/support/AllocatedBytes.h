#pragma once
#include <cstdint>

// Bytes the process's allocator has handed out and not taken back: the sanitizer's allocator when one
// runs (its statistics count what callers asked for), else the C library's (mallinfo2). Any thread;
// other threads' allocations count too, so a test compares two readings where nothing else runs.
int64_t AllocatedBytes();

// The process's resident bytes (/proc/self/statm), 0 when they cannot be read. Any thread; counts
// every thread's touched pages, code and stacks included.
int64_t ResidentBytes();
