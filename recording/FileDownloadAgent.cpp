/*
 * Fetches one file by asking a transport for the byte ranges still missing and writing each
 * arriving block at its offset. m_runs maps the received ranges as boundaries; RequestGaps reads
 * the holes from it, HandleFileBlock fills them, and the file is complete when one run spans it.
 * Depending on the mode, an arriving block either triggers the next request or is acknowledged in
 * batches. A periodic activity task asks again when no block has come for a while. The target,
 * scheduler and connection context must be set before StartTransfer. m_mutex guards the state and
 * is free during transport, writer and progress calls.
 */
#include "recording/FileDownloadAgent.h"

#include <algorithm>
#include <iterator>

#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"

namespace {

constexpr uint32_t kModeOneAtATime = 1;      // one request at a time, no acknowledgements
constexpr uint32_t kModeLargeChunks = 2;     // large chunks
constexpr uint32_t kModeBinaryAfterAll = 3;  // binary requests after an all-blocks-sent message
// The final states are handed to EndDownload. SetFinalState turns 3 into 5 when bytes have been
// received.
constexpr uint32_t kFinalComplete = 1;
constexpr uint32_t kFinalGivenUp = 3;
constexpr uint32_t kFinalGivenUpWithBytes = 5;
constexpr uint32_t kFinalWriteFailed = 4;

}  // namespace

// Each task has a run handler and an abort handler. Whichever ends the task gives back the
// reference taken when it was scheduled.
CFileDownloadAgent::CFileDownloadAgent()
    : m_taskAcknowledge(this, &CFileDownloadAgent::AcknowledgeTask,
                        &CFileDownloadAgent::AbortAcknowledgeTask),
      m_taskActivity(this, &CFileDownloadAgent::ActivityCheck, &CFileDownloadAgent::ReleaseTaskReference) {}

CFileDownloadAgent::~CFileDownloadAgent() = default;

void CFileDownloadAgent::SetScheduler(IScheduler* pScheduler) {
    CMutualExclusionLock lock(m_mutex);
    m_pScheduler = CStickyPtr<IScheduler>(pScheduler);
}

const void* CFileDownloadAgent::GetContextKey() const {
    CMutualExclusionLock lock(m_mutex);
    return m_pContextKey;
}

void CFileDownloadAgent::SetDeviceId(uint32_t dwDeviceId) {
    CMutualExclusionLock lock(m_mutex);
    m_dwDeviceId = dwDeviceId;
}

uint32_t CFileDownloadAgent::GetDeviceId() const {
    CMutualExclusionLock lock(m_mutex);
    return m_dwDeviceId;
}

int64_t CFileDownloadAgent::GetStartOffset() const {
    CMutualExclusionLock lock(m_mutex);
    return m_llStartOffset;
}

void CFileDownloadAgent::SetLogger(IXMLLogger* pLogger) {
    CMutualExclusionLock lock(m_mutex);
    m_pLogger = CStickyPtr<IXMLLogger>(pLogger);
}

// The slow link flag is read only in StartTransfer, so changing it later does not alter a period
// already scheduled. The context key goes along with each request and acknowledgement.
void CFileDownloadAgent::SetConnectionContext(ISticky* pContext, const void* pContextKey, bool bSlowLink) {
    CMutualExclusionLock lock(m_mutex);
    m_pContext = CStickyPtr<ISticky>(pContext);
    m_pContextKey = pContextKey;
    m_bSlowLink = bSlowLink;
}

// Offsets are positions in the whole file, so the first byte wanted is llStartOffset itself; a
// negative one counts as 0. Runs already received are not cleared here.
void CFileDownloadAgent::SetTarget(uint32_t dwKind, const std::u16string& wstrDirectory,
                                   const std::u16string& wstrName, int64_t llStartOffset) {
    CMutualExclusionLock lock(m_mutex);
    m_dwKind = dwKind;
    m_wstrDirectory = wstrDirectory;
    m_wstrName = wstrName;
    m_llStartOffset = llStartOffset < 0 ? 0 : llStartOffset;
}

// The size counts the bytes from the start offset on, not from the beginning of the file: start
// 1000 and size 500 cover 1000 to 1500. A zero or negative size completes the download at once and
// returns false, as there is nothing to fetch.
bool CFileDownloadAgent::SetFileSize(int64_t llSize) {
    CMutualExclusionLock lock(m_mutex);
    m_llSize = llSize < 0 ? 0 : llSize;
    m_bSizeKnown = true;
    if (m_llSize == 0) m_bComplete = true;
    return m_llSize != 0;
}

bool CFileDownloadAgent::StartTransfer() {
    CStickyPtr<IScheduler> scheduler;
    int64_t llPeriod = 0;
    {
        CMutualExclusionLock lock(m_mutex);
        m_bActive = true;
        m_bActivityStopped = false;
        m_llActivityPeriod = m_bSlowLink ? kSlowActivityPeriodUs : kActivityPeriodUs;
        scheduler = m_pScheduler;
        llPeriod = m_llActivityPeriod;
    }
    if (scheduler) {
        // Removing the task first keeps a second StartTransfer from leaving two activity checks
        // scheduled.
        scheduler->RemoveTask(&m_taskActivity, nullptr);
        // The scheduled task owns this reference. It is taken before Schedule because the task may
        // run, and release it, before Schedule returns.
        AddRef();
        if (!scheduler->Schedule(llPeriod, "download activity check", &m_taskActivity, nullptr, nullptr, 0,
                                 0))
            Release();
    }
    // Until the size is known this asks for one chunk only; for a file already complete it sends
    // nothing.
    RequestGaps();
    return true;
}

// Adds the block [llOffset, llOffset + llLength) to m_runs, whose keys alternate between run
// starts and exclusive run ends. False means that the block overlaps bytes already held, and the
// map is then unchanged. Touching runs are always joined, since one key cannot be both an end and
// a start. With runs 0-100 and 150-200, a block at 100 of length 50 erases the boundaries 100 and
// 150 and leaves 0-200.
bool CFileDownloadAgent::MergeBlockLocked(int64_t llOffset, int64_t llLength) {
    const int64_t llEnd = llOffset + llLength;
    if (m_runs.empty()) {
        m_runs.emplace(llOffset, kRunStart);
        m_runs.emplace(llEnd, kRunEnd);
        return true;
    }
    auto it = m_runs.lower_bound(llOffset);
    // The block starts exactly where a run ends: that run grows, and joins the next when they meet.
    if (it != m_runs.end() && it->first == llOffset && it->second == kRunEnd) {
        auto next = std::next(it);
        // This check comes before the erase so that a refused block leaves the map as it was.
        if (next != m_runs.end() && next->first < llEnd) return false;
        m_runs.erase(it);
        if (next != m_runs.end() && next->first == llEnd) {
            m_runs.erase(next);
        } else {
            m_runs.emplace(llEnd, kRunEnd);
        }
        return true;
    }
    // Inside a run (the boundary before it is a start) or starting where a run starts: overlap.
    if (it != m_runs.begin() && std::prev(it)->second == kRunStart) return false;
    if (it != m_runs.end() && it->first == llOffset) return false;
    if (it != m_runs.end() && it->first < llEnd) return false;
    // The block ends exactly where the next run starts: that run starts earlier now.
    if (it != m_runs.end() && it->first == llEnd) {
        m_runs.erase(it);
        m_runs.emplace(llOffset, kRunStart);
        return true;
    }
    m_runs.emplace(llOffset, kRunStart);
    m_runs.emplace(llEnd, kRunEnd);
    return true;
}

// Two boundaries mean a single run without holes. With start 1000 and size 500 they must be 1000
// and 1500.
bool CFileDownloadAgent::IsCompleteLocked() const {
    if (!m_bSizeKnown) return false;
    if (m_llSize == 0) return true;
    if (m_runs.size() != 2) return false;
    const auto first = m_runs.begin();
    const auto last = std::next(first);
    return first->first == m_llStartOffset && first->second == kRunStart &&
           last->first == m_llStartOffset + m_llSize && last->second == kRunEnd;
}

void CFileDownloadAgent::HandleFileBlock(int64_t llOffset, const void* pData, int32_t iLength) {
    TRACE_FRAME("FDA::HFB");
    if (pData == nullptr || iLength <= 0) return;
    bool bWrite = false;
    {
        CMutualExclusionLock lock(m_mutex);
        // Blocks outside the wanted range are ignored without an acknowledgement. While the size
        // is unknown only the lower bound is checked.
        if (llOffset < m_llStartOffset || (m_bSizeKnown && llOffset + iLength > m_llStartOffset + m_llSize))
            return;
        m_iIdleTicks = 0;
        // Repeated blocks count toward the rate, since their bytes did cross the link, but not
        // toward m_llReceived.
        m_llThisSecond += iLength;
        // The range is claimed under the lock before it is written, so when two threads bring the
        // same block only one of them writes it.
        bWrite = MergeBlockLocked(llOffset, iLength);
        if (bWrite) m_llReceived += iLength;
    }
    bool bWritten = false;
    if (bWrite && m_pWriter != nullptr) {
        // Blocks may arrive on several threads; the writer is used by one at a time.
        CMutualExclusionLock writing(m_mutexWrite);
        bWritten = m_pWriter->WriteAt(llOffset, iLength, pData);
    }
    bool bComplete = false;
    bool bEnd = false;
    std::u16string name;
    int64_t llReceived = 0;
    int64_t llSize = 0;
    int64_t llLastSecond = 0;
    uint32_t dwMode = 0;
    {
        CMutualExclusionLock lock(m_mutex);
        dwMode = m_dwMode;
        if (bWrite && !bWritten) {
            // A block that cannot be stored ends the download: a file with a hole is never reported
            // complete.
            if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
                CXMLLogMessage log(u"Downloaded file block cannot be written");
                log.AddParameter(u"Name", m_wstrName);
                log.AddParameter(u"Offset", llOffset);
                log.Log(m_pLogger.Get(), kLogLevelNormal);
            }
            m_dwFinalState = kFinalWriteFailed;
            bEnd = true;
        } else if (bWritten) {
            m_bComplete = IsCompleteLocked();
            bComplete = m_bComplete;
            if (bComplete) m_dwFinalState = kFinalComplete;
            // Progress values are copied here so that OnProgress can run without the mutex.
            name = m_wstrName;
            llReceived = m_llReceived;
            llSize = m_llSize;
            llLastSecond = m_llLastSecond;
        }
        // Read again for blocks that were not written: a repeat arriving after completion must not
        // start another request.
        bComplete = m_bComplete;
    }
    if (bEnd) {
        EndTransfer();
        return;
    }
    if (bWritten && m_pProgress != nullptr) {
        m_pProgress->OnProgress(name, llReceived, llSize, llLastSecond);
        if (bComplete) EndTransfer();
    }
    // In this mode the arriving block itself drives the transfer by triggering the next request.
    // In the other modes it is acknowledged, even when it was a repeat.
    if (dwMode == kModeOneAtATime) {
        if (!bComplete) {
            RequestGaps();
        } else {
            CMutualExclusionLock lock(m_mutex);
            m_bActive = false;
        }
    } else {
        Acknowledge(llOffset);
    }
}

// Only the binary-after-all mode reacts. From here on requests ask for binary packets, until an
// idle retry in ActivityCheck switches them back.
void CFileDownloadAgent::HandleAllBlocksSent() {
    bool bComplete = false;
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_dwMode != kModeBinaryAfterAll) return;
        m_bBinaryRequests = true;
        m_iIdleTicks = 0;
        bComplete = m_bComplete;
        // HandleFileBlock may have ended the transfer already; m_bEnded in EndTransfer keeps the
        // end from being reported twice.
        if (bComplete && m_pProgress != nullptr) m_dwFinalState = kFinalComplete;
    }
    if (!bComplete) {
        RequestGaps();
    } else if (m_pProgress != nullptr) {
        EndTransfer();
    }
}

void CFileDownloadAgent::Acknowledge(int64_t llOffset) {
    TRACE_FRAME("FDA::Ack");
    CMutualExclusionLock lock(m_mutex);
    // When the queue is full the new offset is dropped and the older ones stay.
    if (static_cast<int32_t>(m_acknowledgements.size()) < kMaxQueuedAcknowledgements)
        m_acknowledgements.push_back(llOffset);
    if (static_cast<int32_t>(m_acknowledgements.size()) >= kInlineAcknowledgementBatch && m_pTransport != nullptr) {
        // Half a sender's window waits: it goes now, on the receiving thread, instead of waiting for
        // the task scheduler's next turn (the sender stalls once its window is full).
        std::vector<int64_t> offsets;
        offsets.swap(m_acknowledgements);
        const void* pKey = m_pContextKey;
        const uint32_t dwTransferId = m_dwTransferId;
        const uint32_t dwDeviceId = m_dwDeviceId;
        lock.Unlock();
        const bool bSent = m_pTransport->SendAcknowledgements(pKey, dwTransferId, dwDeviceId, offsets.data(),
                                                              static_cast<int32_t>(offsets.size()));
        if (bSent) return;
        lock.Lock();
        // The unsent offsets go back ahead of those queued while the lock was free; if the limit
        // is exceeded, the newest are cut off.
        offsets.insert(offsets.end(), m_acknowledgements.begin(), m_acknowledgements.end());
        if (static_cast<int32_t>(offsets.size()) > kMaxQueuedAcknowledgements) offsets.resize(kMaxQueuedAcknowledgements);
        m_acknowledgements.swap(offsets);
    }
    // m_bAcknowledgeIdle is false while a task is scheduled or running, so at most one exists.
    // That task also picks up offsets added in the meantime.
    if (!m_bAcknowledgeIdle || !m_pScheduler) return;
    AddRef();
    m_bAcknowledgeIdle = false;
    if (!m_pScheduler->Schedule(0, "acknowledge downloaded block", &m_taskAcknowledge, nullptr, nullptr, 0,
                                0)) {
        m_bAcknowledgeIdle = true;
        Release();
    }
}

void CFileDownloadAgent::AcknowledgeTask(IScheduler*, uintptr_t, uintptr_t, bool* pbReschedule) {
    TRACE_FRAME("FDA::TTAB");
    std::vector<int64_t> offsets;
    const void* pKey = nullptr;
    uint32_t dwTransferId = 0;
    uint32_t dwDeviceId = 0;
    {
        CMutualExclusionLock lock(m_mutex);
        offsets.swap(m_acknowledgements);
        pKey = m_pContextKey;
        dwTransferId = m_dwTransferId;
        dwDeviceId = m_dwDeviceId;
    }
    // An empty queue counts as success: the inline batch in Acknowledge may have emptied it before
    // this task ran.
    const bool bSent =
        offsets.empty() || (m_pTransport != nullptr &&
                            m_pTransport->SendAcknowledgements(pKey, dwTransferId, dwDeviceId, offsets.data(),
                                                               static_cast<int32_t>(offsets.size())));
    CMutualExclusionLock lock(m_mutex);
    if (!bSent) {
        // Kept for the next acknowledgement, which schedules the task again.
        offsets.insert(offsets.end(), m_acknowledgements.begin(), m_acknowledgements.end());
        if (static_cast<int32_t>(offsets.size()) > kMaxQueuedAcknowledgements)
            offsets.resize(kMaxQueuedAcknowledgements);
        m_acknowledgements.swap(offsets);
    } else if (!m_acknowledgements.empty()) {
        *pbReschedule = true;  // queued meanwhile: sent by the next run, which keeps the reference
        return;
    }
    m_bAcknowledgeIdle = true;
    // Release may drop the last reference and destroy the object together with its mutex, so the
    // lock has to be given up first.
    lock.Unlock();
    Release();
}

// Walks the runs in offset order and returns the holes as (offset, size). With start 0, size 300
// and runs 0-100 and 150-200, the holes are (100, 50) and (200, 100); a one-at-a-time mode returns
// only the first.
std::vector<std::pair<int64_t, int64_t>> CFileDownloadAgent::PlanGapsLocked() const {
    std::vector<std::pair<int64_t, int64_t>> requests;
    const int64_t llChunk = (m_dwMode == kModeLargeChunks || m_dwMode == kModeBinaryAfterAll)
                                ? kLargeChunkSize
                                : m_dwMaxPacketDataSize;
    // With nothing received and a known size, a single request covers the whole file, whatever its
    // length; the limits below do not apply.
    if (m_runs.empty()) {
        requests.emplace_back(m_llStartOffset, m_bSizeKnown ? m_llSize : llChunk);
        return requests;
    }
    const bool bOneAtATime = m_dwMode == kModeOneAtATime || m_dwMode == kModeBinaryAfterAll;
    int64_t llAsked = 0;
    int64_t llPosition = m_llStartOffset;
    // The limits are tested before a hole is added and holes are not split, so the last one may
    // take the total past kLargeChunkSize.
    auto done = [&] {
        return (bOneAtATime && !requests.empty()) ||
               static_cast<int32_t>(requests.size()) >= kMaxRequestsPerWalk || llAsked >= kLargeChunkSize;
    };
    for (const auto& [llBoundary, iKind] : m_runs) {
        if (done()) return requests;
        if (iKind == kRunStart && llBoundary > llPosition) {
            requests.emplace_back(llPosition, llBoundary - llPosition);
            llAsked += llBoundary - llPosition;
        } else if (iKind == kRunEnd) {
            // The next hole can begin only where this run ends.
            llPosition = llBoundary;
        }
    }
    // The tail after the last run is subject to the same limits as the holes between runs.
    if (done()) return requests;
    if (m_bSizeKnown && llPosition < m_llStartOffset + m_llSize) {
        requests.emplace_back(llPosition, m_llStartOffset + m_llSize - llPosition);
    } else if (!m_bSizeKnown) {
        requests.emplace_back(llPosition, llChunk);
    }
    return requests;
}

IFileDownloadTransport::SRequest CFileDownloadAgent::MakeRequestLocked(int64_t llOffset,
                                                                       int64_t llSize) const {
    IFileDownloadTransport::SRequest request;
    request.dwTransferId = m_dwTransferId;
    request.dwDeviceId = m_dwDeviceId;
    request.dwKind = m_dwKind;
    request.bBinaryPackets = m_bBinaryRequests;
    request.wstrDirectory = m_wstrDirectory;
    request.wstrName = m_wstrName;
    request.llOffset = llOffset;
    request.llSize = llSize;
    return request;
}

// Plans under the lock but sends without it, as RequestChunk takes the mutex itself. Returns how
// many requests the transport accepted.
int32_t CFileDownloadAgent::RequestGaps() {
    std::vector<std::pair<int64_t, int64_t>> gaps;
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_bComplete) return 0;
        gaps = PlanGapsLocked();
    }
    int32_t iSent = 0;
    for (const auto& [llOffset, llSize] : gaps) {
        if (RequestChunk(llOffset, llSize)) ++iSent;
    }
    return iSent;
}

bool CFileDownloadAgent::RequestChunk(int64_t llOffset, int64_t llSize) {
    IFileDownloadTransport::SRequest request;
    const void* pKey = nullptr;
    {
        CMutualExclusionLock lock(m_mutex);
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelDetail)) {
            CXMLLogMessage log(u"Requesting file chunk");
            log.AddParameter(u"Name", m_wstrName);
            log.AddParameter(u"Offset", llOffset);
            log.AddParameter(u"Size", llSize);
            log.Log(m_pLogger.Get(), kLogLevelDetail);
        }
        request = MakeRequestLocked(llOffset, llSize);
        pKey = m_pContextKey;
    }
    return m_pTransport != nullptr && m_pTransport->SendChunkRequest(pKey, request);
}

void CFileDownloadAgent::ActivityCheck(IScheduler*, uintptr_t, uintptr_t, bool* pbReschedule) {
    TRACE_FRAME("FDA::ACTA");
    bool bAskAgain = false;
    {
        CMutualExclusionLock lock(m_mutex);
        // HandleFileBlock sets the tick count back to 0, so only kIdleTicksToRetry checks in a row
        // without an accepted block lead to a retry or a stop.
        if (!m_bActivityStopped && ++m_iIdleTicks >= kIdleTicksToRetry) {
            // Also ends the check for a download that completed without EndTransfer being called,
            // as happens when there is no progress receiver.
            if (m_bComplete) m_bActive = false;
            if (!m_bActive) {
                m_bActivityStopped = true;
            } else {
                m_iIdleTicks = 0;
                // The retry goes back to requests without binary packets; the next all-blocks-sent
                // message can turn them on again.
                m_bBinaryRequests = false;
                bAskAgain = true;
            }
        }
        if (!m_bActivityStopped) *pbReschedule = true;
    }
    if (bAskAgain) RequestGaps();
    // Comes last because the object may be gone afterwards. A rescheduled task keeps its
    // reference.
    if (!*pbReschedule) Release();
}

void CFileDownloadAgent::ReleaseTaskReference(IScheduler*, uintptr_t, uintptr_t) {
    Release();
}

// Without setting the idle flag again, no later Acknowledge could schedule the task.
void CFileDownloadAgent::AbortAcknowledgeTask(IScheduler*, uintptr_t, uintptr_t) {
    {
        CMutualExclusionLock lock(m_mutex);
        m_bAcknowledgeIdle = true;
    }
    Release();
}

void CFileDownloadAgent::EndTransfer() {
    TRACE_FRAME("FDA::EdTr");
    uint32_t dwState = 0;
    IFileDownloadProgressInterface* pProgress = nullptr;
    CStickyPtr<IScheduler> scheduler;
    {
        CMutualExclusionLock lock(m_mutex);
        m_bActive = false;
        m_bActivityStopped = true;
        scheduler = m_pScheduler;
        // The end is reported once, although both the last block and the all-blocks-sent message
        // can lead here. The state sent is the one stored at the first call.
        if (!m_bEnded) {
            m_bEnded = true;
            dwState = m_dwFinalState;
            pProgress = m_pProgress;
        }
    }
    // Acknowledgements still queued go out: the sender would otherwise send their blocks again.
    if (scheduler) scheduler->RemoveTask(&m_taskActivity, nullptr);
    if (pProgress != nullptr) pProgress->EndDownload(dwState);
}

// Giving up (3) after 4096 received bytes is stored as 5, and with none received as 3. Other
// states are stored unchanged.
void CFileDownloadAgent::SetFinalState(uint32_t dwState) {
    CMutualExclusionLock lock(m_mutex);
    m_dwFinalState = (dwState == kFinalGivenUp && m_llReceived > 0) ? kFinalGivenUpWithBytes : dwState;
}

uint32_t CFileDownloadAgent::GetFinalState() const {
    CMutualExclusionLock lock(m_mutex);
    return m_dwFinalState;
}

// Finished does not mean complete: a transfer that ended on a failed write is finished too.
bool CFileDownloadAgent::IsFinished() const {
    CMutualExclusionLock lock(m_mutex);
    return m_bComplete || !m_bActive;
}

bool CFileDownloadAgent::IsComplete() const {
    CMutualExclusionLock lock(m_mutex);
    return m_bComplete;
}

int64_t CFileDownloadAgent::GetReceived() const {
    CMutualExclusionLock lock(m_mutex);
    return m_llReceived;
}

// OnProgress reports the last closed interval, not the running count, so the rate is right only if
// this is called once a second.
void CFileDownloadAgent::RollPerSecondCounters() {
    CMutualExclusionLock lock(m_mutex);
    m_llLastSecond = m_llThisSecond;
    m_llThisSecond = 0;
}

// Pairs each start with the end after it, giving (start, exclusive end): boundaries 0, 100, 150,
// 200 become (0, 100) and (150, 200). The second value is an offset, unlike in PlanGapsLocked,
// where it is a size.
std::vector<std::pair<int64_t, int64_t>> CFileDownloadAgent::GetRuns() const {
    CMutualExclusionLock lock(m_mutex);
    std::vector<std::pair<int64_t, int64_t>> runs;
    int64_t llStart = 0;
    for (const auto& [llBoundary, iKind] : m_runs) {
        if (iKind == kRunStart) {
            llStart = llBoundary;
        } else {
            runs.emplace_back(llStart, llBoundary);
        }
    }
    return runs;
}

// Offsets taken out for a send in progress are not counted; they return to the queue if that send
// fails.
int32_t CFileDownloadAgent::GetQueuedAcknowledgements() const {
    CMutualExclusionLock lock(m_mutex);
    return static_cast<int32_t>(m_acknowledgements.size());
}
