#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/HttpResponse.h"
#include "foundation/MutualExclusion.h"
#include "foundation/SafeStreamBuffer.h"
#include "foundation/Sticky.h"
#include "network/ConnectionEventGate.h"
#include "network/ConnectionInterfaces.h"
#include "network/AddressResolution.h"
#include "network/OutputGathering.h"
#include "network/SocketTrafficHandler.h"
#include "platform/Socket.h"

class INetworkConnectionsProvider;

// What the listener that accepted a socket settled for it already (see CConnectionsServer), so that
// CReliableConnection::Attach does not ask the system for it again.
struct SAcceptedSocket {
    // The listener was given CReliableConnection::SetSocketOptions (Linux copies those options into
    // every socket it accepts) and the accept made the socket non-blocking.
    bool bOptionsInherited = false;
    // The listener is bound to one address: `local` is the accepted socket's own endpoint.
    bool bLocalEndpointKnown = false;
    platform::Ipv4Endpoint local;
    // Accepted just now by the caller: nothing was ever sent on it, so it takes output at once. Attach
    // then counts it writable and reports event 3 right after event 1, instead of leaving both to a
    // writable report (which would cost each accepted connection a readiness report and a re-arming of
    // its socket for input alone).
    bool bFresh = false;
};

// The TCP connection of the system. The connections provider makes it for outgoing connections (then
// Connect), the connections server for each accepted socket (then Attach). It registers its socket
// with the provider's socket traffic listener; the polling thread's readiness calls become the
// connection events of its manager: 1 connected (also when a non-blocking connect completes), 2 data
// to read, 3 all queued output handed to the system, 4 disconnected (the peer closed, the socket
// failed, or a connect attempt failed after Connect had returned true). Event 4 comes once per
// attempt; Disconnect and Abort give none.
//
// Output: each accepted Send is copied as one block (a 40-byte record and the data) into a send queue
// of at most 256 KiB, which holds memory only for what waits in it (the queue object is made by the
// first block queued, its ring starts at 16 KiB when first needed and doubles while a block does not
// fit; an emptied queue starts again at its ring's start, so that the blocks queued next lie in one
// run). The queued blocks leave with gathered writes: one system call takes the block in flight and the
// blocks behind it (at most kMaxGatheredBlocks, in the run at the queue's head and, where the ring
// wraps, on at its start); each block whose last byte went is done, and a block the system took
// in part keeps its offset and goes on at the next writable report. Every block's handler is told
// exactly once: when the block went out (result 0), when the send failed (the system error), or when
// the connection closed first (-787).
//
// Shared bytes (SendShared): an entry may refer to a counted ISharedBytes instead of holding a copy
// (its record only; the reference held by the entry): many connections queue one message text. The
// gathered write takes its bytes from the shared object in place, with the blocks around it, and a
// part the system took keeps its offset like any block. Its length counts in the queue's length as a
// copy's would, and the entry is refused when a copy would not fit the queue's bound.
//
// File ranges (SendFileRange): an entry of the queue may name a range of a counted open file instead
// of holding bytes (its record and the 8-byte offset, the file's reference held by the entry). A
// gathered write stops in front of it; at the head of the queue it is written with sendfile, from
// the file straight to the socket, and a range the system took in part keeps its offset like a block
// in flight. The file ending before the range does (it shrank) fails the entry with
// kTransportFileShrank and closes the connection as a failed send does. A range counts in the queue's
// length with its whole length until it is done, so owners that pace themselves by that length queue
// no more than the queue's size of ranges at once.
//
// Held output: a Send made on a thread that dispatches socket input (an open COutputGatheringScope),
// while the socket is writable and nothing is in flight, is queued and held back instead of written
// at once, up to kMaxHeldBlocks blocks and kMaxHeldBytes bytes; the dispatch's end writes everything
// held with one gathered write. Held blocks count in the queue's length like any queued block; when
// the write that ends the holding leaves the queue empty, event 3 follows, so an owner that saw its
// output queued hears that it went. A Send on another thread, a SendGatheredWhenIdle, a close (which
// tries to write them first, as Send would have) and a writable report all take held blocks along in
// order; nothing is held past the end of the dispatch that held it.
//
// Always created as AutoDeleteThreadObjectImpl<CReliableConnection>. Thread-safe: one lock guards the
// socket descriptor (every system call on it and its closing, so no call ever reaches a descriptor
// number that was closed and reused), the send queue and the block in flight. Events and completion
// handlers are called without that lock, so they may call back (Send, Receive, Disconnect).
class CReliableConnection : public IInternetConnection,
                            public IHttpResponseSink,
                            public ISocketTrafficHandler,
                            public IHeldOutput,
                            private IAddressResolutionHandler {
public:
    static constexpr int32_t kSendQueueSize = 0x40000;  // 262,144 bytes of queue
    static constexpr int32_t kBlockRecordSize = 40;     // the record in front of every queued block
    static constexpr int32_t kInitialSendQueueSize = 0x4000;  // the queue's first memory
    static constexpr int32_t kMaxBlockLength = kSendQueueSize - kBlockRecordSize;  // 262,104
    static constexpr int64_t kNameLookupTimeoutUs = 5'000'000;  // a lookup older than this fails the connect
    static constexpr int kSocketBufferSize = 0x40000;           // SO_SNDBUF and SO_RCVBUF
    static constexpr int32_t kMaxGatheredBlocks = 64;  // blocks one gathered write takes at most
    static constexpr int32_t kMaxHeldBlocks = kMaxGatheredBlocks;  // held back at once, at most
    static constexpr int32_t kMaxHeldBytes = 0x8000;  // 32 KiB of queue (records included) held at most

    explicit CReliableConnection(INetworkConnectionsProvider* pProvider);
    // Closes the socket as Disconnect does; queued blocks are completed with -787.
    ~CReliableConnection() override;
    CReliableConnection(const CReliableConnection&) = delete;
    CReliableConnection& operator=(const CReliableConnection&) = delete;

    // IInternetConnection (see ConnectionInterfaces.h for the common contracts).
    // Closes the socket and forgets the peer and the manager; no event.
    void Disconnect() override;
    // Bytes in the send queue, block records included (held blocks too).
    int32_t GetCurrentWriteQueueLength() override;
    // Queues `iLength` bytes (copied) as one block. Returns `iLength`, or 0 when not connected, when the
    // queue has no contiguous room, or for a length of 0 or below (which changes nothing). With the
    // socket writable and nothing in flight the queue is written at once, or, in a dispatch of socket
    // input, the block is held back to the dispatch's end (see the class comment).
    int32_t Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler) override;
    // With nothing queued or in flight, writes the pieces with one gathered system call straight from
    // the caller's memory; what the socket did not take is queued as one block (copied). A socket
    // that took everything stays writable, so its poll interest does not change. Held blocks are
    // written first; 0 when refused (output still queued after that, or not connected).
    int32_t SendGatheredWhenIdle(const void* const* ppData, const int32_t* piLength, int32_t iCount) override;
    // Reads what is there now (never waits). 0 when nothing is there; when the peer has closed, the
    // socket is closed and event 4 is delivered (once) before it returns 0.
    int32_t Receive(void* pBuffer, int32_t iLength) override;
    // One receive into the room, without asking how much is there first. 0 when nothing is there,
    // at the end of the stream and on an error: those stay on the socket for the next readiness
    // report, which closes it (HandleInput). A receive that leaves the socket empty makes the
    // following calls return 0 without a system call until the next readiness report, when the socket
    // is polled (bytes that arrive meanwhile make the level-triggered poller report it again).
    // The thread that handles the connection's events.
    int32_t ReceiveAvailable(void* pBuffer, int32_t iRoom) override;
    // Also fails (state 1, no event) a name lookup that has waited kNameLookupTimeoutUs or longer.
    int32_t GetConnectionState() override;
    int32_t Reconnect() override;
    int32_t GetReadQueueState() override;
    int32_t GetAvailableReadQueueLength() override;
    int32_t GetAvailableWriteQueueLength() override;
    int32_t GetMaximalWriteQueueLength() override { return kMaxBlockLength; }
    // Microseconds (clock ticks) the block being sent has waited since it was queued.
    int64_t GetOutputQueueDelayTime() override;
    const char* GetLocalAddress() override;
    uint32_t GetLocalPort() override { return m_dwLocalPort.load(std::memory_order_acquire); }
    void SetLocalAddress(const char* szAddress) override;
    void SetLocalInterfaceName(const char16_t* wszName) override;
    // Starts a non-blocking connect. A dotted address connects at once; a name is looked up first when
    // `bAllowNameLookup` (false and state 1 otherwise). False when the attempt failed at once (no event).
    bool Connect(const char* szHost, bool bAllowNameLookup, uint32_t dwPort,
                 IConnectionProtocolManagement* pManager) override;
    bool HasElapsed(int64_t llMicroseconds) override;
    // While connected: the next wait of the polling thread serves the connection as readable (event 2)
    // even when no new bytes arrive. False when not connected.
    bool RequestInputTurn() override;
    // Sets the socket's delayed acknowledgements (platform::SetDelayedAcknowledgement) while it is open.
    void DelayAcknowledgements() override;
    // The system error (errno) that ended the last outgoing attempt before it connected: refused,
    // unreachable, timed out, or -1 when the peer's name could not be resolved; 0 when the last
    // attempt connected or none failed yet. Any thread.
    static constexpr int32_t kNameNotResolved = -1;
    int32_t GetLastConnectError() const { return m_iLastConnectError.load(std::memory_order_acquire); }

    // Plain sockets write the file's bytes as they are: true while connected.
    bool AcceptsFileRanges() override;
    // See ConnectionInterfaces.h and the class comment. Refused (0) when not connected, for a length
    // outside 1..kMaxBlockLength, a negative offset, a file without a descriptor, or when the queue's
    // length (ranges included) would pass kSendQueueSize with output already queued.
    int32_t SendFileRange(ISharedFile* pFile, int64_t llOffset, int32_t iLength,
                          IDataTransportHandler* pHandler) override;
    // See ConnectionInterfaces.h and the class comment. Refused (0) when not connected, for an object
    // of no bytes or more than kMaxBlockLength, or when the queue's length with the entry's record and
    // bytes would pass kSendQueueSize with output already queued.
    int32_t SendShared(ISharedBytes* pBytes, IDataTransportHandler* pHandler) override;

    // IHttpResponseSink: Send without a completion handler.
    int Send(const uint8_t* data, int length) override;

    // Takes over `hSocket` (a connected socket, accepted when `bAccepted`): applies the socket options
    // (unless `accepted` says the socket inherited them), registers with the provider's socket traffic
    // listener and delivers event 1 at once, on the calling thread. Event 3 follows the first writable
    // report, or at once when `accepted` says the socket is fresh. The local endpoint is asked of the
    // system unless `accepted` gives it.
    void Attach(platform::SocketHandle hSocket, const char* szPeerAddress, uint32_t dwPeerPort, bool bAccepted,
                IConnectionProtocolManagement* pManager, const SAcceptedSocket& accepted = SAcceptedSocket());
    // Gives `hSocket` the options of every connection: keep-alive probes, kSocketBufferSize bytes of
    // buffer each way, no Nagle delay, non-blocking. A socket without one of them still works, so
    // failures are ignored. A listening socket given them passes all but the last to every socket it
    // accepts. Any thread.
    static void SetSocketOptions(platform::SocketHandle hSocket);
    // Resets the connection (the peer sees a reset, not an orderly end) and closes it as Disconnect does.
    void Abort();

    // ISocketTrafficHandler; called by the polling thread.
    uint32_t GetWantedEvents() override;
    platform::SocketHandle GetSocket() override { return m_socket.load(std::memory_order_acquire); }
    void NoteInputReport(short events) override { m_sInputReport.store(events, std::memory_order_release); }
    void* HandleInput() override;
    void ProcessInput(void*) override {}
    void HandleOutput() override;
    void HandleError() override;

    // IHeldOutput: writes the held blocks (and whatever is queued behind them); delivers event 3 when
    // that leaves the queue empty, event 4 when the write failed. Called by the holding batch.
    void WriteHeldOutput() override;

    // How many sends the system took only in part (for tests and diagnostics).
    int64_t GetPartialSendCount() const { return m_llPartialSends.load(std::memory_order_relaxed); }
    // Whether the send queue object was made: only by the first block queued (for tests and
    // diagnostics). Any thread.
    bool HasSendQueue() const { return PeekSendQueue() != nullptr; }
    // How many gathered writes of queued blocks were made (for tests and diagnostics).
    int64_t GetGatheredWriteCount() const { return m_llGatheredWrites.load(std::memory_order_relaxed); }

private:
  // One receive of at most `iLength` bytes on the connected socket into `io` (the input-ready mark
  // cleared first); false, with nothing received, when the socket is closed or not connected. With
  // `bNoteDrained`, a receive that stopped short on a polled socket marks its input drained
  // (ReceiveAvailable).
  bool ReceiveOnce(void* pBuffer, int32_t iLength, bool bNoteDrained, platform::IoResult& io);

  // The record in front of every queued block, as it lies in the queue (copied in and out, so the
  // queue needs no alignment). A bytes entry holds `iLength` bytes after its record; a file range
  // entry holds the range's 8-byte offset, and `pData` is its ISharedFile (one reference).
  // A shared bytes entry holds no bytes after its record; `pData` is its ISharedBytes (one reference).
  enum EEntryKind : int32_t { ekBytes = 0, ekFileRange = 1, ekSharedBytes = 2 };
  static constexpr int32_t kFileRangeDataSize = 8;
  struct SBlockRecord {
      const void* pData;                // the pointer given to Send, handed back to the handler
      IDataTransportHandler* pHandler;  // may be null
      int64_t llQueuedTicks;
      int32_t iLength;
      int32_t iBytesSent;
      int32_t iResult;
      int32_t iKind;  // EEntryKind
    };
    static_assert(sizeof(SBlockRecord) == kBlockRecordSize);

    enum ESendResult { srNothing = 1, srFailed = 2, srPending = 3, srSent = 4 };

    // Blocks a gathered write sent whole, whose handlers are told once the queue is consistent.
    struct SDoneBlocks {
        static constexpr int32_t kCapacity = 2 * kMaxGatheredBlocks;
        SBlockRecord records[kCapacity];
        int32_t iCount = 0;
        int32_t Room() const { return kCapacity - iCount; }
    };

    void HandleAddressResolution(const char* szAddressText, uint32_t dwAddress) override;

    // Bytes the entry takes in the queue after its record.
    static int32_t StoredLength(const SBlockRecord& record) {
        if (record.iKind == ekFileRange) return kFileRangeDataSize;
        return record.iKind == ekSharedBytes ? 0 : record.iLength;
    }
    static ISharedBytes* SharedOf(const SBlockRecord& record) {
        return static_cast<ISharedBytes*>(const_cast<void*>(record.pData));
    }
    // The bytes queued, as GetCurrentWriteQueueLength counts them (not capped). Any thread.
    int64_t QueuedLength() const;
    // Lock held. Whether the queue takes a shared bytes entry of `iLength` bytes now.
    bool HasRoomForSharedBytes(int32_t iLength) const;
    static ISharedFile* FileOf(const SBlockRecord& record) {
        return static_cast<ISharedFile*>(const_cast<void*>(record.pData));
    }
    // Queues the entry `record` with its `iStored` bytes at `pStored` and writes or holds it as Send
    // describes; false when refused. Lock not held.
    bool QueueEntry(SBlockRecord record, const void* pStored, int32_t iStored);
    // Lock held. Whether the queue takes a file range of `iLength` bytes now.
    bool HasRoomForFileRange(int32_t iLength);
    // Lock held. The file range entry `record` lying at `at` (the queue's read position) is written
    // with one sendfile: done (srSent, released from the queue into `pDone`), taken in part or not at
    // all (srPending, the entry in flight), or failed (srFailed, the entry in flight with its error).
    ESendResult WriteFileRange(SDoneBlocks* pDone, CSafeStreamBuffer* pQueue, const uint8_t* at,
                               SBlockRecord record);
    // No lock held. Tells the entry's handler, then gives back a file range's or shared bytes' reference.
    static void FinishEntry(const SBlockRecord& record);

    // Opens, binds and connects a socket to the remote address. False (state 1) when that failed.
    bool CreateAndConnectSocket();
    // State 2 → 3 and the local endpoint (`pLocal` when known, else asked of the system); true when
    // this call made the change. Lock not held.
    bool MarkConnected(const platform::Ipv4Endpoint* pLocal = nullptr);
    void FillLocalEndpoint(const platform::Ipv4Endpoint* pLocal = nullptr);  // lock held
    // The non-blocking connect ended: connected (event 1) or failed (close, event 4).
    void CompleteConnect();
    // Event 1, by the thread that marked the connection connected; for a fresh socket Attach handed
    // over (writable from the start), event 3 right after it when no output waits. No lock held.
    void ReportConnected();
    // Closes the socket (unregistered first) and completes every queued block with -787. No event.
    // `bPeerEnded`: the peer ended its stream (it may still read, as after a half-close), so what is
    // queued for it is written first as far as the socket takes it now; only the rest is dropped.
    void CloseSocket(bool bPeerEnded = false);
    // Lock held. One gathered write of the block in flight (from its offset) and the blocks queued behind
    // it, across the ring's wrap, at most kMaxGatheredBlocks and `pDone`'s room. The blocks
    // sent whole leave the queue and go to `pDone`; a block sent in part, or the first one when the
    // socket took nothing, becomes the block in flight. srSent: all asked for went (more may be queued);
    // srPending: the socket is full; srFailed: the block in flight carries the system error;
    // srNothing: nothing queued or no socket.
    ESendResult WriteQueuedBlocks(SDoneBlocks* pDone);
    // Lock held. Gathered writes while the socket takes everything, queued blocks remain and `pDone`
    // has room. Marks the socket writable after a write that went whole. The last result.
    ESendResult WriteWhileTaken(SDoneBlocks* pDone);
    // Lock held (released around each handler call). Tells the handlers of `done` in order; empties it.
    void TellDone(SDoneBlocks& done);
    // Lock held (released around the handler call). Consumes the block in flight and tells its handler.
    bool CompleteBlockInFlight();
    void AbortPendingBlocks();  // lock held
    // The send queue, or null while nothing was ever queued. Any thread.
    CSafeStreamBuffer* PeekSendQueue() const { return m_pSendQueue.load(std::memory_order_acquire); }
    // Whether the send queue holds data (false when it was never made). Any thread.
    bool IsQueueDataAvailable() const;
    // The send queue, made when there is none yet. Lock held.
    CSafeStreamBuffer* MakeSendQueueLocked();
    // A block of `iSize` bytes in the send queue (made first when there is none), its memory grown
    // (doubling, at most kSendQueueSize, the queued bytes kept) when that makes room; null when there
    // is none. Lock held.
    uint8_t* AllocateQueueBlock(int32_t iSize);
    // One step of that growth toward a block of `iSize` bytes; false when the queue cannot grow.
    // Lock held.
    bool GrowSendQueue(CSafeStreamBuffer* pQueue, int32_t iSize);
    // Appends the entry `record` and its `iStored` bytes at `pStored` to the send queue (made first when
    // there is none) as one block, the queue's memory grown as AllocateQueueBlock grows it; false when
    // there is no room. Lock held.
    bool AppendQueueEntry(const SBlockRecord& record, const void* pStored, int32_t iStored);
    // Delivers `iEvent` to the manager when the event order allows it; no lock held.
    void Notify(int32_t iEvent);
    // Hands one admitted event to the manager (nothing when there is none); no lock held.
    void DeliverEvent(int32_t iEvent);
    void Touch();

    CMutualExclusion m_mutex;
    std::atomic<platform::SocketHandle> m_socket{platform::kInvalidSocket};
    std::string m_szLocalAddress;
    std::string m_szRemoteHost;
    std::string m_szRemoteAddress;
    std::u16string m_wszLocalInterfaceName;
    std::atomic<uint32_t> m_dwLocalPort{0};
    uint32_t m_dwRemotePort = 0;
    std::atomic<bool> m_bInputReady{false};
    // A ReceiveAvailable left the polled socket empty since the last readiness report.
    std::atomic<bool> m_bInputDrained{false};
    std::atomic<bool> m_bInputTurnRequested{false};  // RequestInputTurn: event 2 at the next wait
    // The poll bits NoteInputReport gave for the next HandleInput (taken by it); 0: none.
    std::atomic<short> m_sInputReport{0};
    // Receives from the socket (counted under m_mutex), and their count when the last serving of
    // input ended (m_mutex): equal, no read took bytes a later readiness report saw.
    std::atomic<uint32_t> m_dwReceives{0};
    uint32_t m_dwReceivesServed = 0;
    std::atomic<bool> m_bWritable{false};
    // The socket came connected through Attach (not through Connect's attempt): its first writable
    // report is the drained report, whichever thread marks it connected.
    std::atomic<bool> m_bAttachedSocket{false};
    // Attach took a fresh socket (SAcceptedSocket::bFresh): writable from the start, and event 3
    // follows event 1 without a writable report.
    std::atomic<bool> m_bAttachedFresh{false};
    bool m_bAllowNameLookup = false;
    platform::Ipv4Endpoint m_remote;
    std::atomic<int64_t> m_llLastActivityTicks;
    int32_t m_iDirection = 0;  // 0 none, 1 outgoing, 2 accepted
    std::atomic<int32_t> m_iState{csDisconnected};
    SBlockRecord m_blockInFlight{};
    const uint8_t* m_pBlockInFlight = nullptr;  // where it lies in the queue; null: none in flight
    INetworkConnectionsProvider* m_pProvider;
    IConnectionProtocolManagement* m_pManager = nullptr;
    CStickyPtr<IHostAddressResolver> m_pResolver;
    // The send queue, made by the first block queued (under m_mutex) and kept, with the connection's
    // one reference, until the destructor: a connection that never sends holds none. Published
    // atomically so that the lock-free queries (the queue's length, the poll's wanted events) see it.
    std::atomic<CSafeStreamBuffer*> m_pSendQueue{nullptr};
    CConnectionEventGate m_gate;
    std::atomic<int64_t> m_llPartialSends{0};
    std::atomic<int64_t> m_llGatheredWrites{0};
    int64_t m_llLookupStartTicks = 0;  // when the pending name lookup was asked
    std::atomic<int32_t> m_iLastConnectError{0};
    // Held output (lock held to change; GetWantedEvents reads m_bHeldBack without it): blocks are held
    // for a dispatch's end, or the write of held blocks owes event 3. The blocks held since the queue
    // was last empty, the batch last registered with. (Ordered with the 4- and 1-byte members last, so
    // that the object has no padding inside: a server holds one per conversation.)
    int32_t m_iHeldBlocks = 0;
    uint64_t m_qwHoldingBatch = 0;
    int64_t m_llHoldingTicks = 0;  // when the first block held for m_qwHoldingBatch was queued
    std::atomic<bool> m_bHeldBack{false};
    // The lengths of the file ranges queued and not done yet (changed under the lock; read without it
    // by GetCurrentWriteQueueLength). At most kSendQueueSize + kMaxBlockLength.
    std::atomic<int32_t> m_iFileBytesOwed{0};
    // The lengths of the shared bytes entries queued and not done yet (as m_iFileBytesOwed). At most
    // kSendQueueSize + kMaxBlockLength.
    std::atomic<int32_t> m_iSharedBytesOwed{0};
};
