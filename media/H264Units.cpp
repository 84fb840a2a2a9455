#include "media/H264Units.h"

#include <cstring>

namespace {

// The length of the start code at `i` (3 or 4), or 0 when there is none.
uint32_t StartCodeAt(const uint8_t* p, uint32_t size, uint32_t i) {
    if (i + 3 > size || p[i] != 0 || p[i + 1] != 0) return 0;
    if (p[i + 2] == 1) return 3;
    if (i + 4 <= size && p[i + 2] == 0 && p[i + 3] == 1) return 4;
    return 0;
}

// The first position at or after `i` where a start code begins, or `size` when none does. Only a zero
// byte can begin one, and coded data has few of them, so the search jumps from zero to zero (memchr)
// instead of testing every byte: a 10-KB slice is crossed in a few hundred nanoseconds.
uint32_t NextStartCode(const uint8_t* p, uint32_t size, uint32_t i) {
    while (i + 3 <= size) {
        // A code needs three bytes, so its first zero lies before size - 2.
        const void* zero = std::memchr(p + i, 0, size - 2 - i);
        if (zero == nullptr) return size;
        i = static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - p);
        if (StartCodeAt(p, size, i) != 0) return i;
        ++i;
    }
    return size;
}

}  // namespace

bool NextH264Unit(const uint8_t* pData, uint32_t dwSize, uint32_t* pPosition, const uint8_t** ppUnit,
                  uint32_t* pdwLength) {
    if (pData == nullptr || pPosition == nullptr) return false;
    uint32_t i = *pPosition;
    while (i < dwSize) {
        // A start code, possibly behind extra zero bytes, in front of the unit.
        uint32_t j = i;
        while (j < dwSize && pData[j] == 0) ++j;
        if (j < dwSize && pData[j] == 1 && j - i >= 2) i = j + 1;
        if (i >= dwSize) break;
        const uint32_t start = i;
        const uint32_t end = NextStartCode(pData, dwSize, start);
        *pPosition = end;
        uint32_t last = end;
        if (end < dwSize) {
            while (last > start && pData[last - 1] == 0) --last;  // zeros before the next start code
        }
        if (last == start) {
            i = end;
            continue;  // an empty unit between two start codes
        }
        if (ppUnit) *ppUnit = pData + start;
        if (pdwLength) *pdwLength = last - start;
        return true;
    }
    *pPosition = dwSize;
    return false;
}
