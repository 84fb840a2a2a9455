/*
 * Gives the calling thread's kernel id, asking the kernel once per thread, and sets its name.
 */
#include "platform/Thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace platform {

uint32_t CurrentThreadId() {
    thread_local const uint32_t t_id = static_cast<uint32_t>(::syscall(SYS_gettid));
    return t_id;
}

bool SetCurrentThreadName(const char* name) {
    char shortName[16];
    // strncpy writes no terminator when it copies all 15 characters, hence the explicit one.
    std::strncpy(shortName, name ? name : "", sizeof(shortName) - 1);
    shortName[sizeof(shortName) - 1] = '\0';
    return ::pthread_setname_np(::pthread_self(), shortName) == 0;
}

}  // namespace platform
