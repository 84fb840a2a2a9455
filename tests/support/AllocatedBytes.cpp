/*
 * Reads the process's memory use from the allocator's statistics and from /proc.
 */
#include "tests/support/AllocatedBytes.h"

#include <unistd.h>

#include <fstream>

#include "platform/Sanitizers.h"

#ifdef QVX_ANY_SANITIZER
#include <cstddef>
// The sanitizer runtime's public allocator statistics (its header does not come with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

int64_t AllocatedBytes() {
#ifdef QVX_ANY_SANITIZER
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    // Large blocks are mapped outside the heap and counted only in hblkhd, so both fields are
    // needed.
    return static_cast<int64_t>(info.uordblks + info.hblkhd);
#endif
}

int64_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t pages = 0, resident = 0;
    if (!(statm >> pages >> resident)) return 0;
    // The kernel reports pages: 300 resident pages of 4096 bytes give 1228800.
    return resident * ::sysconf(_SC_PAGESIZE);
}
