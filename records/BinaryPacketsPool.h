#pragma once
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "foundation/MutualExclusion.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketInterfaces.h"

class IXMLLogger;

// A fixed set of pre-built binary packets over one contiguous buffer (1600 bytes per packet), from
// which the relay core takes the packets it sends and receives into, so that packet traffic needs no
// allocation per packet. Free slots are kept on a list by index and reused last in, first out.
//
// Thread-safety: every operation may be called from any thread; one lock guards the slot table. Lock
// order: a caller's own packet lock (the relay core's) before the pool's lock; the pool never takes a
// packet's own lock. A packet's status is the caller's to change while the packet is taken.
//
// Layout: the lock has a cache line of its own, and the free list head and the counters, which every
// take and return writes, have the next one. Threads that try the lock while another holds it then
// only pull the lock's line away from the holder, not the state it is changing, so the holder is not
// slowed down by every waiter.
class alignas(64) CBinaryPacketsPool final : public IBinaryPacketsPool {
public:
    static constexpr uint32_t kPacketBufferSize = 1600;  // bytes of the shared buffer per packet
    static constexpr int32_t kDefaultPoolSize = 2048;    // the relay core's default number of packets

    // Creates the slots for `iConfiguredCount` packets (none when the memory cannot be had).
    explicit CBinaryPacketsPool(int32_t iConfiguredCount);
    // Destroys the packets and frees their memory. No packet may be in use any more.
    ~CBinaryPacketsPool() override;
    CBinaryPacketsPool(const CBinaryPacketsPool&) = delete;
    CBinaryPacketsPool& operator=(const CBinaryPacketsPool&) = delete;

    // Makes the buffer and the slots match the configured count; every slot free, counters 0. False,
    // with the pool as it was, when the memory cannot be had or a packet is in use.
    bool Create();
    // Changes the number of packets. The pool is re-created at once when no packet is in use, else at
    // the first take after every packet came back.
    void SetConfiguredCount(int32_t iCount);

    // Takes one free packet, or null (counted as a failure) when none is free. The packet keeps the
    // status and fields it had when it came back (status Avail); the caller marks it and fills it.
    SBinaryPacketFields* GetAvailable();
    // Takes between `iMinimum` and `iWanted` packets into `ppOut` (room for `iWanted`) and returns how
    // many; or takes none and returns 0 when fewer than `iMinimum` are free.
    int32_t GetMultipleAvailable(int32_t iMinimum, int32_t iWanted, SBinaryPacketFields** ppOut);
    // Gives a packet back: resets its pool-related members (status Avail, not valid, no transmit
    // notification, inline empty payload, no sent handler) and frees its slot. A packet of another pool,
    // or one already free, is only reset. Never re-creates the pool (a caller up the stack may hold
    // the packet's own lock).
    void ReturnPacket(SBinaryPacketFields* pPacket) override;
    // Takes back every packet whose status is not Avail, as ReturnPacket does; returns how many.
    int32_t ReturnAllMarkedPackets();

    // Free packets (slot count minus used); 0 without slots.
    int32_t GetAvailableCount();
    int32_t GetSlotCount();
    int32_t GetUsedCount();
    // The highest number of packets in use at once since the pool was created.
    int32_t GetPeakCount();
    // Takes that found no free packet.
    int32_t GetFailedCount();

    // Sends one record "Pool Packet" (parameters "Index", "Type", "Status") per slot at level 2, when
    // the logger takes that level. The slots are read under the lock, the records sent outside it.
    void LogPackets(IXMLLogger* pLogger);
    // Writes the state as an HTML table into `buffer` of `size` bytes: a header line (skipped when it
    // does not fit), one row per slot until a row does not fit, then the table end when it fits. A
    // piece counts only when it fits with room for a NUL. Returns the characters written.
    int32_t WriteHTMLStatus(char* buffer, int32_t size);

private:
    struct SSlot {
        int32_t iNext = -1;  // the free list link (singly linked: slots are only taken at the head)
        uint8_t bInUse = 0;
        SBinaryPacketFields packet;
    };
    struct SFree {
        void operator()(uint8_t* p) const { std::free(p); }
    };

    // Lock held for all of these.
    bool CreateLocked();
    bool ReconfigureIfIdle();
    SBinaryPacketFields* TakeSlot();
    void FreeSlot(int32_t index);
    // The slot index of `pPacket`, or -1 when it is not a packet of this pool.
    int32_t SlotIndexOf(const SBinaryPacketFields* pPacket) const;
    static void ResetForPool(SBinaryPacketFields* pPacket);

    // Read by every take and return, written only when the pool is (re-)created or reconfigured.
    int32_t m_iConfiguredCount;
    int32_t m_iSlotCount = 0;
    // The slot table: null until created.
    std::unique_ptr<SSlot[]> m_pSlots;
    std::unique_ptr<uint8_t, SFree> m_pPacketBuffer;

    alignas(64) CMutualExclusion m_lock;

    // Written by every take and return (see the layout note above).
    alignas(64) int32_t m_iFreeHead = -1;
    int32_t m_iUsed = 0;
    int32_t m_iPeak = 0;
    int32_t m_iFailed = 0;
};
