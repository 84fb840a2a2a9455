#include "media/H264Units.h"

namespace {

// The length of the start code at `i` (3 or 4), or 0 when there is none.
uint32_t StartCodeAt(const uint8_t* p, uint32_t size, uint32_t i) {
    if (i + 3 > size || p[i] != 0 || p[i + 1] != 0) return 0;
    if (p[i + 2] == 1) return 3;
    if (i + 4 <= size && p[i + 2] == 0 && p[i + 3] == 1) return 4;
    return 0;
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
        uint32_t end = start;
        while (end < dwSize && StartCodeAt(pData, dwSize, end) == 0) ++end;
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
