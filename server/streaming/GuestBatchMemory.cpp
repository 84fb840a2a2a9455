/*
 * Hands out pieces of a thread's blocks by advancing an offset, and takes them back all together
 * when the batch number changes. A small ring of keys lets a piece already laid out be found again
 * within the batch.
 */
#include "server/streaming/GuestBatchMemory.h"

CGuestBatchMemory& CGuestBatchMemory::ForThisThread(uint64_t qwBatch) {
    thread_local CGuestBatchMemory memory;
    if (memory.m_qwBatch != qwBatch) {
        memory.Empty();
        memory.m_qwBatch = qwBatch;
    }
    return memory;
}

void CGuestBatchMemory::Empty() {
    // One block of the usual size stays for the next batch; the rest is given back.
    if (m_firstSize != kBlockSize) {
        m_blocks.clear();
        m_firstSize = m_lastSize = 0;
    } else {
        m_blocks.resize(1);
        m_lastSize = m_firstSize;
    }
    m_used = 0;
    m_total = 0;
    // These pointers lead into memory now freed or due for reuse, so a stale match would return
    // other bytes.
    for (SShared& shared : m_shared) shared = SShared();
    m_iNextShared = 0;
}

uint8_t* CGuestBatchMemory::Allocate(int64_t llSize) {
    // Limit and total are both multiples of 16, so rounding 20 up to 32 below cannot pass the
    // limit, and this subtraction never wraps.
    if (llSize <= 0 || static_cast<uint64_t>(llSize) > kLimit - m_total) return nullptr;
    const size_t size = (static_cast<size_t>(llSize) + 15) & ~static_cast<size_t>(15);
    if (m_blocks.empty() || m_used + size > m_lastSize) {
        const size_t block = size > kBlockSize ? size : kBlockSize;
        // Growing the vector moves only the owning pointers: pieces given earlier stay in place.
        m_blocks.push_back(std::make_unique_for_overwrite<uint8_t[]>(block));
        if (m_blocks.size() == 1) m_firstSize = block;
        m_lastSize = block;
        m_used = 0;
    }
    uint8_t* p = m_blocks.back().get() + m_used;
    m_used += size;
    m_total += size;
    return p;
}

const uint8_t* CGuestBatchMemory::FindShared(const SSharedKey& key, int32_t* piLength) const {
    if (key.qwBody == 0) return nullptr;
    for (const SShared& shared : m_shared) {
        if (shared.pData != nullptr && shared.key == key) {
            *piLength = shared.iLength;
            return shared.pData;
        }
    }
    return nullptr;
}

void CGuestBatchMemory::NoteShared(const SSharedKey& key, const uint8_t* pData, int32_t iLength) {
    if (key.qwBody == 0 || pData == nullptr) return;
    // Overwrites the oldest note; its bytes stay valid until the batch ends.
    m_shared[m_iNextShared] = SShared{key, pData, iLength};
    m_iNextShared = (m_iNextShared + 1) % kRemembered;
}
