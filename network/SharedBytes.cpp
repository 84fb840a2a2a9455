/*
 * Fills a shared byte block once, at construction.
 */
#include "network/SharedBytes.h"

#include <cstring>

CSharedBytes::CSharedBytes(const void* pData, int32_t iLength) {
    if (pData == nullptr || iLength < 1) return;
    m_pBytes.reset(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(iLength))));
    if (!m_pBytes) return;
    std::memcpy(m_pBytes.get(), pData, static_cast<size_t>(iLength));
    // Set last, so a nonzero length means the bytes are there.
    m_iLength = iLength;
}
