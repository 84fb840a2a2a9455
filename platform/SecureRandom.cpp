#include "platform/SecureRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace platform {

bool FillSecureRandom(void* buffer, size_t size) {
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    // getrandom may return fewer bytes than asked for large requests or when a signal arrives.
    int attempts = 0;
    while (done < size) {
        const ssize_t got = getrandom(out + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR && ++attempts < 100) continue;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace platform
