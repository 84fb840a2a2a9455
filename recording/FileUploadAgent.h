#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection/WebServerExtension.h"
#include "foundation/FileAccess.h"
#include "foundation/IScheduler.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/XMLLogger.h"
#include "recording/FileTransferHost.h"
#include "recording/SharedFileAccess.h"

class CMessagingConnectionContext;
struct SBinaryPacketFields;

// Sends one stored file to one peer. In binary mode it cuts the file into blocks of at most 1000 bytes,
// sends each as a file block packet (type 14 to a server node, 15 to a device) on a messaging
// conversation through the host, and keeps up to 64 blocks in flight until the receiver acknowledges
// them (types 37 and 55 reach HandleBlockAck / HandleMultipleBlocksAck); a block older than an
// acknowledged one is sent again. Until the first request that follows an all-blocks-sent message,
// each request yields one block; later requests stream the whole range. In HTTP mode it answers the request being handled on an HTTP
// conversation with "200 OK" (whole file) or "206 Partial Content" (a range) and streams the bytes as
// the connection drains: the transfer step runs on the host's storage scheduler and pauses when the
// connection's write queue is full; the conversation calls ContinueWithReadBlock when it can take
// more. Where the conversation takes file ranges (a plain socket: the bytes go out unchanged) the
// body leaves as ranges of the open file (the connection writes them with sendfile, the agent reads
// nothing); elsewhere (TLS, shared output, copy mode) the agent reads each block into a buffer sized
// to it. A range's bytes are counted, and the "done" log made, when the connection reports the
// range sent; the open file is shared by count with the ranges still queued. Created and owned by CUploadAgentsCollection (create as AutoDeleteThreadObjectImpl), which
// closes it once its activity check finds it idle.
//
// Thread-safety: every operation may be called from any thread; the agent's own lock guards its state
// and is never held while the conversation, the file system or the connection is called, so the
// conversation lock may be held by callers (the conversation's thread calls StartUpload and
// ContinueWithReadBlock under it).
class CFileUploadAgent : public IWebClientAgent, public IDataTransportHandler, public virtual ISticky {
  public:
    enum EState : int32_t { stClosed = 1, stRunning = 2, stPaused = 3 };
    enum EProtocol : int32_t { kProtocolBinary = 1, kProtocolHTTP = 2 };
    // Results of SendNextBlock.
    enum ESendResult : int32_t {
        srSent = 1,
        srNothingLeft = 2,
        srWouldNotTake = 3,
        srCannotRead = 4,
        srNoConnection = 6,
        srInvalidProtocol = 7,
        srRangesRefused = 8,  // the conversation takes no file ranges: the bytes are read and sent
    };
    static constexpr int32_t kBinaryBlockSize = 1000;  // bytes of one binary block at most
    static constexpr int32_t kWindowSlots = 64;        // blocks in flight at most
    static constexpr int32_t kHTTPBlockSize = 65536;  // bytes read and written per HTTP block
    // An HTTP body up to this size leaves with its header in one write, read from the file, rather than
    // as a file range sent behind the header.
    static constexpr int32_t kCopiedBodyLimit = 16384;
    static constexpr int32_t kBlocksPerStep = 64;     // blocks one run of the step sends at most
    static constexpr int32_t kIdleTicksToClose = 10;  // activity checks without activity
    static constexpr int32_t kMaxHeaderSize = 512;    // bytes of the HTTP reply header

    // Called by the activity check (without the agent's lock) to remove an idle agent from its
    // collection: (collection context, agent index).
    using CloseCallback = void (*)(uintptr_t context, int32_t iIndex);

    CFileUploadAgent();
    ~CFileUploadAgent() override;
    CFileUploadAgent(const CFileUploadAgent&) = delete;
    CFileUploadAgent& operator=(const CFileUploadAgent&) = delete;

    // 1 binary packets, 2 HTTP; any other value is refused (false).
    bool SetProtocol(int32_t iProtocol);
    int32_t GetProtocol() const;
    // Remembers the host (not counted: it outlives the agent) and takes counted references to its
    // storage and task schedulers.
    void SetHost(IFileTransferHost* pHost);
    void SetLogger(IXMLLogger* pLogger);
    void SetIndex(int32_t iIndex) { m_iIndex = iIndex; }
    int32_t GetIndex() const { return m_iIndex; }
    void SetCloseCallback(CloseCallback pfnCallback, uintptr_t context);
    // Stores the inactivity timeout and (re)schedules the activity check every tenth of it. With
    // `bCheckNow` false (an HTTP reply's agent, closed by its owner when StartUpload leaves it nothing
    // to do) the check is scheduled only once StartUpload leaves the transfer running.
    void SetMaxIdleTime(int64_t llMicroseconds, bool bCheckNow = true);
    int64_t GetMaxIdleTime() const;
    // Binds the agent to an HTTP conversation (counted) and makes it the conversation's web client
    // agent, so that drained output calls ContinueWithReadBlock. Call with the conversation's lock held
    // or before the conversation can call the agent. A previous conversation is detached first.
    void SetWebContext(CMessagingConnectionContext* pContext);
    // Whether the agent is bound to `pContext` (its HTTP conversation or its binary peer's).
    bool IsServing(CMessagingConnectionContext* pContext);

    // Binary mode: the conversation the blocks go to, the receiving device (0: a server node), the id
    // list copied into device packets and the transfer id the requester chose.
    void SetBinaryPeer(uint32_t dwContextId, uint32_t dwDeviceId, const std::vector<uint32_t>& ids,
                       uint32_t dwTransferId);
    // True when the agent serves no HTTP conversation, sends to conversation `dwContextId` with that
    // transfer id and exactly that id list (same count, same values in order).
    bool MatchesIdList(uint32_t dwContextId, const std::vector<uint32_t>& ids, uint32_t dwTransferId) const;
    // A block request arrived: idle ticks cleared; the first request after an all-blocks-sent
    // message allows this and every later request to stream the whole range.
    void HandleRequest();
    // Acknowledgements (binary mode): each releases its block and marks every older block still in
    // flight for resending; a paused transfer continues. False when no block was released.
    bool HandleBlockAck(int64_t llOffset);
    // `iCount` 64-bit little-endian offsets at `pOffsets`.
    bool HandleMultipleBlocksAck(int32_t iCount, const uint8_t* pOffsets);
    // Sends the file end packet (type 22): the receiver gives the transfer up. True when sent.
    bool SendFileEnd();
    // Cuts the window to three quarters when it is at least 2; whether it did.
    bool ReduceSendLimit();
    // Whether the window is below 64.
    bool HasReducedSendLimit() const;
    int32_t GetWindow() const;
    int32_t GetBlocksInFlight() const;
    uint32_t GetTransferId() const;

    // Opens the stored file `wstrDirectory`/`wstrName` below the host's folder of `iKind` for reading.
    // Refuses a file a recorder is writing, a directory or name that is not safe, anything that is not
    // a regular file and any path that leaves the kind's root through a link. False when not opened.
    bool Open(int32_t iKind, const std::u16string& wstrDirectory, const std::u16string& wstrName);
    // Open for a caller that checked the names itself: `path` is what ResolveStoredPath made of `root`
    // (the host's folder of `iKind`), `wstrDirectory` and `wstrName` (which are kept for the logs).
    // The rest is Open's: the recorder's file refused, links that leave the root refused.
    bool OpenCheckedPath(int32_t iKind, const std::u16string& root, const std::u16string& path,
                         const std::u16string& wstrDirectory, const std::u16string& wstrName);
    // Positions the transfer at `llOffset` for `llSize` bytes (0: to the end). False when no file is
    // open, the offset exceeds the file size or the position cannot be set.
    bool SetUploadLocation(int64_t llOffset, int64_t llSize);
    // Starts the transfer: writes the reply header with the first block of the range in one write,
    // then schedules the transfer step for the rest. An empty range
    // is answered with the header alone (Content-Length: 0) and the agent finishes at once. True when
    // started (or already running).
    bool StartUpload();
    // Writes the reply header; true when the connection took it. Used alone for a HEAD request.
    bool SendHTTPHeader();
    // IWebClientAgent: the connection can take more output.
    void ContinueWithReadBlock() override;
    // IDataTransportHandler: a file range the agent queued is done (`pData` is the file, `iLength` the
    // bytes that went, `iResult` 0, kTransportFileShrank, kTransportDroppedOnClose or a system error).
    // Counts the bytes; a file that shrank under the range is logged (the connection closes itself).
    // Each queued range holds a reference to the agent, given back here. Any thread, no lock held.
    bool HandleTransportData(const void* pData, int32_t iLength, int32_t iResult) override;
    // Drops the conversation: it forgets the agent as its web client agent.
    void DetachConnectionContext();
    // The conversation ended: the agent detaches and is closed by its next activity check.
    void HandleConnectionTermination();
    // Ends the transfer, closes the file, detaches and removes the agent's scheduled tasks.
    void Close();
    // Closes the traffic record's per-second interval.
    void RollPerSecondCounters();

    int32_t GetState() const;
    bool IsActive() const;
    int32_t GetIdleTicks() const;
    int64_t GetRemaining() const;
    int64_t GetFileSize() const;
    uint64_t GetBytesSent() const;

  private:
    void TaskAction(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2, bool* pbReschedule);
    void ActivityCheck(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2, bool* pbReschedule);
    void ReleaseTaskReference(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2);
    // (Re)schedules the activity check `llDelay` microseconds from now, with a reference for it.
    void ScheduleActivityCheck(IScheduler* pScheduler, int64_t llDelay);
    // Lock held on entry and on return; released while the file is read and the connection written.
    int32_t SendNextBlock();
    // Lock held on entry and on return (released while the conversation is called). Queues the next
    // range of the file (up to kHTTPBlockSize bytes) on the conversation: srSent, srWouldNotTake (the
    // output is full), srNoConnection, or srRangesRefused (send the bytes instead). The caller holds a
    // reference to the agent (the step's, or its owner's).
    int32_t SendNextRangeLocked();
    // Lock held. Whether a file is open.
    bool IsFileOpenLocked() const { return m_pFile && m_pFile->File().IsOpen(); }
    // Binary mode, lock held on entry and on return (released while reading and sending). One block:
    // the oldest marked for resend, else a new one while the window has room.
    int32_t SendNextBinaryBlock();
    // Binary mode step body (lock held). Sets `*pbReschedule` to run again at once.
    void BinaryStepLocked(bool* pbReschedule);
    // Binary half of StartUpload (the state is already running and active).
    bool StartBinaryUpload();
    // Builds a packet of `dwType` (14/15 block, 22 file end, 23/24 all-blocks-sent) for this transfer.
    bool BuildPacketLocked(uint32_t dwType, int64_t llOffset, const uint8_t* pData, int32_t iLength,
                           SBinaryPacketFields* pPacket) const;
    // Sends a control packet (file end, all-blocks-sent, empty block) with the lock released.
    bool SendControlPacketUnlocked(uint32_t dwType);
    void ResetWindowLocked();
    void ReleaseSlotLocked(int32_t iSlot);
    // Lock held. Releases the block at `llOffset`, marking older ones for resend; whether released.
    bool AcknowledgeLocked(int64_t llOffset);
    // Lock held. A released block lets a paused transfer go on: true when the caller is to run the
    // step itself (RunStepHere, without the lock; a reference is taken for it).
    bool ContinueAfterReleaseLocked(bool bReleased, const char* szName);
    void RunStepHere();
    // Lock held. Schedules the transfer step at once with a reference for it; false when not scheduled.
    bool ScheduleStepLocked(const char* szName);
    // Lock held. The transfer is over: no longer active, idle ticks at the limit. Returns the context
    // to detach (the caller detaches it once the lock is released).
    void FinishLocked();
    // Lock held. The HTTP buffer, at least `iSize` bytes (kept between blocks; not zero-filled).
    uint8_t* EnsureBufferLocked(int32_t iSize);
    // Writes the reply header and the first block of the range (up to kHTTPBlockSize bytes) in one
    // write; the header alone for an empty range or a file that cannot be read (then nothing remains).
    // True when the connection took it.
    bool SendHeaderWithFirstBlock();
    // Lock held. `iLength` bytes of the body went out: counted, idle ticks cleared, done logged.
    void CountSentLocked(int32_t iLength);
    // The 200 or 206 header; `bClosing`: the conversation ends after this reply ("Connection: close").
    std::string BuildHeaderLocked(bool bClosing) const;
    void LogText(int32_t iLevel, const char16_t* wszText);
    void LogOutsideRoot(const std::u16string& wstrDirectory, const std::u16string& wstrName);
    void LogOutsideRootLocked(const std::u16string& wstrDirectory, const std::u16string& wstrName);
    // Lock held. The conversation, for one call made with the lock released (null when detached);
    // every borrow is ended by EndBorrowLocked. The conversation's count is never changed under the
    // agent's lock: its count lock is the conversation lock, which callers of the agent may hold.
    CMessagingConnectionContext* BorrowContextLocked();
    // Lock held. Ends a borrow; returns the conversation's holder to drop (outside the lock) once it is
    // detached and no borrow is left.
    CStickyPtr<CMessagingConnectionContext> EndBorrowLocked();
    // Lock held on entry and on return. Ends a borrow; a holder it gives back is dropped with the lock
    // released for that moment.
    void EndBorrowAndDropLocked();

    mutable CMutualExclusion m_mutex;
    IFileTransferHost* m_pHost = nullptr;
    CStickyPtr<IXMLLogger> m_pLogger;
    CStickyPtr<IScheduler> m_pStorageScheduler;
    CStickyPtr<IScheduler> m_pTaskScheduler;
    CStickyPtr<CMessagingConnectionContext> m_pWebContext;
    CScheduledTaskMethod<CFileUploadAgent> m_taskStep;
    CScheduledTaskMethod<CFileUploadAgent> m_taskActivity;
    CloseCallback m_pfnClose = nullptr;
    uintptr_t m_closeContext = 0;

    // The open file (null when none), shared with the file ranges still queued.
    CStickyPtr<AutoDeleteThreadObjectImpl<CSharedFileAccess>> m_pFile;
    std::unique_ptr<uint8_t[]> m_buffer;  // HTTP: the step's bytes (and a large start's)
    int32_t m_iBufferSize = 0;
    std::u16string m_wstrName;
    std::u16string m_wstrPath;
    std::u16string m_wstrExtension;
    int64_t m_llOffset = 0;
    int64_t m_llFirstOffset = 0;
    int64_t m_llFileSize = 0;
    int64_t m_llRemaining = 0;
    int64_t m_llMaxIdleTime = 0;
    int32_t m_iPendingBytes = 0;
    int32_t m_iIdleTicks = 0;
    int32_t m_iIndex = 0;
    int32_t m_iState = stClosed;
    int32_t m_iProtocol = 0;
    bool m_bActive = false;
    bool m_bPartialContent = false;
    bool m_bContinueRequested = false;  // the connection drained while a block was being written
    bool m_bStepScheduled = false;
    bool m_bStepRunning = false;  // the step runs (it may read the file with the lock released)
    bool m_bDetached = false;     // the conversation is kept only until its borrows end
    int32_t m_iContextBorrows = 0;
    int32_t m_iRangesQueued = 0;   // file ranges queued and not yet reported done
    bool m_bFileRanges = false;    // the body goes as file ranges (decided by the first block)
    bool m_bFileShrank = false;    // a range met the file's end: nothing more is sent
    bool m_bJustOpened = false;    // Open read the size and left the position at 0 (SetUploadLocation)
    bool m_bActivityCheckDeferred = false;  // SetMaxIdleTime without the check yet (see there)
    bool m_bActivityCheckMade = false;      // the activity check was scheduled once (Close removes it)
    bool m_bStepEverScheduled = false;      // the step was scheduled once (Close removes it)
    uint64_t m_qwBytesSent = 0;
    uint64_t m_qwBytesThisSecond = 0;
    uint64_t m_qwBytesLastSecond = 0;

    // Binary mode.
    struct SUploadFileBlock {
        bool bInUse = false;
        bool bResend = false;
        int32_t iLength = 0;
        int64_t llOffset = 0;
        std::array<uint8_t, kBinaryBlockSize> data{};
    };
    std::vector<SUploadFileBlock> m_blocks;  // kWindowSlots slots, made on the first send
    // Slots in flight, oldest first (a few: a vector, which allocates nothing until the first send).
    std::vector<int32_t> m_inFlight;
    int32_t m_iWindow = kWindowSlots;
    uint32_t m_dwContextId = 0;
    uint32_t m_dwDeviceId = 0;
    uint32_t m_dwTransferId = 0;
    std::vector<uint32_t> m_ids;
    bool m_bStreamingAllowed = false;  // set by the first request after an all-blocks-sent message
    bool m_bAwaitingRequest = false;   // an all-blocks-sent message went out (the request stopwatch)
    bool m_bAllSentNotified = false;   // the all-blocks-sent message of the current range went out
};
