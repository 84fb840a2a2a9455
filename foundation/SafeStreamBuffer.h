#pragma once
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "foundation/DataTransportHandler.h"
#include "foundation/ManualResetEvent.h"
#include "foundation/MutualExclusion.h"
#include "foundation/StreamInterfaces.h"

// The hand-off queue for bytes between one producer and one consumer thread: a ring guarded by a mutex,
// with a manual-reset event that is set while data is available or the writer has closed.
//
// Two interfaces: copying (`Write`, blocking `Read`) and zero-copy blocks (allocate a block inside the
// ring, fill it, commit it; get or peek the readable block, use it in place, release it). Positions
// change only under the mutex; bytes are copied outside it. Created through AutoDeleteThreadObjectImpl
// or AutoDeleteSimpleObjectImpl.
//
// Thread-safety: one producer and one consumer at a time, plus any thread for the queries, `Reset`,
// `Reserve` and `CloseWriter`. Ring memory that is replaced while the other side may still be copying
// from it (or holds a block in it) is kept until that side is done, and the copier redoes its piece at
// the new place; `Reset` makes a reader or writer that is copying start its call over.
//
// Layout: data lies from the read position up to the write position, or, once the writer has wrapped
// (write position behind the read position), from the read position up to the data end and then from the
// ring start up to the write position. Equal positions mean empty or full: `m_bDataIsAvailable` tells.
class CSafeStreamBuffer : public IStreamReader, public IStreamWriter, public IDataTransportHandler {
public:
    CSafeStreamBuffer();
    ~CSafeStreamBuffer() override;
    CSafeStreamBuffer(const CSafeStreamBuffer&) = delete;
    CSafeStreamBuffer& operator=(const CSafeStreamBuffer&) = delete;

    // Gives the ring `iSize` bytes, keeping the stored bytes. True at once when the size is the
    // capacity; false when it is below the data end while data is stored (the stored bytes would not
    // fit) or memory cannot be had. Growing a ring whose writer has wrapped puts the stored bytes in
    // one run when the new size holds them so (the room behind them is then free to write); a block
    // allocated before the call cannot be committed after it.
    bool Reserve(int32_t iSize);
    // Frees the ring (the stored bytes are dropped); the capacity becomes 0.
    void FreeBuffer();
    // Empties the ring and reopens the stream: totals 0, writer not closed. A reader or writer copying
    // at that moment starts its call over.
    void Reset();

    // The bytes stored (readable, in any run). Read without the lock: a value the producer or the
    // consumer left by its last completed call. Any thread.
    int32_t GetDataSize() const;
    int32_t GetFreeSize();
    // The largest block that `AllocateBlock` can give now.
    int32_t GetContiguousFreeSize();
    int32_t GetCapacity();
    // The largest block that `AllocateBlock` could give once the ring were grown to `iCapacity` by
    // `Reserve` (the free room now when `iCapacity` is not above the capacity).
    int32_t GetContiguousFreeSizeWhenGrown(int32_t iCapacity);
    bool IsOpen() const { return m_bOpen.load(std::memory_order_acquire); }
    bool IsDataAvailable() const { return m_bDataIsAvailable.load(std::memory_order_acquire); }
    bool IsWriterClosed() const { return m_bWriterClosed.load(std::memory_order_acquire); }
    // Whether the consumer is blocked in Read or GetBlockToRead waiting for data: it found too little
    // under the lock and waits for the next write or CloseWriter. For diagnostics and tests; any thread.
    bool IsReaderWaiting() const { return m_bReaderWaiting.load(std::memory_order_acquire); }
    int64_t GetTotalWritten() const { return m_llTotalWritten.load(std::memory_order_relaxed); }
    int64_t GetTotalRead() const { return m_llTotalRead.load(std::memory_order_relaxed); }

    // IStreamReader. `Read` waits (no time limit) while fewer than `iMinimum` bytes were read and the
    // writer has not closed. Consumer thread only.
    int32_t Read(void* pBuffer, int32_t iMinimum, int32_t iMaximum) override;
    bool IsReadable() override;
    // IStreamWriter. `Write` copies what fits now and never waits. Producer thread only.
    int32_t Write(const void* pData, int32_t iLength) override;
    void CloseWriter() override;

    // Producer: a block of `iSize` contiguous writable bytes inside the ring, or null when the ring has
    // no such room (or `iSize` is not in 1..capacity). The block stays writable until it is committed.
    // An empty ring starts over at its start, so that the blocks written into it lie in one run.
    uint8_t* AllocateBlock(int32_t iSize);
    // As AllocateBlock, but grows the ring by `iSize` when the block does not fit and the ring holds
    // data (or `iSize` exceeds the capacity); null when the new capacity would pass `iMaximumSize`
    // (when above 0) or the ring is full.
    uint8_t* AllocateBlockResizeIfNeeded(int32_t iSize, int32_t iMaximumSize);
    // Makes the first `iCommittedSize` bytes of the block at `pBlock` readable. True for 0 bytes (no
    // change). False, with nothing changed, for a pointer that is not the allocated block, a size that
    // is negative or above `iAllocatedSize` or the room, or when the stream was reset or the ring
    // replaced since the allocation.
    bool CommitWriteBlock(const uint8_t* pBlock, int32_t iCommittedSize, int32_t iAllocatedSize);
    bool CommitWriteBlock(const uint8_t* pBlock, int32_t iSize) { return CommitWriteBlock(pBlock, iSize, iSize); }
    // Appends `iHead` bytes at `pHead` and then `iBody` bytes at `pBody` as one contiguous readable
    // block, as AllocateBlock, copy and CommitWriteBlock would; a small block takes the lock once. False,
    // with nothing changed, when the ring has no contiguous room for both, for negative lengths, or for
    // an empty block. Producer thread only.
    bool WriteBlock(const void* pHead, int32_t iHead, const void* pBody, int32_t iBody);

    // Consumer: the readable run at the read position, waiting (no time limit) until there is data or
    // the writer has closed (then null and size 0). The block stays valid until it is released.
    const uint8_t* GetBlockToRead(int32_t* piSize);
    // The same without waiting: null and size 0 when no data is available.
    const uint8_t* PeekBlockToRead(int32_t* piSize);
    // The readable run at the ring start that follows the run PeekBlockToRead gives, when the writer
    // has wrapped: null and size 0 when the data lies in one run. It stays valid while the reader holds
    // the first run and until it is released after that run (ReleaseReadBlock of the first run whole
    // moves the read position to it).
    const uint8_t* PeekWrappedRun(int32_t* piSize);
    // Consumes `iSize` bytes of the block at `pBlock`, which must be at the read position. True for 0
    // bytes; false when the pointer is not the read position or the size exceeds the readable run.
    bool ReleaseReadBlock(const uint8_t* pBlock, int32_t iSize);

    // IDataTransportHandler: a transport consumed (sent) `iLength` bytes at the read position, or
    // produced (received) them in place at the write position or the ring start. `iResult` is not
    // used. False for a pointer at none of these places or more bytes than that run holds.
    bool HandleTransportData(const void* pData, int32_t iLength, int32_t iResult) override;

private:
    struct SFree {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    using RingPtr = std::unique_ptr<uint8_t, SFree>;

    // The helpers below run with the lock held.
    bool IsFull() const { return m_iReadPos == m_iWritePos && m_bDataIsAvailable; }
    // Wraps the read position when it stands at the data end while the writer has wrapped.
    void NormalizeReadPosition();
    // The contiguous readable bytes at the read position (after NormalizeReadPosition).
    int32_t ReadableRun() const;
    // The contiguous free bytes at the write position.
    int32_t WritableRun() const;
    // Whether `p` stands for the read position: its address, or the block last handed to the reader.
    bool IsAtReadPosition(const uint8_t* p) const;
    // Moves the read position past `n` consumed bytes; clears the data flag when the ring empties.
    void AdvanceRead(int32_t n);
    // Moves the write position past `n` produced bytes; sets the data flag and the event.
    void AdvanceWrite(int32_t n);
    uint8_t* AllocateLocked(int32_t iSize);
    // Replaces the ring memory; the old one is kept while a copier may use it.
    void ReplaceRing(RingPtr ring, int32_t iCapacity);
    void FreeRetiredIfIdle();

    CMutualExclusion m_mutex;
    CManualResetEvent m_evData;
    int32_t m_iBufferMode = 0;  // 2: the ring is owned; 0: no ring
    RingPtr m_pData;
    int32_t m_iCapacity = 0;
    int32_t m_iDataEnd = 0;
    int32_t m_iPrevDataEnd = 0;
    int32_t m_iReadPos = 0;
    int32_t m_iWritePos = 0;
    std::atomic<int32_t> m_iStoredBytes{0};  // changed under the lock, read without it (GetDataSize)
    std::atomic<int64_t> m_llTotalWritten{0};
    std::atomic<int64_t> m_llTotalRead{0};
    std::atomic<bool> m_bDataIsAvailable{false};
    std::atomic<bool> m_bWriterClosed{false};
    std::atomic<bool> m_bOpen{true};
    std::atomic<bool> m_bReaderWaiting{false};
    // Set by Reset: the stream a copier was working on is gone.
    bool m_bReaderRestart = true;
    bool m_bWriterRestart = true;
    // Counts replacements of the ring memory: a copy made across one is redone at the new place.
    uint32_t m_uRingGeneration = 0;
    uint32_t m_uAllocGeneration = 0;  // the generation of the last allocated block
    // A side that is copying outside the lock or holds a block keeps replaced rings alive.
    bool m_bReaderBusy = false;
    bool m_bWriterBusy = false;
    std::vector<RingPtr> m_retiredRings;
    const uint8_t* m_pHeldReadBlock = nullptr;  // the block last given by Get/PeekBlockToRead, until released
};
