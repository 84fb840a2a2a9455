#include "media/MediaStream.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "records/BinaryPacketFields.h"

CMediaStream::CMediaStream()
    : m_requestTask(this, &CMediaStream::ExecuteRequest, &CMediaStream::AbortRequest),
      m_assembler(kMaxAssembledFrameBytes) {}

CMediaStream::~CMediaStream() {
    TRACE_FRAME("MS::~");
    ReleaseResources();
}

void CMediaStream::SetOwner(IMediaRelayCore* pOwner) {
    TRACE_FRAME("MS::SO");
    CMutualExclusionLock lock(m_lock);
    m_pOwner = pOwner;
}

void CMediaStream::SetLogger(IXMLLogger* pLogger) {
    TRACE_FRAME("MS::SL");
    CMutualExclusionLock lock(m_lock);
    m_pLogger = pLogger;
    if (m_pPackets) m_pPackets->SetLogger(pLogger);
}

void CMediaStream::SetScheduler(IScheduler* pScheduler) {
    TRACE_FRAME("MS::SS");
    CMutualExclusionLock lock(m_lock);
    m_pScheduler = pScheduler;
}

void CMediaStream::SetMaximumPacketAge(int64_t llMicroseconds) {
    CMutualExclusionLock lock(m_lock);
    m_llMaxPacketAgeUs = std::max<int64_t>(llMicroseconds, 0);
}

void CMediaStream::SetKey(const SMediaStreamKey& key) {
    CMutualExclusionLock lock(m_lock);
    m_key = key;
}

void CMediaStream::LookupCodecs() {
    TRACE_FRAME("MS::LC");
    CMutualExclusionLock lock(m_lock);
    if (!m_pOwner) return;
    int32_t codec0 = m_streams[0].iCodec, codec1 = m_streams[1].iCodec;
    if (m_pOwner->GetCodec(m_key, &codec0, &codec1)) {
        m_streams[0].iCodec = codec0;
        m_streams[1].iCodec = codec1;
    }
}

int32_t CMediaStream::WantedCapacity() {
    const int32_t rate = m_pOwner ? m_pOwner->EstimatePacketRate(m_key) : 0;
    if (rate <= 0) return 0;
    // In 64 bits: a rate above 715 packets/s would overflow the product in 32.
    const int64_t wanted = int64_t{rate} * kStoreSecondsUs / 1'000'000;
    return static_cast<int32_t>(std::clamp<int64_t>(wanted, kMinStoreCapacity, kMaxStoreCapacity));
}

void CMediaStream::ReplaceStore(uint32_t dwCapacity) {
    if (m_pPackets) {
        m_pPackets->ReturnAllPackets(m_pOwner.Get());
        // A delivery further up this thread's stack may still walk the old store: it stays alive (and
        // empty) until the outermost delivery ends.
        if (m_iDeliveryDepth > 0)
            m_retiredStores.push_back(std::move(m_pPackets));
        else
            m_pPackets.reset();
    }
    if (dwCapacity > 0) {
        m_pPackets = std::make_unique<CStreamResendPacketsManager>(dwCapacity);
        m_pPackets->SetLogger(m_pLogger.Get());
    }
}

uint32_t CMediaStream::StoreLimit() const {
    if (!m_pPackets) return 0;
    const uint32_t dwCapacity = m_pPackets->GetCapacity();
    // Targets are sorted by kind: a monitor (kind 1) of the second set comes first.
    const bool bMonitor = !m_secondTargets.empty() && m_secondTargets.front().Kind == 1;
    const bool bNoTarget = m_firstTargets.empty() && m_secondTargets.empty();
    if (bMonitor || bNoTarget || m_bSourceAsked) return dwCapacity;
    return std::min(dwCapacity, kOrderingStoreLimit);
}

void CMediaStream::UpdatePacketsManager() {
    TRACE_FRAME("MS::UPM");
    CMutualExclusionLock lock(m_lock);
    const int64_t wanted = WantedCapacity();
    const int64_t current = m_pPackets ? m_pPackets->GetCapacity() : 0;
    if (wanted < current / 2 || wanted > current * 2) ReplaceStore(static_cast<uint32_t>(wanted));
}

namespace {

// The stream whose delivery runs innermost on this thread; see CMediaStream::GetDeliveringStream.
constinit thread_local CMediaStream* t_pDeliveringStream = nullptr;

}  // namespace

CMediaStream* CMediaStream::GetDeliveringStream() {
    return t_pDeliveringStream;
}

CMediaStream::SDeliveryScope::SDeliveryScope(CMediaStream* pStream)
    : m_pStream(pStream), m_pOuterDelivering(t_pDeliveringStream) {
    ++m_pStream->m_iDeliveryDepth;
    t_pDeliveringStream = pStream;
}

CMediaStream::SDeliveryScope::~SDeliveryScope() {
    t_pDeliveringStream = m_pOuterDelivering;
    if (--m_pStream->m_iDeliveryDepth == 0) m_pStream->m_retiredStores.clear();
}

void CMediaStream::DeliverInSequence() {
    if (!m_pPackets || !m_pOwner) return;
    SMediaStreamStatistics statistics;
    GetStatisticsUnlocked(statistics);
    // Through a counted copy: the distribution may release the stream's resources meanwhile.
    CStickyPtr<IMediaRelayCore> owner = m_pOwner;
    CStreamResendPacketsManager* pPackets = m_pPackets.get();
    SDeliveryScope scope(this);
    uint32_t dwIndex = m_dwLastDeliveredIndex;
    pPackets->DeliverPacketsInSequence(this, dwIndex, owner.Get(), statistics);
    // Only when the store is still the stream's: a restart or release meanwhile reset the delivery.
    if (m_pPackets.get() == pPackets && m_bLastDeliveredValid) m_dwLastDeliveredIndex = dwIndex;
}

void CMediaStream::FreeKeptPacket(uint32_t dwIndex) {
    if (!m_pPackets) return;
    const auto position = m_pPackets->Find(dwIndex);
    if (position == m_pPackets->end()) return;
    SBinaryPacketFields* pPacket = position->second;
    m_pPackets->Erase(position);
    SMediaPacketInfo info;
    if (m_pOwner && pPacket && pPacket->GetMediaPacketInfo(info))
        m_pOwner->FreeDeviceMediaPacketFromReservedMap(info);
}

bool CMediaStream::DeliverWithoutStore(const SMediaPacketInfo& info, SBinaryPacketFields* pPacket,
                                       IMediaConnection* pSource) {
    if (!pSource || !m_pOwner) return false;
    SMediaStreamStatistics statistics;
    GetStatisticsUnlocked(statistics);
    // Through a counted copy: the distribution may release the stream's resources meanwhile. The lock
    // stays held, as for every delivery, so the distribution sees one packet at a time.
    CStickyPtr<IMediaRelayCore> owner = m_pOwner;
    SDeliveryScope scope(this);
    owner->DistributeStreamRelatedDeviceMedia(this, info, pPacket, statistics);
    return false;
}

bool CMediaStream::Update(const SMediaPacketInfo& info, SBinaryPacketFields* pPacket,
                          IMediaConnection* pSource) {
    TRACE_FRAME("MS::Upd");
    // Asked before the lock: the stream calls no connection while holding it (see the class comment).
    const bool bPlainDatagrams = pSource && pSource->DeliversPlainDatagrams();
    CMutualExclusionLock lock(m_lock);
    if (!m_pOwner || !pPacket) return false;
    // The owner stays alive for this call even if the stream's resources are released meanwhile.
    CStickyPtr<IMediaRelayCore> owner = m_pOwner;
    if (!m_pPackets) return DeliverWithoutStore(info, pPacket, pSource);

    const uint32_t i = info.m_dwIndex;
    const uint64_t t = info.m_qwTimestamp;
    const bool bFirst = !m_bGotPacket;
    const bool bRestart = m_bGotPacket && i < m_dwLastIndex && t > m_qwLastPacketTime;
    if (!bRestart) {
        // Refused before anything is recorded: a packet too far behind the newest kept one leaves the
        // last index and time, the decodable-start state and the counters as they were, so the next
        // packet's restart and sequence checks see the stream as it is.
        uint32_t dwNewest = 0;
        if (m_pPackets->GetHighestIndex(&dwNewest) && i < dwNewest && dwNewest - i >= StoreLimit())
            return false;
    }
    m_bHasSource = pSource != nullptr;
    if (!bFirst && i != m_dwLastIndex + 1) m_bDecodableStartSeen = false;
    m_qwLastPacketTime = t;
    m_dwLastIndex = i;
    m_bGotPacket = true;
    if (info.m_dwFlags & kFlagFirstFragment) ++m_dwFlaggedThisSecond;

    if (bRestart) {
        // The device numbers anew: what it sent before is handed on as it is, then forgotten.
        if (m_bHasSource) {
            SMediaStreamStatistics statistics;
            GetStatisticsUnlocked(statistics);
            auto from = m_pPackets->begin();
            if (m_bLastDeliveredValid) {
                from = m_pPackets->Find(m_dwLastDeliveredIndex);
                if (from != m_pPackets->end()) ++from;
            }
            CStreamResendPacketsManager* pPackets = m_pPackets.get();
            SDeliveryScope scope(this);
            pPackets->DeliverPacketsFrom(this, from, owner.Get(), statistics);
        }
        if (m_pPackets) m_pPackets->ReturnAllPackets(owner.Get());
        m_bLastDeliveredValid = false;
        UpdatePacketsManager();
        if (!m_pPackets) return DeliverWithoutStore(info, pPacket, pSource);
    }

    bool bInOrder = false;
    if (bFirst || (m_bLastDeliveredValid && i == m_dwLastDeliveredIndex + 1) ||
        (!m_bLastDeliveredValid && i == 0)) {
        bInOrder = true;
        m_dwLastDeliveredIndex = i;
        m_bLastDeliveredValid = true;
    }

    // Drop loop: the oldest kept packets go while they are too old, too far behind or too many. A
    // dropped packet not yet delivered gives up the gap before it.
    while (m_pPackets && !m_pPackets->IsEmpty()) {
        const uint32_t dwCapacity = StoreLimit();
        const auto oldest = m_pPackets->begin();
        const uint32_t k = oldest->first;
        SMediaPacketInfo kept;
        const bool bRead = oldest->second && oldest->second->GetMediaPacketInfo(kept);
        // kept time + age < t, without overflow for any device time.
        const bool bLongDelay = bRead && t > kept.m_qwTimestamp &&
                                t - kept.m_qwTimestamp > static_cast<uint64_t>(m_llMaxPacketAgeUs);
        const bool bLongQueue = uint64_t{k} + dwCapacity <= i;
        const bool bManyPackets = m_pPackets->GetSize() >= dwCapacity;
        if (!bLongDelay && !bLongQueue && !bManyPackets) break;
        if (bRead && m_bHasSource && (!m_bLastDeliveredValid || k > m_dwLastDeliveredIndex)) {
            if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelDetail)) {
                CXMLLogMessage message(u"Skipping media stream packets");
                message.AddParameter(u"Last", m_dwLastDeliveredIndex);
                message.AddParameter(u"Current", k);
                message.AddParameter(u"Long-delay", bLongDelay);
                message.AddParameter(u"Long-queue", bLongQueue);
                message.AddParameter(u"Many-packets", bManyPackets);
                message.AddParameter(u"Max-Packets", dwCapacity);
                message.Log(m_pLogger.Get(), kLogLevelDetail);
            }
            // The indexes strictly between the last delivered and the dropped one are given up.
            const uint32_t dwSkipped = m_bLastDeliveredValid ? k - m_dwLastDeliveredIndex - 1 : 0;
            owner->AccumulateMediaCounters(dwSkipped, bLongDelay, bLongQueue, bManyPackets);
            m_dwLastDeliveredIndex = k;
            m_bLastDeliveredValid = true;
            DeliverInSequence();
            if (!bInOrder && m_bLastDeliveredValid && i == m_dwLastDeliveredIndex + 1) {
                bInOrder = true;
                m_dwLastDeliveredIndex = i;
            }
        }
        FreeKeptPacket(k);
    }
    if (!m_pPackets) return false;  // released during a delivery

    const auto existing = m_pPackets->Find(i);
    if (existing != m_pPackets->end()) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(u"Overwrite existing packet");
            message.AddParameter(u"index", i);
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        if (existing->second == pPacket)
            m_pPackets->Erase(existing);  // the same packet again: it stays the caller's to mark
        else
            FreeKeptPacket(i);
    }
    bool bKept = false;
    if (m_pPackets->AddPacket(i, pPacket) != m_pPackets->end())
        bKept = owner->StoreDeviceMediaPacketInReservedMap(pPacket);

    if (bInOrder) {
        ExtractHeaders(info, pPacket);
        if (m_bHasSource) DeliverInSequence();
    } else if (pSource && m_pPackets &&
               (bPlainDatagrams || owner->GetNumberOfDeviceChannels(m_key.DeviceID) > 1)) {
        // The answer must find the packets after the gap still kept: the whole capacity from now on.
        m_bSourceAsked = true;
        const auto position = m_pPackets->Find(i);
        if (position != m_pPackets->end()) {
            const uint32_t dwCapacity = StoreLimit();
            uint32_t dwFirstMissing;
            if (position == m_pPackets->begin())
                dwFirstMissing = i > dwCapacity ? i - dwCapacity + 1 : 0;
            else
                dwFirstMissing = std::prev(position)->first + 1;
            if (dwFirstMissing < i && m_pScheduler) ScheduleRequest(dwFirstMissing, pSource);
        }
    }

    // The packet counts as kept only when the owner took it and it is still in the store: a delivery
    // above may have released the store or reclaimed the packet. A packet the owner did not keep goes
    // back to the pool after its send, so nothing may refer to it afterwards.
    bool bStillKept = false;
    if (m_pPackets) {
        const auto position = m_pPackets->Find(i);
        bStillKept = position != m_pPackets->end() && position->second == pPacket;
        if (bStillKept && !bKept) m_pPackets->Erase(position);
    }
    return bKept && bStillKept;
}

void CMediaStream::ScheduleRequest(uint32_t dwFirstMissing, IMediaConnection* pSource) {
    if (m_iPendingRequests >= kMaxPendingRequests) return;  // the queued ones look at the store again
    pSource->AddRef();
    AddRef();
    ++m_iPendingRequests;
    if (!m_pScheduler->Schedule(kRequestDelayUs, "request missing packets", &m_requestTask, nullptr, nullptr,
                                reinterpret_cast<uintptr_t>(pSource), dwFirstMissing)) {
        --m_iPendingRequests;
        pSource->Release();
        Release();  // the caller holds its own reference: never the last
    }
}

void CMediaStream::ExecuteRequest(IScheduler*, uintptr_t context1, uintptr_t context2, bool*) {
    TRACE_FRAME("MS::ReqMP");
    auto* pSource = reinterpret_cast<IMediaConnection*>(context1);
    const auto dwFirst = static_cast<uint32_t>(context2);
    const bool bOpen = pSource->IsContextOpen();
    // Built under the stream lock, sent after it is released: the connection's send may wait for a
    // lock whose holder waits for this stream (see the class comment).
    SBinaryPacketFields* pRequest = BuildResendRequest(bOpen, dwFirst);
    if (pRequest && !pSource->SendPacketWithHandler(pRequest, pRequest)) {
        // Not taken: no completion will return it, so it goes back here.
        {
            CMutualExclusionLock packetLock(pRequest->m_mutex);
            pRequest->m_iPendingSends = 0;
            pRequest->m_bSending = false;
        }
        pRequest->ReturnToPool();
    }
    pSource->Release();
    Release();  // may destroy the stream: nothing follows
}

SBinaryPacketFields* CMediaStream::BuildResendRequest(bool bSourceOpen, uint32_t dwFirst) {
    CMutualExclusionLock lock(m_lock);
    --m_iPendingRequests;
    uint32_t dwLowest = 0;
    if (!bSourceOpen || !m_pPackets || !m_pOwner || !m_pPackets->GetLowestIndex(&dwLowest) ||
        dwLowest > dwFirst)
        return nullptr;
    const auto position = m_pPackets->LowerBound(dwFirst);
    if (position == m_pPackets->end() || position->first <= dwFirst) return nullptr;
    const uint32_t dwCount = position->first - dwFirst;
    if (dwCount > kManyMissingPackets && IsLogLevelEnabled(m_pLogger.Get(), kLogLevelDetail)) {
        CXMLLogMessage message(u"Missing many packets");
        message.AddParameter(u"Count", dwCount);
        message.Log(m_pLogger.Get(), kLogLevelDetail);
    }
    SBinaryPacketFields* pRequest = m_pOwner->AllocateBinaryPacket(bptResendRequest);
    if (!pRequest) return nullptr;
    SResendRequestInfo request;
    request.m_dwDeviceID = static_cast<uint32_t>(m_key.DeviceID);
    request.m_dwMediaType = static_cast<uint32_t>(m_key.ChannelType);
    request.m_dwChannel = static_cast<uint32_t>(m_key.ChannelIndex);
    request.m_dwFirstIndex = dwFirst;
    request.m_dwCount = dwCount;
    if (!pRequest->CreateResendRequestPacket(request)) {
        pRequest->ReturnToPool();
        return nullptr;
    }
    CMutualExclusionLock packetLock(pRequest->m_mutex);
    pRequest->m_ebpsPacketStatus = ebpsSendOnce;
    pRequest->m_iPendingSends = 1;
    pRequest->m_bSending = true;
    pRequest->m_pSentHandler = nullptr;
    return pRequest;
}

void CMediaStream::AbortRequest(IScheduler*, uintptr_t context1, uintptr_t) {
    TRACE_FRAME("MS::AbReq");
    {
        CMutualExclusionLock lock(m_lock);
        --m_iPendingRequests;
    }
    reinterpret_cast<IMediaConnection*>(context1)->Release();
    Release();
}

void CMediaStream::RemovePacketFromMap(uint32_t dwIndex) {
    TRACE_FRAME("MS::RPFM");
    CMutualExclusionLock lock(m_lock);
    if (!m_pPackets || m_pPackets->Find(dwIndex) == m_pPackets->end()) return;
    if (m_bHasSource && (!m_bLastDeliveredValid || dwIndex > m_dwLastDeliveredIndex)) {
        m_dwLastDeliveredIndex = dwIndex;
        m_bLastDeliveredValid = true;
        DeliverInSequence();
    }
    if (m_pPackets) m_pPackets->Erase(dwIndex);
}

CMediaStream::EReclaim CMediaStream::ReclaimDeliveredPacket(uint32_t dwIndex, const std::function<bool()>& take) {
    TRACE_FRAME("MS::RDP");
    // The caller may be inside this stream already (its distribution needs a packet): the lock is
    // re-entrant, and every walk of the store looks its next packet up by index, so a delivered packet
    // may leave it under any walk.
    CMutualExclusionLock lock(m_lock, 0);
    if (!lock.IsLocked()) return EReclaim::Busy;
    const bool bUndelivered = m_bHasSource && (!m_bLastDeliveredValid || dwIndex > m_dwLastDeliveredIndex);
    if (bUndelivered || !take()) return EReclaim::Kept;
    if (m_pPackets) m_pPackets->Erase(dwIndex);
    return EReclaim::Taken;
}

uint32_t CMediaStream::ResendRequestedPackets(uint32_t dwFirst, uint32_t dwCount,
                                              IMediaConnection* pConnection) {
    TRACE_FRAME("MS::RRP");
    if (!pConnection || dwCount == 0) return 0;
    // The connection is asked and used only outside the stream lock (see the class comment).
    const bool bRoom = pConnection->CanSendFileData();
    CStreamResendPacketsManager::SResendBatch batch;
    {
        CMutualExclusionLock lock(m_lock);
        if (!m_pPackets) return 0;
        if (!bRoom) {
            m_pPackets->LogRefusedForRoom(dwFirst, dwCount);
            return 0;
        }
        m_pPackets->PrepareResend(dwFirst, dwCount, batch);
    }
    const uint32_t dwPrepared = batch.Count;
    const bool bFailureCounted = batch.FailureCounted;
    const uint32_t dwSent = CStreamResendPacketsManager::SendPrepared(batch, pConnection);
    if (dwSent < dwPrepared && !bFailureCounted) {
        CMutualExclusionLock lock(m_lock);
        if (m_pPackets) m_pPackets->CountFailedRequest();
    }
    return dwSent;
}

bool CMediaStream::IsLockHeldByCurrentThread() const {
    return m_lock.IsLockedByCurrentThread();
}

// ---- Targets

namespace {

bool InsertTarget(std::vector<SMediaStreamTarget>& targets, const SMediaStreamTarget& target) {
    const auto it = std::lower_bound(targets.begin(), targets.end(), target);
    if (it != targets.end() && *it == target) return false;
    targets.insert(it, target);
    return true;
}

int32_t EraseTarget(std::vector<SMediaStreamTarget>& targets, const SMediaStreamTarget& target) {
    const auto it = std::lower_bound(targets.begin(), targets.end(), target);
    if (it == targets.end() || *it != target) return 0;
    targets.erase(it);
    return 1;
}

}  // namespace

bool CMediaStream::AddTarget(const SMediaStreamTarget& target, bool* pbSetWasEmpty) {
    TRACE_FRAME("MS::AT");
    CMutualExclusionLock lock(m_lock);
    std::vector<SMediaStreamTarget>* pSet = nullptr;
    if (target.Kind == 0)
        pSet = &m_firstTargets;
    else if (target.Kind == 1 || target.Kind == 2)
        pSet = &m_secondTargets;
    if (!pSet) {
        if (pbSetWasEmpty) *pbSetWasEmpty = false;
        return false;
    }
    if (pbSetWasEmpty) *pbSetWasEmpty = pSet->empty();
    return InsertTarget(*pSet, target);
}

void CMediaStream::ForgetHeader(int32_t i) {
    SElementaryStream& stream = m_streams[i];
    stream.bHeaderKnown = false;
    stream.dwHeaderLength = 0;
    // The parameter sets go too, so the next packets rebuild the header from what the device sends now.
    stream.sps.Free();
    stream.pps.Free();
}

int32_t CMediaStream::RemoveTarget(const SMediaStreamTarget& target, bool* pbSetNowEmpty) {
    TRACE_FRAME("MS::RT");
    CMutualExclusionLock lock(m_lock);
    std::vector<SMediaStreamTarget>* pSet = nullptr;
    int32_t iStream = 0;
    if (target.Kind == 0) {
        pSet = &m_firstTargets;
        iStream = 1;
    } else if (target.Kind == 1 || target.Kind == 2) {
        pSet = &m_secondTargets;
        iStream = 0;
    }
    if (!pSet) {
        if (pbSetNowEmpty) *pbSetNowEmpty = true;
        return 0;
    }
    const int32_t removed = EraseTarget(*pSet, target);
    if (removed && pSet->empty()) ForgetHeader(iStream);
    if (pbSetNowEmpty) *pbSetNowEmpty = pSet->empty();
    return removed;
}

int32_t CMediaStream::GetNumberOfTargets(int32_t iKind) {
    CMutualExclusionLock lock(m_lock);
    if (iKind == 0) return static_cast<int32_t>(m_firstTargets.size());
    if (iKind == 1) return static_cast<int32_t>(m_secondTargets.size());
    return 0;
}

int32_t CMediaStream::GetTotalTargets() {
    CMutualExclusionLock lock(m_lock);
    return static_cast<int32_t>(m_firstTargets.size() + m_secondTargets.size());
}

bool CMediaStream::HasNoTargets() {
    CMutualExclusionLock lock(m_lock);
    return m_firstTargets.empty() && m_secondTargets.empty();
}

void CMediaStream::CountTargets(int32_t* pFirstSet, int32_t* pKind1, int32_t* pKind2) {
    CMutualExclusionLock lock(m_lock);
    int32_t kind1 = 0, kind2 = 0;
    for (const SMediaStreamTarget& target : m_secondTargets) {
        if (target.Kind == 1) ++kind1;
        if (target.Kind == 2) ++kind2;
    }
    if (pFirstSet) *pFirstSet = static_cast<int32_t>(m_firstTargets.size());
    if (pKind1) *pKind1 = kind1;
    if (pKind2) *pKind2 = kind2;
}

// ---- Headers and assembly

int32_t CMediaStream::GetCodec(int32_t i) {
    CMutualExclusionLock lock(m_lock);
    return (i == 0 || i == 1) ? m_streams[i].iCodec : 0;
}

uint32_t CMediaStream::GetElementaryStreamHeader(int32_t i, const uint8_t** ppHeader) {
    CMutualExclusionLock lock(m_lock);
    if (i < 0 || i > 1 || !m_streams[i].bHeaderKnown) return 0;
    if (ppHeader) *ppHeader = m_streams[i].header.GetData();
    return m_streams[i].dwHeaderLength;
}

uint32_t CMediaStream::CopyElementaryStreamHeader(int32_t i, CMemBlockPtr& block) {
    CMutualExclusionLock lock(m_lock);
    if (i < 0 || i > 1 || !m_streams[i].bHeaderKnown) return 0;
    const SElementaryStream& stream = m_streams[i];
    return block.SetData(stream.header.GetData(), stream.dwHeaderLength) ? stream.dwHeaderLength : 0;
}

uint32_t CMediaStream::CopyElementaryStreamHeaderNoWait(int32_t i, CMemBlockPtr& block) {
    CMutualExclusionLock lock(m_lock, 0);
    if (!lock.IsLocked() || i < 0 || i > 1 || !m_streams[i].bHeaderKnown) return 0;
    const SElementaryStream& stream = m_streams[i];
    return block.SetData(stream.header.GetData(), stream.dwHeaderLength) ? stream.dwHeaderLength : 0;
}

bool CMediaStream::AssemblePacket(const SMediaPacketInfo& info, CMemBlockPtr& block) {
    TRACE_FRAME("MS::AP");
    CMutualExclusionLock lock(m_lock);
    if (!m_assembler.Add(info)) return false;
    const uint8_t* pData = nullptr;
    uint32_t dwLength = 0;
    if (!m_assembler.GetPacket(&pData, &dwLength)) return false;
    return block.SetData(pData, dwLength);
}

bool CMediaStream::GetAssembledByte(int32_t i, uint8_t* pByte) {
    CMutualExclusionLock lock(m_lock);
    const uint8_t* pData = nullptr;
    uint32_t dwLength = 0;
    if (i < 0 || !m_assembler.GetPacket(&pData, &dwLength) || static_cast<uint32_t>(i) >= dwLength)
        return false;
    if (pByte) *pByte = pData[i];
    return true;
}

void CMediaStream::ExtractHeaders(const SMediaPacketInfo& info, SBinaryPacketFields* pPacket) {
    if (!info.m_pPayload) return;
    if (m_streams[0].iCodec == kCodecAAC)
        ExtractAACHeader(info);
    else if (m_streams[0].iCodec == kCodecH264 && (info.m_dwFlags & kFlagFirstFragment))
        ExtractH264Headers(info, pPacket);
}

void CMediaStream::ExtractAACHeader(const SMediaPacketInfo& info) {
    // ADTS header: syncword 0xFFF (12 bits), id, layer, protection absent; then profile (2 bits),
    // sampling frequency index (4), private bit, channel configuration (3), ...
    const uint8_t* p = info.m_pPayload;
    SElementaryStream& stream = m_streams[0];
    if (info.m_dwPayloadLength < 4 || p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) return;
    if (info.m_dwIndex != 0 && stream.bHeaderKnown) return;
    const uint32_t objectType = (p[2] >> 6) + 1u;
    const uint32_t frequencyIndex = (p[2] >> 2) & 0x0F;
    const uint32_t channels = ((p[2] & 0x01u) << 2) | (p[3] >> 6);
    // Indexes 13 and 14 are reserved and 15 means an explicit rate, which ADTS cannot carry.
    if (frequencyIndex > 12) return;
    // AudioSpecificConfig: object type (5 bits), frequency index (4), channel configuration (4), then
    // three zero bits (frame length flag, depends on core coder, extension flag).
    const uint8_t config[2] = {static_cast<uint8_t>((objectType << 3) | (frequencyIndex >> 1)),
                               static_cast<uint8_t>(((frequencyIndex & 1u) << 7) | (channels << 3))};
    if (!stream.header.SetData(config, sizeof(config))) return;
    stream.dwHeaderLength = sizeof(config);
    stream.bHeaderKnown = true;
}

namespace {

bool SameBytes(const CMemBlockPtr& block, const uint8_t* p, uint32_t length) {
    return block.GetSize() == length && (length == 0 || std::memcmp(block.GetData(), p, length) == 0);
}

// The position of the next start code (00 00 00 01 or 00 00 01) at or after `from`, or `length`;
// `*pCodeLength` gets its length (4 or 3; 0 at the end). Encoders write 3-byte codes between the
// units of one access unit, so a unit ends at either form.
uint32_t FindStartCode(const uint8_t* p, uint32_t length, uint32_t from, uint32_t* pCodeLength) {
    for (uint32_t j = from; length >= 3 && j <= length - 3; ++j) {
        if (p[j] != 0 || p[j + 1] != 0) continue;
        if (p[j + 2] == 1) {
            *pCodeLength = 3;
            return j;
        }
        if (j + 3 < length && p[j + 2] == 0 && p[j + 3] == 1) {
            *pCodeLength = 4;
            return j;
        }
    }
    *pCodeLength = 0;
    return length;
}

}  // namespace

void CMediaStream::ExtractH264Headers(const SMediaPacketInfo& info, SBinaryPacketFields* pPacket) {
    SElementaryStream& stream = m_streams[0];
    const uint8_t* p = info.m_pPayload;
    const uint32_t length = info.m_dwPayloadLength;
    bool bChanged = false;
    uint32_t codeLength = 0;
    uint32_t position = FindStartCode(p, length, 0, &codeLength) == 0 ? codeLength : 0;  // a leading code
    while (position < length) {
        const uint32_t end = FindStartCode(p, length, position, &codeLength);
        const uint8_t* unit = p + position;
        const uint32_t unitLength = end - position;
        position = end < length ? end + codeLength : length;
        if (unitLength == 0) continue;
        const uint32_t type = unit[0] & 31u;
        if (type != 7 && type != 8) continue;
        if (pPacket) pPacket->Flags |= kFlagParameterSet;
        // Units the configuration record cannot hold are passed over: an SPS needs its three profile
        // bytes, and both lengths travel as 16 bits.
        if (unitLength > kMaxParameterSetBytes) continue;
        if (type == 7) {
            if (unitLength < 4 || SameBytes(stream.sps, unit, unitLength)) continue;
            if (!stream.sps.SetData(unit, unitLength)) continue;
            stream.pps.Free();
            bChanged = true;
        } else {
            if (SameBytes(stream.pps, unit, unitLength)) continue;
            if (!stream.pps.SetData(unit, unitLength)) continue;
            bChanged = true;
        }
    }
    const uint32_t spsLength = stream.sps.GetSize(), ppsLength = stream.pps.GetSize();
    const bool bBoth = spsLength > 0 && ppsLength > 0;
    if (!bBoth) {
        stream.bHeaderKnown = false;
        return;
    }
    if (!bChanged && stream.bHeaderKnown) return;
    // AVCDecoderConfigurationRecord: version 1, profile, compatibility, level (SPS bytes 1-3), 0xFF
    // (4-byte lengths), 0xE1 (one SPS), SPS length (16-bit big-endian), SPS, one PPS, its length, PPS.
    const uint32_t total = spsLength + ppsLength + 11;
    uint8_t* out = stream.header.EnsureSize(total);
    if (!out) {
        stream.bHeaderKnown = false;
        return;
    }
    const uint8_t* sps = stream.sps.GetData();
    out[0] = 1;
    out[1] = sps[1];
    out[2] = sps[2];
    out[3] = sps[3];
    out[4] = 0xFF;
    out[5] = 0xE1;
    out[6] = static_cast<uint8_t>(spsLength >> 8);
    out[7] = static_cast<uint8_t>(spsLength);
    std::memcpy(out + 8, sps, spsLength);
    out[8 + spsLength] = 1;
    out[9 + spsLength] = static_cast<uint8_t>(ppsLength >> 8);
    out[10 + spsLength] = static_cast<uint8_t>(ppsLength);
    std::memcpy(out + 11 + spsLength, stream.pps.GetData(), ppsLength);
    stream.dwHeaderLength = total;
    stream.bHeaderKnown = true;
}

// ---- Statistics and state

void CMediaStream::GetStatistics(SMediaStreamStatistics& statistics) {
    TRACE_FRAME("MS::GS");
    CMutualExclusionLock lock(m_lock);
    GetStatisticsUnlocked(statistics);
}

void CMediaStream::GetStatisticsUnlocked(SMediaStreamStatistics& statistics) {
    statistics.Targets.insert(statistics.Targets.end(), m_firstTargets.begin(), m_firstTargets.end());
    statistics.Targets.insert(statistics.Targets.end(), m_secondTargets.begin(), m_secondTargets.end());
}

void CMediaStream::GetRouteStatistics(uint32_t* pKept, uint32_t* pResent, uint32_t* pFailed, bool bReset) {
    TRACE_FRAME("MS::GRS");
    CMutualExclusionLock lock(m_lock);
    if (m_pPackets) m_pPackets->GetPacketsCountersStatistics(pKept, pResent, pFailed, bReset);
}

void CMediaStream::NextSecond() {
    CMutualExclusionLock lock(m_lock);
    m_dwFlaggedPreviousSecond = m_dwFlaggedThisSecond;
    m_dwFlaggedThisSecond = 0;
}

uint32_t CMediaStream::GetFrameStartsPreviousSecond() {
    CMutualExclusionLock lock(m_lock);
    return m_dwFlaggedPreviousSecond;
}

int64_t CMediaStream::GetReferenceTime(bool* pbValid) {
    CMutualExclusionLock lock(m_lock);
    if (pbValid) *pbValid = m_bReferenceTimeValid;
    return m_llReferenceTime;
}

void CMediaStream::SetReferenceTime(int64_t llMicroseconds) {
    CMutualExclusionLock lock(m_lock);
    m_llReferenceTime = llMicroseconds;
    m_bReferenceTimeValid = true;
}

uint32_t CMediaStream::GetReferenceSequence(bool* pbGotPacket) {
    CMutualExclusionLock lock(m_lock);
    if (pbGotPacket) *pbGotPacket = m_bGotPacket;
    return m_dwLastIndex;
}

bool CMediaStream::IsDecodableStartSeen() {
    CMutualExclusionLock lock(m_lock);
    return m_bDecodableStartSeen;
}

void CMediaStream::SetDecodableStartSeen(bool bSeen) {
    CMutualExclusionLock lock(m_lock);
    m_bDecodableStartSeen = bSeen;
}

bool CMediaStream::IsAssemblingStartPoint() {
    CMutualExclusionLock lock(m_lock);
    return m_bAssemblingStartPoint;
}

void CMediaStream::SetAssemblingStartPoint(bool bStartPoint) {
    CMutualExclusionLock lock(m_lock);
    m_bAssemblingStartPoint = bStartPoint;
}

int64_t CMediaStream::NoteVideoComposition(const uint8_t* pPacket, uint32_t dwPacketSize, bool bBeginsFrame,
                                           const uint8_t* pFrame, uint32_t dwFrameSize, int64_t llTimeUs) {
    CMutualExclusionLock lock(m_lock);
    if (!m_pComposition) m_pComposition = std::make_unique<CLiveCompositionTimes>();
    CLiveCompositionTimes& times = *m_pComposition;
    const SElementaryStream& video = m_streams[0];
    const bool bHaveRecord =
        video.bHeaderKnown && video.header.GetData() != nullptr && video.dwHeaderLength > 0;
    if (bBeginsFrame) {
        const bool bWhole = pFrame != nullptr && pFrame == pPacket;
        times.BeginFrame(pPacket, dwPacketSize, llTimeUs, bWhole);
        if (times.NeedsParameters() && bHaveRecord) {
            times.ReadConfigurationRecord(video.header.GetData(), video.dwHeaderLength);
            times.BeginFrame(pPacket, dwPacketSize, llTimeUs, bWhole);
        }
        if (!bWhole && pFrame != nullptr) times.CompleteFrame(pFrame, dwFrameSize);
    } else if (pFrame != nullptr) {
        times.CompleteFrame(pFrame, dwFrameSize);
        if (times.NeedsParameters() && bHaveRecord) {
            times.ReadConfigurationRecord(video.header.GetData(), video.dwHeaderLength);
            times.CompleteFrame(pFrame, dwFrameSize);
        }
    }
    m_llFrameComposition = times.GetOffset();
    return m_llFrameComposition;
}

int64_t CMediaStream::GetFrameComposition() {
    CMutualExclusionLock lock(m_lock);
    return m_llFrameComposition;
}

uint32_t CMediaStream::GetFrameStartCount() {
    CMutualExclusionLock lock(m_lock);
    return m_dwFrameStartCount;
}

void CMediaStream::SetFrameStartCount(uint32_t dwCount) {
    CMutualExclusionLock lock(m_lock);
    m_dwFrameStartCount = dwCount;
}

int32_t CMediaStream::GetIdentifier() {
    CMutualExclusionLock lock(m_lock);
    return m_iIdentifier;
}

void CMediaStream::SetIdentifier(int32_t iIdentifier) {
    CMutualExclusionLock lock(m_lock);
    m_iIdentifier = iIdentifier;
}

uint32_t CMediaStream::GetLastDeliveredIndex(bool* pbValid) {
    CMutualExclusionLock lock(m_lock);
    if (pbValid) *pbValid = m_bLastDeliveredValid;
    return m_dwLastDeliveredIndex;
}

uint32_t CMediaStream::GetKeptPacketCount() {
    CMutualExclusionLock lock(m_lock);
    return m_pPackets ? m_pPackets->GetSize() : 0;
}

uint32_t CMediaStream::GetStoreCapacity() {
    CMutualExclusionLock lock(m_lock);
    return m_pPackets ? m_pPackets->GetCapacity() : 0;
}

uint32_t CMediaStream::GetStoreLimit() {
    CMutualExclusionLock lock(m_lock);
    return StoreLimit();
}

int32_t CMediaStream::GetPendingRequestCount() {
    CMutualExclusionLock lock(m_lock);
    return m_iPendingRequests;
}

void CMediaStream::ReleaseResources() {
    TRACE_FRAME("MS::RR");
    CStickyPtr<IMediaRelayCore> owner;
    CStickyPtr<IScheduler> scheduler;
    CStickyPtr<IXMLLogger> logger;
    {
        CMutualExclusionLock lock(m_lock);
        ReplaceStore(0);
        owner = std::move(m_pOwner);
        scheduler = std::move(m_pScheduler);
        logger = std::move(m_pLogger);
    }
    // Outside the lock: the aborts take it, and drop the references the queued requests hold.
    if (scheduler) scheduler->RemoveTask(&m_requestTask, nullptr);
}
