/*
 * Implements a byte block that grows on demand and reads and writes like a file, along with a
 * plain heap buffer. Block memory comes from a replaceable function but goes back through
 * std::free, so a replacement has to return memory that std::free accepts. The methods rely on the
 * position not exceeding the size, and on an attached buffer being neither freed nor reallocated:
 * Reallocate switches to an owned one instead.
 */
#include "foundation/MemBlock.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kMinimumGrowth = 32;  // bytes of the first buffer a write allocates

void* DefaultReallocate(void* data, size_t size) { return std::realloc(data, size); }

std::atomic<MemBlockReallocateFunction> g_pfnReallocate{&DefaultReallocate};

void* Allocate(void* data, size_t size) { return g_pfnReallocate.load()(data, size); }

}  // namespace

MemBlockReallocateFunction SetMemBlockReallocateFunction(MemBlockReallocateFunction function) {
    return g_pfnReallocate.exchange(function ? function : &DefaultReallocate);
}

CMemBlockPtr::CMemBlockPtr(uint32_t size) {
    if (size == 0) return;
    m_pData = static_cast<uint8_t*>(Allocate(nullptr, size));
    if (m_pData) m_dwSize = size;
}

// Null data is turned into size 0, so the delegated constructor leaves no buffer and the copy is
// skipped.
CMemBlockPtr::CMemBlockPtr(const void* data, uint32_t length) : CMemBlockPtr(data ? length : 0) {
    if (m_pData) std::memcpy(m_pData, data, m_dwSize);
}

CMemBlockPtr::~CMemBlockPtr() { ReleaseOwned(); }

CMemBlockPtr::CMemBlockPtr(CMemBlockPtr&& other) noexcept
    : m_pData(std::exchange(other.m_pData, nullptr)),
      m_dwSize(std::exchange(other.m_dwSize, 0)),
      m_dwPosition(std::exchange(other.m_dwPosition, 0)),
      m_bAttached(std::exchange(other.m_bAttached, false)) {}

CMemBlockPtr& CMemBlockPtr::operator=(CMemBlockPtr&& other) noexcept {
    // Without this test a self-move would free the buffer and then keep the pointer to it.
    if (this != &other) {
        ReleaseOwned();
        m_pData = std::exchange(other.m_pData, nullptr);
        m_dwSize = std::exchange(other.m_dwSize, 0);
        m_dwPosition = std::exchange(other.m_dwPosition, 0);
        m_bAttached = std::exchange(other.m_bAttached, false);
    }
    return *this;
}

// Leaves the members as they were, so a caller other than the destructor must overwrite them at
// once or the pointer dangles.
void CMemBlockPtr::ReleaseOwned() {
    if (m_pData && !m_bAttached) std::free(m_pData);
}

void CMemBlockPtr::Attach(void* data, uint32_t size) {
    ReleaseOwned();
    m_pData = static_cast<uint8_t*>(data);
    m_dwSize = data ? size : 0;
    m_dwPosition = 0;
    m_bAttached = data != nullptr;
}

uint8_t* CMemBlockPtr::Reallocate(uint32_t size) {
    if (size == 0) {
        Free();
        return nullptr;
    }
    // An attached buffer belongs to someone else: allocate a fresh one and leave theirs alone.
    void* const old = m_bAttached ? nullptr : m_pData;
    uint8_t* const data = static_cast<uint8_t*>(Allocate(old, size));
    // The members are still untouched here, so after a failure the block keeps its old buffer and
    // size.
    if (!data) return nullptr;
    m_pData = data;
    m_dwSize = size;
    m_bAttached = false;
    // Size 100 with position 80, cut to 50, moves the position to 50; otherwise size minus
    // position would wrap in Read and Write.
    if (m_dwPosition > m_dwSize) m_dwPosition = m_dwSize;
    return m_pData;
}

uint8_t* CMemBlockPtr::EnsureSize(uint32_t size) { return size <= m_dwSize ? m_pData : Reallocate(size); }

bool CMemBlockPtr::SetData(const void* data, uint32_t length) {
    if (length == 0) {
        Free();
        return true;
    }
    if (!data) return false;
    const uint8_t* source = static_cast<const uint8_t*>(data);
    // Reallocation may move or free our own buffer, so bytes taken from it are copied aside first.
    std::vector<uint8_t> aside;
    if (m_pData && source >= m_pData && source < m_pData + m_dwSize) {
        aside.assign(source, source + length);
        source = aside.data();
    }
    if (!Reallocate(length)) return false;
    std::memcpy(m_pData, source, length);
    return true;
}

void CMemBlockPtr::Free() {
    ReleaseOwned();
    m_pData = nullptr;
    m_dwSize = 0;
    m_dwPosition = 0;
    m_bAttached = false;
}

bool CMemBlockPtr::WriteAt(int64_t offset, int32_t length, const void* data) {
    if (offset < 0 || length < 0) return false;
    // Both values are non-negative by now, so their 64-bit unsigned sum cannot wrap.
    if (static_cast<uint64_t>(offset) + static_cast<uint64_t>(length) > m_dwSize) return false;
    if (length == 0) return true;
    if (!data) return false;
    std::memmove(m_pData + offset, data, static_cast<size_t>(length));
    return true;
}

int32_t CMemBlockPtr::Read(void* buffer, int32_t length) {
    if (length <= 0 || !buffer) return 0;
    const uint32_t available = m_dwSize - m_dwPosition;
    const uint32_t count = static_cast<uint32_t>(length) < available ? static_cast<uint32_t>(length) : available;
    if (count == 0) return 0;
    std::memmove(buffer, m_pData + m_dwPosition, count);
    m_dwPosition += count;
    return static_cast<int32_t>(count);
}

bool CMemBlockPtr::SetPosition(int64_t position) {
    // A negative position has its upper 32 bits set once unsigned, so the first test rejects it.
    if ((static_cast<uint64_t>(position) >> 32) != 0 || static_cast<uint64_t>(position) > m_dwSize) return false;
    m_dwPosition = static_cast<uint32_t>(position);
    return true;
}

int32_t CMemBlockPtr::Write(const void* data, int32_t length) {
    if (length <= 0 || !data) return 0;
    const uint64_t end = static_cast<uint64_t>(m_dwPosition) + static_cast<uint64_t>(length);
    // Declared out here because data may still point into it when the reallocation fails and the
    // partial write below runs.
    std::vector<uint8_t> aside;
    if (end > m_dwSize && !m_bAttached) {
        // Size 32, position 30 and 10 more bytes give end 40 and growth to 64; 100 bytes at
        // position 0 exceed the doubled size and give 100. The grown value becomes the block's
        // size, so GetSize then reports 64, not 40.
        uint64_t grown = m_dwSize == 0 ? kMinimumGrowth : 2 * static_cast<uint64_t>(m_dwSize);
        if (grown < end) grown = end;
        if (grown > UINT32_MAX) grown = end;  // doubling past the 32-bit size: take only what is needed
        if (end <= UINT32_MAX) {
            // `data` may point into our own buffer, which the reallocation can move.
            const uint8_t* source = static_cast<const uint8_t*>(data);
            if (m_pData && source >= m_pData && source < m_pData + m_dwSize) {
                aside.assign(source, source + length);
                data = aside.data();
            }
            if (Reallocate(static_cast<uint32_t>(grown))) {
                std::memcpy(m_pData + m_dwPosition, data, static_cast<size_t>(length));
                m_dwPosition += static_cast<uint32_t>(length);
                return length;
            }
        }
    }
    // Taken by writes that fit, by attached blocks and after failed growth. An attached block of
    // 10 bytes at position 8 takes 2 of 5.
    const uint32_t room = m_dwSize - m_dwPosition;
    const uint32_t count = static_cast<uint32_t>(length) < room ? static_cast<uint32_t>(length) : room;
    if (count > 0) std::memmove(m_pData + m_dwPosition, data, count);
    m_dwPosition += count;
    return static_cast<int32_t>(count);
}

CHeapBuffer::CHeapBuffer(size_t size) : m_pBuffer(static_cast<uint8_t*>(size ? std::malloc(size) : nullptr)) {}

void CHeapBuffer::Release() {
    std::free(m_pBuffer);
    // std::free accepts null, so clearing the pointer makes a second Release, or the destructor
    // after one, do nothing.
    m_pBuffer = nullptr;
}
