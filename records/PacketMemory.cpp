/*
 * Tracks one buffer by pointer, size and a borrowed flag, which decides whether growth reallocates
 * and whether freeing releases memory.
 */
#include "records/PacketMemory.h"

#include <cstdlib>

void CPacketMemory::Attach(uint8_t* pData, uint32_t size) {
    Free();
    m_pData = pData;
    m_dwSize = pData ? size : 0;
    m_bAttached = true;
}

uint8_t* CPacketMemory::EnsureSize(uint32_t size) {
    if (size <= m_dwSize && m_pData) return m_pData;
    if (size == 0) size = 1;  // an empty request still yields a usable pointer
    void* grown = m_bAttached ? std::malloc(size) : std::realloc(m_pData, size);
    // A failed realloc leaves the old buffer allocated, so the unchanged members still describe
    // it.
    if (!grown) return nullptr;
    m_pData = static_cast<uint8_t*>(grown);
    m_dwSize = size;
    m_bAttached = false;
    return m_pData;
}

void CPacketMemory::Free() {
    if (!m_bAttached) std::free(m_pData);
    m_pData = nullptr;
    m_dwSize = 0;
    m_bAttached = false;
}
