#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/IScheduler.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/Stopwatch.h"
#include "foundation/XMLLogger.h"
#include "network/BinaryPacketSource.h"
#include "network/ConnectionInterfaces.h"
#include "network/PacketNumberMap.h"
#include "network/TransportInterfaces.h"

struct SBinaryPacketFields;

// Counters of one packet stream since its last restart (see CBiPacketStream::GetStatistics).
struct SPacketStreamStatistics {
    uint32_t dwPacketsResent = 0;
    uint32_t dwMultipleAcksReceived = 0;
    uint32_t dwSingleAcksReceived = 0;
    uint32_t dwDataPacketsAccepted = 0;
    uint32_t dwDuplicateDataPackets = 0;
    uint32_t dwPacketsAcknowledged = 0;
    uint32_t dwUnknownAcks = 0;
    uint32_t dwRoundTripSamples = 0;
    uint32_t dwAppendedSends = 0;
    uint32_t dwQueuedCount = 0;       // packets in the sent map never sent yet
    uint32_t dwSentMapSize = 0;
    uint32_t dwReceiveMapSize = 0;
    uint32_t dwHighestAckListCount = 0;
    int64_t llLastRoundTripUs = 0;
    int64_t llMinRoundTripUs = 0;
    int64_t llMaxRoundTripUs = 0;
    int64_t llCurrentResendDelayUs = 0;
    uint64_t ullBytesSent = 0;        // output traffic, UDP and IPv4 headers included
    uint64_t ullPacketsSent = 0;
};

// A reliable, ordered byte stream carried in numbered binary packets over one unreliable datagram path,
// offered as an IInternetConnection so that the protocols run over UDP as over TCP.
//
// The stream owns no socket and reads none: its owner receives every datagram, parses it as a binary
// packet and calls the handler for its type (HandleDataPacket, HandleAckPacket, ...); the stream sends
// through the datagram sender the owner gives it. Packets come from the packet source's pool and every
// timed action (resends, acknowledgements, start and control packets) is a task on the source's
// scheduler.
//
// Wire protocol (binary packet types): 44 data (session, number, payload of at most 1100 bytes),
// 45 acknowledgement, 53 multiple acknowledgement (up to 200 numbers), 46 reset, 47 client start and
// 48 server start (session, window, frame size), 49 end, 54 features (bit 1 multiple acknowledgements,
// bit 2 alive packets), 62 alive. A client starts a session by repeating the client start every 2 s
// until the server start arrives; data packets are resent after (sends + 1) × the resend round trip,
// at most 5 s. The resend round trip is the round-trip
// samples smoothed as TCP's retransmission timer does (mean plus four mean deviations), at least
// 2 ms, so that a loopback path's microsecond samples do not resend whenever an acknowledgement is a
// little late; until the first sample it is the initial round trip. A packet is resent at once,
// without waiting for its resend time, when three packets sent after its last send were
// acknowledged while it was not (the peer's acknowledgements show the gap): loss costs about one
// round trip instead of a timer. One run of the resend task sends the packets acknowledgements made
// room for and those shown lost, up to 64, or one packet due by its resend time.
// A packet is first sent only while its number lies less than the window (the peer's, when smaller)
// ahead of the oldest packet not acknowledged: the peer drops a packet beyond its window
// unacknowledged, so after a loss the packets behind the gap wait for its acknowledgement instead of
// being sent only to be sent again.
//
// Created as AutoDeleteThreadObjectImpl<CBiPacketStream>; every scheduled task holds a reference.
// Thread-safety: every operation may be called from any thread. Two locks: the send lock (sent map,
// numbering, window, round-trip times) and the receive lock (receive map, read position,
// acknowledgement list); when both are needed the send lock is taken first. The datagram sender and
// the notification handlers are never called with either lock held.
class CBiPacketStream : public IInternetConnection {
public:
    static constexpr uint32_t kMaxFrameSize = 1100;                // payload bytes of one data packet
    static constexpr int64_t kInitialRoundTripUs = 500'000;        // until the first sample
    static constexpr int64_t kMaxResendDelayUs = 5'000'000;        // resends never wait longer
    static constexpr int64_t kMinResendRoundTripUs = 2'000;        // resends are timed by at least this
    static constexpr uint32_t kLostAfterLaterAcks = 3;             // later packets acknowledged: resend now
    static constexpr uint32_t kMaxGapScan = 256;                   // earlier entries an acknowledgement scans
    static constexpr uint32_t kSendsPerRun = 64;                   // first sends and lost ones in one run
    static constexpr int64_t kClientStartIntervalUs = 2'000'000;   // client start repeated this often
    static constexpr uint32_t kAckListCapacity = 200;              // numbers in one multiple acknowledgement
    static constexpr uint32_t kMaxWindow = 0xFFFF;                 // the window travels as u16
    static constexpr int32_t kDatagramHeaderBytes = 28;            // UDP and IPv4 headers, for the counters
    static constexpr int32_t kMaxPacketsOnStack = 250;             // packet pointers of one Send on the stack

    // Feature bits of the features packet.
    static constexpr uint32_t kFeatureMultipleAcks = 1;
    static constexpr uint32_t kFeatureAlive = 2;
    static constexpr uint32_t kAnnouncedFeatures = kFeatureMultipleAcks | kFeatureAlive;

    CBiPacketStream();
    ~CBiPacketStream() override;
    CBiPacketStream(const CBiPacketStream&) = delete;
    CBiPacketStream& operator=(const CBiPacketStream&) = delete;

    // --- IInternetConnection ---
    // When not disconnected: logs "Disconnecting packet stream.", drops all packets and tasks, sends
    // one end packet straight to the datagram sender, then releases the sender, the packet source and
    // the scheduler. Nothing in state disconnected.
    void Disconnect() override;
    // Payload bytes accepted by Send and not acknowledged yet.
    int32_t GetCurrentWriteQueueLength() override;
    // Queues `iLength` bytes in data packets and sends those the in-flight limit allows; the others go
    // out from the resend task as acknowledgements make room. A short write is appended to the last
    // packet when that was never sent. Returns `iLength`, or 0 when not connected, when the window has
    // no room for the packets needed, or when the pool has too few packets (nothing is kept then).
    // When accepted, `pNotify` (may be null) is told (pData, iLength, 0) once, before Send returns.
    int32_t Send(const void* pData, int32_t iLength, IDataTransportHandler* pNotify) override;
    // Copies up to `iLength` bytes of the in-order received payload. Returns the bytes copied.
    int32_t Receive(void* pBuffer, int32_t iLength) override;
    int32_t GetConnectionState() override { return m_iState.load(std::memory_order_acquire); }
    // Starts a new client session: rrStarted when the client start was scheduled, rrFailed when not.
    int32_t Reconnect() override;
    // rqsDataWaiting when the next expected packet is here; rqsEmpty when nothing was received, or
    // while connecting or connected; rqsClosed when disconnected with only out-of-order packets kept.
    int32_t GetReadQueueState() override;
    // The unread payload of the consecutive packets from the next expected one on.
    int32_t GetAvailableReadQueueLength() override;
    // When connected: the frame size times the packets a Send could take now (window room and free
    // pool packets); 0 otherwise.
    int32_t GetAvailableWriteQueueLength() override;
    // The frame size times the window.
    int32_t GetMaximalWriteQueueLength() override;
    // Microseconds since the oldest unacknowledged packet was queued; 0 when none is.
    int64_t GetOutputQueueDelayTime() override;
    const char* GetLocalAddress() override { return m_szLocalAddress.c_str(); }
    uint32_t GetLocalPort() override { return 0; }
    void SetLocalAddress(const char* szAddress) override { m_szLocalAddress = szAddress ? szAddress : ""; }
    void SetLocalInterfaceName(const char16_t* wszName) override { m_wszInterfaceName = wszName ? wszName : u""; }
    // The arguments are not used (the datagram sender holds the target). When a datagram sender is set
    // and valid, starts a new client session; true when the client start was scheduled.
    bool Connect(const char* szHost, bool bAllowNameLookup, uint32_t dwPort,
                 IConnectionProtocolManagement* pManager) override;
    // Whether more than `llMicroseconds` passed since the last valid packet from the peer.
    bool HasElapsed(int64_t llMicroseconds) override;

    // --- set-up by the owner, before the stream is used ---
    // Replaces the datagram sender (counted).
    void SetDatagramSender(IPacketsSender* pSender);
    // Replaces the packet source (counted) and takes its scheduler (counted).
    void SetPacketPool(IBinaryPacketSource* pSource);
    // Sets the window N (1 to 65535; other values are brought into that range), the wrap limit and the
    // in-flight limit (3N/4, at least 1), and makes new, empty maps. Call before the stream carries
    // packets.
    void AllocatePacketMaps(uint32_t dwFrames);
    // The logger (counted; may be null) and the peer's address for log records.
    void SetLogger(IXMLLogger* pLogger);
    void SetRemoteAddress(const char* szAddress, uint32_t dwPort);

    // --- queries ---
    bool IsCurrentSession(uint8_t bySession) const { return bySession == m_bySession.load(std::memory_order_acquire); }
    uint8_t GetSession() const { return m_bySession.load(std::memory_order_acquire); }
    bool IsServer() const { return m_bServer.load(std::memory_order_acquire); }
    // On a client: whether either numbering came within N of the 32-bit wrap (the owner then closes
    // the connection). Always false on a server.
    bool IsNumberingNearWrap();
    bool IsQueueEmpty();
    // The last round-trip time, or the time the oldest packet has waited for its acknowledgement when
    // that is longer (µs).
    int64_t GetRoundTripTime();
    uint32_t GetPeerFeatures() const { return m_dwPeerFeatures.load(std::memory_order_acquire); }
    uint32_t GetWindow() const { return m_dwLocalFrames; }
    uint32_t GetInFlightLimit();
    SPacketStreamStatistics GetStatistics();
    // Sets the running numbers of both directions, for tests of the 32-bit wrap. Call on a connected
    // stream with empty maps.
    void StartNumberingAtForTesting(uint64_t ullNextSend, uint64_t ullNextExpected);

    // --- received packets, by type (the owner parsed them; the packets stay the owner's unless said) ---
    // Type 44. True when session and state matched and the number lies inside the window (new and
    // duplicate packets alike). `*pbMayReturn` is cleared when the stream keeps the packet; `*pbStored`
    // is set for a new packet; `*pbInOrder` when that packet is the next expected one.
    bool HandleDataPacket(SBinaryPacketFields* pPacket, bool* pbMayReturn, bool* pbStored, bool* pbInOrder);
    // Type 45. True when the session matched. `*pbAllAcknowledged`: nothing is left unacknowledged;
    // `*pbAcknowledged`: a packet was removed; `*pbRoom`: the sent map is at most half the window.
    bool HandleAckPacket(SBinaryPacketFields* pPacket, bool* pbAllAcknowledged, bool* pbAcknowledged, bool* pbRoom);
    // Type 53, as HandleAckPacket for every listed number.
    bool HandleMultiAckPacket(SBinaryPacketFields* pPacket, bool* pbAllAcknowledged, bool* pbAcknowledged,
                              bool* pbRoom);
    // Type 54. True when the session matched; the peer's features are then taken.
    bool HandleFeaturesPacket(SBinaryPacketFields* pPacket);
    // Type 62. True when the session matched. On a server, an alive packet of another session is turned
    // into a reset packet and sent back (`*pbMayReturn` cleared: the stream took the packet).
    bool HandleAlivePacket(SBinaryPacketFields* pPacket, bool* pbMayReturn);
    // Type 47. On a server: starts (or, for a new session, restarts) the session and answers with the
    // server start and features packets; true. A copy of the start of the session already running (or
    // of one whose server start still waits to leave) is answered again, or left to that answer, and
    // the session goes on as it was. `*pbBegan` (optional) is set only when a session began: then, and
    // only then, the owner begins its conversation again. On a client: answers with an end packet;
    // false.
    bool HandleClientStartPacket(SBinaryPacketFields* pPacket, bool* pbBegan = nullptr);
    // Type 48. On a client of the same session: connected; true. `*pbBegan` (optional) is set only when
    // this answer connected a session that was starting; a copy of it (the server answers every copy of
    // the client start it read, and a server resumed after a pause reads several at once) changes
    // nothing. On a server: answers with an end packet; false.
    bool HandleServerStartPacket(SBinaryPacketFields* pPacket, bool* pbBegan = nullptr);
    // Type 49. Of the current session: the stream is cleared and disconnected; true.
    bool HandleEndPacket(SBinaryPacketFields* pPacket);

    // --- control packets sent on the owner's request ---
    // Whether alive packets are in use with this peer (it announced them); schedules one when so.
    bool SendAlivePacket();
    // Whether a features packet was scheduled.
    bool SendFeaturesPacket();

private:
    // Kinds of scheduled control packets; each has a pending counter.
    enum EPendingKind : uint32_t {
        pkAck = 0,
        pkReset,
        pkServerStart,
        pkEnd,
        pkMultiAck,
        pkFeatures,
        pkAlive,
        pkCount
    };

    // Sending side.
    uint32_t FrameLimit() const;
    uint32_t SendWindow() const;  // min(N, peer frames); send lock held
    int64_t GetResendDelay(uint32_t dwSendCount) const;
    // Whether a first send of `ullNumber` lies inside the peer's window counted from the oldest packet
    // not acknowledged (a packet beyond it would be dropped there unacknowledged); send lock held.
    bool InsidePeerWindow(uint64_t ullNumber) const;
    // The round trip resends are timed by (see the class comment); send lock held.
    int64_t ResendRoundTrip() const;
    // Counts the acknowledgement of `acked` (sent once, at its send time) for every earlier entry
    // sent before it, marking those it shows lost; send lock held.
    void NoteLaterAcknowledgement(uint64_t ullAckedNumber, const SStreamPacketEntry& acked);
    bool FindNextPacketToSend(int64_t llNowUs, uint64_t* pullNumber, int64_t* pllDelayUs);
    // Hands the packet to the datagram sender (no lock held); counts the output. True when all sent.
    bool SendPacket(SBinaryPacketFields* pPacket);
    // As SendPacket, through `pSender` (the stream's sender, fetched once for a run of sends; null
    // completes the send as failed).
    bool SendPacketThrough(IPacketsSender* pSender, SBinaryPacketFields* pPacket);
    // Marks the entry as with the sender and counts the send; send lock held.
    void MarkSending(SStreamPacketEntry& entry, int64_t llNowUs);
    // After SendPacket: the entry (if still there) is no longer with the sender; a failed send is
    // undone. Send lock held.
    void EndSending(uint64_t ullNumber, bool bSent);
    bool AppendToLastPacket(SStreamPacketEntry& entry, const void* pData, int32_t iLength);
    // Removes an acknowledged or cleared packet from its map's use: a packet with the sender goes back
    // to the pool when the sender is done with it, any other at once.
    static void ReleaseMapPacket(SStreamPacketEntry& entry);
    // One acknowledged number; send lock held.
    void AcknowledgeNumber(uint32_t dwNumber, int64_t llNowUs, bool* pbAcknowledged);
    void FinishAcknowledgements(bool bAcknowledged, bool* pbAllAcknowledged, bool* pbRoom);
    bool HandleAcknowledgements(SBinaryPacketFields* pPacket, bool bMultiple, bool* pbAllAcknowledged,
                                bool* pbAcknowledged, bool* pbRoom);
    void AddRoundTripSample(int64_t llSampleUs);
    // The 64-bit running number of a wire number in the sent map's range; false when none can be.
    bool SentNumberOf(uint32_t dwNumber, uint64_t* pullNumber) const;

    // Session and lifecycle.
    void Clear(int32_t iState);
    bool StartClientSession();
    bool ScheduleClientStart();
    void DetachCollaborators();
    void ApplyPeerDefaults();
    // Takes a control packet of `dwType` with the current session; null when none is free.
    SBinaryPacketFields* TakeControlPacket(uint32_t dwType);
    // Marks a built control packet Send Once and schedules it at once as a single-packet task.
    bool ScheduleSinglePacket(SBinaryPacketFields* pPacket, EPendingKind kind, const char* szName);
    // Answers a packet of another session (or an unexpected start) with a type-46 or 49 packet.
    void ScheduleAnswer(uint32_t dwType, uint8_t bySession, EPendingKind kind, const char* szName);
    bool ScheduleWithReference(IScheduledTask* pTask, int64_t llDelayUs, const char* szName, uintptr_t context1,
                               uintptr_t context2);
    void LowerPending(EPendingKind kind);
    void LogSessionMismatch(const char16_t* szText, uint8_t byPacketSession, bool bWithStatus);
    void LogStartPacket(const char16_t* szText, SBinaryPacketFields* pPacket, bool bDetailOnThisSide);

    // Receiving side.
    void AcknowledgeReceived(uint32_t dwNumber);  // receive lock held

    // Counted copies of the collaborators (a leaf lock guards the holders).
    CStickyPtr<IPacketsSender> GetSender();
    CStickyPtr<IBinaryPacketSource> GetSource();
    CStickyPtr<IScheduler> GetScheduler();

    // Tasks.
    void ExecuteResend(IScheduler*, uintptr_t, uintptr_t, bool*);
    void ExecuteSinglePacket(IScheduler*, uintptr_t context1, uintptr_t context2, bool*);
    void AbortSinglePacket(IScheduler*, uintptr_t context1, uintptr_t context2);
    void ExecuteClientStart(IScheduler*, uintptr_t, uintptr_t, bool*);
    void ExecuteAck(IScheduler*, uintptr_t, uintptr_t context2, bool*);
    void ExecuteMultiAck(IScheduler*, uintptr_t, uintptr_t, bool*);
    void ExecuteAlive(IScheduler*, uintptr_t, uintptr_t, bool*);
    void AbortReleasing(IScheduler*, uintptr_t, uintptr_t);

    static int64_t NowUs();

    // Flags and session.
    std::atomic<bool> m_bServer{true};
    bool m_bLogLocalResources = true;    // send lock
    bool m_bLogGlobalResources = true;   // send lock
    bool m_bLogTooManyAcks = true;       // receive lock
    bool m_bAcknowledged = true;         // send lock
    std::atomic<uint8_t> m_bySession;
    std::string m_szRemoteAddress;
    uint32_t m_dwRemotePort = 0;
    std::atomic<int32_t> m_aiPending[pkCount] = {};

    // Acknowledgement list (receive lock): little-endian u32 numbers, as the packet carries them.
    uint8_t m_abyAckList[kAckListCapacity * 4] = {};
    uint32_t m_dwAckListCount = 0;
    uint32_t m_dwAckListHighest = 0;

    // Numbering. Running 64-bit numbers; the wire carries their low 32 bits.
    uint64_t m_ullNextSendNumber = 0;      // send lock
    uint64_t m_ullNextExpectedNumber = 0;  // receive lock
    uint32_t m_dwReadOffset = 0;           // receive lock
    uint32_t m_dwHighestAcknowledged = 0;  // send lock

    // Window (set by AllocatePacketMaps; peer values and frame size under the send lock).
    uint32_t m_dwLocalFrames = 0;
    uint32_t m_dwWrapLimit = 0;
    uint32_t m_dwPeerFrames = 0;
    uint32_t m_dwFrameSize = kMaxFrameSize;
    uint32_t m_dwInFlightLimit = 0;
    uint32_t m_dwQueuedCount = 0;  // send lock: packets in the sent map with send count 0
    uint32_t m_dwClearGeneration = 0;  // send lock: counts Clear, so a send in progress sees it

    SPacketStreamStatistics m_stats;  // send-side counters under the send lock, receive-side under the receive lock
    std::atomic<uint32_t> m_dwPeerFeatures{0};
    int32_t m_iBytesQueued = 0;  // send lock
    std::atomic<int32_t> m_iUnansweredSends{0};

    int64_t m_llLastRoundTripUs = kInitialRoundTripUs;  // send lock
    int64_t m_llMinRoundTripUs = kInitialRoundTripUs;
    int64_t m_llMaxRoundTripUs = kInitialRoundTripUs;
    int64_t m_llMaxResendDelayUs = kMaxResendDelayUs;
    // Smoothed round trip and mean deviation, in microseconds (send lock); like the last sample they
    // outlive a restart of the session. Valid once m_bRoundTripSmoothed is set by the first sample.
    int64_t m_llSmoothedRoundTripUs = kInitialRoundTripUs;
    int64_t m_llRoundTripDeviationUs = 0;
    bool m_bRoundTripSmoothed = false;
    bool m_bLostMarked = false;  // send lock: an acknowledgement being handled marked a packet lost
    int64_t m_llCurrentResendDelayUs = 0;
    std::atomic<int32_t> m_iState{csDisconnected};

    std::unique_ptr<CPacketNumberMap> m_pSentMap;     // send lock
    std::unique_ptr<CPacketNumberMap> m_pReceiveMap;  // receive lock

    CMutualExclusion m_collaboratorsLock;  // leaf: guards the three holders below only
    CStickyPtr<IPacketsSender> m_pSender;
    CStickyPtr<IBinaryPacketSource> m_pSource;
    CStickyPtr<IScheduler> m_pScheduler;
    CStickyPtr<IXMLLogger> m_pLogger;

    CScheduledTaskMethod<CBiPacketStream> m_resendTask;
    CScheduledTaskMethod<CBiPacketStream> m_singlePacketTask;
    CScheduledTaskMethod<CBiPacketStream> m_clientStartTask;
    CScheduledTaskMethod<CBiPacketStream> m_ackTask;
    CScheduledTaskMethod<CBiPacketStream> m_multiAckTask;
    CScheduledTaskMethod<CBiPacketStream> m_aliveTask;

    std::string m_szLocalAddress;
    std::u16string m_wszInterfaceName;

    std::atomic<int64_t> m_llLastReceivedUs;  // clock reading of the last valid packet from the peer
    CStopwatch m_swStart;                     // send lock
    CStopwatch m_swAckWait;                   // send lock

    CMutualExclusion m_receiveLock;
    CMutualExclusion m_sendLock;
    // Output traffic since the last Clear (UDP and IPv4 headers included), counted without a lock.
    std::atomic<uint64_t> m_ullBytesSent{0};
    std::atomic<uint64_t> m_ullPacketsSent{0};
};
