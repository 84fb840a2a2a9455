#pragma once
#include <cstdint>

// The memory of one binary packet: a buffer that the block owns, or a borrowed region (a pool slot's
// 1600 bytes) that it never frees or resizes. Growing an owned buffer keeps its contents; growing a
// borrowed one takes new owned memory without copying (the borrowed region stays valid for its owner).
// One thread at a time.
class CPacketMemory {
public:
    CPacketMemory() = default;
    ~CPacketMemory() { Free(); }
    CPacketMemory(const CPacketMemory&) = delete;
    CPacketMemory& operator=(const CPacketMemory&) = delete;

    // Frees owned memory, then wraps `pData` of `size` bytes without owning it.
    void Attach(uint8_t* pData, uint32_t size);
    // Returns a buffer of at least `size` bytes: the current one when large enough, else the buffer
    // grown as described above. Null (block unchanged) when memory cannot be had.
    uint8_t* EnsureSize(uint32_t size);
    // Frees owned memory; the block is empty and owned afterwards.
    void Free();

    uint8_t* GetData() const { return m_pData; }
    uint32_t GetSize() const { return m_dwSize; }
    bool IsAttached() const { return m_bAttached; }

private:
    uint8_t* m_pData = nullptr;
    uint32_t m_dwSize = 0;
    bool m_bAttached = false;
};
