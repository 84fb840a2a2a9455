#include "connection/ConstantTimeCompare.h"

#include <cstdint>

bool ConstantTimeEquals(const void* first, size_t firstLength, const void* second, size_t secondLength) {
    if (firstLength != secondLength) return false;
    // volatile keeps the compiler from ending the loop at the first difference.
    const volatile uint8_t* a = static_cast<const volatile uint8_t*>(first);
    const volatile uint8_t* b = static_cast<const volatile uint8_t*>(second);
    uint8_t difference = 0;
    for (size_t i = 0; i < firstLength; ++i) difference = static_cast<uint8_t>(difference | (a[i] ^ b[i]));
    return difference == 0;
}
