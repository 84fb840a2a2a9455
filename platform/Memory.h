#pragma once
#include <cstddef>

namespace platform {

// True when `size` bytes at `address` can be read by this process without a fault. Used by the
// crash-report chain writer, which follows pointers it cannot trust. Thread-safe; never faults.
bool IsReadableMemory(const void* address, size_t size);

// Hands the memory the allocator holds free back to the system (the C library's allocator keeps
// freed blocks that lie between live ones, and each thread's arena, for reuse). Costs a walk over the
// free blocks: call it now and then, not on every release. Nothing under a sanitizer, whose own
// allocator returns memory by itself. Thread-safe.
void ReturnFreeMemoryToSystem();

// `size` bytes of fresh, zero-filled private pages straight from the system, outside the allocator's
// arenas, or null when they cannot be had. Pages are made resident only when first touched, and all
// of them leave the process again with ReleasePages. For working memory kept apart from the
// allocator (which would keep it in a thread's arena once freed) and given back whole. Thread-safe.
void* ReservePages(size_t size);
// Gives back pages from ReservePages (`size` as reserved); null is ignored. Thread-safe.
void ReleasePages(void* address, size_t size);

}  // namespace platform
