// bench-links: qvx_records
// The binary packet pool against one free list under a std::mutex: each iteration takes 64 packets one
// at a time and gives them back, on one thread and on four threads sharing one pool of 2,048 packets.
// Two baselines: the bare free list, which resets one status field on return; and the same free list
// doing what the pool promises its callers (the comparison that counts): the six members a returned
// packet gets reset, the counts of packets in use, of the peak and of failed takes, and an in-use flag
// per packet so that a packet given back twice is not put on the list twice.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "records/BinaryPacketsPool.h"

namespace {

constexpr int kBatch = 64;

// The baseline: fixed packets of the same size, a singly linked free list, one mutex.
class CFreeListPool {
  public:
    struct SPacket {
        SPacket* pNext = nullptr;
        uint32_t status = 0;
        uint8_t bytes[CBinaryPacketsPool::kPacketBufferSize];
    };

    explicit CFreeListPool(int count) : m_packets(static_cast<size_t>(count)) {
        for (SPacket& packet : m_packets) {
            packet.pNext = m_pFree;
            m_pFree = &packet;
        }
    }
    SPacket* Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        SPacket* packet = m_pFree;
        if (packet != nullptr) m_pFree = packet->pNext;
        return packet;
    }
    void Return(SPacket* packet) {
        std::lock_guard<std::mutex> lock(m_mutex);
        packet->status = 0;
        packet->pNext = m_pFree;
        m_pFree = packet;
    }

  private:
    std::mutex m_mutex;
    std::vector<SPacket> m_packets;
    SPacket* m_pFree = nullptr;
};

// The free list doing the pool's work: the counts, the in-use flag and the reset of the six members.
class CCountedFreeListPool {
  public:
    struct SPacket {
        SPacket* pNext = nullptr;
        bool bInUse = false;
        bool bValid = false;
        bool bNotifyOnTransmit = false;
        bool bInlinePayload = true;
        uint32_t status = 0;
        uint32_t payloadLength = 0;
        void* pSentHandler = nullptr;
        uint8_t bytes[CBinaryPacketsPool::kPacketBufferSize];
    };

    explicit CCountedFreeListPool(int count) : m_packets(static_cast<size_t>(count)) {
        for (SPacket& packet : m_packets) {
            packet.pNext = m_pFree;
            m_pFree = &packet;
        }
    }
    SPacket* Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        SPacket* packet = m_pFree;
        if (packet == nullptr) {
            ++m_iFailed;
            return nullptr;
        }
        m_pFree = packet->pNext;
        packet->pNext = nullptr;
        packet->bInUse = true;
        if (++m_iUsed > m_iPeak) m_iPeak = m_iUsed;
        return packet;
    }
    void Return(SPacket* packet) {
        std::lock_guard<std::mutex> lock(m_mutex);
        packet->status = 0;
        packet->bValid = false;
        packet->bNotifyOnTransmit = false;
        packet->bInlinePayload = true;
        packet->payloadLength = 0;
        packet->pSentHandler = nullptr;
        if (!packet->bInUse) return;
        packet->bInUse = false;
        packet->pNext = m_pFree;
        m_pFree = packet;
        --m_iUsed;
    }

  private:
    std::mutex m_mutex;
    std::vector<SPacket> m_packets;
    SPacket* m_pFree = nullptr;
    int32_t m_iUsed = 0;
    int32_t m_iPeak = 0;
    int32_t m_iFailed = 0;
};

CBinaryPacketsPool* g_pPool = nullptr;
CFreeListPool* g_pFreeList = nullptr;
CCountedFreeListPool* g_pCountedFreeList = nullptr;

void BM_BinaryPacketsPool_TakeReturn64(benchmark::State& state) {
    if (state.thread_index() == 0) g_pPool = new CBinaryPacketsPool(CBinaryPacketsPool::kDefaultPoolSize);
    SBinaryPacketFields* taken[kBatch];
    for (auto _ : state) {
        for (auto& packet : taken) packet = g_pPool->GetAvailable();
        for (auto* packet : taken) g_pPool->ReturnPacket(packet);
        benchmark::DoNotOptimize(taken);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    if (state.thread_index() == 0) {
        delete g_pPool;
        g_pPool = nullptr;
    }
}
BENCHMARK(BM_BinaryPacketsPool_TakeReturn64)->Threads(1)->Threads(4)->UseRealTime();

// One of the plain peers, shared by the benchmark's threads through `g_pShared`.
template <class Pool>
void TakeReturn64(benchmark::State& state, Pool*& g_pShared) {
    if (state.thread_index() == 0) g_pShared = new Pool(CBinaryPacketsPool::kDefaultPoolSize);
    typename Pool::SPacket* taken[kBatch];
    for (auto _ : state) {
        for (auto& packet : taken) packet = g_pShared->Take();
        for (auto* packet : taken) g_pShared->Return(packet);
        benchmark::DoNotOptimize(taken);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    if (state.thread_index() == 0) {
        delete g_pShared;
        g_pShared = nullptr;
    }
}

void BM_FreeListUnderMutex_TakeReturn64(benchmark::State& state) {
    TakeReturn64(state, g_pFreeList);
}
BENCHMARK(BM_FreeListUnderMutex_TakeReturn64)->Threads(1)->Threads(4)->UseRealTime();

void BM_CountedFreeListUnderMutex_TakeReturn64(benchmark::State& state) {
    TakeReturn64(state, g_pCountedFreeList);
}
BENCHMARK(BM_CountedFreeListUnderMutex_TakeReturn64)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
