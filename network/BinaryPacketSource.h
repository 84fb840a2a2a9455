#pragma once
#include <cstdint>

#include "foundation/IScheduler.h"
#include "foundation/Sticky.h"

struct SBinaryPacketFields;

// What the packet stream over datagrams needs of the relay server core: pooled binary packets and
// the scheduler that runs its timed work. The relay server's protocol manager implements it.
// Every operation may be called from any thread.
class IBinaryPacketSource : public virtual ISticky {
public:
    // One free packet of the pool, status Lock and type `dwType`; null when none is free (the source
    // logs the failure). The caller owns the packet until it hands it back (ReturnToPool) or to a
    // transport.
    virtual SBinaryPacketFields* AllocateBinaryPacket(uint32_t dwType) = 0;
    // `iCount` packets of type `dwType` (status Lock) into `ppOut`, all or none. False when fewer than
    // `iCount` are free (nothing is taken).
    virtual bool AllocateMultipleBinaryPackets(int32_t iCount, SBinaryPacketFields** ppOut, uint32_t dwType) = 0;
    // The number of free packets in the pool; 0 without a pool.
    virtual int32_t GetNumberOfFreePackets() = 0;
    // The scheduler the stream's tasks run on, without an added reference (the caller adds its own).
    virtual IScheduler* GetTaskScheduler() = 0;
};
