// The packet stream's object, session and lifecycle, sending and resending, and the handling of
// acknowledgements. Receiving, the acknowledgements this end sends, features and alive packets are in
// BiPacketStreamReceive.cpp.
#include "network/BiPacketStream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/Randomizer.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "network/DatagramSender.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketTypes.h"

namespace {

// ReleaseMapPacket decides who returns a packet to its pool by reading this status, so the status
// changes only while the packet's own mutex is held.
void SetPacketStatus(SBinaryPacketFields* pPacket, uint32_t status) {
    CMutualExclusionLock lock(pPacket->m_mutex);
    pPacket->m_ebpsPacketStatus = status;
}

// Prepares a packet for one hand-over to a transport with the given end-of-send status.
void MarkForSending(SBinaryPacketFields* pPacket, uint32_t status) {
    // All four fields change in one hold of the mutex, so code that takes the same mutex never
    // sees a packet with the new status but without its pending send.
    CMutualExclusionLock lock(pPacket->m_mutex);
    pPacket->m_iPendingSends = 1;
    pPacket->m_ebpsPacketStatus = status;
    pPacket->m_bSending = true;
    // A handler left from the packet's previous use must not stay attached to this hand-over.
    pPacket->m_pSentHandler = nullptr;
}

}  // namespace

// The session number starts at a random byte and StartClientSession adds one for each new client
// session. Each task pairs an execute method with an abort method, and both give back the
// reference that ScheduleWithReference took for the queued run.
CBiPacketStream::CBiPacketStream()
    : m_bySession(static_cast<uint8_t>(ThreadRandom() & 0xFF)),
      m_resendTask(this, &CBiPacketStream::ExecuteResend, &CBiPacketStream::AbortReleasing),
      m_singlePacketTask(this, &CBiPacketStream::ExecuteSinglePacket, &CBiPacketStream::AbortSinglePacket),
      m_clientStartTask(this, &CBiPacketStream::ExecuteClientStart, &CBiPacketStream::AbortReleasing),
      m_ackTask(this, &CBiPacketStream::ExecuteAck, &CBiPacketStream::AbortReleasing),
      m_multiAckTask(this, &CBiPacketStream::ExecuteMultiAck, &CBiPacketStream::AbortReleasing),
      m_aliveTask(this, &CBiPacketStream::ExecuteAlive, &CBiPacketStream::AbortReleasing),
      m_llLastReceivedUs(NowUs()) {}

CBiPacketStream::~CBiPacketStream() {
    TRACE_FRAME("BiPS::~");
    // No task can be queued any more (each holds a reference), so Clear only gives the packets back.
    Clear(csDisconnected);
    m_pSentMap.reset();
    m_pReceiveMap.reset();
}

// All times kept in map entries and compared in this class come from this clock, so they can be
// subtracted from each other directly.
int64_t CBiPacketStream::NowUs() { return ClockTicksToMicroseconds(GetClockTicks()); }

// ---------------------------------------------------------------------------------------------------
// Collaborators

CStickyPtr<IPacketsSender> CBiPacketStream::GetSender() {
    // Returning a counted pointer copied under the lock keeps the sender alive for the caller even
    // when DetachCollaborators empties the member a moment later. GetSource and GetScheduler work
    // the same way.
    CMutualExclusionLock lock(m_collaboratorsLock);
    return m_pSender;
}

CStickyPtr<IBinaryPacketSource> CBiPacketStream::GetSource() {
    CMutualExclusionLock lock(m_collaboratorsLock);
    return m_pSource;
}

CStickyPtr<IScheduler> CBiPacketStream::GetScheduler() {
    CMutualExclusionLock lock(m_collaboratorsLock);
    return m_pScheduler;
}

void CBiPacketStream::SetDatagramSender(IPacketsSender* pSender) {
    // Declared before the lock, the old reference is dropped after the lock is released, so a
    // sender destroyed by it does not run its destructor inside the lock.
    CStickyPtr<IPacketsSender> old;
    {
        CMutualExclusionLock lock(m_collaboratorsLock);
        old = std::move(m_pSender);
        m_pSender = pSender;
    }
}

void CBiPacketStream::SetPacketPool(IBinaryPacketSource* pSource) {
    CStickyPtr<IBinaryPacketSource> oldSource;
    CStickyPtr<IScheduler> oldScheduler;
    // The scheduler always comes from the pool, so the two are replaced together. It is asked for
    // before the lock is taken, and a null pool leaves the stream without a scheduler, which makes
    // every later scheduling attempt fail.
    CStickyPtr<IScheduler> scheduler(pSource ? pSource->GetTaskScheduler() : nullptr);
    {
        CMutualExclusionLock lock(m_collaboratorsLock);
        oldSource = std::move(m_pSource);
        oldScheduler = std::move(m_pScheduler);
        m_pSource = pSource;
        m_pScheduler = std::move(scheduler);
    }
}

// After this the getters return null, so TakeControlPacket yields no packet and
// ScheduleWithReference refuses. Anything that still has to be sent must therefore go out before
// the call, as the end packet in Disconnect does.
void CBiPacketStream::DetachCollaborators() {
    CStickyPtr<IPacketsSender> sender;
    CStickyPtr<IBinaryPacketSource> source;
    CStickyPtr<IScheduler> scheduler;
    {
        CMutualExclusionLock lock(m_collaboratorsLock);
        sender = std::move(m_pSender);
        source = std::move(m_pSource);
        scheduler = std::move(m_pScheduler);
    }
    // The references go here, outside every lock.
}

void CBiPacketStream::SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }

void CBiPacketStream::SetRemoteAddress(const char* szAddress, uint32_t dwPort) {
    // A null address is kept as an empty string, because a string cannot be assigned from null.
    m_szRemoteAddress = szAddress ? szAddress : "";
    m_dwRemotePort = dwPort;
}

void CBiPacketStream::AllocatePacketMaps(uint32_t dwFrames) {
    TRACE_FRAME("BiPS::APM");
    // A request for 0 frames becomes a window of 1, and one above kMaxWindow is cut to it.
    uint32_t uiMapSize = std::clamp<uint32_t>(dwFrames, 1, kMaxWindow);
    TRACE_VARIABLE("uiMapSize", &uiMapSize, tvtInt32);
    // The send lock comes before the receive lock, here and in the other methods below that hold
    // both. Taking them the other way round could deadlock with one of these.
    CMutualExclusionLock sendLock(m_sendLock);
    CMutualExclusionLock receiveLock(m_receiveLock);
    // Packets of the old maps go back to their pool first.
    for (CPacketNumberMap* map : {m_pSentMap.get(), m_pReceiveMap.get()}) {
        if (!map) continue;
        for (auto& [number, entry] : *map) ReleaseMapPacket(entry);
    }
    m_dwLocalFrames = uiMapSize;
    m_dwPeerFrames = uiMapSize;
    // Marks the last stretch before 32-bit numbers run out, one window long. With 64 frames the
    // limit is 4294967231, and IsNumberingNearWrap reports true above it.
    m_dwWrapLimit = UINT32_MAX - uiMapSize;
    // Three quarters of the window may be unacknowledged on the way at once: 64 frames give 48. A
    // window of 1 would give 0 and nothing could ever be sent, hence the lower bound of 1.
    m_dwInFlightLimit = std::max<uint32_t>(1, uiMapSize * 3 / 4);
    m_pSentMap = std::make_unique<CPacketNumberMap>(uiMapSize + 1, m_pLogger.Get());
    m_pReceiveMap = std::make_unique<CPacketNumberMap>(uiMapSize + 1, m_pLogger.Get());
    m_dwQueuedCount = 0;
}

// Only the two counters move. Packets already in the maps keep their numbers, so this belongs
// before any traffic.
void CBiPacketStream::StartNumberingAtForTesting(uint64_t ullNextSend, uint64_t ullNextExpected) {
    CMutualExclusionLock sendLock(m_sendLock);
    CMutualExclusionLock receiveLock(m_receiveLock);
    m_ullNextSendNumber = ullNextSend;
    m_ullNextExpectedNumber = ullNextExpected;
}

// ---------------------------------------------------------------------------------------------------
// Queries

uint32_t CBiPacketStream::FrameLimit() const { return std::clamp<uint32_t>(m_dwFrameSize, 1, kMaxFrameSize); }

// Both ends must be able to hold what is outstanding, so the smaller window counts: 64 local and
// 16 peer frames give 16.
uint32_t CBiPacketStream::SendWindow() const { return std::min(m_dwLocalFrames, m_dwPeerFrames); }

uint32_t CBiPacketStream::GetInFlightLimit() {
    CMutualExclusionLock lock(m_sendLock);
    return m_dwInFlightLimit;
}

int32_t CBiPacketStream::GetCurrentWriteQueueLength() {
    CMutualExclusionLock lock(m_sendLock);
    return m_iBytesQueued;
}

int32_t CBiPacketStream::GetAvailableWriteQueueLength() {
    TRACE_FRAME("BiPS::GAWQL");
    if (GetConnectionState() != csConnected) return 0;
    // The pool is asked before the send lock is taken, so the free count is a snapshot and a later
    // Send can still find fewer packets.
    CStickyPtr<IBinaryPacketSource> source = GetSource();
    const int64_t freePackets = source ? source->GetNumberOfFreePackets() : 0;
    CMutualExclusionLock lock(m_sendLock);
    // Computed signed, because the map can hold more packets than a window that has become
    // smaller, and the room is then negative instead of a huge unsigned value.
    const int64_t room = m_pSentMap ? static_cast<int64_t>(SendWindow()) - m_pSentMap->GetSize() : 0;
    const int64_t n = std::min(room, freePackets);
    // The scarcer of window room and pool packets decides: room for 10, 4 free packets and a frame
    // of 1000 bytes give 4000. The result is cut to what an int32_t can hold.
    if (n > 0) return static_cast<int32_t>(std::min<int64_t>(n * FrameLimit(), INT32_MAX));
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(u"Empty binary stream write queue available");
        message.AddParameter(u"Global", freePackets);
        message.AddParameter(u"Local", room);
        message.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    return 0;
}

int32_t CBiPacketStream::GetMaximalWriteQueueLength() {
    TRACE_FRAME("BiPS::GMWQL");
    CMutualExclusionLock lock(m_sendLock);
    // This is what a full window could carry, whatever is queued now and whether or not the stream
    // is connected.
    return static_cast<int32_t>(static_cast<int64_t>(FrameLimit()) * SendWindow());
}

int64_t CBiPacketStream::GetOutputQueueDelayTime() {
    TRACE_FRAME("BiPS::GOQDT");
    CMutualExclusionLock lock(m_sendLock);
    if (!m_pSentMap || m_pSentMap->IsEmpty()) return 0;
    // The first entry has the lowest number and is thus the oldest one not acknowledged. Its age
    // counts from the moment Send queued it, so resends do not shorten the result.
    const int64_t waited = NowUs() - m_pSentMap->begin()->second.llQueuedUs;
    return waited > 0 ? waited : 0;
}

bool CBiPacketStream::HasElapsed(int64_t llMicroseconds) {
    // A limit of zero or less counts as already passed, whatever was received last.
    if (llMicroseconds <= 0) return true;
    return NowUs() - m_llLastReceivedUs.load(std::memory_order_acquire) > llMicroseconds;
}

bool CBiPacketStream::IsNumberingNearWrap() {
    // A server never reports this, since only a client starts a new session, and it is the new
    // session that sets both counters back to 0 through Clear.
    if (IsServer()) return false;
    uint32_t nextSend;
    uint32_t nextExpected;
    {
        CMutualExclusionLock sendLock(m_sendLock);
        CMutualExclusionLock receiveLock(m_receiveLock);
        // Packets carry just the low 32 bits of the 64-bit running numbers, so those bits are what
        // is measured against the limit.
        nextSend = static_cast<uint32_t>(m_ullNextSendNumber);
        nextExpected = static_cast<uint32_t>(m_ullNextExpectedNumber);
    }
    return nextSend > m_dwWrapLimit || nextExpected > m_dwWrapLimit;
}

bool CBiPacketStream::IsQueueEmpty() {
    CMutualExclusionLock lock(m_sendLock);
    return !m_pSentMap || m_pSentMap->IsEmpty();
}

int64_t CBiPacketStream::GetRoundTripTime() {
    CMutualExclusionLock lock(m_sendLock);
    // While packets wait for an acknowledgement the wait itself is a lower bound for the round
    // trip. With a last sample of 20 ms and a wait of 300 ms the result is 300 ms, so a silent
    // peer shows before any new sample arrives.
    if (m_swAckWait.IsRunning()) return std::max(m_swAckWait.GetElapsedMicroseconds(), m_llLastRoundTripUs);
    return m_llLastRoundTripUs;
}

SPacketStreamStatistics CBiPacketStream::GetStatistics() {
    // Both locks are held for the whole copy, so the counters and map sizes belong to one moment.
    CMutualExclusionLock sendLock(m_sendLock);
    CMutualExclusionLock receiveLock(m_receiveLock);
    SPacketStreamStatistics stats = m_stats;
    stats.dwQueuedCount = m_dwQueuedCount;
    stats.dwSentMapSize = m_pSentMap ? m_pSentMap->GetSize() : 0;
    stats.dwReceiveMapSize = m_pReceiveMap ? m_pReceiveMap->GetSize() : 0;
    stats.dwHighestAckListCount = m_dwAckListHighest;
    stats.llLastRoundTripUs = m_llLastRoundTripUs;
    stats.llMinRoundTripUs = m_llMinRoundTripUs;
    stats.llMaxRoundTripUs = m_llMaxRoundTripUs;
    stats.llCurrentResendDelayUs = m_llCurrentResendDelayUs;
    // The byte and packet totals are raised in SendPacketThrough without these locks, so they may
    // be a little ahead of or behind the other figures.
    stats.ullBytesSent = m_ullBytesSent.load(std::memory_order_relaxed);
    stats.ullPacketsSent = m_ullPacketsSent.load(std::memory_order_relaxed);
    return stats;
}

// ---------------------------------------------------------------------------------------------------
// Scheduling helpers

bool CBiPacketStream::ScheduleWithReference(IScheduledTask* pTask, int64_t llDelayUs, const char* szName,
                                            uintptr_t context1, uintptr_t context2) {
    CStickyPtr<IScheduler> scheduler = GetScheduler();
    if (!scheduler) return false;
    // The reference is taken before the hand-over, because the task can run on another thread and
    // release it before Schedule has returned. A refused task never runs, so the reference is
    // taken back here.
    AddRef();
    if (!scheduler->Schedule(llDelayUs, szName, pTask, nullptr, nullptr, context1, context2)) {
        Release();
        return false;
    }
    return true;
}

void CBiPacketStream::LowerPending(EPendingKind kind) {
    // A task that was running while Clear zeroed the counters must not take them below zero.
    int32_t value = m_aiPending[kind].load();
    while (value > 0 && !m_aiPending[kind].compare_exchange_weak(value, value - 1)) {
    }
}

// Runs instead of the execute method when a queued task is dropped, for instance by RemoveTask in
// Clear, and gives back that run's reference.
void CBiPacketStream::AbortReleasing(IScheduler*, uintptr_t, uintptr_t) { Release(); }

// Returns null without a pool or when the pool has no packet. Otherwise the caller owns the
// packet: it fills in its own fields, calls CreatePacketFromInfo, and then either sends the packet
// or returns it to the pool.
SBinaryPacketFields* CBiPacketStream::TakeControlPacket(uint32_t dwType) {
    CStickyPtr<IBinaryPacketSource> source = GetSource();
    if (!source) return nullptr;
    SBinaryPacketFields* pPacket = source->AllocateBinaryPacket(dwType);
    if (!pPacket) return nullptr;
    // A pool packet keeps the fields of its previous use: set every one the control types carry.
    pPacket->m_bptPacketType = dwType;
    pPacket->Session = GetSession();
    pPacket->m_bInlinePayload = true;
    pPacket->m_pPayloadPtr = nullptr;
    pPacket->m_iPayloadLength = 0;
    pPacket->m_pSentHandler = nullptr;
    pPacket->m_bNotifyOnTransmit = false;
    pPacket->Index = 0;
    pPacket->Count = 0;
    pPacket->MultiAckNumbers = nullptr;
    pPacket->Flags = 0;
    pPacket->PlaybackValue2 = 0;
    pPacket->FrameSize = 0;
    return pPacket;
}

// Takes over the packet in both outcomes: on true the queued run sends or returns it, on false it
// is already back in the pool. The caller must not touch it afterwards either way.
bool CBiPacketStream::ScheduleSinglePacket(SBinaryPacketFields* pPacket, EPendingKind kind, const char* szName) {
    TRACE_FRAME("BiPS::SSP");
    MarkForSending(pPacket, ebpsSendOnce);
    // Counted before scheduling, since the run lowers the counter and may do so before Schedule
    // returns. Counted later, the kind would stay pending and ScheduleAnswer would refuse it from
    // then on.
    ++m_aiPending[kind];
    if (!ScheduleWithReference(&m_singlePacketTask, 0, szName, reinterpret_cast<uintptr_t>(pPacket), kind)) {
        {
            // The hand-over will not take place, so its marks are removed before the packet goes
            // back to the pool.
            CMutualExclusionLock lock(pPacket->m_mutex);
            pPacket->m_iPendingSends = 0;
            pPacket->m_bSending = false;
        }
        pPacket->ReturnToPool();
        LowerPending(kind);
        return false;
    }
    return true;
}

void CBiPacketStream::ExecuteSinglePacket(IScheduler*, uintptr_t context1, uintptr_t context2, bool*) {
    TRACE_FRAME("BiPS::SSFP");
    // The packet is no longer this method's after the call, whatever the result, because the
    // sender may already have returned it to the pool.
    SendPacket(reinterpret_cast<SBinaryPacketFields*>(context1));
    LowerPending(static_cast<EPendingKind>(context2));
    // Must be the last statement: it may drop the last reference and destroy the stream.
    Release();
}

// Does what the run would have done apart from sending, so that the packet, the pending count and
// the reference are all given back.
void CBiPacketStream::AbortSinglePacket(IScheduler*, uintptr_t context1, uintptr_t context2) {
    SBinaryPacketFields* pPacket = reinterpret_cast<SBinaryPacketFields*>(context1);
    {
        CMutualExclusionLock lock(pPacket->m_mutex);
        pPacket->m_iPendingSends = 0;
        pPacket->m_bSending = false;
    }
    pPacket->ReturnToPool();
    LowerPending(static_cast<EPendingKind>(context2));
    Release();
}

void CBiPacketStream::ScheduleAnswer(uint32_t dwType, uint8_t bySession, EPendingKind kind, const char* szName) {
    // One queued answer of a kind is enough. Further requests are dropped while it is pending, so
    // a burst of unexpected start packets does not drain the pool.
    if (!GetScheduler() || m_aiPending[kind].load() != 0) return;
    SBinaryPacketFields* pPacket = TakeControlPacket(dwType);
    if (!pPacket) return;
    // The answer carries the session of the packet it answers instead of this end's, because the
    // peer ignores an end packet of a session it is not in. It must be set before
    // CreatePacketFromInfo builds the packet from the fields.
    pPacket->Session = bySession;
    if (!pPacket->CreatePacketFromInfo()) {
        pPacket->ReturnToPool();
        return;
    }
    ScheduleSinglePacket(pPacket, kind, szName);
}

// ---------------------------------------------------------------------------------------------------
// Logging helpers

void CBiPacketStream::LogSessionMismatch(const char16_t* szText, uint8_t byPacketSession, bool bWithStatus) {
    IXMLLogger* logger = m_pLogger.Get();
    if (!IsLogLevelEnabled(logger, kLogLevelNormal)) return;
    CXMLLogMessage message(szText);
    message.AddParameter(u"Remote-Address", m_szRemoteAddress);
    message.AddParameter(u"Remote-Port", m_dwRemotePort);
    message.AddParameter(u"Packet-Session", static_cast<uint32_t>(byPacketSession));
    message.AddParameter(u"Current-Session", static_cast<uint32_t>(GetSession()));
    if (bWithStatus) message.AddParameter(u"Connection-Status", GetConnectionState());
    message.Log(logger, kLogLevelNormal);
}

void CBiPacketStream::LogStartPacket(const char16_t* szText, SBinaryPacketFields* pPacket, bool bDetailOnThisSide) {
    IXMLLogger* logger = m_pLogger.Get();
    // A start packet arriving at the side that expects it is routine and logged as detail. One
    // arriving at the wrong side is logged at normal level.
    const int32_t level = bDetailOnThisSide ? kLogLevelDetail : kLogLevelNormal;
    if (!IsLogLevelEnabled(logger, level)) return;
    CXMLLogMessage message(szText);
    message.AddParameter(u"Remote-Address", m_szRemoteAddress);
    message.AddParameter(u"Remote-Port", m_dwRemotePort);
    message.AddParameter(u"Session", static_cast<uint32_t>(pPacket->Session));
    message.AddParameter(u"Frames", pPacket->PlaybackValue2);
    message.AddParameter(u"Frame-Size", pPacket->FrameSize);
    message.Log(logger, level);
}

// ---------------------------------------------------------------------------------------------------
// Sending

bool CBiPacketStream::InsidePeerWindow(uint64_t ullNumber) const {
    // The peer keeps the numbers from its next expected one on, up to its window, and drops the others
    // unacknowledged. While its reader keeps up, its next expected number is the oldest one not
    // acknowledged here, so a first send a window or more ahead of that would only have to be sent
    // again; it waits for that acknowledgement instead.
    return m_pSentMap->IsEmpty() || ullNumber - m_pSentMap->begin()->first < SendWindow();
}

// Works like TCP's timeout: a smoothed mean of 40 ms with a deviation of 5 ms gives 60 ms.
// kMinResendRoundTripUs keeps a fast, steady link from resending too eagerly.
int64_t CBiPacketStream::ResendRoundTrip() const {
    if (!m_bRoundTripSmoothed) return m_llLastRoundTripUs;
    return std::max(m_llSmoothedRoundTripUs + 4 * m_llRoundTripDeviationUs, kMinResendRoundTripUs);
}

int64_t CBiPacketStream::GetResendDelay(uint32_t dwSendCount) const {
    // The wait grows by one round trip with each send: at 60 ms a packet sent once is due after
    // 120 ms, one sent twice after 180 ms, up to the maximum.
    const int64_t delay = (static_cast<int64_t>(dwSendCount) + 1) * ResendRoundTrip();
    // Without a positive round trip to go by, a packet is due at once.
    if (delay <= 0) return 0;
    return std::min(delay, m_llMaxResendDelayUs);
}

bool CBiPacketStream::SendPacket(SBinaryPacketFields* pPacket) {
    // The local reference keeps the sender alive until Send has returned, even if the stream is
    // disconnected on another thread meanwhile.
    const CStickyPtr<IPacketsSender> sender = GetSender();
    return SendPacketThrough(sender.Get(), pPacket);
}

bool CBiPacketStream::SendPacketThrough(IPacketsSender* pSender, SBinaryPacketFields* pPacket) {
    TRACE_FRAME("BiPS::SP");
    // Read before the hand-over: once the sender completes, the packet may be back in its pool.
    const uint8_t* const data = pPacket->m_pBuffer;
    const int32_t length = static_cast<int32_t>(pPacket->m_iPacketLength);
    if (!pSender) {
        // Complete the send as a sender would, so that the packet reaches its end-of-send state.
        pPacket->HandleTransportData(data, 0, kDatagramTargetUnknown);
        return false;
    }
    const int32_t sent = pSender->Send(data, length, pPacket, 0);
    // A partial send counts as failed, and then neither total is raised. Resends and control
    // packets count in the totals like first sends.
    if (sent != length) return false;
    m_ullBytesSent.fetch_add(static_cast<uint64_t>(length + kDatagramHeaderBytes), std::memory_order_relaxed);
    m_ullPacketsSent.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// The caller holds the send lock and must follow up with EndSending once the hand-over returns.
// While bSending is set, neither Send nor FindNextPacketToSend picks the packet again.
void CBiPacketStream::MarkSending(SStreamPacketEntry& entry, int64_t llNowUs) {
    // This status tells ReleaseMapPacket that the sender still uses the packet, should the
    // acknowledgement arrive before the hand-over returns.
    MarkForSending(entry.pPacket, ebpsSendReserved);
    entry.bSending = true;
    entry.llSentUs = llNowUs;
    // Earlier signs of loss concern the previous send. The new one has to gather its own later
    // acknowledgements before it counts as lost.
    entry.bLost = false;
    entry.dwLaterAcks = 0;
    // The first send takes the packet out of the queued count, any further one is a resend.
    // EndSending reverses exactly this step when the hand-over fails.
    if (++entry.dwSendCount == 1) {
        if (m_dwQueuedCount > 0) --m_dwQueuedCount;
    } else {
        ++m_stats.dwPacketsResent;
    }
}

void CBiPacketStream::EndSending(uint64_t ullNumber, bool bSent) {
    // The lock was open during the hand-over, so the entry is looked up again by number. Callers
    // compare the clear generation first, because after a Clear the same number may name a packet
    // of the new session.
    SStreamPacketEntry* entry = m_pSentMap ? m_pSentMap->Find(ullNumber) : nullptr;
    if (!entry || !entry->bSending) return;  // acknowledged (or cleared) meanwhile
    entry->bSending = false;
    if (bSent) {
        // NoteLaterAcknowledgement needs this moment, not the start of the send, to tell which of
        // two packets left first.
        entry->llSentDoneUs = NowUs();
        return;
    }
    // The sender completed the failed send too, so the packet is Reserved again: undo the count.
    if (--entry->dwSendCount == 0)
        ++m_dwQueuedCount;
    else if (m_stats.dwPacketsResent > 0)
        --m_stats.dwPacketsResent;
}

bool CBiPacketStream::AppendToLastPacket(SStreamPacketEntry& entry, const void* pData, int32_t iLength) {
    SBinaryPacketFields* pPacket = entry.pPacket;
    uint8_t* const memory = pPacket->m_mbMemory.GetData();
    // Data can be appended only where the packet was built in its own memory and its payload lies
    // there as well.
    if (!memory || pPacket->m_pBuffer != memory || !pPacket->m_pPayloadPtr) return false;
    const uint64_t payloadOffset = static_cast<uint64_t>(pPacket->m_pPayloadPtr - pPacket->m_pBuffer);
    // Computed in 64 bits so that the sum cannot wrap. A payload at offset 20 with 100 bytes and
    // 50 new ones ends at 170, which must fit the memory. Up to this check nothing has been
    // changed, so the caller can still use a new packet.
    const uint64_t newEnd = payloadOffset + pPacket->m_iPayloadLength + static_cast<uint32_t>(iLength);
    if (newEnd > pPacket->m_mbMemory.GetSize()) return false;
    std::memcpy(memory + payloadOffset + pPacket->m_iPayloadLength, pData, static_cast<size_t>(iLength));
    pPacket->m_iPayloadLength += static_cast<uint32_t>(iLength);
    // The payload lies in the packet's memory: the rebuild leaves it in place and rewrites the length.
    return pPacket->CreatePacketFromInfo();
}

// Takes all of the data or none: the result is iLength or 0. The data is copied into packets, so
// the caller may reuse its buffer after the return. The handler is told kTransportSent once the
// data is queued, which says nothing about the peer having received it.
int32_t CBiPacketStream::Send(const void* pData, int32_t iLength, IDataTransportHandler* pNotify) {
    TRACE_FRAME("BiPS::Send");
    if (iLength <= 0 || !pData) return 0;
    const uint8_t* const data = static_cast<const uint8_t*>(pData);
    // Fetched once, outside the lock, for the sends below; released after the lock.
    CStickyPtr<IPacketsSender> sender;
    CMutualExclusionLock lock(m_sendLock);
    // Checked under the send lock, which Clear holds while it changes the state, so no data enters
    // the map of a stream that has just been disconnected.
    if (GetConnectionState() != csConnected || !m_pSentMap) return 0;
    const uint32_t frame = FrameLimit();

    // A short write joins the last packet when that was never sent.
    if (static_cast<uint32_t>(iLength) < frame && !m_pSentMap->IsEmpty()) {
        SStreamPacketEntry& last = m_pSentMap->Last().second;
        // A packet handed over even once must keep its content, since the peer may already have it
        // under that number. With a frame of 1000 bytes, an unsent packet of 300 takes a write of
        // 200 and carries 500.
        if (last.dwSendCount < 1 && !last.bSending &&
            last.pPacket->m_iPayloadLength + static_cast<uint32_t>(iLength) <= frame &&
            AppendToLastPacket(last, data, iLength)) {
            m_iBytesQueued += iLength;
            ++m_stats.dwAppendedSends;
            // The handler runs without the send lock, so it may call back into the stream.
            lock.Unlock();
            if (pNotify) pNotify->HandleTransportData(pData, iLength, kTransportSent);
            return iLength;
        }
    }

    // Rounds up: 2500 bytes with a frame of 1000 need 3 packets.
    const uint32_t needed = static_cast<uint32_t>((static_cast<uint64_t>(iLength) + frame - 1) / frame);
    const int64_t room = static_cast<int64_t>(SendWindow()) - m_pSentMap->GetSize();
    if (room < needed) {
        // Logged once per shortage: the flag stays down until a Send finds enough room again, so a
        // caller that keeps retrying does not flood the log.
        if (m_bLogLocalResources && IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            m_bLogLocalResources = false;
            CXMLLogMessage message(u"Not enough local resources to send packets in a stream");
            message.AddParameter(u"Available-Packets", room);
            message.AddParameter(u"Packets-To-Send", needed);
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return 0;
    }
    m_bLogLocalResources = true;

    SBinaryPacketFields* stackPackets[kMaxPacketsOnStack];
    std::vector<SBinaryPacketFields*> heapPackets;
    SBinaryPacketFields** packets = stackPackets;
    // The pointer array lives on the stack for ordinary writes, and only a large one pays for a
    // heap allocation while the lock is held.
    if (needed > static_cast<uint32_t>(kMaxPacketsOnStack)) {
        heapPackets.resize(needed);
        packets = heapPackets.data();
    }
    CStickyPtr<IBinaryPacketSource> source = GetSource();
    if (!source || !source->AllocateMultipleBinaryPackets(static_cast<int32_t>(needed), packets, bptStreamData)) {
        if (m_bLogGlobalResources && IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            m_bLogGlobalResources = false;
            CXMLLogMessage message(u"Not enough global resources to send packets in a stream");
            message.AddParameter(u"Available-Packets", source ? source->GetNumberOfFreePackets() : 0);
            message.AddParameter(u"Packets-To-Send", needed);
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return 0;
    }
    m_bLogGlobalResources = true;

    // Build every packet before any enters the map, so that a failure keeps nothing.
    const int64_t now = NowUs();
    const uint8_t session = GetSession();
    for (uint32_t i = 0; i < needed; ++i) {
        const uint32_t offset = i * frame;
        // The last packet takes the rest: 2500 bytes with a frame of 1000 split into 1000, 1000
        // and 500.
        const uint32_t chunk = std::min<uint32_t>(frame, static_cast<uint32_t>(iLength) - offset);
        SBinaryPacketFields* p = packets[i];
        p->m_bptPacketType = bptStreamData;
        p->Session = session;
        // Only the low 32 bits travel. SentNumberOf restores the full number when the
        // acknowledgement comes back.
        p->Index = static_cast<uint32_t>(m_ullNextSendNumber + i);
        p->m_bInlinePayload = true;
        // Points into the caller's data just until CreatePacketFromInfo has built the packet.
        p->m_pPayloadPtr = data + offset;
        p->m_iPayloadLength = chunk;
        p->Timestamp = static_cast<uint64_t>(now);
        p->m_pSentHandler = nullptr;
        p->m_bNotifyOnTransmit = false;
        if (!p->CreatePacketFromInfo()) {
            // All packets go back, those not built yet too. The send number and the map are still
            // untouched, so the failed call leaves no gap in the numbering.
            for (uint32_t k = 0; k < needed; ++k) packets[k]->ReturnToPool();
            return 0;
        }
        // From here on the payload is the packet's own copy.
        p->m_pPayloadPtr = p->m_pBuffer + (p->m_iPacketLength - chunk);
        SetPacketStatus(p, ebpsReserved);
    }

    const uint32_t sizeBefore = m_pSentMap->GetSize();
    // Packets in flight before this call: 10 in the map with 4 never sent make 6. The minimum
    // keeps the unsigned subtraction from wrapping.
    const uint32_t sentBefore = sizeBefore - std::min(m_dwQueuedCount, sizeBefore);
    const uint64_t first = m_ullNextSendNumber;
    for (uint32_t i = 0; i < needed; ++i) {
        SStreamPacketEntry entry;
        entry.pPacket = packets[i];
        entry.llQueuedUs = now;
        entry.llSentUs = now;  // a packet is never timed by a send time from its previous use
        m_pSentMap->Insert(first + i, entry);
    }
    m_ullNextSendNumber += needed;
    m_dwQueuedCount += needed;
    m_iBytesQueued += iLength;

    // With an empty map the chain of resend runs has ended, so the first new packets start one.
    // While the map holds packets the chain reschedules itself, and starting another here would
    // double the resends.
    if (sizeBefore == 0) {
        m_swAckWait.Start();
        m_llCurrentResendDelayUs = GetResendDelay(1);
        ScheduleWithReference(&m_resendTask, m_llCurrentResendDelayUs, "resend stream packets", 0, 0);
    }

    if (sentBefore < m_dwInFlightLimit) {
        // Send in order up to the in-flight limit, with the lock released around each hand-over. A
        // packet the resend task took meanwhile is passed over; after a failure, or at the limit, the
        // rest stay queued for the resend task.
        const uint32_t generation = m_dwClearGeneration;
        for (uint32_t i = 0; i < needed; ++i) {
            // Clear may have run while the lock was open. The numbers of this call then mean
            // nothing in the map any more and must not be looked up.
            if (m_dwClearGeneration != generation) break;
            // With a limit of 48, a map of 50 packets of which 2 were never sent already has 48 in
            // flight, so the loop stops.
            if (m_pSentMap->GetSize() - m_dwQueuedCount >= m_dwInFlightLimit) break;  // the rest wait for room
            if (!InsidePeerWindow(first + i)) break;  // as do those the peer would drop
            SStreamPacketEntry* entry = m_pSentMap->Find(first + i);
            if (!entry || entry->dwSendCount != 0 || entry->bSending) continue;
            MarkSending(*entry, NowUs());
            SBinaryPacketFields* p = entry->pPacket;
            // The entry may be erased by an acknowledgement as soon as the lock opens, so only the
            // packet pointer is used from here, and EndSending looks the entry up again.
            lock.Unlock();
            if (!sender) sender = GetSender();
            const bool sent = SendPacketThrough(sender.Get(), p);
            lock.Lock();
            if (m_dwClearGeneration != generation) break;
            EndSending(first + i, sent);
            // Sending on past a failure would put later numbers on the wire before this one.
            if (!sent) break;
        }
    }
    lock.Unlock();
    if (pNotify) pNotify->HandleTransportData(pData, iLength, kTransportSent);
    return iLength;
}

// Needs the send lock held and a map present. True with a delay of 0 names a packet to send now,
// and true with a longer delay names the one due soonest. False leaves both outputs as the caller
// set them, which ExecuteResend relies on for its default delay.
bool CBiPacketStream::FindNextPacketToSend(int64_t llNowUs, uint64_t* pullNumber, int64_t* pllDelayUs) {
    TRACE_FRAME("BiPS::FNPTR");
    bool chosen = false;
    int64_t best = 0;
    uint32_t position = 0;
    for (auto& [number, entry] : *m_pSentMap) {
        // Counts every packet before this one, those with the sender included. With a limit of 48,
        // an unsent packet at position 48 has to wait.
        const uint32_t here = position++;
        if (entry.bSending) continue;  // with the sender now
        if (entry.bLost) {
            // Later packets were acknowledged while this one was not: it goes now.
            *pullNumber = number;
            *pllDelayUs = 0;
            return true;
        }
        if (entry.dwSendCount == 0) {
            if (here < m_dwInFlightLimit && InsidePeerWindow(number)) {
                *pullNumber = number;
                *pllDelayUs = 0;
                return true;
            }
            // Never sent and beyond the in-flight limit or the peer's window: not eligible until
            // acknowledgements make room (and every later packet is beyond it too).
            break;
        }
        // The wait runs from the packet's latest hand-over, so a resend starts a new and longer
        // one.
        const int64_t due = GetResendDelay(entry.dwSendCount);
        const int64_t waited = llNowUs - entry.llSentUs;
        if (waited >= due) {
            *pullNumber = number;
            *pllDelayUs = 0;
            return true;
        }
        const int64_t remaining = due - waited;
        // No packet is due yet, so the smallest remaining time wins: with 80 ms and 30 ms left,
        // the next run comes in 30 ms.
        if (!chosen || remaining < best) {
            chosen = true;
            best = remaining;
            *pullNumber = number;
            *pllDelayUs = remaining;
        }
    }
    return chosen;
}

// Each run holds one reference, taken when the chain was started. Every way out either releases it
// or passes it to the next scheduled run, so a new exit must do one of the two.
void CBiPacketStream::ExecuteResend(IScheduler*, uintptr_t, uintptr_t, bool*) {
    TRACE_FRAME("BiPS::TTR");
    const char* szState = "initial";
    TRACE_VARIABLE("szState", &szState, tvtString);
    // Fetched once, outside the lock, for the sends of this run; released after the lock.
    CStickyPtr<IPacketsSender> sender;
    CMutualExclusionLock lock(m_sendLock);
    // An empty map ends the chain. The next Send into it starts a new one.
    if (!m_pSentMap || m_pSentMap->IsEmpty()) {
        lock.Unlock();
        Release();
        return;
    }
    // Used as the pause before the next run when the search finds nothing to wait for.
    int64_t delay = ResendRoundTrip();
    uint64_t number = 0;
    szState = "first find";
    bool found = FindNextPacketToSend(NowUs(), &number, &delay);
    // The map is full and nothing in it can be sent or timed. It is dumped once, and the next
    // acknowledgement arms the dump again.
    if (m_bAcknowledged && !found && m_pSentMap->GetSize() >= m_dwLocalFrames) {
        m_bAcknowledged = false;
        m_pSentMap->Dump(kLogLevelNormal);
    }
    // First sends (the in-flight limit allows them) and packets shown lost go out together in one run,
    // up to kSendsPerRun; a packet due by its resend time goes out alone, first in a run.
    for (uint32_t sends = 0; found && delay == 0; ++sends) {
        // The search found this number in the same hold of the lock, so the entry is there.
        SStreamPacketEntry* entry = m_pSentMap->Find(number);
        if (sends > 0 && (sends >= kSendsPerRun || (entry->dwSendCount != 0 && !entry->bLost))) break;
        szState = "sending";
        MarkSending(*entry, NowUs());
        // Raised before the lock opens, because an acknowledgement arriving during the hand-over
        // sets the count back to zero and must have the last word.
        ++m_iUnansweredSends;
        SBinaryPacketFields* p = entry->pPacket;
        const uint32_t generation = m_dwClearGeneration;
        lock.Unlock();
        if (!sender) sender = GetSender();
        const bool sent = SendPacketThrough(sender.Get(), p);
        szState = "lock after send";
        lock.Lock();
        if (m_dwClearGeneration == generation) EndSending(number, sent);
        // A failed hand-over ends the sending of this run, and the next try comes one round trip
        // later instead of at once.
        if (!sent) {
            if (m_iUnansweredSends.load() > 0) --m_iUnansweredSends;
            delay = ResendRoundTrip();
            found = false;
        } else if (m_pSentMap->IsEmpty()) {
            // Everything was acknowledged or cleared during the hand-over, so the chain ends here
            // as it does at the start of a run.
            lock.Unlock();
            Release();
            return;
        } else {
            delay = ResendRoundTrip();
            szState = "next find";
            found = FindNextPacketToSend(NowUs(), &number, &delay);
        }
    }
    const int32_t unanswered = m_iUnansweredSends.load();
    if (found && unanswered != 0) {
        const SStreamPacketEntry* entry = m_pSentMap->Find(number);
        // Only packets waiting for their resend time are slowed down. First sends and packets
        // shown lost keep their delay.
        if (entry && entry->dwSendCount >= 1 && !entry->bLost) {
            // Spread resends out while the peer answers nothing.
            const int64_t floor = (static_cast<int64_t>(unanswered) * ResendRoundTrip()) / 2;
            // With 6 unanswered sends and a round trip of 60 ms the floor is 180 ms, so a packet
            // due in 50 ms waits 180 ms, unless the maximum is shorter.
            if (delay < floor) delay = std::min(floor, m_llMaxResendDelayUs);
        }
    }
    szState = "schedule";
    m_llCurrentResendDelayUs = delay;
    CStickyPtr<IScheduler> scheduler = GetScheduler();
    // The run's reference goes on with the next run.
    if (!scheduler || !scheduler->Schedule(delay, "resend stream packets", &m_resendTask, nullptr, nullptr, 0, 0)) {
        // The lock belongs to the stream, so it is given up before a Release that may destroy the
        // stream.
        lock.Unlock();
        Release();
    }
}

// ---------------------------------------------------------------------------------------------------
// Acknowledgements received

bool CBiPacketStream::SentNumberOf(uint32_t dwNumber, uint64_t* pullNumber) const {
    // The running number with these low 32 bits that lies below the next send number.
    uint64_t candidate = (m_ullNextSendNumber & ~uint64_t{0xFFFFFFFF}) | dwNumber;
    // If the next number is 0x100000005, an acknowledgement of 3 means 0x100000003. One of
    // 0xFFFFFFFE would give 0x1FFFFFFFE, which was not sent yet, so it means the number one round
    // lower, 0xFFFFFFFE.
    if (candidate >= m_ullNextSendNumber) {
        // There is no lower round to fall back to: with 10 as the next number, an acknowledgement
        // of 12 names nothing that was ever sent.
        if (candidate < (uint64_t{1} << 32)) return false;
        candidate -= uint64_t{1} << 32;
    }
    *pullNumber = candidate;
    return true;
}

// Settles who returns the packet: this method, or the sender when it still has it. The entry
// itself stays in the map, and a second call for it does nothing because its pointer is already
// null.
void CBiPacketStream::ReleaseMapPacket(SStreamPacketEntry& entry) {
    SBinaryPacketFields* pPacket = entry.pPacket;
    if (!pPacket) return;
    entry.pPacket = nullptr;
    bool giveBack = true;
    {
        // The test and the change of status need one hold of the mutex. Otherwise the sender could
        // finish between them, and the packet would go back to the pool by neither side.
        CMutualExclusionLock lock(pPacket->m_mutex);
        if (pPacket->m_ebpsPacketStatus == ebpsSendReserved) {
            // The sender still has it: it goes back to the pool when the sender is done.
            pPacket->m_ebpsPacketStatus = ebpsSendOnce;
            giveBack = false;
        }
    }
    if (giveBack) pPacket->ReturnToPool();
}

void CBiPacketStream::AddRoundTripSample(int64_t llSampleUs) {
    // Clear resets this count with the statistics, so the first sample of a new session also
    // starts the minimum and maximum afresh.
    if (m_stats.dwRoundTripSamples == 0) {
        m_llLastRoundTripUs = m_llMinRoundTripUs = m_llMaxRoundTripUs = llSampleUs;
    } else {
        m_llLastRoundTripUs = llSampleUs;
        m_llMaxRoundTripUs = std::max(m_llMaxRoundTripUs, llSampleUs);
        m_llMinRoundTripUs = std::min(m_llMinRoundTripUs, llSampleUs);
    }
    ++m_stats.dwRoundTripSamples;
    // Smoothing gains 1/8 for the mean and 1/4 for the deviation, as TCP's (RFC 6298).
    if (!m_bRoundTripSmoothed) {
        // A first sample of 40 ms sets the mean to 40 and the deviation to 20, so ResendRoundTrip
        // starts cautiously at 120 ms.
        m_llSmoothedRoundTripUs = llSampleUs;
        m_llRoundTripDeviationUs = llSampleUs / 2;
        m_bRoundTripSmoothed = true;
    } else {
        // With a mean of 40 ms and a deviation of 8, a sample of 56 has an error of 16. The
        // deviation becomes 10 and the mean 42, and ResendRoundTrip rises from 72 to 82 ms.
        const int64_t error = llSampleUs - m_llSmoothedRoundTripUs;
        m_llRoundTripDeviationUs += ((error < 0 ? -error : error) - m_llRoundTripDeviationUs) / 4;
        m_llSmoothedRoundTripUs += error / 8;
    }
}

// Called before the acknowledged entry is erased, since it still reads that entry's send time. A
// packet overtaken by kLostAfterLaterAcks acknowledgements is marked lost and goes out without
// waiting for its resend time.
void CBiPacketStream::NoteLaterAcknowledgement(uint64_t ullAckedNumber, const SStreamPacketEntry& acked) {
    // An earlier entry counts when its last hand-over to the sender had returned before `acked` was
    // handed over (two threads may send, so number order alone does not tell the order on the wire).
    // Acknowledged entries are gone from the map, so the scan passes over the gaps and the packets still
    // in flight before it.
    uint32_t scanned = 0;
    for (auto& [number, entry] : *m_pSentMap) {
        // The limit bounds the work for each acknowledgement while many packets are outstanding.
        // Entries skipped below count towards it as well.
        if (number >= ullAckedNumber || ++scanned > kMaxGapScan) break;
        if (entry.bSending || entry.bLost || entry.dwSendCount == 0) continue;
        if (entry.llSentDoneUs > acked.llSentUs) continue;
        if (++entry.dwLaterAcks >= kLostAfterLaterAcks) {
            entry.bLost = true;
            m_bLostMarked = true;
        }
    }
}

void CBiPacketStream::AcknowledgeNumber(uint32_t dwNumber, int64_t llNowUs, bool* pbAcknowledged) {
    TRACE_FRAME("BiPS::MAP");
    uint64_t number = 0;
    // A repeated acknowledgement finds nothing, because the first one erased the entry. It is only
    // counted, so duplicates do no harm to the byte and queue counts.
    SStreamPacketEntry* entry = SentNumberOf(dwNumber, &number) ? m_pSentMap->Find(number) : nullptr;
    if (!entry) {
        ++m_stats.dwUnknownAcks;
        return;
    }
    // A packet sent more than once gives no sample, since the acknowledgement does not tell which
    // of its sends it answers.
    if (entry->dwSendCount == 1 && !entry->bSending) {
        if (llNowUs > entry->llSentUs) AddRoundTripSample(llNowUs - entry->llSentUs);
        NoteLaterAcknowledgement(number, *entry);
    }
    if (entry->dwSendCount == 0 && m_dwQueuedCount > 0) --m_dwQueuedCount;  // acknowledged before it was sent
    m_iBytesQueued -= static_cast<int32_t>(entry->pPacket->m_iPayloadLength);
    if (m_iBytesQueued < 0) m_iBytesQueued = 0;
    // The entry is a reference into the map, so its packet is released before the entry is erased.
    ReleaseMapPacket(*entry);
    m_pSentMap->Erase(number);
    // The signed difference orders numbers across the 32-bit wrap: 2 after 0xFFFFFFFE differs by 4
    // and counts as newer, though it is smaller.
    if (static_cast<int32_t>(dwNumber - m_dwHighestAcknowledged) > 0) m_dwHighestAcknowledged = dwNumber;
    ++m_stats.dwPacketsAcknowledged;
    m_bAcknowledged = true;
    *pbAcknowledged = true;
}

void CBiPacketStream::FinishAcknowledgements(bool bAcknowledged, bool* pbAllAcknowledged, bool* pbRoom) {
    // Taken and reset at once, so one finding of lost packets brings the resend run forward once.
    const bool lostMarked = m_bLostMarked;
    m_bLostMarked = false;
    if (bAcknowledged) {
        // Besides an empty map, the caller learns whether at most half the window is in use: 32
        // packets or fewer with a window of 64.
        const bool all = m_pSentMap->IsEmpty();
        *pbAllAcknowledged = all;
        *pbRoom = m_pSentMap->GetSize() <= SendWindow() / 2;
        CStickyPtr<IScheduler> scheduler = GetScheduler();
        if (scheduler) {
            // With nothing outstanding the waiting resend run is dropped. Otherwise it is replaced
            // by an immediate one, but only if RemoveTask really took a waiting run away: a run
            // already executing will find the packets itself, and a second chain beside it must
            // not start.
            if (all) {
                scheduler->RemoveTask(&m_resendTask, nullptr);
            } else if ((lostMarked || (m_dwQueuedCount != 0 &&
                                       m_pSentMap->GetSize() - m_dwQueuedCount < m_dwInFlightLimit)) &&
                       scheduler->RemoveTask(&m_resendTask, nullptr) > 0) {
                // Packets shown lost, or room in flight: they go out now rather than at the next resend
                // time.
                ScheduleWithReference(&m_resendTask, 0, "send pending packets", 0, 0);
            }
        }
    }
    // The watch runs only while packets wait for an acknowledgement, which is what
    // GetRoundTripTime takes it to mean.
    if (m_pSentMap->IsEmpty())
        m_swAckWait.Stop();
    else
        m_swAckWait.Start();
}

bool CBiPacketStream::HandleAcknowledgements(SBinaryPacketFields* pPacket, bool bMultiple, bool* pbAllAcknowledged,
                                             bool* pbAcknowledged, bool* pbRoom) {
    bool all = false;
    bool acknowledged = false;
    bool room = false;
    // The outputs are optional and are set to false first, so they hold a defined value on the
    // early returns too.
    if (pbAllAcknowledged) *pbAllAcknowledged = false;
    if (pbAcknowledged) *pbAcknowledged = false;
    if (pbRoom) *pbRoom = false;
    if (!pPacket || !pPacket->m_bValid ||
        pPacket->m_bptPacketType != static_cast<uint32_t>(bMultiple ? bptStreamMultiAck : bptStreamAck))
        return false;
    // Each session numbers from 0 again, so an acknowledgement of an old session would otherwise
    // remove a packet of the new one that happens to have the same number.
    if (!IsCurrentSession(pPacket->Session)) {
        LogSessionMismatch(bMultiple ? u"Invalid session for multi-packet acknowledge"
                                     : u"Invalid session for packet acknowledge",
                           pPacket->Session, false);
        return false;
    }
    CMutualExclusionLock lock(m_sendLock);
    // Any valid acknowledgement of this session shows the peer is alive, even if it names no
    // packet still waiting. It therefore also ends the spreading of resends in ExecuteResend.
    m_llLastReceivedUs.store(NowUs(), std::memory_order_release);
    m_iUnansweredSends = 0;
    if (!m_pSentMap) return true;
    const uint32_t count = bMultiple ? pPacket->Count : 1;
    // A multiple acknowledgement naming fewer than two numbers is counted with the single ones.
    if (bMultiple && count >= 2)
        ++m_stats.dwMultipleAcksReceived;
    else
        ++m_stats.dwSingleAcksReceived;
    // One time serves all numbers of the packet, as they arrived together.
    const int64_t now = NowUs();
    for (uint32_t i = 0; i < count; ++i)
        AcknowledgeNumber(bMultiple ? pPacket->GetMultiAckNumber(i) : pPacket->Index, now, &acknowledged);
    // Done once after all numbers, so a packet naming many of them moves the resend run at most
    // once.
    FinishAcknowledgements(acknowledged, &all, &room);
    if (pbAllAcknowledged) *pbAllAcknowledged = all;
    if (pbAcknowledged) *pbAcknowledged = acknowledged;
    if (pbRoom) *pbRoom = room;
    return true;
}

bool CBiPacketStream::HandleAckPacket(SBinaryPacketFields* pPacket, bool* pbAllAcknowledged, bool* pbAcknowledged,
                                      bool* pbRoom) {
    TRACE_FRAME("BiPS::HAP");
    return HandleAcknowledgements(pPacket, false, pbAllAcknowledged, pbAcknowledged, pbRoom);
}

bool CBiPacketStream::HandleMultiAckPacket(SBinaryPacketFields* pPacket, bool* pbAllAcknowledged,
                                           bool* pbAcknowledged, bool* pbRoom) {
    TRACE_FRAME("BiPS::HMAP");
    return HandleAcknowledgements(pPacket, true, pbAllAcknowledged, pbAcknowledged, pbRoom);
}

// ---------------------------------------------------------------------------------------------------
// Session and lifecycle

void CBiPacketStream::Clear(int32_t iState) {
    TRACE_FRAME("BiPS::Clr");
    // Both locks stay held for the whole reset, so no send or receive sees the maps of one session
    // with the numbers of another. The abort actions started below release references, so callers
    // outside the destructor hold one of their own.
    CMutualExclusionLock sendLock(m_sendLock);
    CMutualExclusionLock receiveLock(m_receiveLock);
    if (CStickyPtr<IScheduler> scheduler = GetScheduler()) {
        // Their abort actions give back what the queued runs held.
        scheduler->RemoveTask(&m_resendTask, nullptr);
        scheduler->RemoveTask(&m_singlePacketTask, nullptr);
        scheduler->RemoveTask(&m_clientStartTask, nullptr);
        scheduler->RemoveTask(&m_ackTask, nullptr);
        scheduler->RemoveTask(&m_multiAckTask, nullptr);
        scheduler->RemoveTask(&m_aliveTask, nullptr);
    }
    for (CPacketNumberMap* map : {m_pSentMap.get(), m_pReceiveMap.get()}) {
        if (!map) continue;
        // A packet still with the sender is only marked here and goes back to the pool when that
        // send completes.
        for (auto& [number, entry] : *map) ReleaseMapPacket(entry);
        map->Clear();
    }
    // Tells Send and ExecuteResend, which may be in the middle of a hand-over with the lock open,
    // that the numbers they remember no longer apply.
    ++m_dwClearGeneration;
    m_bLogLocalResources = true;
    m_bLogGlobalResources = true;
    m_bAcknowledged = true;
    m_dwReadOffset = 0;
    m_ullNextSendNumber = 0;
    m_ullNextExpectedNumber = 0;
    m_dwHighestAcknowledged = 0;
    m_iState.store(iState, std::memory_order_release);
    m_dwQueuedCount = 0;
    // The smoothed round trip is not part of the statistics and survives, so a new session times
    // its first resends by what the last one measured.
    m_stats = SPacketStreamStatistics();
    m_iBytesQueued = 0;
    m_iUnansweredSends = 0;
    for (std::atomic<int32_t>& pending : m_aiPending) pending = 0;
    // Numbers of the old session must never be acknowledged in the new one.
    m_dwAckListCount = 0;
    m_swAckWait.Stop();
    m_ullBytesSent.store(0, std::memory_order_relaxed);
    m_ullPacketsSent.store(0, std::memory_order_relaxed);
}

bool CBiPacketStream::ScheduleClientStart() {
    CStickyPtr<IScheduler> scheduler = GetScheduler();
    if (!scheduler) return false;
    {
        CMutualExclusionLock lock(m_sendLock);
        m_swStart.Start();
    }
    // Removes a start still waiting from an earlier attempt, so that two repeating chains do not
    // run side by side.
    scheduler->RemoveTask(&m_clientStartTask, nullptr);
    return ScheduleWithReference(&m_clientStartTask, 0, "send client start packet", 0, 0);
}

bool CBiPacketStream::StartClientSession() {
    // Clear drops queued tasks, and their abort actions release references. Without this one the
    // last could go and the stream would be destroyed in the middle of the call.
    CStickyPtr<CBiPacketStream> keepAlive(this);
    // The new number, going from 255 back to 0, makes late packets of the old session fail the
    // session check.
    m_bySession.store(static_cast<uint8_t>(GetSession() + 1), std::memory_order_release);
    m_bServer.store(false, std::memory_order_release);
    // The state must be csConnecting before the start is scheduled, because ExecuteClientStart
    // gives up in any other state.
    Clear(csConnecting);
    return ScheduleClientStart();
}

// The arguments are not used: the target is whatever sender was set before, and without a valid
// one no session starts.
bool CBiPacketStream::Connect(const char*, bool, uint32_t, IConnectionProtocolManagement*) {
    TRACE_FRAME("BiPS::Con");
    CStickyPtr<IPacketsSender> sender = GetSender();
    if (!sender || !sender->IsValid()) return false;
    return StartClientSession();
}

int32_t CBiPacketStream::Reconnect() {
    TRACE_FRAME("BiPS::Recon");
    return StartClientSession() ? rrStarted : rrFailed;
}

void CBiPacketStream::ExecuteClientStart(IScheduler*, uintptr_t, uintptr_t, bool*) {
    TRACE_FRAME("BiPS::TTSCSP");
    // Only a client waiting for its server start repeats the start.
    if (!GetSource() || GetConnectionState() != csConnecting || IsServer()) {
        Release();
        return;
    }
    // With no packet to be had this attempt is skipped, but the next one is still scheduled below.
    if (SBinaryPacketFields* pPacket = TakeControlPacket(bptStreamClientStart)) {
        // Offers the peer this end's window and the largest frame it takes. The peer's own values
        // come back in the server start.
        pPacket->PlaybackValue2 = m_dwLocalFrames;
        pPacket->FrameSize = kMaxFrameSize;
        if (!pPacket->CreatePacketFromInfo()) {
            pPacket->ReturnToPool();
            Release();
            return;
        }
        MarkForSending(pPacket, ebpsSendOnce);
        SendPacket(pPacket);
    }
    CStickyPtr<IScheduler> scheduler = GetScheduler();
    // The run's reference passes to the next run, and is released only when there is none.
    if (!scheduler || !scheduler->Schedule(kClientStartIntervalUs, "send client start packet", &m_clientStartTask,
                                           nullptr, nullptr, 0, 0))
        Release();
}

// A start packet may carry 0 for either value, which then means the largest frame size and this
// end's own window. The caller holds the send lock.
void CBiPacketStream::ApplyPeerDefaults() {
    if (m_dwFrameSize == 0) m_dwFrameSize = kMaxFrameSize;
    if (m_dwPeerFrames == 0) m_dwPeerFrames = m_dwLocalFrames;
}

bool CBiPacketStream::HandleClientStartPacket(SBinaryPacketFields* pPacket, bool* pbBegan) {
    TRACE_FRAME("BiPS::HCSP");
    if (pbBegan) *pbBegan = false;
    if (!pPacket || !pPacket->m_bValid || pPacket->m_bptPacketType != bptStreamClientStart || !GetSource())
        return false;
    CStickyPtr<CBiPacketStream> keepAlive(this);
    const bool server = IsServer();
    LogStartPacket(u"Client start packet stream", pPacket, server);
    // Two clients cannot talk to each other, so the other end is told to end its session, under
    // its own session number.
    if (!server) {
        ScheduleAnswer(bptStreamEnd, pPacket->Session, pkEnd, "send client connection end packet");
        return false;
    }
    // The answer to an earlier copy is still queued, so this one needs neither a new session nor
    // another answer.
    if (m_aiPending[pkServerStart].load() != 0) return true;
    // A repeated start of the session already running (a resend that crossed the server start, or a
    // late duplicate) is answered again without dropping what the session carried.
    const bool repeated = IsCurrentSession(pPacket->Session) && GetConnectionState() == csConnected;
    if (!repeated) {
        // The server takes over the client's session number, so that the packets of both ends pass
        // each other's session check.
        m_bySession.store(pPacket->Session, std::memory_order_release);
        Clear(csConnected);
        CMutualExclusionLock lock(m_sendLock);
        m_llLastReceivedUs.store(NowUs(), std::memory_order_release);
        m_swStart.Start();
        m_dwFrameSize = pPacket->FrameSize;
        m_dwPeerFrames = pPacket->PlaybackValue2;
        ApplyPeerDefaults();
        // The limit follows the window now agreed: 64 local and 16 peer frames give 12 packets in
        // flight.
        m_dwInFlightLimit = std::max<uint32_t>(1, SendWindow() * 3 / 4);
        if (pbBegan) *pbBegan = true;
    } else {
        m_llLastReceivedUs.store(NowUs(), std::memory_order_release);
    }
    // Both a new and a repeated start are answered, since a repeat suggests that the client has
    // not seen the first answer.
    if (SBinaryPacketFields* answer = TakeControlPacket(bptStreamServerStart)) {
        answer->PlaybackValue2 = m_dwLocalFrames;
        answer->FrameSize = kMaxFrameSize;
        if (answer->CreatePacketFromInfo()) {
            ScheduleSinglePacket(answer, pkServerStart, "send server start packet");
            SendFeaturesPacket();
        } else {
            answer->ReturnToPool();
        }
    }
    return true;
}

bool CBiPacketStream::HandleServerStartPacket(SBinaryPacketFields* pPacket, bool* pbBegan) {
    TRACE_FRAME("BiPS::HSSP");
    if (pbBegan) *pbBegan = false;
    if (!pPacket || !pPacket->m_bValid || pPacket->m_bptPacketType != bptStreamServerStart) return false;
    const bool server = IsServer();
    LogStartPacket(u"Server start packet stream", pPacket, !server);
    if (server) {
        ScheduleAnswer(bptStreamEnd, pPacket->Session, pkEnd, "send server connection end packet");
        return false;
    }
    // An answer to an earlier start attempt carries that attempt's session number and must not
    // connect the present one.
    if (!IsCurrentSession(pPacket->Session)) {
        LogSessionMismatch(u"Invalid session for server start packet", pPacket->Session, true);
        return false;
    }
    // A late server start cannot revive a stream that was disconnected since.
    if (GetConnectionState() == csDisconnected) return false;
    if (GetConnectionState() == csConnected) {
        // A copy of the answer that connected the session: what the session carried stays.
        m_llLastReceivedUs.store(NowUs(), std::memory_order_release);
        return true;
    }
    // The answer has arrived, so the waiting repetition of the client start is dropped.
    if (CStickyPtr<IScheduler> scheduler = GetScheduler()) scheduler->RemoveTask(&m_clientStartTask, nullptr);
    {
        CMutualExclusionLock lock(m_sendLock);
        m_llLastReceivedUs.store(NowUs(), std::memory_order_release);
        // Frame size and window are set before the state becomes csConnected, since Send divides
        // its data by them as soon as the state allows.
        m_dwFrameSize = pPacket->FrameSize;
        m_dwPeerFrames = pPacket->PlaybackValue2;
        ApplyPeerDefaults();
    }
    SendFeaturesPacket();
    // The exchange below writes the state it found into this variable when that was not
    // csConnecting. A second copy thus ends with csConnected: it is accepted, but does not report
    // that the session began.
    int32_t iState = csConnecting;
    {
        CMutualExclusionLock sendLock(m_sendLock);
        CMutualExclusionLock receiveLock(m_receiveLock);
        // Only a starting session is connected: of two copies handled at once one connects it, and a
        // stream disconnected meanwhile stays so.
        m_iState.compare_exchange_strong(iState, csConnected, std::memory_order_acq_rel);
    }
    if (iState == csDisconnected) return false;
    if (pbBegan) *pbBegan = iState == csConnecting;
    return true;
}

bool CBiPacketStream::HandleEndPacket(SBinaryPacketFields* pPacket) {
    TRACE_FRAME("BiPS::HEP");
    if (!pPacket || !pPacket->m_bValid || pPacket->m_bptPacketType != bptStreamEnd) return false;
    // An end packet left over from an earlier session must not close the present one.
    if (!IsCurrentSession(pPacket->Session)) return false;
    CStickyPtr<CBiPacketStream> keepAlive(this);
    Clear(csDisconnected);
    return true;
}

void CBiPacketStream::Disconnect() {
    TRACE_FRAME("BiPS::Disc");
    // A second call does nothing, so only one end packet is sent for a session.
    if (GetConnectionState() == csDisconnected) return;
    CStickyPtr<CBiPacketStream> keepAlive(this);
    LogXMLTextIfLevel(m_pLogger.Get(), kLogLevelNormal, u"Disconnecting packet stream.");
    Clear(csDisconnected);
    // Clear leaves the session number alone, so the end packet still carries the session the peer
    // knows. It comes after Clear, when the removed data packets can no longer be sent behind it
    // by a queued run.
    if (SBinaryPacketFields* pPacket = TakeControlPacket(bptStreamEnd)) {
        if (pPacket->CreatePacketFromInfo()) {
            MarkForSending(pPacket, ebpsSendOnce);
            // Sent directly and not through the scheduler, because the sender and scheduler are
            // given up right afterwards and a queued run would find no sender.
            SendPacket(pPacket);
        } else {
            pPacket->ReturnToPool();
        }
    }
    DetachCollaborators();
}
