#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "foundation/MutualExclusion.h"
#include "foundation/SafeStreamBuffer.h"
#include "foundation/Sticky.h"
#include "foundation/Stopwatch.h"
#include "foundation/XMLLogger.h"
#include "media/RTCPSession.h"
#include "media/RTMPGuestChunks.h"
#include "network/OutputGathering.h"
#include "network/TransportInterfaces.h"

// One guest viewer of a device's media: an RTSP player, an RTMP player, an HTTP-FLV client or a client
// stream pushed to an outside server. It is bound to one conversation and to one video channel and/or
// one audio channel of one device. The streaming code creates it, the guest monitor channels map gives
// it its id, and the media distribution writes each packet into its buffers:
// - the send buffer holds raw bytes for the conversation, drained by FlushSendBuffer as far as the
//   conversation's output can take them (a viewer that stops reading fills only its own buffer);
// - the pending list holds blocks behind a 16-byte header (channel type, time, size, reserved) while
//   audio and video are put in time order (interleaving); a block may keep an object alive until it
//   leaves the list (a frame's body shared by the guests, which the block then only names).
// Neither holds memory until something is queued: the send buffer starts at 16 KiB when first needed,
// the pending list at 1 KiB (its blocks are small or name a shared body); each doubles while what is
// queued needs more (up to 1 MiB, the bound of each), and the send buffer gives its
// memory back whenever the viewer has caught up. A viewer that keeps up has its media written
// straight to its connection (WriteGathered), so its queue stays empty; while a polling thread
// dispatches socket input (an open COutputGatheringScope), its blocks are staged instead and leave
// with one gathered write at the dispatch's end (StageGathered, WriteHeldOutput).
//
// Created as AutoDeleteThreadObjectImpl<CGuestMonitorChannel>. Thread-safety: the configuration and
// state accessors take the channel's state lock (those the distribution calls for every frame read
// atomics instead) and may be called from any thread. The media lock
// (LockMedia) serialises the writers of one guest: its video and its audio stream deliver on different
// network threads, and each holds the media lock for the whole of one packet. The flush lock guards
// the draining of the send buffer. Lock order: media stream lock, then media lock, then flush lock,
// then the conversation's send locks; the state lock is taken alone.
class CGuestMonitorChannel : public virtual ISticky, public IHeldOutput {
  public:
    enum EDeliveryKind : int32_t { dkNone = 0, dkRTMP = 1, dkHTTPFLV = 3, dkRTSP = 4 };
    enum ETransport : int32_t { gtNone = 0, gtConnection = 1, gtUDP = 2 };
    enum EState : int32_t { gsNone = 0, gsSetUp = 1, gsPlaying = 2 };
    // One-time flags of the distribution.
    enum EFlag : uint32_t {
        gfVideoHeaderSent = 0x01,
        gfAudioHeaderSent = 0x02,
        gfSDPSent = 0x04,
        gfReferenceTimeSet = 0x08,
        gfRTMPPlayStartSent = 0x10,
        gfMetadataSent = 0x20,
        gfStartPointSeen = 0x40,
        gfStreamsJoined = 0x80,  // the guest is a target of its device's streams (started)
    };
    // RTSP tracks: 1 audio, 2 video.
    static constexpr int32_t kAudioTrack = 1;
    static constexpr int32_t kVideoTrack = 2;

    static constexpr int32_t kBufferSize = 0x100000;       // each of the two buffers, bytes, at most
    static constexpr int32_t kInitialBufferSize = 0x4000;  // the send buffer's first memory
    static constexpr int32_t kInitialPendingSize = 0x400;  // the pending list's first memory
    static constexpr int32_t kKeptBufferSize = 0x10000;    // an empty send buffer above this is freed
    static constexpr int32_t kConnectionBacklog = 0x10000;  // what a flush leaves queued in the connection, at most
    static constexpr int32_t kPendingHeaderSize = 16;      // channel type, time, size, reserved
    static constexpr int32_t kMaxReservationFailures = 3;  // the next failure empties the queue
    static constexpr int32_t kVideoClockRate = 90000;  // RTP clock of H.264 video (RFC 6184)

    // A new guest of `iDeviceId` with the given channel indexes (negative: no such track); state
    // none, no id, both buffers reserved (a failed reservation leaves a buffer that refuses blocks).
    CGuestMonitorChannel(int32_t iDeviceId, int32_t iVideoIndex, int32_t iAudioIndex);
    ~CGuestMonitorChannel() override;
    CGuestMonitorChannel(const CGuestMonitorChannel&) = delete;
    CGuestMonitorChannel& operator=(const CGuestMonitorChannel&) = delete;

    // ---- Identity and options (fixed after creation except the id) ----
    int32_t GetDeviceId() const { return m_iDeviceId; }
    int32_t GetVideoIndex() const { return m_iVideoIndex; }
    int32_t GetAudioIndex() const { return m_iAudioIndex; }
    bool HasVideo() const { return m_iVideoIndex >= 0; }
    bool HasAudio() const { return m_iAudioIndex >= 0; }
    // Set by the map when the guest is added.
    void SetId(int32_t iId) { m_iId.store(iId); }
    int32_t GetId() const { return m_iId.load(); }
    void SetMulticastAllowed(bool bAllowed) { m_bMulticastAllowed.store(bAllowed); }
    bool IsMulticastAllowed() const { return m_bMulticastAllowed.load(); }
    void SetLogger(IXMLLogger* pLogger);
    IXMLLogger* GetLogger(CStickyPtr<IXMLLogger>& holder);
    void SetStreamName(const std::string& strName);
    std::string GetStreamName();

    // ---- Delivery kind, transport, state, flags ----
    // Stores the delivery kind; kinds 1 to 3 set transport 1, kind 4 sets transport 2 when no
    // transport was chosen yet.
    void SetProtocolType(int32_t iKind);
    int32_t GetProtocolType() const { return m_iKind.load(); }
    void SetTransport(int32_t iTransport) { m_iTransport.store(iTransport); }
    int32_t GetTransport() const { return m_iTransport.load(); }
    void SetState(int32_t iState) { m_iState.store(iState); }
    int32_t GetState() const { return m_iState.load(); }
    bool HasFlag(uint32_t dwFlag) const { return (m_dwFlags.load() & dwFlag) != 0; }
    void SetFlag(uint32_t dwFlag, bool bOn);
    // Sets or clears `dwFlag` (one flag) and returns whether it was set before. Atomic.
    bool ExchangeFlag(uint32_t dwFlag, bool bOn);
    // The interleaving test: both tracks, transport 1 and a delivery kind other than RTSP.
    bool IsInterleaved() const;

    // ---- Rates and clocks ----
    // Ignored when `iRate` is 0 or less; else the period is 1000 / rate ms (video) or 1,024,000 / rate
    // ms (audio, one 1024-sample frame); the largest period keeps the greater one.
    void SetVideoFrameRate(int32_t iRate);
    void SetAudioSampleRate(int32_t iRate);
    int32_t GetVideoFrameRate();
    int32_t GetAudioSampleRate();
    int32_t GetVideoFramePeriod();
    int32_t GetAudioFramePeriod();
    int32_t GetLargestPeriod();
    // RTP clock rate of channel type `iType`: audio (2, 4) the sample rate; video (1, 3) always 90000,
    // the only clock H.264 payloads may use (players refuse others); 0 otherwise. The tracks are lined
    // up on one time by the PLAY answer's RTP-Info, not by a shared rate. Any thread, without the state
    // lock.
    int32_t GetClockRate(int32_t iType);
    void SetAudioChannels(int32_t iChannels);
    int32_t GetAudioChannels();

    // ---- Reference time and counters ----
    void SetReferenceTime(int64_t llMicroseconds);
    // The reference time; false when it is not set.
    bool GetReferenceTime(int64_t* pllMicroseconds);
    // RTSP: the media time (microseconds, presentation time) at which both of the guest's tracks
    // begin, fixed with the reference time at the guest's first frame: audio before it is left out.
    // Meaningful while the reference time is set. Any thread.
    void SetStartTime(int64_t llMicroseconds) { m_llStartTime.store(llMicroseconds); }
    int64_t GetStartTime() const { return m_llStartTime.load(); }
    void RestartClocks();
    bool AreClocksStarted();
    // Counts one sent block of `iSize` bytes.
    void CountSentData(int32_t iSize);
    int64_t GetTotalBytesSent();
    int32_t GetSentBlockCount();
    int32_t GetLargestSentBlock();
    // Clears sizes, counts, periods, reference time, one-time flags, sequence counters, the RTCP counts
    // and report times and the reservation failures, and empties both buffers; staged blocks are
    // dropped (the media lock is held, or the guest not yet shared).
    void ResetStreamState();
    // The RTP sequence counter of `iTrack` (1 audio, 2 video): one counter per track, from 0, advanced
    // once per RTP packet written for the track. Any thread, without the state lock (the media writer
    // advances it under the media lock).
    uint16_t GetSequence(int32_t iTrack);
    void SetSequence(int32_t iTrack, uint16_t wSequence);

    // ---- Tracks (RTSP) ----
    // The interleave channel of a track's RTP (its RTCP goes on the next one); -1 when the track is not
    // set up to go over the conversation. Any thread, without the state lock.
    void SetInterleaveChannel(int32_t iTrack, int32_t iChannel);
    int32_t GetInterleaveChannel(int32_t iTrack);
    // Whether the player set `iTrack` up: an interleave channel or a UDP destination port.
    bool IsTrackSetUp(int32_t iTrack);
    // The datagram sender of a track (counted into `holder`), null when none.
    IPacketsSender* GetTrackSender(int32_t iTrack, CStickyPtr<IPacketsSender>& holder);
    void SetTrackSender(int32_t iTrack, IPacketsSender* pSender);
    // The server port the SDP announced for a track (0 when none).
    void SetTrackServerPort(int32_t iTrack, int32_t iPort);
    int32_t GetTrackServerPort(int32_t iTrack);
    // Whether any track holds `iPort` as its announced server port (port round robin).
    bool HoldsServerPort(int32_t iPort);
    // Stores the destination of a track and aims its sender there (when it has one).
    void SetTrackDestination(int32_t iTrack, const std::string& strAddress, int32_t iPort);
    int32_t GetTrackDestinationPort(int32_t iTrack);
    // The URL the player set a track up with (its SETUP request URL), named again in the PLAY answer's
    // RTP-Info so that the player finds the track; empty before SETUP.
    void SetTrackURL(int32_t iTrack, const std::string& strURL);
    std::string GetTrackURL(int32_t iTrack);
    // The URL the player asked DESCRIBE with, as it wrote it (the base of the SDP's track controls).
    void SetDescribeURL(const std::string& strURL);
    std::string GetDescribeURL();
    // How the guest's audio travels in FLV (RTMP, HTTP-FLV): the first byte of its audio bodies
    // (FLVAudioFormatByte), kFLVAudioNone when FLV cannot state the device's codec (the guest then
    // gets no audio), 0 while not decided. Any thread.
    static constexpr int32_t kFLVAudioNone = -1;
    void SetFLVAudioFormat(int32_t iFormat) { m_iFLVAudioFormat.store(iFormat); }
    int32_t GetFLVAudioFormat() const { return m_iFLVAudioFormat.load(); }
    // The RTCP of the guest's RTSP tracks: sender reports, UDP report ports, reports read. Lives as long
    // as the guest; thread-safe on its own.
    CRTCPSession& GetRTCP() { return m_rtcp; }
    // The CSeq of the request whose answer the distribution sends (DESCRIBE).
    void SetPendingCSeq(int32_t iCSeq) { m_iPendingCSeq.store(iCSeq); }
    int32_t GetPendingCSeq() const { return m_iPendingCSeq.load(); }

    // ---- Conversation ----
    // A conversation's reference count is guarded by its conversation lock, so taking a reference may
    // wait for a thread that reads the conversation. The guest therefore keeps every conversation it
    // was ever given (counted) until it is destroyed: PeekConnectionContext hands out the current one
    // without counting, valid while the caller holds the guest, and no reference is taken under the
    // guest's locks.
    void SetConnectionContext(CMessagingConnectionContext* pContext);
    // The current conversation, counted into `holder` (the reference is taken outside the guest's
    // locks; it may wait for the conversation lock: not for the media distribution).
    CMessagingConnectionContext* GetConnectionContext(CStickyPtr<CMessagingConnectionContext>& holder);
    // The current conversation, not counted (null when none). Any thread, never waits for it.
    CMessagingConnectionContext* PeekConnectionContext();
    // Stops using the conversation when it is `pContext` (it stays referenced until the guest goes).
    void ClearConnectionContext(CMessagingConnectionContext* pContext);
    // The conversations an automatic connection made to serve this guest (one per local address it
    // connects through): each counts one user. Any thread.
    int32_t AddUser() { return ++m_iUsers; }
    int32_t GetUserCount() const { return m_iUsers.load(); }

    // ---- Buffers ----
    // The lock that serialises the media writers of this guest (see the class comment).
    CMutualExclusion& GetMediaLock() { return m_mutexMedia; }
    CSafeStreamBuffer* GetSendBuffer() { return m_pSendBuffer.Get(); }
    // Writes `iLength` bytes into the send buffer as one block. When the block cannot be reserved the
    // failure is counted; from the fourth consecutive failure the slow viewer loses the whole blocks
    // it had queued: the block its conversation has taken in part stays (its rest goes out first, so
    // the viewer never gets a cut message, tag or RTP packet), every later one is dropped, video waits
    // for the next start point (the start-point flag is cleared) and the block is tried once more.
    // Such an episode is logged once ("Guest monitor send buffer overflow") and counted
    // (GetOverflowDrops); it ends once the viewer has taken everything queued. Should the buffer hold
    // more untracked blocks than the reader's, nothing is dropped (the block is refused). False when it was
    // not written. Media lock held.
    // Staged blocks go first (see StageGathered).
    bool WriteToSendBuffer(const void* pData, int32_t iLength);
    // One block given as pieces (at most 16, `iCount`), as WriteToSendBuffer would write their
    // joined bytes. While the send buffer is empty and the conversation holds no output, the pieces go
    // straight to the connection with one gathered write from the caller's memory (nothing copied,
    // nothing queued); otherwise they are queued under WriteToSendBuffer's rules. Staged blocks go
    // first. Media lock held.
    bool WriteGathered(const void* const* ppData, const int32_t* piLength, int32_t iCount);
    // Output gathered over one dispatch of socket input: while the calling thread has an output
    // gathering batch open and the guest has nothing queued, one block given as pieces (at most
    // kMaxStagedPieces) is staged, not written: the guest is held in the batch (one reference) and
    // every block staged until the batch ends leaves with one gathered write then, so a viewer fed
    // several frames by one dispatch costs one system call. The pieces are not copied: they must stay
    // valid and unchanged until the calling thread's batch has ended. Staged blocks of another
    // batch, or too many pieces, are written first. Without a batch, or with bytes queued, the block
    // is written as WriteGathered writes it. False when the block was not written or staged. A staged
    // block the socket then does not take is queued as WriteToSendBuffer queues it; when that fails,
    // video waits for the next start point and the loss is logged. Media lock held.
    static constexpr int32_t kMaxStagedPieces = 16;
    bool StageGathered(const void* const* ppData, const int32_t* piLength, int32_t iCount, bool bVideo);
    // Whether blocks are staged (then nothing is queued in the send buffer). Media lock held.
    bool HasStagedOutput() const { return m_iStagedBlocks > 0; }
    // Writes the staged blocks now (see StageGathered). True when nothing was staged or the
    // connection took them all; false when they were queued in the send buffer (or lost). Media lock held.
    bool WriteStaged();
    // The end of the batch the guest was held in: writes its staged blocks and drains the send
    // buffer. Takes the media lock; called by the batch with no lock held.
    void WriteHeldOutput() override;
    int32_t GetReservationFailures() const { return m_iReservationFailures.load(); }
    // Times queued blocks were dropped for a viewer that did not read. Any thread.
    uint32_t GetOverflowDrops() const { return m_dwOverflowDrops.load(); }
    // A video start point (a key frame with its parameter sets) is about to be written for this
    // guest at monotonic time `llNowUs`. A viewer whose reader has not yet reached a start point
    // queued kSkipBehindUs or more ago is more than a key-frame interval and that long behind: the
    // whole blocks queued for it (send buffer and pending list) are dropped, as an overflow drops them
    // (logged once an episode, "Guest monitor send buffer overflow"; the block the reader has taken in
    // part stays), so that it resumes at this start point instead of falling further behind; the
    // start-point flag is set again. So what a slow viewer holds is bounded by about kSkipBehindUs
    // of its stream (and a key-frame interval), well below the buffers' bound, while a reader that
    // pauses for less keeps every frame. Returns whether blocks were dropped. Media lock held.
    static constexpr int64_t kSkipBehindUs = 2'000'000;
    bool SkipBacklogAtStartPoint(int64_t llNowUs);
    // Pending list: a block with room for `iSize` bytes behind the 16-byte header (`iType`, `llTime`
    // low 32 bits ignored: the time is kept whole in words 1 and 4), or null: `iSize` + 16 above 1 MiB,
    // or no room three times in a row (the fourth failure empties the list, whole blocks, clears the
    // start-point flag so that video resumes at the next start point, and tries again).
    uint8_t* PrepareToWritePacket(int32_t iType, int64_t llTime, int32_t iSize);
    // Makes the prepared block of `iSize` bytes pending. `keep` (may be null) stays held until the
    // block leaves the list (ReleaseSentPacket, or an emptying of the list): what the block's bytes
    // point to stays valid while it is pending.
    bool CommitPacket(uint8_t* pData, int32_t iSize, std::shared_ptr<const void> keep = nullptr);
    // The oldest pending block: its data (null when none) with type, time and size.
    const uint8_t* PeekNextPacket(int32_t* piType, int64_t* pllTime, int32_t* piSize);
    // Removes the oldest pending block (`pData` from PeekNextPacket).
    bool ReleaseSentPacket(const uint8_t* pData, int32_t iSize);
    int32_t GetPendingCount() const { return m_iPendingCount.load(); }
    // The pending list's memory, bytes (0 before its first block). Any thread.
    int32_t GetPendingCapacity() const { return m_pPendingList->GetCapacity(); }
    // The RTMP chunk stream times of this guest's media (media lock held). They are forgotten
    // whenever the send buffer is emptied, since the player never receives what it held.
    CRTMPGuestChunkTimes& GetRTMPChunkTimes();
    // The monotonic time (microseconds) of the last media packet the distribution handled for this
    // guest; 0 before the first. Any thread.
    void NoteMediaActivity(int64_t llNowUs) { m_llLastMediaUs.store(llNowUs); }
    int64_t GetLastMediaActivity() const { return m_llLastMediaUs.load(); }
    // Drains the send buffer into the conversation as far as its output can take it now, leaving at most
    // kConnectionBacklog bytes queued in the connection itself. Returns the
    // bytes written. A failed write is logged ("Failed to flush guest monitor send buffer") and the
    // bytes stay queued. Any thread; takes the flush lock.
    int32_t FlushSendBuffer();

  private:
    struct STrack {
        std::atomic<int32_t> iInterleave{-1};  // written under the state lock, read without it
        int32_t iServerPort = 0;
        int32_t iDestinationPort = 0;
        std::string strDestination;
        std::string strURL;
        CStickyPtr<IPacketsSender> sender;
        std::atomic<uint16_t> wSequence{0};  // see GetSequence
    };
    STrack* Track(int32_t iTrack);  // the entry of a track (its other members under the state lock)

    const int32_t m_iDeviceId;
    const int32_t m_iVideoIndex;
    const int32_t m_iAudioIndex;
    std::atomic<int32_t> m_iId{0};
    std::atomic<int32_t> m_iUsers{0};
    std::atomic<int32_t> m_iFLVAudioFormat{0};
    std::atomic<int32_t> m_iKind{dkNone};
    std::atomic<int32_t> m_iTransport{gtNone};
    std::atomic<int32_t> m_iState{gsNone};
    std::atomic<uint32_t> m_dwFlags{0};
    std::atomic<bool> m_bMulticastAllowed{true};
    std::atomic<int32_t> m_iPendingCSeq{0};
    std::atomic<int32_t> m_iReservationFailures{0};
    std::atomic<int32_t> m_iPendingFailures{0};
    std::atomic<int32_t> m_iPendingCount{0};
    std::atomic<int64_t> m_llLastMediaUs{0};
    std::atomic<uint32_t> m_dwSendResets{0};  // times the send buffer was emptied
    // Read by the media distribution for every frame, so kept out of the state lock: the reference
    // time (valid while gfReferenceTimeSet is set, which is set after it), the clocks' start, and the
    // sent-data counts.
    std::atomic<int64_t> m_llReferenceTime{0};
    std::atomic<int64_t> m_llStartTime{0};
    std::atomic<bool> m_bClocksStarted{false};
    std::atomic<int64_t> m_llBytesSent{0};
    std::atomic<int32_t> m_iLastBlock{0};
    std::atomic<int32_t> m_iLargestBlock{0};
    std::atomic<int32_t> m_iBlockCount{0};

    CMutualExclusion m_mutexState;  // guards everything below up to the buffers
    int32_t m_iFrameRate = 0;
    int32_t m_iFramePeriod = 0;
    std::atomic<int32_t> m_iSampleRate{0};  // written under the state lock; read without it (clock rate)
    int32_t m_iAudioPeriod = 0;
    int32_t m_iLargestPeriod = 0;
    int32_t m_iAudioChannels = 1;
    CStopwatch m_swFirst;
    CStopwatch m_swSecond;
    STrack m_tracks[2];  // [0] audio (track 1), [1] video (track 2)
    CRTCPSession m_rtcp;
    std::string m_strStreamName;
    std::string m_strDescribeURL;
    CStickyPtr<IXMLLogger> m_pLogger;
    // One of m_contexts, or null: written under the state lock, read without it (PeekConnectionContext).
    std::atomic<CMessagingConnectionContext*> m_pContext{nullptr};
    std::vector<CStickyPtr<CMessagingConnectionContext>> m_contexts;  // every conversation given

    CStickyPtr<CSafeStreamBuffer> m_pSendBuffer;
    CStickyPtr<CSafeStreamBuffer> m_pPendingList;
    // What each pending block keeps alive (null for most), oldest first, one per pending block; media
    // lock.
    std::deque<std::shared_ptr<const void>> m_pendingKeeps;
    CMutualExclusion m_mutexMedia;
    CMutualExclusion m_mutexFlush;
    // Drops every whole block of the send buffer but the one its reader has taken in part. False when
    // the blocks are not known well enough to do so. Media lock held.
    bool DropQueuedBlocks();
    // A block of `iSize` bytes in `buffer`, growing its memory (doubling from `iInitialSize`, at
    // most kBufferSize, stored bytes kept) when that makes room; null when no room can be had.
    static uint8_t* AllocateGrowing(CSafeStreamBuffer& buffer, int32_t iSize,
                                    int32_t iInitialSize = kInitialBufferSize);
    // Empties the pending list and lets go of what its blocks kept. Media lock held.
    void ResetPendingList();
    // Forgets the tracked blocks after an emptying elsewhere and those the reader has passed.
    void SyncTrackedBlocks();

    CRTMPGuestChunkTimes m_rtmpTimes;   // media lock
    // Where each block in the send buffer ends (its total-written count), oldest first, from the
    // block the reader is in; at most kMaxTrackedBlocks. Media lock.
    static constexpr size_t kMaxTrackedBlocks = 4096;
    std::deque<int64_t> m_blockEnds;
    int64_t m_llReadBlockStart = 0;   // where the block the reader is in begins
    uint32_t m_dwTrackedResets = 0;   // m_dwSendResets the tracked blocks belong to
    bool m_bOverflowEpisode = false;  // media lock
    std::atomic<uint32_t> m_dwOverflowDrops{0};
    uint32_t m_dwRTMPTimesResets = 0;   // m_dwSendResets when m_rtmpTimes was last checked; media lock
    // Where the start points the reader has not reached yet begin in the send buffer (its
    // total-written count then) and when they were queued (monotonic µs), oldest first, at most
    // kMaxTrackedStartPoints; the m_dwSendResets they belong to. Media lock.
    static constexpr size_t kMaxTrackedStartPoints = 64;
    std::deque<std::pair<int64_t, int64_t>> m_startPoints;
    uint32_t m_dwStartPointResets = 0;

    // The staged blocks (media lock): their pieces in order, and each block's first piece, piece
    // count and track, so that what the socket does not take is queued block by block.
    struct SStagedBlock {
        int32_t iFirst = 0;
        int32_t iCount = 0;
        bool bVideo = false;
    };
    // The bytes of one block, written as WriteGathered writes them (staged blocks not looked at).
    bool WriteGatheredNow(const void* const* ppData, const int32_t* piLength, int32_t iCount);
    // WriteToSendBuffer without the staged blocks' turn.
    bool WriteBlockToSendBuffer(const void* pData, int32_t iLength);
    // The pieces to the idle connection with one gathered write; false, nothing written, when the
    // connection is not idle (or absent) or refuses them. Media lock held; takes the flush lock.
    bool SendWhenIdle(const void* const* ppData, const int32_t* piLength, int32_t iCount);
    const void* m_stagedData[kMaxStagedPieces] = {};
    int32_t m_stagedLength[kMaxStagedPieces] = {};
    SStagedBlock m_stagedBlocks[kMaxStagedPieces];
    int32_t m_iStagedPieces = 0;
    int32_t m_iStagedBlocks = 0;
    uint64_t m_qwStagedBatch = 0;  // the batch the staged pieces belong to
    uint64_t m_qwHeldBatch = 0;    // the last batch the guest was held in
};
