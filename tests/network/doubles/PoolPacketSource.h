#pragma once
#include <atomic>
#include <cstdint>

#include "foundation/Scheduler.h"
#include "network/BinaryPacketSource.h"
#include "network/PollingContext.h"
#include "records/BinaryPacketsPool.h"
#include "records/BinaryPacketTypes.h"

// Stands in for the relay server core as a packet stream's packet source and as the polling thread's
// owner: a real binary packet pool and a real scheduler. The test owns it (AddRef/Release only count)
// and must let it outlive the streams that use it. Its destructor aborts every queued task first, so
// that the tasks give their packets back while the pool still exists.
class PoolPacketSource : public IBinaryPacketSource, public IPollingContext {
public:
    explicit PoolPacketSource(int32_t packets = CBinaryPacketsPool::kDefaultPoolSize)
        : pool(packets), scheduler(MakeSticky<CScheduler>()) {}
    ~PoolPacketSource() override { scheduler->AbortAll(); }

    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }

    SBinaryPacketFields* AllocateBinaryPacket(uint32_t dwType) override {
        SBinaryPacketFields* p = pool.GetAvailable();
        if (!p) {
            ++failures;
            return nullptr;
        }
        Prepare(p, dwType);
        return p;
    }
    bool AllocateMultipleBinaryPackets(int32_t iCount, SBinaryPacketFields** ppOut, uint32_t dwType) override {
        if (iCount < 1 || pool.GetMultipleAvailable(iCount, iCount, ppOut) != iCount) {
            ++failures;
            return false;
        }
        for (int32_t i = 0; i < iCount; ++i) Prepare(ppOut[i], dwType);
        return true;
    }
    int32_t GetNumberOfFreePackets() override { return pool.GetAvailableCount(); }
    IScheduler* GetTaskScheduler() override { return scheduler.Get(); }
    IScheduler* GetScheduler() override { return scheduler.Get(); }

    // Runs the due tasks until none is due (bounded).
    void RunDueTasks() {
        for (int i = 0; i < 1000 && scheduler->GetNumberOfDueTasks() > 0; ++i) scheduler->Poll();
    }

    CBinaryPacketsPool pool;
    CStickyPtr<CScheduler> scheduler;
    std::atomic<int32_t> refs{0};
    std::atomic<int32_t> failures{0};

private:
    static void Prepare(SBinaryPacketFields* p, uint32_t dwType) {
        p->Reset();
        p->m_ebpsPacketStatus = ebpsLock;
        p->m_bptPacketType = dwType;
    }
};
