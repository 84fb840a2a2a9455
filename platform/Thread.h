#pragma once
#include <cstdint>

namespace platform {

// The kernel's id of the calling thread (gettid), cached per thread. Never 0 and never 0xFFFFFFFF.
uint32_t CurrentThreadId();

// Names the calling thread for debuggers and `ps`; Linux keeps at most 15 characters, so a longer
// name is cut. Returns false when the kernel refuses.
bool SetCurrentThreadName(const char* name);

}  // namespace platform
