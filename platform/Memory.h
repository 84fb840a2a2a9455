#pragma once
#include <cstddef>

namespace platform {

// True when `size` bytes at `address` can be read by this process without a fault. Used by the
// crash-report chain writer, which follows pointers it cannot trust. Thread-safe; never faults.
bool IsReadableMemory(const void* address, size_t size);

}  // namespace platform
