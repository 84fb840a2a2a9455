#include "foundation/JSONNodeArena.h"

#include <atomic>
#include <cstdint>
#include <new>

#include "foundation/SmallBlockCache.h"

#if defined(__SANITIZE_ADDRESS__)
#define QVX_JSON_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVX_JSON_POISON 1
#endif
#endif
#ifdef QVX_JSON_POISON
#include <sanitizer/asan_interface.h>
#endif

namespace {

// Every node is created as this type (CJSONObjectPtr::Create, EnsureNode, the parser).
using Node = AutoDeleteSimpleObjectImpl<CJSONObject>;

constexpr size_t kAlign = alignof(std::max_align_t);
constexpr size_t RoundUp(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// The hidden header in front of every node: the chunk the block belongs to, or null.
struct SBlockHeader {
    void* chunk;
};
constexpr size_t kHeaderSize = RoundUp(sizeof(SBlockHeader));
constexpr size_t kSlotSize = kHeaderSize + RoundUp(sizeof(Node));

SBlockHeader* HeaderOf(void* node) {
    return reinterpret_cast<SBlockHeader*>(static_cast<unsigned char*>(node) - kHeaderSize);
}

}  // namespace

// A chunk: its count, then kJSONChunkNodes slots. While the arena carves from it, the count holds
// kOpenBias minus the nodes already released; closing takes away the bias less the nodes carved, so
// from then on it is the number of live nodes, and whoever brings it to 0 frees the chunk.
struct CJSONNodeArena::SChunk {
    static constexpr int64_t kOpenBias = int64_t{1} << 40;
    static constexpr size_t kHeader = RoundUp(sizeof(std::atomic<int64_t>));
    static constexpr size_t kBytes = kHeader + kJSONChunkNodes * kSlotSize;

    std::atomic<int64_t> live{kOpenBias};

    unsigned char* Slot(size_t i) { return reinterpret_cast<unsigned char*>(this) + kHeader + i * kSlotSize; }

    static SChunk* Make();
    static void Free(SChunk* chunk) noexcept;

    // Drops `count` from the count; frees the chunk when that brings it to 0.
    static void Drop(SChunk* chunk, int64_t count) noexcept {
        if (chunk->live.fetch_sub(count, std::memory_order_acq_rel) == count) Free(chunk);
    }
};

namespace {

// Each thread keeps one emptied chunk for its next parse, so a stream of small documents does not
// allocate a chunk for every document. Not under the sanitizers, which then see every chunk come and
// go. Plain thread-locals, so the fast paths need no guard; the reaper frees the spare at thread end.
#if QVX_SMALL_BLOCK_CACHE
thread_local void* t_spareChunk = nullptr;
thread_local bool t_spareReaperArmed = false;
thread_local bool t_spareEnded = false;

struct SSpareReaper {
    ~SSpareReaper() {
        t_spareEnded = true;
        ::operator delete(t_spareChunk);
        t_spareChunk = nullptr;
    }
};
#endif

}  // namespace

CJSONNodeArena::SChunk* CJSONNodeArena::SChunk::Make() {
#if QVX_SMALL_BLOCK_CACHE
    if (void* spare = t_spareChunk) {
        t_spareChunk = nullptr;
        return new (spare) SChunk();
    }
#endif
    return new (::operator new(kBytes)) SChunk();
}

void CJSONNodeArena::SChunk::Free(SChunk* chunk) noexcept {
    chunk->~SChunk();
#ifdef QVX_JSON_POISON
    ASAN_UNPOISON_MEMORY_REGION(chunk, kBytes);
#endif
#if QVX_SMALL_BLOCK_CACHE
    if (t_spareChunk == nullptr && !t_spareEnded) {
        if (!t_spareReaperArmed) {
            static thread_local SSpareReaper reaper;
            static_cast<void>(reaper);
            t_spareReaperArmed = true;
        }
        t_spareChunk = chunk;
        return;
    }
#endif
    ::operator delete(chunk);
}

void* json_detail::TakeNodeBlock() {
    void* block = CSmallBlockCache<kSlotSize>::Take();
    static_cast<SBlockHeader*>(block)->chunk = nullptr;
    return static_cast<unsigned char*>(block) + kHeaderSize;
}

void json_detail::GiveNodeBlock(void* node) noexcept {
    SBlockHeader* header = HeaderOf(node);
    auto* chunk = static_cast<CJSONNodeArena::SChunk*>(header->chunk);
    if (chunk == nullptr) {
        CSmallBlockCache<kSlotSize>::Give(header);
        return;
    }
#ifdef QVX_JSON_POISON
    // Slots are never reused one by one: a use after release is reported.
    ASAN_POISON_MEMORY_REGION(header, kSlotSize);
#endif
    CJSONNodeArena::SChunk::Drop(chunk, 1);
}

CJSONNodeArena::~CJSONNodeArena() { CloseChunk(); }

void CJSONNodeArena::CloseChunk() {
    if (m_pChunk == nullptr) return;
    SChunk* chunk = m_pChunk;
    m_pChunk = nullptr;
    SChunk::Drop(chunk, SChunk::kOpenBias - static_cast<int64_t>(m_nCarved));
}

CJSONObjectPtr CJSONNodeArena::NewNode() {
    if (m_pChunk == nullptr || m_nCarved == kJSONChunkNodes) {
        CloseChunk();
        m_pChunk = SChunk::Make();
        m_nCarved = 0;
    }
    unsigned char* slot = m_pChunk->Slot(m_nCarved++);
    reinterpret_cast<SBlockHeader*>(slot)->chunk = m_pChunk;
    return CJSONObjectPtr(::new (slot + kHeaderSize) Node());
}
