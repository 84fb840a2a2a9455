#pragma once
#include <cstddef>

namespace platform {

// Fills `buffer` with `size` bytes from the kernel's random source (getrandom), for values an
// attacker must not guess (request nonces). Blocks only until the kernel's pool is first seeded.
// False when the bytes could not be had; the buffer content is then undefined. Thread-safe.
bool FillSecureRandom(void* buffer, size_t size);

}  // namespace platform
