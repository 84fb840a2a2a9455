/*
 * Wipes and compares buffers through volatile accesses, which keep the compiler from dropping the
 * wipe or ending a comparison at the first difference.
 */
#include "security/SecureMemory.h"

void SecureZero(void* buffer, size_t size) {
    volatile uint8_t* p = static_cast<volatile uint8_t*>(buffer);
    for (size_t i = 0; i < size; ++i) p[i] = 0;
}

bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, size_t size) {
    volatile uint8_t difference = 0;
    // OR keeps every differing bit, so a later match can't hide an earlier mismatch.
    for (size_t i = 0; i < size; ++i) difference = static_cast<uint8_t>(difference | (a[i] ^ b[i]));
    return difference == 0;
}
