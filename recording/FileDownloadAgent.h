#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/IScheduler.h"
#include "foundation/MemBlock.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/XMLLogger.h"

// Told of a download's progress and of its end. Called without the agent's lock.
class IFileDownloadProgressInterface {
  public:
    // The download ended: 1 complete, 3 given up by the peer (5 when bytes had arrived), or the
    // closer's state. Called at most once per agent.
    virtual void EndDownload(uint32_t dwFinalState) = 0;
    virtual void OnProgress(const std::u16string& wstrName, int64_t llReceived, int64_t llSize,
                            int64_t llLastSecond) = 0;

  protected:
    ~IFileDownloadProgressInterface() = default;
};

// How an agent's requests and acknowledgements reach the sender (the relay server implements it: a
// block request packet, a device command or a maintenance message; acknowledgement packets). Called
// without the agent's lock; true when sent.
class IFileDownloadTransport {
  public:
    struct SRequest {
        uint32_t dwTransferId = 0;
        uint32_t dwDeviceId = 0;
        uint32_t dwKind = 0;
        bool bBinaryPackets = false;  // ask with block request packets instead of messages
        std::u16string wstrDirectory;
        std::u16string wstrName;
        int64_t llOffset = 0;
        int64_t llSize = 0;
    };
    virtual bool SendChunkRequest(const void* pContextKey, const SRequest& request) = 0;
    virtual bool SendAcknowledgements(const void* pContextKey, uint32_t dwTransferId, uint32_t dwDeviceId,
                                      const int64_t* pllOffsets, int32_t iCount) = 0;

  protected:
    ~IFileDownloadTransport() = default;
};

// Receives one file (or a range of it) from a peer: asks for chunks, writes the blocks that arrive at
// their offsets, keeps the runs of bytes received, acknowledges blocks, asks again for the gaps after
// quiet periods and ends when the runs cover the range. Create as AutoDeleteThreadObjectImpl; owned by
// CDownloadAgentsCollection. Every operation may be called from any thread; the agent's lock is never
// held while the writer, the progress interface or the transport is called.
class CFileDownloadAgent : public virtual ISticky {
  public:
    static constexpr int32_t kMaxQueuedAcknowledgements = 100;
    // Acknowledgements sent at once by the receiving thread (half an upload window of 64 blocks).
    static constexpr int32_t kInlineAcknowledgementBatch = 32;
    static constexpr int64_t kLargeChunkSize = 131072;  // bytes one walk asks for at most (modes 0, 2)
    static constexpr int32_t kMaxRequestsPerWalk = 10;
    static constexpr int32_t kIdleTicksToRetry = 10;
    static constexpr int64_t kActivityPeriodUs = 100'000;
    static constexpr int64_t kSlowActivityPeriodUs = 400'000;
    // Boundaries of the received-runs map.
    static constexpr int32_t kRunStart = 1;
    static constexpr int32_t kRunEnd = 2;

    CFileDownloadAgent();
    ~CFileDownloadAgent() override;
    CFileDownloadAgent(const CFileDownloadAgent&) = delete;
    CFileDownloadAgent& operator=(const CFileDownloadAgent&) = delete;

    // Set by the collection at creation.
    void SetTransferId(uint32_t dwId) { m_dwTransferId = dwId; }
    uint32_t GetTransferId() const { return m_dwTransferId; }
    void SetScheduler(IScheduler* pScheduler);
    void SetTransport(IFileDownloadTransport* pTransport) { m_pTransport = pTransport; }
    void SetLogger(IXMLLogger* pLogger);
    void SetMaxPacketDataSize(uint32_t dwSize) { m_dwMaxPacketDataSize = dwSize; }
    void SetTransferMode(uint32_t dwMode) { m_dwMode = dwMode; }
    // Set by the creator. The writer and the progress interface are not counted: they outlive the agent
    // (or the agent's end, for the progress interface).
    void SetConnectionContext(ISticky* pContext, const void* pContextKey, bool bSlowLink);
    const void* GetContextKey() const;
    void SetDeviceId(uint32_t dwDeviceId);
    uint32_t GetDeviceId() const;
    int64_t GetStartOffset() const;
    void SetTarget(uint32_t dwKind, const std::u16string& wstrDirectory, const std::u16string& wstrName,
                   int64_t llStartOffset);
    void SetWriter(IRandomPositionWriter* pWriter) { m_pWriter = pWriter; }
    void SetProgressInterface(IFileDownloadProgressInterface* pProgress) { m_pProgress = pProgress; }
    // Stores the size and marks it known; 0 completes the download at once. Returns whether non-zero.
    bool SetFileSize(int64_t llSize);

    // Active; schedules the activity check and asks for the first gaps. True.
    bool StartTransfer();
    // One block at `llOffset`: ignored outside [start, start + size); written when it extends or joins
    // the received runs, not written when it overlaps them; acknowledged (modes 0, 2, 3) either way.
    void HandleFileBlock(int64_t llOffset, const void* pData, int32_t iLength);
    // The sender's all-blocks-sent message (mode 3 only).
    void HandleAllBlocksSent();
    // Queues one acknowledgement and schedules the acknowledgement task.
    void Acknowledge(int64_t llOffset);
    // Asks for what is missing; the number of requests sent.
    int32_t RequestGaps();
    bool RequestChunk(int64_t llOffset, int64_t llSize);
    // Not active any more; tells the progress interface EndDownload(final state) once.
    void EndTransfer();
    // 3 becomes 5 when any byte arrived.
    void SetFinalState(uint32_t dwState);
    uint32_t GetFinalState() const;
    bool IsFinished() const;
    bool IsComplete() const;
    int64_t GetReceived() const;
    void RollPerSecondCounters();
    // The received runs as (start, end) pairs, in order.
    std::vector<std::pair<int64_t, int64_t>> GetRuns() const;
    int32_t GetQueuedAcknowledgements() const;

  private:
    void AcknowledgeTask(IScheduler*, uintptr_t, uintptr_t, bool* pbReschedule);
    void ActivityCheck(IScheduler*, uintptr_t, uintptr_t, bool* pbReschedule);
    void ReleaseTaskReference(IScheduler*, uintptr_t, uintptr_t);
    void AbortAcknowledgeTask(IScheduler*, uintptr_t, uintptr_t);
    // Lock held. Merges [offset, offset + length) into the runs; false when it overlaps received data.
    bool MergeBlockLocked(int64_t llOffset, int64_t llLength);
    bool IsCompleteLocked() const;
    // Lock held. The requests of one walk of the gaps.
    std::vector<std::pair<int64_t, int64_t>> PlanGapsLocked() const;
    IFileDownloadTransport::SRequest MakeRequestLocked(int64_t llOffset, int64_t llSize) const;

    mutable CMutualExclusion m_mutex;
    CMutualExclusion m_mutexWrite;  // one writer call at a time
    CStickyPtr<IScheduler> m_pScheduler;
    CStickyPtr<IXMLLogger> m_pLogger;
    CStickyPtr<ISticky> m_pContext;
    const void* m_pContextKey = nullptr;
    IFileDownloadTransport* m_pTransport = nullptr;
    IRandomPositionWriter* m_pWriter = nullptr;
    IFileDownloadProgressInterface* m_pProgress = nullptr;
    CScheduledTaskMethod<CFileDownloadAgent> m_taskAcknowledge;
    CScheduledTaskMethod<CFileDownloadAgent> m_taskActivity;

    std::map<int64_t, int32_t> m_runs;
    std::vector<int64_t> m_acknowledgements;
    std::u16string m_wstrDirectory;
    std::u16string m_wstrName;
    int64_t m_llStartOffset = 0;
    int64_t m_llSize = 0;
    int64_t m_llReceived = 0;
    int64_t m_llThisSecond = 0;
    int64_t m_llLastSecond = 0;
    int64_t m_llActivityPeriod = kActivityPeriodUs;
    uint32_t m_dwTransferId = 0;
    uint32_t m_dwDeviceId = 0;
    uint32_t m_dwKind = 0;
    uint32_t m_dwMode = 0;
    uint32_t m_dwMaxPacketDataSize = 800;
    uint32_t m_dwFinalState = 0;
    int32_t m_iIdleTicks = 0;
    bool m_bComplete = false;
    bool m_bActive = false;
    bool m_bSizeKnown = false;
    bool m_bBinaryRequests = false;
    bool m_bAcknowledgeIdle = true;  // no acknowledgement task is pending
    bool m_bSlowLink = false;
    bool m_bEnded = false;  // EndDownload was called
    bool m_bActivityStopped = false;
};
