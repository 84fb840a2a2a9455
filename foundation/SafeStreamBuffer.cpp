#include "foundation/SafeStreamBuffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "foundation/TraceFrame.h"

namespace {

constexpr int32_t kModeNone = 0;
constexpr int32_t kModeOwned = 2;
// Pieces up to this size are copied with the lock held: releasing and taking it again costs more.
constexpr int32_t kCopyUnderLockBytes = 512;
// A WriteBlock up to this size is placed, copied and committed under one hold of the lock.
constexpr int32_t kCopyBlockUnderLockBytes = 4096;

}  // namespace

CSafeStreamBuffer::CSafeStreamBuffer() = default;

CSafeStreamBuffer::~CSafeStreamBuffer() = default;

// ---- ring state (lock held) ----

void CSafeStreamBuffer::NormalizeReadPosition() {
    // A block committed at the ring start moves the data end down to the old write position; a reader
    // standing exactly there continues at the ring start. (The writer may have filled the ring start up
    // to the reader meanwhile: equal positions then mean the data is all in front of the reader.)
    if (m_bDataIsAvailable && m_iReadPos == m_iDataEnd && m_iReadPos >= m_iWritePos && m_iReadPos > 0) {
        m_iReadPos = 0;
        m_iPrevDataEnd = m_iDataEnd;
        m_iDataEnd = m_iWritePos;
    }
}

int32_t CSafeStreamBuffer::ReadableRun() const {
    if (!m_bDataIsAvailable) return 0;
    return m_iReadPos < m_iWritePos ? m_iWritePos - m_iReadPos : m_iDataEnd - m_iReadPos;
}

int32_t CSafeStreamBuffer::WritableRun() const {
    if (IsFull()) return 0;
    return m_iWritePos >= m_iReadPos ? m_iCapacity - m_iWritePos : m_iReadPos - m_iWritePos;
}

bool CSafeStreamBuffer::IsAtReadPosition(const uint8_t* p) const {
    // The block handed out last still stands for the read position after the ring memory was replaced
    // (the bytes moved with the position).
    return p == m_pData.get() + m_iReadPos || (p != nullptr && p == m_pHeldReadBlock);
}

void CSafeStreamBuffer::AdvanceRead(int32_t n) {
    m_pHeldReadBlock = nullptr;
    m_iReadPos += n;
    if (m_iReadPos == m_iDataEnd && m_iReadPos > m_iWritePos) {
        m_iReadPos = 0;
        m_iPrevDataEnd = m_iDataEnd;
        m_iDataEnd = m_iWritePos;
    }
    if (m_iReadPos == m_iWritePos) {
        m_bDataIsAvailable = false;
        m_evData.Reset();
    }
    m_iStoredBytes.store(m_iStoredBytes.load(std::memory_order_relaxed) - n, std::memory_order_release);
    m_llTotalRead.fetch_add(n, std::memory_order_relaxed);
}

void CSafeStreamBuffer::AdvanceWrite(int32_t n) {
    m_iWritePos += n;
    if (m_iWritePos > m_iDataEnd) m_iDataEnd = m_iWritePos;
    if (m_iWritePos == m_iCapacity) m_iWritePos = 0;
    // The event is set whenever data is available: only the first bytes need to set it.
    if (!m_bDataIsAvailable) {
        m_bDataIsAvailable = true;
        m_evData.Set();
    }
    m_iStoredBytes.store(m_iStoredBytes.load(std::memory_order_relaxed) + n, std::memory_order_release);
    m_llTotalWritten.fetch_add(n, std::memory_order_relaxed);
}

void CSafeStreamBuffer::ReplaceRing(RingPtr ring, int32_t iCapacity) {
    if (m_pData) m_retiredRings.push_back(std::move(m_pData));
    m_pData = std::move(ring);
    m_iCapacity = iCapacity;
    m_iBufferMode = m_pData ? kModeOwned : kModeNone;
    ++m_uRingGeneration;
    FreeRetiredIfIdle();
}

void CSafeStreamBuffer::FreeRetiredIfIdle() {
    if (!m_bReaderBusy && !m_bWriterBusy) m_retiredRings.clear();
}

// ---- set-up ----

bool CSafeStreamBuffer::Reserve(int32_t iSize) {
    TRACE_FRAME("SSB::Rsv");
    CMutualExclusionLock guard(m_mutex);
    if (iSize == m_iCapacity) return true;
    if (iSize < 0 || (m_bDataIsAvailable && iSize < m_iDataEnd)) return false;
    RingPtr ring(static_cast<uint8_t*>(std::malloc(iSize > 0 ? static_cast<size_t>(iSize) : 1)));
    if (!ring) return false;
    if (m_bDataIsAvailable) {
        // Only the stored bytes are copied, at the same offsets: free space may be in use by a writer
        // copying outside the lock (its piece is redone in the new ring).
        NormalizeReadPosition();
        const uint8_t* old = m_pData.get();
        const int32_t r = m_iReadPos, w = m_iWritePos;
        if (r < w) {
            std::memcpy(ring.get() + r, old + r, static_cast<size_t>(w - r));
        } else if (iSize >= m_iDataEnd + w) {
            // Growing a ring whose writer has wrapped: the bytes at the ring start move behind the
            // data end, so the stored bytes lie in one run and the room behind them is usable. The
            // read position and any block the reader holds keep their offsets.
            std::memcpy(ring.get() + r, old + r, static_cast<size_t>(m_iDataEnd - r));
            std::memcpy(ring.get() + m_iDataEnd, old, static_cast<size_t>(w));
            m_iWritePos = m_iDataEnd + w;
            m_iDataEnd = m_iWritePos;
        } else {
            std::memcpy(ring.get() + r, old + r, static_cast<size_t>(m_iDataEnd - r));
            std::memcpy(ring.get(), old, static_cast<size_t>(w));
        }
        if (m_iWritePos == iSize) m_iWritePos = 0;
    } else {
        m_iReadPos = m_iWritePos = m_iDataEnd = 0;
    }
    ReplaceRing(std::move(ring), iSize);
    return true;
}

void CSafeStreamBuffer::FreeBuffer() {
    TRACE_FRAME("SSB::FB");
    CMutualExclusionLock guard(m_mutex);
    m_iReadPos = m_iWritePos = m_iDataEnd = m_iPrevDataEnd = 0;
    m_iStoredBytes.store(0, std::memory_order_release);
    m_bDataIsAvailable = false;
    m_evData.Reset();
    if (m_bWriterClosed) m_evData.Set();
    m_pHeldReadBlock = nullptr;
    ReplaceRing(RingPtr(), 0);
}

void CSafeStreamBuffer::Reset() {
    TRACE_FRAME("SSB::Rst");
    CMutualExclusionLock guard(m_mutex);
    m_iReadPos = m_iWritePos = m_iDataEnd = m_iPrevDataEnd = 0;
    m_iStoredBytes.store(0, std::memory_order_release);
    m_llTotalWritten = 0;
    m_llTotalRead = 0;
    m_bDataIsAvailable = false;
    m_bWriterClosed = false;
    m_bOpen = true;
    m_bReaderRestart = true;
    m_bWriterRestart = true;
    m_pHeldReadBlock = nullptr;
    m_evData.Reset();
    if ((m_bReaderBusy || m_bWriterBusy) && m_pData) {
        // A side may still be copying from or into the old ring: the new stream gets fresh memory so
        // that its bytes never overlap that copy. Without memory the old ring is reused.
        RingPtr ring(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(std::max(m_iCapacity, 1)))));
        if (ring) ReplaceRing(std::move(ring), m_iCapacity);
    }
}

// ---- queries ----

int32_t CSafeStreamBuffer::GetDataSize() const {
    return m_iStoredBytes.load(std::memory_order_acquire);
}

int32_t CSafeStreamBuffer::GetFreeSize() {
    CMutualExclusionLock guard(m_mutex);
    NormalizeReadPosition();
    const int32_t r = m_iReadPos, w = m_iWritePos;
    if (w > r) return m_iCapacity - (w - r);
    if (w < r) return r - w;
    return m_bDataIsAvailable ? 0 : m_iCapacity;
}

int32_t CSafeStreamBuffer::GetContiguousFreeSize() {
    CMutualExclusionLock guard(m_mutex);
    NormalizeReadPosition();
    const int32_t r = m_iReadPos, w = m_iWritePos;
    if (w > r) return std::max(m_iCapacity - w, r);
    if (w < r) return r - w;
    return m_bDataIsAvailable ? 0 : m_iCapacity;
}

int32_t CSafeStreamBuffer::GetContiguousFreeSizeWhenGrown(int32_t iCapacity) {
    CMutualExclusionLock guard(m_mutex);
    if (iCapacity <= m_iCapacity) iCapacity = m_iCapacity;
    if (!m_bDataIsAvailable) return iCapacity;
    NormalizeReadPosition();
    const int32_t r = m_iReadPos, w = m_iWritePos;
    if (w > r) return std::max(iCapacity - w, r);
    // Wrapped (or full): Reserve puts the bytes in one run when the larger ring holds them so.
    if (iCapacity > m_iCapacity && iCapacity >= m_iDataEnd + w) return std::max(iCapacity - (m_iDataEnd + w), r);
    return r - w;
}

int32_t CSafeStreamBuffer::GetCapacity() {
    CMutualExclusionLock guard(m_mutex);
    return m_iCapacity;
}

bool CSafeStreamBuffer::IsReadable() {
    if (!m_bOpen) return false;
    return !m_bWriterClosed || m_bDataIsAvailable;
}

void CSafeStreamBuffer::CloseWriter() {
    TRACE_FRAME("SSB::CW");
    CMutualExclusionLock guard(m_mutex);
    m_bWriterClosed = true;
    m_evData.Set();
}

// ---- copying interface ----

int32_t CSafeStreamBuffer::Write(const void* pData, int32_t iLength) {
    TRACE_FRAME("SSB::Wt");
    if (!m_bOpen || pData == nullptr || iLength <= 0) return 0;
    const auto* source = static_cast<const uint8_t*>(pData);
    int32_t written = 0;
    CMutualExclusionLock guard(m_mutex);
    m_bWriterRestart = false;
    while (written < iLength) {
        NormalizeReadPosition();
        const int32_t n = std::min(WritableRun(), iLength - written);
        if (n <= 0) break;  // full, or no ring
        uint8_t* target = m_pData.get() + m_iWritePos;
        if (n <= kCopyUnderLockBytes) {
            std::memcpy(target, source + written, static_cast<size_t>(n));
            AdvanceWrite(n);
            written += n;
            continue;
        }
        const uint32_t generation = m_uRingGeneration;
        m_bWriterBusy = true;
        guard.Unlock();
        std::memcpy(target, source + written, static_cast<size_t>(n));
        guard.Lock();
        m_bWriterBusy = false;
        if (m_bWriterRestart) {
            // The stream was reset while we copied: write the whole data into the new stream.
            m_bWriterRestart = false;
            written = 0;
        } else if (generation == m_uRingGeneration) {
            AdvanceWrite(n);
            written += n;
        }  // else the ring was replaced under the copy: copy this piece again at the new place
        FreeRetiredIfIdle();
    }
    return written;
}

int32_t CSafeStreamBuffer::Read(void* pBuffer, int32_t iMinimum, int32_t iMaximum) {
    TRACE_FRAME("SSB::Rd");
    TRACE_VARIABLE("iReadPtr", &m_iReadPos, tvtInt32);
    TRACE_VARIABLE("iWritePtr", &m_iWritePos, tvtInt32);
    if (!m_bOpen || pBuffer == nullptr || iMaximum <= 0) return 0;
    auto* target = static_cast<uint8_t*>(pBuffer);
    iMinimum = std::min(iMinimum, iMaximum);
    int32_t count = 0;
    CMutualExclusionLock guard(m_mutex);
    m_bReaderRestart = false;
    while (count < iMaximum) {
        NormalizeReadPosition();
        const int32_t n = std::min(ReadableRun(), iMaximum - count);
        if (n > 0) {
            const uint8_t* source = m_pData.get() + m_iReadPos;
            if (n <= kCopyUnderLockBytes) {
                std::memcpy(target + count, source, static_cast<size_t>(n));
                AdvanceRead(n);
                count += n;
                continue;
            }
            const uint32_t generation = m_uRingGeneration;
            m_bReaderBusy = true;
            guard.Unlock();
            std::memcpy(target + count, source, static_cast<size_t>(n));
            guard.Lock();
            m_bReaderBusy = false;
            if (m_bReaderRestart) {
                // The stream was reset while we copied: what we read belonged to the old stream.
                m_bReaderRestart = false;
                count = 0;
            } else if (generation == m_uRingGeneration) {
                AdvanceRead(n);
                count += n;
            }  // else the ring was replaced under the copy: read this piece again at the new place
            FreeRetiredIfIdle();
            continue;
        }
        if (m_bWriterClosed || count >= iMinimum) break;
        m_bReaderWaiting.store(true, std::memory_order_release);
        guard.Unlock();
        m_evData.Wait(INFINITE);
        guard.Lock();
        m_bReaderWaiting.store(false, std::memory_order_release);
        if (m_bReaderRestart) {
            m_bReaderRestart = false;
            count = 0;
        }
    }
    return count;
}

// ---- block interface: producer ----

uint8_t* CSafeStreamBuffer::AllocateLocked(int32_t iSize) {
    if (!m_bDataIsAvailable && m_iWritePos != 0) {
        // An empty ring starts over at its start: the blocks written from now on lie in one run as
        // long as they fit, so that a reader takes them with one look (the reader holds nothing in
        // an empty ring, and the writer is this caller).
        m_iPrevDataEnd = m_iDataEnd;
        m_iReadPos = m_iWritePos = m_iDataEnd = 0;
    }
    NormalizeReadPosition();
    const int32_t r = m_iReadPos, w = m_iWritePos;
    if (IsFull()) return nullptr;
    if (w >= r) {
        if (m_iCapacity - w >= iSize) return m_pData.get() + w;
        if (r >= iSize) return m_pData.get();
        return nullptr;
    }
    return r - w >= iSize ? m_pData.get() + w : nullptr;
}

uint8_t* CSafeStreamBuffer::AllocateBlock(int32_t iSize) {
    TRACE_FRAME("SSB::AlcBlk");
    TRACE_VARIABLE("iSize", &iSize, tvtInt32);
    if (!m_bOpen) return nullptr;
    CMutualExclusionLock guard(m_mutex);
    if (iSize <= 0 || iSize > m_iCapacity) return nullptr;
    m_bWriterRestart = false;
    uint8_t* block = AllocateLocked(iSize);
    if (block != nullptr) {
        m_bWriterBusy = true;
        m_uAllocGeneration = m_uRingGeneration;
    }
    return block;
}

uint8_t* CSafeStreamBuffer::AllocateBlockResizeIfNeeded(int32_t iSize, int32_t iMaximumSize) {
    TRACE_FRAME("SSB::ABRIN");
    if (!m_bOpen || iSize <= 0) return nullptr;
    CMutualExclusionLock guard(m_mutex);
    m_bWriterRestart = false;
    uint8_t* block = iSize <= m_iCapacity ? AllocateLocked(iSize) : nullptr;
    if (block == nullptr) {
        if (IsFull()) return nullptr;  // a full ring is not grown: its callers retry later
        if (!m_bDataIsAvailable && iSize <= m_iCapacity) return nullptr;
        if (iSize > std::numeric_limits<int32_t>::max() - m_iCapacity) return nullptr;
        const int32_t capacity = m_iCapacity + iSize;
        if (iMaximumSize > 0 && capacity > iMaximumSize) return nullptr;
        RingPtr ring(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity))));
        if (!ring) return nullptr;
        // The unread bytes move to the ring start: the tail part first when the writer has wrapped.
        int32_t n = 0;
        if (m_bDataIsAvailable) {
            const uint8_t* old = m_pData.get();
            if (m_iReadPos < m_iWritePos) {
                n = m_iWritePos - m_iReadPos;
                std::memcpy(ring.get(), old + m_iReadPos, static_cast<size_t>(n));
            } else {
                const int32_t tail = m_iDataEnd - m_iReadPos;
                std::memcpy(ring.get(), old + m_iReadPos, static_cast<size_t>(tail));
                std::memcpy(ring.get() + tail, old, static_cast<size_t>(m_iWritePos));
                n = tail + m_iWritePos;
            }
        }
        m_iPrevDataEnd = m_iDataEnd;
        m_iReadPos = 0;
        m_iWritePos = n;
        m_iDataEnd = n;
        ReplaceRing(std::move(ring), capacity);
        block = m_pData.get() + n;
    }
    m_bWriterBusy = true;
    m_uAllocGeneration = m_uRingGeneration;
    return block;
}

bool CSafeStreamBuffer::WriteBlock(const void* pHead, int32_t iHead, const void* pBody, int32_t iBody) {
    TRACE_FRAME("SSB::WB");
    if (!m_bOpen || iHead < 0 || iBody < 0 || iHead > INT32_MAX - iBody || iHead + iBody == 0 ||
        (iHead > 0 && pHead == nullptr) || (iBody > 0 && pBody == nullptr)) {
        return false;
    }
    const int32_t iSize = iHead + iBody;
    if (iSize > kCopyBlockUnderLockBytes) {
        // A large block is copied outside the lock, as Write copies its large pieces.
        uint8_t* block = AllocateBlock(iSize);
        if (block == nullptr) return false;
        if (iHead > 0) std::memcpy(block, pHead, static_cast<size_t>(iHead));
        if (iBody > 0) std::memcpy(block + iHead, pBody, static_cast<size_t>(iBody));
        return CommitWriteBlock(block, iSize);
    }
    CMutualExclusionLock guard(m_mutex);
    if (iSize > m_iCapacity) return false;
    m_bWriterRestart = false;
    uint8_t* block = AllocateLocked(iSize);
    if (block == nullptr) return false;
    if (iHead > 0) std::memcpy(block, pHead, static_cast<size_t>(iHead));
    if (iBody > 0) std::memcpy(block + iHead, pBody, static_cast<size_t>(iBody));
    if (block != m_pData.get() + m_iWritePos) {
        // The block did not fit at the tail: the data now ends at the old write position.
        m_iPrevDataEnd = m_iDataEnd;
        m_iDataEnd = m_iWritePos;
        m_iWritePos = 0;
    }
    AdvanceWrite(iSize);
    m_bWriterBusy = false;
    FreeRetiredIfIdle();
    return true;
}

bool CSafeStreamBuffer::CommitWriteBlock(const uint8_t* pBlock, int32_t iCommittedSize, int32_t iAllocatedSize) {
    TRACE_FRAME("SSB::CWB");
    TRACE_VARIABLE("iCommittedSize", &iCommittedSize, tvtInt32);
    TRACE_VARIABLE("iAllocatedSize", &iAllocatedSize, tvtInt32);
    if (iCommittedSize == 0) return true;
    if (!m_bOpen || iCommittedSize < 0 || iCommittedSize > iAllocatedSize || pBlock == nullptr) return false;
    CMutualExclusionLock guard(m_mutex);
    if (iCommittedSize > m_iCapacity || m_bWriterRestart || m_uAllocGeneration != m_uRingGeneration) return false;
    NormalizeReadPosition();
    const uint8_t* ring = m_pData.get();
    bool committed = false;
    if (pBlock == ring + m_iWritePos) {
        if (iCommittedSize <= WritableRun()) {
            AdvanceWrite(iCommittedSize);
            committed = true;
        }
    } else if (pBlock == ring && m_iWritePos >= m_iReadPos && !IsFull() && iCommittedSize <= m_iReadPos) {
        // The block did not fit at the tail: the data now ends at the old write position.
        m_iPrevDataEnd = m_iDataEnd;
        m_iDataEnd = m_iWritePos;
        m_iWritePos = 0;
        AdvanceWrite(iCommittedSize);
        committed = true;
    }
    if (committed) {
        m_bWriterBusy = false;
        FreeRetiredIfIdle();
    }
    return committed;
}

// ---- block interface: consumer ----

const uint8_t* CSafeStreamBuffer::GetBlockToRead(int32_t* piSize) {
    TRACE_FRAME("SSB::GBTR");
    TRACE_VARIABLE("m_bDataIsAvailable", &m_bDataIsAvailable, tvtBool);
    if (piSize != nullptr) *piSize = 0;
    if (!m_bOpen) return nullptr;
    CMutualExclusionLock guard(m_mutex);
    for (;;) {
        NormalizeReadPosition();
        const int32_t run = ReadableRun();
        if (run > 0) {
            m_bReaderBusy = true;
            m_pHeldReadBlock = m_pData.get() + m_iReadPos;
            if (piSize != nullptr) *piSize = run;
            return m_pHeldReadBlock;
        }
        if (m_bWriterClosed) return nullptr;
        m_bReaderWaiting.store(true, std::memory_order_release);
        guard.Unlock();
        m_evData.Wait(INFINITE);
        guard.Lock();
        m_bReaderWaiting.store(false, std::memory_order_release);
    }
}

const uint8_t* CSafeStreamBuffer::PeekBlockToRead(int32_t* piSize) {
    TRACE_FRAME("SSB::PBTR");
    if (piSize != nullptr) *piSize = 0;
    if (!m_bOpen) return nullptr;
    CMutualExclusionLock guard(m_mutex);
    NormalizeReadPosition();
    const int32_t run = ReadableRun();
    if (run <= 0) return nullptr;
    m_bReaderBusy = true;
    m_pHeldReadBlock = m_pData.get() + m_iReadPos;
    if (piSize != nullptr) *piSize = run;
    return m_pHeldReadBlock;
}

const uint8_t* CSafeStreamBuffer::PeekWrappedRun(int32_t* piSize) {
    if (piSize != nullptr) *piSize = 0;
    if (!m_bOpen) return nullptr;
    CMutualExclusionLock guard(m_mutex);
    NormalizeReadPosition();
    // Wrapped: the data runs from the read position to the data end, then from the ring start.
    if (!m_bDataIsAvailable || m_iReadPos == 0 || m_iWritePos == 0 || m_iReadPos < m_iWritePos)
        return nullptr;
    m_bReaderBusy = true;
    if (piSize != nullptr) *piSize = m_iWritePos;
    return m_pData.get();
}

bool CSafeStreamBuffer::ReleaseReadBlock(const uint8_t* pBlock, int32_t iSize) {
    TRACE_FRAME("SSB::RRB");
    CMutualExclusionLock guard(m_mutex);
    if (iSize == 0) {
        m_bReaderBusy = false;
        m_pHeldReadBlock = nullptr;
        FreeRetiredIfIdle();
        return true;
    }
    if (!m_bOpen || iSize < 0 || pBlock == nullptr) return false;
    NormalizeReadPosition();
    if (!IsAtReadPosition(pBlock) || iSize > ReadableRun()) return false;
    AdvanceRead(iSize);
    m_bReaderBusy = false;
    FreeRetiredIfIdle();
    return true;
}

bool CSafeStreamBuffer::HandleTransportData(const void* pData, int32_t iLength, int32_t /*iResult*/) {
    TRACE_FRAME("SSB::HTD");
    if (!m_bOpen || iLength <= 0 || pData == nullptr) return false;
    const auto* p = static_cast<const uint8_t*>(pData);
    CMutualExclusionLock guard(m_mutex);
    if (!m_pData) return false;
    NormalizeReadPosition();
    const uint8_t* ring = m_pData.get();
    if (IsAtReadPosition(p) && m_bDataIsAvailable) {
        if (iLength > ReadableRun()) return false;
        AdvanceRead(iLength);
        m_bReaderBusy = false;
    } else if (p == ring + m_iWritePos) {
        if (iLength > WritableRun()) return false;
        AdvanceWrite(iLength);
    } else if (p == ring && m_iWritePos >= m_iReadPos && !IsFull() && iLength <= m_iReadPos) {
        // Received in place at the ring start (the tail had no room): the data ends at the old write position.
        m_iPrevDataEnd = m_iDataEnd;
        m_iDataEnd = m_iWritePos;
        m_iWritePos = 0;
        AdvanceWrite(iLength);
    } else {
        return false;
    }
    FreeRetiredIfIdle();
    return true;
}
