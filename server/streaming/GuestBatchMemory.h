#pragma once
// Memory for the guest media a polling thread stages during one dispatch of socket input: the wire
// form of each frame's body, built once and shared by every guest of the frame, and each guest's own
// few header bytes. Staged pieces point into it, so it lives until the dispatch's output has been
// written: it is emptied when the calling thread first uses it in a later batch (every guest staged
// in a batch has written its staged blocks when the batch ends; see CGuestMonitorChannel).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Not thread-safe: one per thread (ForThisThread).
class CGuestBatchMemory {
  public:
    static constexpr size_t kBlockSize = 0x40000;  // bytes of each block of memory
    static constexpr size_t kLimit = 0x800000;     // bytes one batch may take; beyond, nothing is given

    // What identifies a shared piece: the body it was laid out from (the frame's body number, never 0)
    // and the layout (the protocol's form, the bytes left to each guest, the chunk size and the
    // continuation header).
    struct SSharedKey {
        uint64_t qwBody = 0;
        uint32_t dwForm = 0;
        uint32_t dwOwnBytes = 0;
        uint32_t dwChunkSize = 0;
        uint32_t dwContinuation = 0;
        bool operator==(const SSharedKey&) const = default;
    };

    // The calling thread's memory, emptied first when `qwBatch` is not the batch it last served.
    static CGuestBatchMemory& ForThisThread(uint64_t qwBatch);

    // `iSize` bytes valid until the batch has ended, or null (0 or less, or above the batch's limit).
    uint8_t* Allocate(int64_t llSize);
    // The shared piece made for `key` in this batch (its length in `*piLength`), or null.
    const uint8_t* FindShared(const SSharedKey& key, int32_t* piLength) const;
    // Notes the shared piece made for `key` (the last few are remembered).
    void NoteShared(const SSharedKey& key, const uint8_t* pData, int32_t iLength);

  private:
    void Empty();

    struct SShared {
        SSharedKey key;
        const uint8_t* pData = nullptr;
        int32_t iLength = 0;
    };
    static constexpr size_t kRemembered = 8;

    uint64_t m_qwBatch = 0;
    std::vector<std::unique_ptr<uint8_t[]>> m_blocks;  // the first is kept between batches
    size_t m_used = 0;       // bytes used of the last block
    size_t m_lastSize = 0;   // size of the last block
    size_t m_firstSize = 0;  // size of the first block
    size_t m_total = 0;      // bytes given in this batch
    SShared m_shared[kRemembered];
    size_t m_iNextShared = 0;
};
