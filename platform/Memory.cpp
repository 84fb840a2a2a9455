#include "platform/Memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Sanitizers.h"

namespace platform {

bool IsReadableMemory(const void* address, size_t size) {
    if (address == nullptr) return false;
    if (size == 0) return true;
    // process_vm_readv on our own pid copies through the kernel, which reports an unmapped or
    // unreadable source as EFAULT instead of raising a signal.
    char scratch[256];
    const char* p = static_cast<const char*>(address);
    while (size > 0) {
        const size_t chunk = size < sizeof(scratch) ? size : sizeof(scratch);
        iovec local{scratch, chunk};
        iovec remote{const_cast<char*>(p), chunk};
        const ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
        if (n != static_cast<ssize_t>(chunk)) return false;
        p += chunk;
        size -= chunk;
    }
    return true;
}

void ReturnFreeMemoryToSystem() {
#if !defined(QVX_ANY_SANITIZER)
    ::malloc_trim(0);
#endif
}

void* ReservePages(size_t size) {
    if (size == 0) return nullptr;
    void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return address == MAP_FAILED ? nullptr : address;
}

void ReleasePages(void* address, size_t size) {
    if (address != nullptr) ::munmap(address, size);
}

}  // namespace platform
