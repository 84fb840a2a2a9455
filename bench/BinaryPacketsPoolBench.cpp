// bench-links: qvx_records
// The binary packet pool against one free list under a std::mutex: each iteration takes 64 packets one
// at a time and gives them back, on one thread and on four threads sharing one pool of 2,048 packets.
// The baseline resets a status field on return as the pool does.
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

CBinaryPacketsPool* g_pPool = nullptr;
CFreeListPool* g_pFreeList = nullptr;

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

void BM_FreeListUnderMutex_TakeReturn64(benchmark::State& state) {
    if (state.thread_index() == 0) g_pFreeList = new CFreeListPool(CBinaryPacketsPool::kDefaultPoolSize);
    CFreeListPool::SPacket* taken[kBatch];
    for (auto _ : state) {
        for (auto& packet : taken) packet = g_pFreeList->Take();
        for (auto* packet : taken) g_pFreeList->Return(packet);
        benchmark::DoNotOptimize(taken);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    if (state.thread_index() == 0) {
        delete g_pFreeList;
        g_pFreeList = nullptr;
    }
}
BENCHMARK(BM_FreeListUnderMutex_TakeReturn64)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
