#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "foundation/XMLLogger.h"
#include "media/FixedNodeStore.h"

class CMediaStream;
class IMediaConnection;
class IMediaRelayCore;
struct SBinaryPacketFields;
struct SMediaStreamStatistics;

// Keeps, for one sender of numbered binary packets, the packets that may still be asked for again,
// ordered by index, and serves requests to send a range of them again. The packets stay owned by the
// relay server's packet pool and its reserved map: the manager only refers to them.
//
// Capacity N is fixed at construction. The map's nodes come from a store of N + 1 slots allocated on
// the first insertion, so the packet path allocates nothing afterwards; AddPacket refuses a packet
// when N are kept, so a caller that breaks its bound loses the packet, never memory.
//
// No lock of its own: the owner (a media stream) calls it under its own lock. Each kept packet's
// status is read and changed under that packet's own mutex, because a completing send changes it too.
class CStreamResendPacketsManager {
  public:
    using Map = std::map<uint32_t, SBinaryPacketFields*, std::less<uint32_t>,
                         CFixedNodeAllocator<std::pair<const uint32_t, SBinaryPacketFields*>>>;
    using iterator = Map::iterator;

    static constexpr uint32_t kMaxPacketsPerRequest = 50;  // a resend request serves its 50 newest

    // An empty manager for at most `dwCapacity` packets (at least 1).
    explicit CStreamResendPacketsManager(uint32_t dwCapacity);
    // Forgets the kept packets without returning them (call ReturnAllPackets first) and frees the store.
    ~CStreamResendPacketsManager();
    CStreamResendPacketsManager(const CStreamResendPacketsManager&) = delete;
    CStreamResendPacketsManager& operator=(const CStreamResendPacketsManager&) = delete;

    // The log sink (not counted: the owner keeps it alive while set); null for none.
    void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }
    uint32_t GetCapacity() const { return m_dwCapacity; }

    // Keeps `pPacket` under `dwIndex` and counts it as kept. Returns its position; end() when the index
    // is already kept or N packets are kept (nothing changed).
    iterator AddPacket(uint32_t dwIndex, SBinaryPacketFields* pPacket);
    // For every kept packet, in index order, asks `pCore` (when not null) to release it from its
    // reserved map when its media fields can be read; then forgets every packet.
    void ReturnAllPackets(IMediaRelayCore* pCore);

    // Hands the kept packet at `dwIndex` and every kept packet after it whose index follows without a
    // gap to `pCore`'s distribution, in order; `dwIndex` ends at the last index handed on. Nothing when
    // `dwIndex` is not kept. A packet whose media fields cannot be read is passed over silently.
    void DeliverPacketsInSequence(CMediaStream* pStream, uint32_t& dwIndex, IMediaRelayCore* pCore,
                                  SMediaStreamStatistics& statistics);
    // Hands every kept packet from `position` to the end to `pCore`'s distribution, in index order.
    void DeliverPacketsFrom(CMediaStream* pStream, iterator position, IMediaRelayCore* pCore,
                            SMediaStreamStatistics& statistics);

    // The packets one resend request hands to a connection, prepared while the owner's lock is held
    // and sent after it is released. Each is in status "Send Res." with one pending send, so the pool
    // does not take it back before that send completes (a drop meanwhile turns it into "Send Once").
    struct SResendBatch {
        SBinaryPacketFields* Packets[kMaxPacketsPerRequest] = {};
        uint32_t Count = 0;
        bool FailureCounted = false;  // the walk already counted the request as failed
    };

    // Sends again the kept packets of `dwCount` indexes from `dwFirst` on `pConnection` (only the last
    // 50 requested are served; indexes not kept are passed over). Returns the number sent. Packets not
    // idle ("Reserved") are skipped; a request not served to its end counts one failure. Nothing is
    // sent, or counted, when the connection is null or cannot take data now. Calls the connection with
    // the caller's lock held: a caller whose lock a connection may wait for uses the two steps below.
    uint32_t ResendRequestedPackets(uint32_t dwFirst, uint32_t dwCount, IMediaConnection* pConnection);
    // Logs that the connection had no room for a request (level 2, "No priority available to resend
    // datagrams").
    void LogRefusedForRoom(uint32_t dwFirst, uint32_t dwCount) { LogNoPriority(dwFirst, dwCount); }
    // Counts one request that was not served to its end (the connection refused a prepared packet).
    void CountFailedRequest() { ++m_dwFailed; }
    // First step, under the owner's lock: walks the request as ResendRequestedPackets does (logs and
    // counters included), marking each idle packet in range for one more send and putting it in
    // `batch`, without calling the connection. The caller has checked that the connection can take
    // data. Returns the number prepared.
    uint32_t PrepareResend(uint32_t dwFirst, uint32_t dwCount, SResendBatch& batch);
    // Second step, with no stream lock held: hands the prepared packets to `pConnection` in order.
    // A packet the connection refuses becomes idle again, or goes back to the pool when it was dropped
    // from the store meanwhile. Returns the number taken. Touches no manager state (the manager may be
    // gone by then).
    static uint32_t SendPrepared(SResendBatch& batch, IMediaConnection* pConnection);

    // The counters of packets kept, resent and failed requests (each output may be null); zeroes them
    // when `bClear`.
    void GetPacketsCountersStatistics(uint32_t* pKept, uint32_t* pResent, uint32_t* pFailed, bool bClear);

    // Map access for the owner.
    iterator Find(uint32_t dwIndex) { return m_map.find(dwIndex); }
    iterator LowerBound(uint32_t dwIndex) { return m_map.lower_bound(dwIndex); }
    iterator Erase(iterator position) { return m_map.erase(position); }
    bool Erase(uint32_t dwIndex) { return m_map.erase(dwIndex) != 0; }
    iterator begin() { return m_map.begin(); }
    iterator end() { return m_map.end(); }
    bool IsEmpty() const { return m_map.empty(); }
    uint32_t GetSize() const { return static_cast<uint32_t>(m_map.size()); }
    // The lowest / highest kept index; false (output untouched) when nothing is kept.
    bool GetLowestIndex(uint32_t* pIndex) const;
    bool GetHighestIndex(uint32_t* pIndex) const;
    // Node requests the fixed store could not serve (0 while the bound holds).
    uint32_t GetStoreHeapFallbacks() const { return m_pStore->GetHeapFallbacks(); }

  private:
    void LogNoPriority(uint32_t dwFirst, uint32_t dwCount);

    uint32_t m_dwCapacity;
    std::unique_ptr<CFixedNodeStore> m_pStore;  // declared before the map: destroyed after it
    Map m_map;
    uint32_t m_dwKept = 0;
    uint32_t m_dwResent = 0;
    uint32_t m_dwFailed = 0;
    IXMLLogger* m_pLogger = nullptr;
};
