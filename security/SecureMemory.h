#pragma once
#include <cstddef>
#include <cstdint>

// Helpers for secret bytes.

// Sets `size` bytes to zero in a way the compiler may not drop (for keys and secrets before their
// memory is released or reused).
void SecureZero(void* buffer, size_t size);

// True when the `size` bytes of `a` and `b` are equal. The time taken depends only on `size`, not on
// where the bytes differ (MAC and Finished comparisons).
bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, size_t size);
