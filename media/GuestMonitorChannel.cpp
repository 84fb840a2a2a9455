#include "media/GuestMonitorChannel.h"

#include <algorithm>
#include <cstring>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"

namespace {

// Pending block header, four 32-bit words in host order (the list never leaves the process):
// word 0 channel type, words 1 and 3 the time (low, high), word 2 the data size.
void WriteHeader(uint8_t* p, int32_t iType, int64_t llTime, int32_t iSize) {
    const uint32_t words[4] = {static_cast<uint32_t>(iType), static_cast<uint32_t>(llTime),
                               static_cast<uint32_t>(iSize),
                               static_cast<uint32_t>(static_cast<uint64_t>(llTime) >> 32)};
    std::memcpy(p, words, sizeof(words));
}

// Whether `iCount` pieces make one block: 1 to 16 pieces, each of a length of 0 or more with data
// when not empty, 1 byte to kBufferSize in all.
bool ValidPieces(const void* const* ppData, const int32_t* piLength, int32_t iCount) {
    static_assert(CGuestMonitorChannel::kMaxStagedPieces == 16);
    if (ppData == nullptr || piLength == nullptr || iCount < 1 || iCount > CGuestMonitorChannel::kMaxStagedPieces)
        return false;
    int64_t llTotal = 0;
    for (int32_t i = 0; i < iCount; ++i) {
        if (piLength[i] < 0 || (piLength[i] > 0 && ppData[i] == nullptr)) return false;
        llTotal += piLength[i];
    }
    return llTotal >= 1 && llTotal <= CGuestMonitorChannel::kBufferSize;
}

}  // namespace

CGuestMonitorChannel::CGuestMonitorChannel(int32_t iDeviceId, int32_t iVideoIndex, int32_t iAudioIndex)
    : m_iDeviceId(iDeviceId), m_iVideoIndex(iVideoIndex), m_iAudioIndex(iAudioIndex) {
    // The buffers get memory when something is first queued (AllocateGrowing).
    m_pSendBuffer = MakeSticky<CSafeStreamBuffer>();
    m_pPendingList = MakeSticky<CSafeStreamBuffer>();
}

uint8_t* CGuestMonitorChannel::AllocateGrowing(CSafeStreamBuffer& buffer, int32_t iSize,
                                               int32_t iInitialSize) {
    if (iSize < 1 || iSize > kBufferSize) return nullptr;
    uint8_t* pBlock = buffer.AllocateBlock(iSize);
    // Bounded: the capacity at least doubles each round up to kBufferSize.
    for (int32_t iRound = 0; pBlock == nullptr && iRound < 32; ++iRound) {
        const int32_t iCapacity = buffer.GetCapacity();
        if (iCapacity >= kBufferSize) break;
        int32_t iNext = iCapacity < iInitialSize ? iInitialSize : iCapacity * 2;
        while (iNext < iSize && iNext < kBufferSize) iNext *= 2;
        iNext = std::min(iNext, kBufferSize);
        if (!buffer.Reserve(iNext)) break;
        pBlock = buffer.AllocateBlock(iSize);
    }
    return pBlock;
}

CGuestMonitorChannel::~CGuestMonitorChannel() {
    for (STrack& track : m_tracks) {
        if (track.sender) track.sender->Disconnect();
    }
}

void CGuestMonitorChannel::SetLogger(IXMLLogger* pLogger) {
    CMutualExclusionLock lock(m_mutexState);
    m_pLogger = pLogger;
}

IXMLLogger* CGuestMonitorChannel::GetLogger(CStickyPtr<IXMLLogger>& holder) {
    CMutualExclusionLock lock(m_mutexState);
    holder = m_pLogger;
    return holder.Get();
}

void CGuestMonitorChannel::SetStreamName(const std::string& strName) {
    CMutualExclusionLock lock(m_mutexState);
    m_strStreamName = strName;
}

std::string CGuestMonitorChannel::GetStreamName() {
    CMutualExclusionLock lock(m_mutexState);
    return m_strStreamName;
}

void CGuestMonitorChannel::SetProtocolType(int32_t iKind) {
    m_iKind.store(iKind);
    if (iKind >= 1 && iKind <= 3) {
        m_iTransport.store(gtConnection);
    } else if (iKind == dkRTSP) {
        int32_t expected = gtNone;
        m_iTransport.compare_exchange_strong(expected, gtUDP);
    }
}

void CGuestMonitorChannel::SetFlag(uint32_t dwFlag, bool bOn) {
    if (bOn) {
        m_dwFlags.fetch_or(dwFlag);
    } else {
        m_dwFlags.fetch_and(~dwFlag);
    }
}

bool CGuestMonitorChannel::ExchangeFlag(uint32_t dwFlag, bool bOn) {
    const uint32_t dwBefore = bOn ? m_dwFlags.fetch_or(dwFlag) : m_dwFlags.fetch_and(~dwFlag);
    return (dwBefore & dwFlag) != 0;
}

bool CGuestMonitorChannel::IsInterleaved() const {
    // A guest whose FLV carries no audio has nothing to interleave its video with.
    return HasVideo() && HasAudio() && GetTransport() == gtConnection && GetProtocolType() != dkRTSP &&
           GetFLVAudioFormat() != kFLVAudioNone;
}

void CGuestMonitorChannel::SetVideoFrameRate(int32_t iRate) {
    if (iRate <= 0) return;
    CMutualExclusionLock lock(m_mutexState);
    m_iFrameRate = iRate;
    m_iFramePeriod = 1000 / iRate;
    m_iLargestPeriod = std::max(m_iLargestPeriod, m_iFramePeriod);
}

void CGuestMonitorChannel::SetAudioSampleRate(int32_t iRate) {
    if (iRate <= 0) return;
    CMutualExclusionLock lock(m_mutexState);
    m_iSampleRate = iRate;
    m_iAudioPeriod = 1024000 / iRate;
    m_iLargestPeriod = std::max(m_iLargestPeriod, m_iAudioPeriod);
}

int32_t CGuestMonitorChannel::GetVideoFrameRate() {
    CMutualExclusionLock lock(m_mutexState);
    return m_iFrameRate;
}

int32_t CGuestMonitorChannel::GetAudioSampleRate() {
    CMutualExclusionLock lock(m_mutexState);
    return m_iSampleRate;
}

int32_t CGuestMonitorChannel::GetVideoFramePeriod() {
    CMutualExclusionLock lock(m_mutexState);
    return m_iFramePeriod;
}

int32_t CGuestMonitorChannel::GetAudioFramePeriod() {
    CMutualExclusionLock lock(m_mutexState);
    return m_iAudioPeriod;
}

int32_t CGuestMonitorChannel::GetLargestPeriod() {
    CMutualExclusionLock lock(m_mutexState);
    return m_iLargestPeriod;
}

int32_t CGuestMonitorChannel::GetClockRate(int32_t iType) {
    if (iType == 1 || iType == 3) return kVideoClockRate;
    return iType == 2 || iType == 4 ? m_iSampleRate.load() : 0;
}

void CGuestMonitorChannel::SetAudioChannels(int32_t iChannels) {
    CMutualExclusionLock lock(m_mutexState);
    m_iAudioChannels = iChannels;
}

int32_t CGuestMonitorChannel::GetAudioChannels() {
    CMutualExclusionLock lock(m_mutexState);
    return m_iAudioChannels;
}

void CGuestMonitorChannel::SetReferenceTime(int64_t llMicroseconds) {
    m_llReferenceTime.store(llMicroseconds);
    SetFlag(gfReferenceTimeSet, true);
}

bool CGuestMonitorChannel::GetReferenceTime(int64_t* pllMicroseconds) {
    // The flag first: once it is seen set, the time stored before it is seen too.
    const bool bSet = HasFlag(gfReferenceTimeSet);
    if (pllMicroseconds) *pllMicroseconds = m_llReferenceTime.load();
    return bSet;
}

void CGuestMonitorChannel::RestartClocks() {
    CMutualExclusionLock lock(m_mutexState);
    m_swFirst.Start();
    m_swSecond.Start();
    m_bClocksStarted.store(true);
}

bool CGuestMonitorChannel::AreClocksStarted() {
    return m_bClocksStarted.load();
}

void CGuestMonitorChannel::CountSentData(int32_t iSize) {
    m_iBlockCount.fetch_add(1, std::memory_order_relaxed);
    m_llBytesSent.fetch_add(iSize, std::memory_order_relaxed);
    m_iLastBlock.store(iSize, std::memory_order_relaxed);
    int32_t iLargest = m_iLargestBlock.load(std::memory_order_relaxed);
    while (iSize > iLargest && !m_iLargestBlock.compare_exchange_weak(iLargest, iSize, std::memory_order_relaxed)) {
    }
}

int64_t CGuestMonitorChannel::GetTotalBytesSent() {
    return m_llBytesSent.load(std::memory_order_relaxed);
}

int32_t CGuestMonitorChannel::GetSentBlockCount() {
    return m_iBlockCount.load(std::memory_order_relaxed);
}

int32_t CGuestMonitorChannel::GetLargestSentBlock() {
    return m_iLargestBlock.load(std::memory_order_relaxed);
}

void CGuestMonitorChannel::ResetStreamState() {
    {
        CMutualExclusionLock lock(m_mutexState);
        m_iLastBlock.store(0);
        m_iLargestBlock.store(0);
        m_iBlockCount.store(0);
        m_llBytesSent.store(0);
        m_llReferenceTime.store(0);
        m_llStartTime.store(0);
        m_iLargestPeriod = std::max(m_iFramePeriod, m_iAudioPeriod);
        m_bClocksStarted.store(false);
        for (STrack& track : m_tracks) track.wSequence.store(0);
    }
    m_rtcp.Reset();
    m_dwFlags.fetch_and(~(gfVideoHeaderSent | gfAudioHeaderSent | gfSDPSent | gfReferenceTimeSet |
                          gfRTMPPlayStartSent | gfMetadataSent));
    m_iReservationFailures.store(0);
    m_iPendingFailures.store(0);
    m_iPendingCount.store(0);
    m_iStagedPieces = m_iStagedBlocks = 0;
    m_pSendBuffer->Reset();
    m_dwSendResets.fetch_add(1);
    ResetPendingList();
}

void CGuestMonitorChannel::ResetPendingList() {
    m_pPendingList->Reset();
    m_pendingKeeps.clear();
}

CRTMPGuestChunkTimes& CGuestMonitorChannel::GetRTMPChunkTimes() {
    const uint32_t dwResets = m_dwSendResets.load();
    if (dwResets != m_dwRTMPTimesResets) {
        m_dwRTMPTimesResets = dwResets;
        m_rtmpTimes.Forget();
    }
    return m_rtmpTimes;
}

CGuestMonitorChannel::STrack* CGuestMonitorChannel::Track(int32_t iTrack) {
    if (iTrack == kAudioTrack) return &m_tracks[0];
    if (iTrack == kVideoTrack) return &m_tracks[1];
    return nullptr;
}

// (Track() only picks one of the two fixed entries: the atomics are read without the state lock.)
uint16_t CGuestMonitorChannel::GetSequence(int32_t iTrack) {
    const STrack* pTrack = Track(iTrack);
    return pTrack ? pTrack->wSequence.load() : 0;
}

void CGuestMonitorChannel::SetSequence(int32_t iTrack, uint16_t wSequence) {
    if (STrack* pTrack = Track(iTrack)) pTrack->wSequence.store(wSequence);
}

void CGuestMonitorChannel::SetInterleaveChannel(int32_t iTrack, int32_t iChannel) {
    CMutualExclusionLock lock(m_mutexState);
    if (STrack* pTrack = Track(iTrack)) pTrack->iInterleave.store(iChannel);
}

int32_t CGuestMonitorChannel::GetInterleaveChannel(int32_t iTrack) {
    const STrack* pTrack = Track(iTrack);
    return pTrack ? pTrack->iInterleave.load() : -1;
}

bool CGuestMonitorChannel::IsTrackSetUp(int32_t iTrack) {
    CMutualExclusionLock lock(m_mutexState);
    const STrack* pTrack = Track(iTrack);
    return pTrack != nullptr && (pTrack->iInterleave.load() >= 0 || pTrack->iDestinationPort > 0);
}

IPacketsSender* CGuestMonitorChannel::GetTrackSender(int32_t iTrack, CStickyPtr<IPacketsSender>& holder) {
    CMutualExclusionLock lock(m_mutexState);
    const STrack* pTrack = Track(iTrack);
    holder = pTrack ? pTrack->sender : CStickyPtr<IPacketsSender>();
    return holder.Get();
}

void CGuestMonitorChannel::SetTrackSender(int32_t iTrack, IPacketsSender* pSender) {
    CStickyPtr<IPacketsSender> old;
    {
        CMutualExclusionLock lock(m_mutexState);
        STrack* pTrack = Track(iTrack);
        if (pTrack == nullptr) return;
        old = std::move(pTrack->sender);
        pTrack->sender = pSender;
    }
    if (old && old.Get() != pSender) old->Disconnect();
}

void CGuestMonitorChannel::SetTrackServerPort(int32_t iTrack, int32_t iPort) {
    CMutualExclusionLock lock(m_mutexState);
    if (STrack* pTrack = Track(iTrack)) pTrack->iServerPort = iPort;
}

int32_t CGuestMonitorChannel::GetTrackServerPort(int32_t iTrack) {
    CMutualExclusionLock lock(m_mutexState);
    const STrack* pTrack = Track(iTrack);
    return pTrack ? pTrack->iServerPort : 0;
}

bool CGuestMonitorChannel::HoldsServerPort(int32_t iPort) {
    CMutualExclusionLock lock(m_mutexState);
    return m_tracks[0].iServerPort == iPort || m_tracks[1].iServerPort == iPort;
}

void CGuestMonitorChannel::SetTrackDestination(int32_t iTrack, const std::string& strAddress, int32_t iPort) {
    CStickyPtr<IPacketsSender> sender;
    {
        CMutualExclusionLock lock(m_mutexState);
        STrack* pTrack = Track(iTrack);
        if (pTrack == nullptr) return;
        pTrack->strDestination = strAddress;
        pTrack->iDestinationPort = iPort;
        sender = pTrack->sender;
    }
    if (sender && iPort > 0 && iPort < 65536) {
        sender->SetTarget(strAddress.c_str(), false, false, static_cast<uint32_t>(iPort));
    }
}

int32_t CGuestMonitorChannel::GetTrackDestinationPort(int32_t iTrack) {
    CMutualExclusionLock lock(m_mutexState);
    const STrack* pTrack = Track(iTrack);
    return pTrack ? pTrack->iDestinationPort : 0;
}

void CGuestMonitorChannel::SetTrackURL(int32_t iTrack, const std::string& strURL) {
    CMutualExclusionLock lock(m_mutexState);
    if (STrack* pTrack = Track(iTrack)) pTrack->strURL = strURL;
}

std::string CGuestMonitorChannel::GetTrackURL(int32_t iTrack) {
    CMutualExclusionLock lock(m_mutexState);
    const STrack* pTrack = Track(iTrack);
    return pTrack ? pTrack->strURL : std::string();
}

void CGuestMonitorChannel::SetDescribeURL(const std::string& strURL) {
    CMutualExclusionLock lock(m_mutexState);
    m_strDescribeURL = strURL;
}

std::string CGuestMonitorChannel::GetDescribeURL() {
    CMutualExclusionLock lock(m_mutexState);
    return m_strDescribeURL;
}

void CGuestMonitorChannel::SetConnectionContext(CMessagingConnectionContext* pContext) {
    // The reference is taken before the state lock (it may wait for the conversation lock).
    CStickyPtr<CMessagingConnectionContext> kept(pContext);
    CMutualExclusionLock lock(m_mutexState);
    // Kept before it is published: a reader that finds it may use it without counting it.
    if (pContext != nullptr &&
        std::none_of(m_contexts.begin(), m_contexts.end(),
                     [&](const CStickyPtr<CMessagingConnectionContext>& context) { return context.Get() == pContext; })) {
        m_contexts.push_back(std::move(kept));
    }
    m_pContext.store(pContext);  // a context already kept: `kept` drops its extra reference after the lock
}

CMessagingConnectionContext* CGuestMonitorChannel::GetConnectionContext(
    CStickyPtr<CMessagingConnectionContext>& holder) {
    holder = PeekConnectionContext();  // alive: the guest keeps its reference
    return holder.Get();
}

CMessagingConnectionContext* CGuestMonitorChannel::PeekConnectionContext() {
    return m_pContext.load();
}

void CGuestMonitorChannel::ClearConnectionContext(CMessagingConnectionContext* pContext) {
    CMutualExclusionLock lock(m_mutexState);
    if (m_pContext.load() == pContext) m_pContext.store(nullptr);
}

bool CGuestMonitorChannel::WriteToSendBuffer(const void* pData, int32_t iLength) {
    WriteStaged();
    return WriteBlockToSendBuffer(pData, iLength);
}

bool CGuestMonitorChannel::WriteBlockToSendBuffer(const void* pData, int32_t iLength) {
    TRACE_FRAME("GMC::WSB");
    if (pData == nullptr || iLength < 1 || iLength > kBufferSize) return false;
    // An overflow episode lasts until the viewer has caught up with everything queued.
    if (m_bOverflowEpisode && m_pSendBuffer->GetDataSize() == 0) m_bOverflowEpisode = false;
    uint8_t* pBlock = AllocateGrowing(*m_pSendBuffer, iLength);
    if (pBlock == nullptr) {
        FlushSendBuffer();
        pBlock = AllocateGrowing(*m_pSendBuffer, iLength);
    }
    if (pBlock == nullptr) {
        if (m_iReservationFailures.fetch_add(1) + 1 <= kMaxReservationFailures) return false;
        // The viewer has not read for a while: the whole blocks it had queued are dropped so that it
        // can resume from fresh data instead of growing late without bound.
        if (!DropQueuedBlocks()) return false;
        pBlock = AllocateGrowing(*m_pSendBuffer, iLength);
        if (pBlock == nullptr) return false;
    }
    std::memcpy(pBlock, pData, static_cast<size_t>(iLength));
    if (!m_pSendBuffer->CommitWriteBlock(pBlock, iLength)) return false;
    // Where the block ends. Ends beyond kMaxTrackedBlocks are not kept: the kept ones are still block
    // ends, so a drop then keeps a few whole blocks more, never a part of one.
    const int64_t llEnd = m_pSendBuffer->GetTotalWritten();
    SyncTrackedBlocks();
    if (m_blockEnds.empty() && m_pSendBuffer->GetTotalRead() >= llEnd - iLength)
        m_llReadBlockStart = llEnd - iLength;
    if (m_blockEnds.size() < kMaxTrackedBlocks) m_blockEnds.push_back(llEnd);
    m_iReservationFailures.store(0);
    return true;
}

bool CGuestMonitorChannel::WriteGathered(const void* const* ppData, const int32_t* piLength, int32_t iCount) {
    WriteStaged();
    return WriteGatheredNow(ppData, piLength, iCount);
}

bool CGuestMonitorChannel::SendWhenIdle(const void* const* ppData, const int32_t* piLength, int32_t iCount) {
    CMessagingConnectionContext* context = PeekConnectionContext();
    if (context == nullptr) return false;
    // The drain stays out while the queue is seen empty and the pieces go (lock order: media,
    // flush, then the conversation's send locks).
    CMutualExclusionLock flush(m_mutexFlush);
    if (m_pSendBuffer->GetDataSize() != 0 || !context->SendGatheredWhenIdle(ppData, piLength, iCount))
        return false;
    // Caught up: an overflow episode is over, and memory a backlog needed is given back.
    m_bOverflowEpisode = false;
    m_iReservationFailures.store(0);
    if (m_pSendBuffer->GetCapacity() > kKeptBufferSize) m_pSendBuffer->FreeBuffer();
    return true;
}

bool CGuestMonitorChannel::WriteGatheredNow(const void* const* ppData, const int32_t* piLength, int32_t iCount) {
    TRACE_FRAME("GMC::WG");
    if (!ValidPieces(ppData, piLength, iCount)) return false;
    if (SendWhenIdle(ppData, piLength, iCount)) return true;
    thread_local std::vector<uint8_t> joined;
    joined.clear();
    for (int32_t i = 0; i < iCount; ++i) {
        const auto* p = static_cast<const uint8_t*>(ppData[i]);
        joined.insert(joined.end(), p, p + piLength[i]);
    }
    return WriteBlockToSendBuffer(joined.data(), static_cast<int32_t>(joined.size()));
}

bool CGuestMonitorChannel::StageGathered(const void* const* ppData, const int32_t* piLength, int32_t iCount,
                                         bool bVideo) {
    TRACE_FRAME("GMC::SG");
    if (!ValidPieces(ppData, piLength, iCount)) return false;
    const uint64_t qwBatch = COutputGatheringScope::CurrentBatch();
    if (m_iStagedBlocks > 0 &&
        (qwBatch != m_qwStagedBatch || m_iStagedPieces + iCount > kMaxStagedPieces)) {
        WriteStaged();
    }
    if (m_iStagedBlocks == 0) {
        // Only a guest with nothing queued stages: its staged blocks are then the next bytes it gets.
        if (qwBatch == 0 || PeekConnectionContext() == nullptr || m_pSendBuffer->GetDataSize() != 0)
            return WriteGatheredNow(ppData, piLength, iCount);
        if (m_qwHeldBatch != qwBatch) {
            if (!COutputGatheringScope::Hold(this)) return WriteGatheredNow(ppData, piLength, iCount);
            m_qwHeldBatch = qwBatch;
        }
        m_qwStagedBatch = qwBatch;
    }
    SStagedBlock& staged = m_stagedBlocks[m_iStagedBlocks++];
    staged.iFirst = m_iStagedPieces;
    staged.iCount = iCount;
    staged.bVideo = bVideo;
    for (int32_t i = 0; i < iCount; ++i) {
        m_stagedData[m_iStagedPieces] = ppData[i];
        m_stagedLength[m_iStagedPieces] = piLength[i];
        ++m_iStagedPieces;
    }
    return true;
}

bool CGuestMonitorChannel::WriteStaged() {
    if (m_iStagedBlocks == 0) return true;
    TRACE_FRAME("GMC::WS");
    const int32_t iBlocks = m_iStagedBlocks;
    m_iStagedBlocks = 0;
    m_iStagedPieces = 0;
    if (SendWhenIdle(m_stagedData, m_stagedLength, m_stagedBlocks[iBlocks - 1].iFirst +
                                                       m_stagedBlocks[iBlocks - 1].iCount)) {
        return true;
    }
    // Queued block by block, so that a later drop of the queue keeps whole blocks.
    for (int32_t b = 0; b < iBlocks; ++b) {
        const SStagedBlock& staged = m_stagedBlocks[b];
        if (WriteGatheredNow(m_stagedData + staged.iFirst, m_stagedLength + staged.iFirst, staged.iCount))
            continue;
        // A lost video frame makes the frames after it undecodable: video resumes at the next start
        // point.
        if (staged.bVideo) m_dwFlags.fetch_and(~static_cast<uint32_t>(gfStartPointSeen));
        CStickyPtr<IXMLLogger> logger;
        if (IsLogLevelEnabled(GetLogger(logger), kLogLevelNormal)) {
            int64_t llSize = 0;
            for (int32_t i = 0; i < staged.iCount; ++i) llSize += m_stagedLength[staged.iFirst + i];
            CXMLLogMessage message(u"Failed to send RTMP packet payload.");
            message.AddParameter(u"Size", llSize);
            message.Log(logger.Get(), kLogLevelNormal);
        }
    }
    return false;
}

void CGuestMonitorChannel::WriteHeldOutput() {
    TRACE_FRAME("GMC::WHO");
    CMutualExclusionLock media(m_mutexMedia);
    // What the connection did not take at once waits in the send buffer: its drain goes on.
    if (!WriteStaged()) FlushSendBuffer();
}

void CGuestMonitorChannel::SyncTrackedBlocks() {
    const uint32_t dwResets = m_dwSendResets.load();
    if (dwResets != m_dwTrackedResets) {
        // The buffer was emptied (a new session): no block of before is in it.
        m_dwTrackedResets = dwResets;
        m_blockEnds.clear();
        m_llReadBlockStart = 0;
    }
    const int64_t llRead = m_pSendBuffer->GetTotalRead();
    while (!m_blockEnds.empty() && m_blockEnds.front() <= llRead) {
        m_llReadBlockStart = m_blockEnds.front();
        m_blockEnds.pop_front();
    }
}

bool CGuestMonitorChannel::DropQueuedBlocks() {
    // The drain stays out while the buffer is rebuilt (lock order: media, then flush).
    CMutualExclusionLock flush(m_mutexFlush);
    SyncTrackedBlocks();
    const int64_t llRead = m_pSendBuffer->GetTotalRead();
    const int64_t llWritten = m_pSendBuffer->GetTotalWritten();
    // The rest of the block the reader is in, when it has taken a part of it.
    int64_t llKeep = 0;
    if (llRead < llWritten) {
        if (m_blockEnds.empty()) return false;  // its end is not known
        if (llRead > m_llReadBlockStart) llKeep = m_blockEnds.front() - llRead;
    }
    std::vector<uint8_t> kept;
    kept.reserve(static_cast<size_t>(llKeep));
    // Bounded: each round takes a contiguous run of the ring (at most two: it wraps once).
    for (int32_t iRound = 0; iRound < 4 && static_cast<int64_t>(kept.size()) < llKeep; ++iRound) {
        int32_t iReadable = 0;
        const uint8_t* pRun = m_pSendBuffer->PeekBlockToRead(&iReadable);
        if (pRun == nullptr || iReadable <= 0) break;
        const int32_t iTake =
            static_cast<int32_t>(std::min<int64_t>(iReadable, llKeep - static_cast<int64_t>(kept.size())));
        kept.insert(kept.end(), pRun, pRun + iTake);
        m_pSendBuffer->ReleaseReadBlock(pRun, iTake);
    }
    const int64_t llDropped = llWritten - llRead - static_cast<int64_t>(kept.size());
    m_pSendBuffer->Reset();
    // The RTMP chunk times start again (the next headers are whole).
    m_dwTrackedResets = m_dwSendResets.fetch_add(1) + 1;
    m_blockEnds.clear();
    m_llReadBlockStart = 0;
    if (!kept.empty()) {
        uint8_t* pBlock = AllocateGrowing(*m_pSendBuffer, static_cast<int32_t>(kept.size()));
        if (pBlock != nullptr) {
            std::memcpy(pBlock, kept.data(), kept.size());
            if (m_pSendBuffer->CommitWriteBlock(pBlock, static_cast<int32_t>(kept.size()))) {
                m_blockEnds.push_back(m_pSendBuffer->GetTotalWritten());
                // The reader is inside this block already (it began before the buffer's new start):
                // a further drop keeps it too.
                m_llReadBlockStart = -1;
            }
        }
    }
    // Video resumes where a player can decode it again.
    m_dwFlags.fetch_and(~static_cast<uint32_t>(gfStartPointSeen));
    m_dwOverflowDrops.fetch_add(1);
    if (!m_bOverflowEpisode) {
        m_bOverflowEpisode = true;
        CStickyPtr<IXMLLogger> logger;
        if (IsLogLevelEnabled(GetLogger(logger), kLogLevelNormal)) {
            CXMLLogMessage message(u"Guest monitor send buffer overflow");
            message.AddParameter(u"Monitor ID", GetId());
            message.AddParameter(u"Dropped bytes", llDropped);
            message.Log(logger.Get(), kLogLevelNormal);
        }
    }
    return true;
}

bool CGuestMonitorChannel::SkipBacklogAtStartPoint(int64_t llNowUs) {
    TRACE_FRAME("GMC::SBASP");
    if (m_dwStartPointResets != m_dwSendResets.load()) m_startPoints.clear();  // emptied meanwhile
    // The start points the reader has reached are of no concern any more.
    const int64_t llRead = m_pSendBuffer->GetTotalRead();
    while (!m_startPoints.empty() && m_startPoints.front().first <= llRead) m_startPoints.pop_front();
    bool bDropped = false;
    if (!m_startPoints.empty() && m_pSendBuffer->GetDataSize() > 0 &&
        llNowUs - m_startPoints.front().second >= kSkipBehindUs) {
        // The blocks staged for this batch are the next bytes the viewer gets: they go first (queued,
        // as nothing is idle), and are dropped with the rest.
        WriteStaged();
        bDropped = DropQueuedBlocks();
        if (bDropped) {
            ResetPendingList();
            m_iPendingCount.store(0);
            m_iPendingFailures.store(0);
            m_iReservationFailures.store(0);
            m_startPoints.clear();
        }
    }
    m_dwStartPointResets = m_dwSendResets.load();
    // A start point queued behind unread bytes is one the reader has still to reach.
    if (m_pSendBuffer->GetDataSize() > 0 && m_startPoints.size() < kMaxTrackedStartPoints)
        m_startPoints.emplace_back(m_pSendBuffer->GetTotalWritten(), llNowUs);
    // This frame is the start point the viewer resumes at.
    m_dwFlags.fetch_or(gfStartPointSeen);
    return bDropped;
}

uint8_t* CGuestMonitorChannel::PrepareToWritePacket(int32_t iType, int64_t llTime, int32_t iSize) {
    TRACE_FRAME("GMC::PTWP");
    if (iSize < 0 || iSize > kBufferSize - kPendingHeaderSize) return nullptr;
    const int32_t iNeeded = iSize + kPendingHeaderSize;
    uint8_t* pBlock = AllocateGrowing(*m_pPendingList, iNeeded, kInitialPendingSize);
    if (pBlock == nullptr) {
        if (m_iPendingFailures.fetch_add(1) + 1 <= kMaxReservationFailures) return nullptr;
        ResetPendingList();
        m_iPendingCount.store(0);
        // Whole blocks were dropped: video resumes where a player can decode it again.
        m_dwFlags.fetch_and(~static_cast<uint32_t>(gfStartPointSeen));
        pBlock = AllocateGrowing(*m_pPendingList, iNeeded, kInitialPendingSize);
        if (pBlock == nullptr) return nullptr;
    }
    m_iPendingFailures.store(0);
    WriteHeader(pBlock, iType, llTime, iSize);
    return pBlock + kPendingHeaderSize;
}

bool CGuestMonitorChannel::CommitPacket(uint8_t* pData, int32_t iSize, std::shared_ptr<const void> keep) {
    if (pData == nullptr || iSize < 0) return false;
    if (!m_pPendingList->CommitWriteBlock(pData - kPendingHeaderSize, iSize + kPendingHeaderSize))
        return false;
    m_pendingKeeps.push_back(std::move(keep));
    m_iPendingCount.fetch_add(1);
    return true;
}

const uint8_t* CGuestMonitorChannel::PeekNextPacket(int32_t* piType, int64_t* pllTime, int32_t* piSize) {
    int32_t iReadable = 0;
    const uint8_t* pBlock = m_pPendingList->PeekBlockToRead(&iReadable);
    uint32_t words[4] = {0, 0, 0, 0};
    if (pBlock != nullptr && iReadable >= kPendingHeaderSize) std::memcpy(words, pBlock, sizeof(words));
    const bool bValid = pBlock != nullptr && iReadable >= kPendingHeaderSize &&
                        static_cast<int64_t>(words[2]) <= iReadable - kPendingHeaderSize;
    if (piType) *piType = bValid ? static_cast<int32_t>(words[0]) : 0;
    if (pllTime)
        *pllTime = bValid ? static_cast<int64_t>((static_cast<uint64_t>(words[3]) << 32) | words[1]) : 0;
    if (piSize) *piSize = bValid ? static_cast<int32_t>(words[2]) : 0;
    return bValid ? pBlock + kPendingHeaderSize : nullptr;
}

bool CGuestMonitorChannel::ReleaseSentPacket(const uint8_t* pData, int32_t iSize) {
    if (pData == nullptr) return false;
    if (!m_pPendingList->ReleaseReadBlock(pData - kPendingHeaderSize, iSize + kPendingHeaderSize))
        return false;
    if (!m_pendingKeeps.empty()) m_pendingKeeps.pop_front();
    if (m_iPendingCount.fetch_sub(1) <= 0) m_iPendingCount.store(0);
    return true;
}

int32_t CGuestMonitorChannel::FlushSendBuffer() {
    TRACE_FRAME("GMC::FSB");
    // Not counted: the guest keeps the conversation alive, and the distribution may not take a
    // conversation's reference (see PeekConnectionContext).
    CMessagingConnectionContext* context = PeekConnectionContext();
    if (context == nullptr) return 0;
    CMutualExclusionLock lock(m_mutexFlush);
    int32_t iWritten = 0;
    // Bounded: each round either writes bytes out of a buffer of at most 1 MiB or stops.
    for (int32_t iRound = 0; iRound < 64; ++iRound) {
        // The connection's own queue is topped up to kConnectionBacklog at most: beyond it the bytes
        // wait here, where a viewer that falls behind has them skipped (SkipBacklogAtStartPoint),
        // rather than in a queue nothing cuts.
        const int32_t iAvailable = std::min(context->GetAvailableOutputSize(),
                                            kConnectionBacklog - context->GetCurrentWriteQueueLength());
        if (iAvailable <= 0) break;
        int32_t iReadable = 0;
        const uint8_t* pBlock = m_pSendBuffer->PeekBlockToRead(&iReadable);
        if (pBlock == nullptr || iReadable <= 0) break;
        const int32_t iSend = std::min(iReadable, iAvailable);
        // Past the conversation's shared output: this is the drain that output goes through. While
        // the connection holds no output, the bytes go to the socket straight from this buffer, and
        // only what the socket did not take is copied to the connection's queue (which otherwise
        // grows to the largest run flushed, a key frame, and keeps that size).
        const void* pPiece = pBlock;
        if (!context->SendGatheredWhenIdle(&pPiece, &iSend, 1) &&
            !context->SendToConnection(pBlock, iSend, nullptr)) {
            CStickyPtr<IXMLLogger> logger;
            if (IsLogLevelEnabled(GetLogger(logger), kLogLevelNormal)) {
                CXMLLogMessage message(u"Failed to flush guest monitor send buffer");
                message.AddParameter(u"read size", iReadable);
                message.AddParameter(u"available output size", iAvailable);
                message.AddParameter(u"send size", iSend);
                message.Log(logger.Get(), kLogLevelNormal);
            }
            break;
        }
        m_pSendBuffer->ReleaseReadBlock(pBlock, iSend);
        iWritten += iSend;
    }
    return iWritten;
}
