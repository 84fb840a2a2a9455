#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/IScheduler.h"
#include "foundation/MemBlock.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/XMLLogger.h"
#include "media/LiveCompositionTimes.h"
#include "media/MediaStreamServices.h"
#include "media/MediaStreamStatistics.h"
#include "media/PacketAssembler.h"
#include "media/StreamResendPacketsManager.h"

struct SBinaryPacketFields;
struct SMediaPacketInfo;

// The server's live view of one media channel of one device. Every media packet the relay server core
// receives for the channel goes through Update: the stream keeps it by index in its resend packets
// manager, hands packets to the core's distribution strictly in index order, asks the source
// connection for missing indexes after a gap, gives up gaps and drops packets that are too old, too
// far behind or too many, and learns the codec headers players need (H.264 parameter sets, AAC
// configuration). It also stores the stream's two target sets and per-second counters.
//
// Everything in a packet comes from a device: indexes, times, flags and payloads are untrusted. The
// store holds at most N packets, pending missing-packet requests are bounded per stream, each asks for
// at most N indexes and runs 100 ms after its gap.
//
// N (the store's limit) follows who may need the kept packets. The store is sized for three seconds
// of the channel's packet rate (its capacity, 32 to 500), and the whole capacity is the limit while a
// kept packet may be asked for: a monitor of the messaging protocols (kind 1) is a target and may ask
// for packets it missed, or the stream has asked its source for missing packets (a datagram source, or
// a device with several channels), whose answers must find the packets after the gap still kept.
// While only guests over their own streams (kind 2: RTMP, HTTP-FLV, RTSP) and recorders (kind 0) are
// targets, nothing asks for a kept packet again and the store keeps only what ordering needs: at most
// 32 packets (fewer when the capacity is smaller). A stream with no target keeps the whole capacity.
//
// Created as AutoDeleteThreadObjectImpl<CMediaStream> by the streams map. Every operation takes the
// stream's own (re-entrant) lock; every delivery to the core's distribution happens with it held, so
// the core sees one packet of a stream at a time and may call back into the stream.
//
// Lock order: a connection's locks (the receiving conversation's lock is held while a packet or a
// resend request is handed to the stream), then the streams map, then the stream, then a packet's own
// mutex. So the stream never calls a connection while holding its lock: a resend request and resent
// packets are prepared under the lock and sent after it is released, and a connection's readiness is
// asked before the lock is taken. The distribution, which runs under the lock, may only queue output
// on other connections (their output locks are taken after the stream lock and never wait for it).
class CMediaStream : public virtual ISticky {
  public:
    static constexpr int64_t kDefaultMaxPacketAgeUs = 3'000'000;  // packets older than newest - 3 s go
    static constexpr int64_t kStoreSecondsUs = 3'000'000;         // the store holds 3 s of packets
    static constexpr int32_t kMinStoreCapacity = 32;              // packets, for any rate above 0
    // The limit while no target and no source may ask for a kept packet again: packets, at most.
    static constexpr uint32_t kOrderingStoreLimit = 32;
    static constexpr int32_t kMaxStoreCapacity = 500;
    static constexpr int64_t kRequestDelayUs = 100'000;       // a gap is asked for 100 ms after it shows
    static constexpr int32_t kMaxPendingRequests = 4;         // queued missing-packet requests per stream
    static constexpr uint32_t kManyMissingPackets = 50;       // a request above this is logged
    static constexpr uint32_t kMaxParameterSetBytes = 65535;  // an SPS/PPS length is 16 bits in the header
    static constexpr uint32_t kMaxAssembledFrameBytes = 8u * 1024 * 1024;

    // Codec numbers the header extraction knows.
    static constexpr int32_t kCodecAAC = 5;
    static constexpr int32_t kCodecH264 = 7;
    // Media packet flags.
    static constexpr uint32_t kFlagFirstFragment = 0x01;
    static constexpr uint32_t kFlagParameterSet = 0x10;

    CMediaStream();
    // Releases the resources (see ReleaseResources).
    ~CMediaStream() override;
    CMediaStream(const CMediaStream&) = delete;
    CMediaStream& operator=(const CMediaStream&) = delete;

    // Set-up, by the streams map before the stream is shared. The owner and the logger are counted;
    // the logger is also given to the resend packets manager. The scheduler is counted.
    void SetOwner(IMediaRelayCore* pOwner);
    void SetLogger(IXMLLogger* pLogger);
    void SetScheduler(IScheduler* pScheduler);
    void SetMaximumPacketAge(int64_t llMicroseconds);
    void SetKey(const SMediaStreamKey& key);
    const SMediaStreamKey& GetKey() const { return m_key; }
    // Asks the owner for the codec numbers of elementary streams 0 and 1 (kept when it does not know).
    void LookupCodecs();
    // Sizes the packet store for three seconds of the owner's estimated packet rate (32 to 500; none
    // for a rate of 0). Replaces the store, returning its packets, when the wanted capacity is outside
    // half to twice the current one.
    void UpdatePacketsManager();

    // Handles one media packet received from a device: `info` read from `pPacket`, `pSource` the
    // connection it came on (null: none). Returns whether the owner keeps the packet in its reserved
    // map and the stream still holds it (the caller marks it "Send Res." when true, "Send Once" when
    // false); after false the stream holds no reference to the packet.
    bool Update(const SMediaPacketInfo& info, SBinaryPacketFields* pPacket, IMediaConnection* pSource);
    // The owner reclaims the kept packet `dwIndex` (pool exhausted): when it is not delivered yet, it
    // and the kept packets after it without a gap are delivered first. The caller releases the packet.
    void RemovePacketFromMap(uint32_t dwIndex);
    // The owner reclaims the kept packet `dwIndex` from a thread that may hold other streams' locks
    // (or this one's): never waits. When the stream's lock can be had at once and the packet was
    // already delivered, runs `take` under the lock (the owner takes the packet out of its reserved
    // map there) and, when `take` returns true, forgets the index. Nothing is delivered and no
    // connection is called. Busy: another thread holds the lock; Kept: the packet waits for delivery
    // or `take` refused.
    enum class EReclaim { Taken, Busy, Kept };
    EReclaim ReclaimDeliveredPacket(uint32_t dwIndex, const std::function<bool()>& take);
    // Sends kept packets again on `pConnection` (see CStreamResendPacketsManager). Returns how many; 0
    // when nothing is kept. The packets are picked under the stream lock and handed to the connection
    // after it is released.
    uint32_t ResendRequestedPackets(uint32_t dwFirst, uint32_t dwCount, IMediaConnection* pConnection);

    // Targets. Kind 0 goes to the first set, kinds 1 and 2 to the second. AddTarget: false (nothing
    // added) for another kind or a target already present; `pbSetWasEmpty` tells whether the set had
    // no target before. RemoveTarget returns how many were removed (0 or 1); `pbSetNowEmpty` tells
    // whether the set is empty afterwards (true for another kind). When a set becomes empty the known
    // header of the elementary stream it fed is forgotten (stream 1 for the first set, 0 for the
    // second), so the next target gets freshly extracted headers.
    bool AddTarget(const SMediaStreamTarget& target, bool* pbSetWasEmpty);
    int32_t RemoveTarget(const SMediaStreamTarget& target, bool* pbSetNowEmpty);
    int32_t GetNumberOfTargets(int32_t iKind);
    int32_t GetTotalTargets();
    bool HasNoTargets();
    void CountTargets(int32_t* pFirstSet, int32_t* pKind1, int32_t* pKind2);

    // Codec headers. GetElementaryStreamHeader gives the header's length (0 when `i` > 1 or unknown)
    // and its address, valid only while the caller holds the stream's lock (inside a delivery);
    // CopyElementaryStreamHeader copies it into `block` instead.
    int32_t GetCodec(int32_t i);
    uint32_t GetElementaryStreamHeader(int32_t i, const uint8_t** ppHeader);
    uint32_t CopyElementaryStreamHeader(int32_t i, CMemBlockPtr& block);
    // As CopyElementaryStreamHeader, for a caller that may hold other streams' locks: never waits, and
    // returns 0 also when another thread holds this stream's lock.
    uint32_t CopyElementaryStreamHeaderNoWait(int32_t i, CMemBlockPtr& block);
    // The stream whose delivery to the owner's distribution runs innermost on the calling thread (so
    // the thread holds its lock), or null outside any delivery.
    static CMediaStream* GetDeliveringStream();
    // Feeds `info` to the stream's fragment assembler; true when it now holds a whole frame, which is
    // copied into `block` (false also when the copy cannot be had).
    bool AssemblePacket(const SMediaPacketInfo& info, CMemBlockPtr& block);
    // Byte `i` of the assembled frame; false when `i` is negative or beyond it.
    bool GetAssembledByte(int32_t i, uint8_t* pByte);

    // Statistics.
    void GetStatistics(SMediaStreamStatistics& statistics);
    // As GetStatistics, for a caller that holds the stream's lock: appends the first set's targets,
    // then the second's.
    void GetStatisticsUnlocked(SMediaStreamStatistics& statistics);
    // The resend manager's kept, resent and failed counters (cleared when `bReset`); outputs untouched
    // when no packets are kept.
    void GetRouteStatistics(uint32_t* pKept, uint32_t* pResent, uint32_t* pFailed, bool bReset);
    // Once a second: the current second's count of frame-start packets becomes the previous second's.
    void NextSecond();
    uint32_t GetFrameStartsPreviousSecond();

    int64_t GetReferenceTime(bool* pbValid);
    void SetReferenceTime(int64_t llMicroseconds);
    // The last packet index and whether any packet was seen (the RTSP RTP-Info sequence).
    uint32_t GetReferenceSequence(bool* pbGotPacket);
    // State the guest-monitor distribution keeps in the stream.
    bool IsDecodableStartSeen();
    void SetDecodableStartSeen(bool bSeen);
    uint32_t GetFrameStartCount();
    void SetFrameStartCount(uint32_t dwCount);
    // Whether the video frame being assembled from pieces began at a start point (its first piece
    // carried the parameter sets, which the pieces after it do not say): noted at the first piece,
    // read when the assembly completes the frame.
    bool IsAssemblingStartPoint();
    void SetAssemblingStartPoint(bool bStartPoint);
    // The composition offsets of the stream's video pictures as live viewers get them (state created on
    // first use, fixed memory): the offset of the frame being distributed now, in µs (0 for pictures
    // output in decode order). The distribution, which runs under the stream's lock, is the one user.
    //
    // NoteVideoComposition: one call per video packet the distribution takes, in index order. A packet
    // that begins a frame starts the frame's picture (`pFrame` is the packet itself when it is a whole
    // frame); a later packet that completes the stream's assembly gives the assembled frame in
    // `pFrame` (null otherwise). The stream's decoder configuration supplies parameter sets the stream
    // does not repeat in-band. Returns the offset of the packet's frame.
    int64_t NoteVideoComposition(const uint8_t* pPacket, uint32_t dwPacketSize, bool bBeginsFrame,
                                 const uint8_t* pFrame, uint32_t dwFrameSize, int64_t llTimeUs);
    int64_t GetFrameComposition();
    // The relay server core's identifier slot (-1 at creation).
    int32_t GetIdentifier();
    void SetIdentifier(int32_t iIdentifier);
    // Whether the calling thread holds the stream's lock (for assertions in callers and tests).
    bool IsLockHeldByCurrentThread() const;
    // The last delivered index and whether one was delivered.
    uint32_t GetLastDeliveredIndex(bool* pbValid);
    // Packets kept now; the store's capacity (0 without a store); the store's limit now, N of the drop
    // loop (0 without a store; see the class comment). Kept packets above a limit that was lowered
    // (the last monitor left) are dropped by the next packet's drop loop.
    uint32_t GetKeptPacketCount();
    uint32_t GetStoreCapacity();
    uint32_t GetStoreLimit();
    int32_t GetPendingRequestCount();

    // Returns every kept packet to the owner, destroys the store, drops the owner, cancels queued
    // requests (dropping what they hold) and drops the scheduler and the logger. Afterwards Update
    // keeps nothing and returns false. Called when the last target leaves, and by the destructor.
    void ReleaseResources();

  private:
    struct SElementaryStream {
        CMemBlockPtr header;
        CMemBlockPtr sps;
        CMemBlockPtr pps;
        uint32_t dwHeaderLength = 0;
        bool bHeaderKnown = false;
        int32_t iCodec = 0;
    };

    // Marks a delivery under way on this thread; stores replaced meanwhile are kept (empty) until the
    // outermost delivery ends, because a walk further up the stack may still be inside one. While it
    // lasts the stream is this thread's delivering stream (GetDeliveringStream).
    struct SDeliveryScope {
        explicit SDeliveryScope(CMediaStream* pStream);
        ~SDeliveryScope();
        CMediaStream* m_pStream;
        CMediaStream* m_pOuterDelivering;  // the thread's delivering stream before this scope
    };

    // All with m_lock held.
    void ExtractHeaders(const SMediaPacketInfo& info, SBinaryPacketFields* pPacket);
    void ExtractAACHeader(const SMediaPacketInfo& info);
    void ExtractH264Headers(const SMediaPacketInfo& info, SBinaryPacketFields* pPacket);
    void ForgetHeader(int32_t i);
    // Hands the packet at the last delivered index and the kept ones following it without a gap on.
    void DeliverInSequence();
    // Without a store: hands the packet to the owner's distribution, with the lock held as for every
    // delivery (when it has a source). False: nothing is kept.
    bool DeliverWithoutStore(const SMediaPacketInfo& info, SBinaryPacketFields* pPacket,
                             IMediaConnection* pSource);
    // Returns the store's packets and replaces it by one of `dwCapacity` (none for 0).
    void ReplaceStore(uint32_t dwCapacity);
    int32_t WantedCapacity();
    // N: the whole capacity while a kept packet may be asked for, else at most kOrderingStoreLimit.
    uint32_t StoreLimit() const;
    void ScheduleRequest(uint32_t dwFirstMissing, IMediaConnection* pSource);
    // Lets go of the kept packet `dwIndex`: out of the store and out of the owner's reserved map.
    void FreeKeptPacket(uint32_t dwIndex);

    void ExecuteRequest(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2, bool* pbReschedule);
    // Under the lock: ends one pending request and, when indexes from `dwFirst` are still missing and
    // the source is open, builds the resend request packet ("Send Once", one pending send). Null when
    // nothing is to be sent. The caller sends it after the lock is released.
    SBinaryPacketFields* BuildResendRequest(bool bSourceOpen, uint32_t dwFirst);
    void AbortRequest(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2);

    // Sorted and without repeats. Vectors rather than sets: every delivered packet copies them into
    // its statistics, while targets come and go rarely.
    std::vector<SMediaStreamTarget> m_firstTargets;
    std::vector<SMediaStreamTarget> m_secondTargets;
    std::unique_ptr<CStreamResendPacketsManager> m_pPackets;
    CStickyPtr<IMediaRelayCore> m_pOwner;
    CStickyPtr<IXMLLogger> m_pLogger;
    CScheduledTaskMethod<CMediaStream> m_requestTask;
    CStickyPtr<IScheduler> m_pScheduler;
    SMediaStreamKey m_key;
    SElementaryStream m_streams[2];
    uint64_t m_qwLastPacketTime = 0;
    int64_t m_llReferenceTime = 0;
    int64_t m_llMaxPacketAgeUs = kDefaultMaxPacketAgeUs;
    uint32_t m_dwLastIndex = 0;
    uint32_t m_dwFrameStartCount = 0;
    uint32_t m_dwFlaggedThisSecond = 0;
    uint32_t m_dwFlaggedPreviousSecond = 0;
    uint32_t m_dwLastDeliveredIndex = 0;
    bool m_bGotPacket = false;
    bool m_bDecodableStartSeen = false;
    bool m_bAssemblingStartPoint = false;
    bool m_bReferenceTimeValid = false;
    bool m_bLastDeliveredValid = false;
    bool m_bHasSource = false;
    bool m_bSourceAsked = false;  // a gap was (or is to be) asked for from the source: whole capacity
    int32_t m_iIdentifier = -1;
    int32_t m_iPendingRequests = 0;
    int32_t m_iDeliveryDepth = 0;
    std::vector<std::unique_ptr<CStreamResendPacketsManager>> m_retiredStores;
    std::unique_ptr<CLiveCompositionTimes> m_pComposition;
    int64_t m_llFrameComposition = 0;
    CMutualExclusion m_lock;
    CPacketAssembler m_assembler;
};
