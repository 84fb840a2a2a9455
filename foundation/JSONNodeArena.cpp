#include "foundation/JSONNodeArena.h"

#include <atomic>
#include <cstdint>
#include <new>

#include "foundation/SmallBlockCache.h"

#include "platform/Sanitizers.h"

#ifdef QVX_ADDRESS_SANITIZER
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

// What each thread keeps, in plain thread-locals (the fast paths need no guard):
// - one emptied chunk for its next parse, so a stream of small documents does not allocate a chunk
//   for every document (not under the sanitizers, which then see every chunk come and go);
// - the releases of nodes of one chunk not yet taken from its count: releasing a document releases
//   its nodes chunk by chunk, and one atomic subtraction per run of releases replaces one per node.
//   The run is given over when the thread releases a node of another chunk, when it parses, and when
//   it ends; until then that one chunk stays allocated.
// The reaper gives both back when the thread ends; releases after that are taken at once.
thread_local CJSONNodeArena::SChunk* t_pendingChunk = nullptr;
thread_local int64_t t_pendingReleases = 0;
thread_local bool t_reaperArmed = false;
thread_local bool t_threadEnded = false;
#if QVX_SMALL_BLOCK_CACHE
thread_local void* t_spareChunk = nullptr;
#endif

void FlushPendingReleases() noexcept;

struct SThreadReaper {
    ~SThreadReaper() {
        FlushPendingReleases();
        t_threadEnded = true;
#if QVX_SMALL_BLOCK_CACHE
        ::operator delete(t_spareChunk);
        t_spareChunk = nullptr;
#endif
    }
};

void ArmReaper() noexcept {
    if (t_reaperArmed) return;
    static thread_local SThreadReaper reaper;
    static_cast<void>(reaper);
    t_reaperArmed = true;
}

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
#ifdef QVX_ADDRESS_SANITIZER
    ASAN_UNPOISON_MEMORY_REGION(chunk, kBytes);
#endif
#if QVX_SMALL_BLOCK_CACHE
    if (t_spareChunk == nullptr && !t_threadEnded) {
        ArmReaper();
        t_spareChunk = chunk;
        return;
    }
#endif
    ::operator delete(chunk);
}

namespace {

void FlushPendingReleases() noexcept {
    CJSONNodeArena::SChunk* chunk = t_pendingChunk;
    if (chunk == nullptr) return;
    const int64_t releases = t_pendingReleases;
    t_pendingChunk = nullptr;
    t_pendingReleases = 0;
    CJSONNodeArena::SChunk::Drop(chunk, releases);
}

}  // namespace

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
#ifdef QVX_ADDRESS_SANITIZER
    // Slots are never reused one by one: a use after release is reported.
    ASAN_POISON_MEMORY_REGION(header, kSlotSize);
#endif
    if (chunk == t_pendingChunk) {
        ++t_pendingReleases;
        return;
    }
    if (t_threadEnded) {
        CJSONNodeArena::SChunk::Drop(chunk, 1);
        return;
    }
    FlushPendingReleases();
    ArmReaper();
    t_pendingChunk = chunk;
    t_pendingReleases = 1;
}

CJSONNodeArena::CJSONNodeArena() {
    // The chunk of the last document this thread released is most likely free by now.
    FlushPendingReleases();
}

CJSONNodeArena::~CJSONNodeArena() { CloseChunk(); }

void CJSONNodeArena::CloseChunk() {
    if (m_pChunk == nullptr) return;
    SChunk* chunk = m_pChunk;
    m_pChunk = nullptr;
    SChunk::Drop(chunk, SChunk::kOpenBias - static_cast<int64_t>(m_nCarved));
}

CJSONObjectPtr CJSONNodeArena::NewNode() {
    if (m_nOwnBlocks < kJSONOwnBlockNodes) {
        ++m_nOwnBlocks;
        return CJSONObjectPtr::Create();
    }
    if (m_pChunk == nullptr || m_nCarved == kJSONChunkNodes) {
        CloseChunk();
        m_pChunk = SChunk::Make();
        m_nCarved = 0;
    }
    unsigned char* slot = m_pChunk->Slot(m_nCarved++);
    reinterpret_cast<SBlockHeader*>(slot)->chunk = m_pChunk;
    return CJSONObjectPtr(::new (slot + kHeaderSize) Node());
}
