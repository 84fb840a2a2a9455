// The packet stream's receiving side: data packets, the ordered read, the acknowledgements this end
// sends, the features exchange and the alive packets.
#include <algorithm>
#include <cstring>

#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "network/BiPacketStream.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketTypes.h"

namespace {

// The ack, multiple ack and alive tasks call this after CreatePacketFromInfo has succeeded and
// right before handing the packet over. The four fields change together under the packet's own
// mutex, and clearing the handler keeps one left from earlier use out of this send.
void MarkSendOnce(SBinaryPacketFields* pPacket) {
    CMutualExclusionLock lock(pPacket->m_mutex);
    pPacket->m_iPendingSends = 1;
    pPacket->m_ebpsPacketStatus = ebpsSendOnce;
    pPacket->m_bSending = true;
    pPacket->m_pSentHandler = nullptr;
}

// Writes the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void PutLittleEndian32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

}  // namespace

// Returns true for a packet stored now and for a duplicate, false for one refused. Ownership is
// told apart from that: *pbMayReturn turns false only when the receive map has taken the packet,
// and Receive then returns it to the pool.
bool CBiPacketStream::HandleDataPacket(SBinaryPacketFields* pPacket, bool* pbMayReturn, bool* pbStored,
                                       bool* pbInOrder) {
    TRACE_FRAME("BiPS::HDP");
    // Set before the first check, so that an early return leaves the packet with the caller.
    if (pbMayReturn) *pbMayReturn = true;
    if (pbStored) *pbStored = false;
    if (pbInOrder) *pbInOrder = false;
    if (!pPacket || !pPacket->m_bValid || pPacket->m_bptPacketType != bptStreamData) return false;

    const uint8_t session = pPacket->Session;
    const bool sessionMatches = IsCurrentSession(session);
    if (!sessionMatches) LogSessionMismatch(u"Invalid session for data packet", session, true);
    if (!sessionMatches || GetConnectionState() != csConnected) {
        // Only a server tells the peer that its packets reach no session here.
        if (IsServer() && GetSource()) ScheduleAnswer(bptStreamReset, session, pkReset, "send reset stream packet");
        return false;
    }

    // Noted before the window check, so a duplicate or a packet too far ahead also counts as a
    // sign of life from the peer.
    m_llLastReceivedUs.store(NowUs(), std::memory_order_release);
    CMutualExclusionLock lock(m_receiveLock);
    m_iUnansweredSends = 0;
    if (!m_pReceiveMap) return false;

    // The window is [next expected, next expected + N) in 32-bit serial order, so that neither a
    // number from the peer nor the wrap of the numbering can reach outside it.
    const uint32_t number = pPacket->Index;
    // Unsigned subtraction survives the wrap: with 0xFFFFFFFE expected, number 1 gives distance 3.
    // A number just behind the expected one gives 0xFFFFFFFF, which is negative when read as
    // signed and so tells "behind" from "ahead".
    const uint32_t distance = number - static_cast<uint32_t>(m_ullNextExpectedNumber);
    if (distance >= m_dwLocalFrames) {
        if (static_cast<int32_t>(distance) >= 0) return false;  // ahead of the window: not acknowledged
        ++m_stats.dwDuplicateDataPackets;                       // behind it: read already
    } else {
        // Widening to 64 bits keeps the map sorted across the wrap: expected 0x1FFFFFFFE plus
        // distance 3 gives key 0x200000001, whose low half is the packet's number 1.
        const uint64_t key = m_ullNextExpectedNumber + distance;
        if (m_pReceiveMap->Contains(key)) {
            ++m_stats.dwDuplicateDataPackets;
        } else {
            // The packet outlives the receive buffer: it must hold its own bytes.
            if (!pPacket->MakeBufferOwned()) return false;
            {
                // The packet mutex is taken inside m_receiveLock, as ExecuteMultiAck also does
                // through MarkSendOnce. Taking them in the opposite order elsewhere could
                // deadlock.
                CMutualExclusionLock packetLock(pPacket->m_mutex);
                pPacket->m_ebpsPacketStatus = ebpsReserved;
            }
            SStreamPacketEntry entry;
            entry.pPacket = pPacket;
            m_pReceiveMap->Insert(key, entry);
            ++m_stats.dwDataPacketsAccepted;
            if (pbMayReturn) *pbMayReturn = false;
            if (pbStored) *pbStored = true;
            // Distance 0 is the packet Receive is waiting for; a greater distance leaves a gap in
            // front of it.
            if (pbInOrder) *pbInOrder = distance == 0;
        }
    }
    // Duplicates are acknowledged too, because the peer may have resent after losing the first
    // acknowledgement.
    AcknowledgeReceived(number);
    return true;
}

// Call with m_receiveLock held: it guards the number list shared with ExecuteMultiAck. A peer
// without the multiple-ack feature gets one task per number; otherwise numbers collect in
// m_abyAckList and one task sends them together.
void CBiPacketStream::AcknowledgeReceived(uint32_t dwNumber) {
    TRACE_FRAME("BiPS::AMCP");
    IXMLLogger* logger = m_pLogger.Get();
    if ((GetPeerFeatures() & kFeatureMultipleAcks) == 0) {
        CStickyPtr<IScheduler> scheduler = GetScheduler();
        if (!scheduler) return;
        // The number is the task's second context, so a duplicate arriving while its
        // acknowledgement still waits adds no second task.
        if (scheduler->FindTaskWithContexts(&m_ackTask, nullptr, 0, dwNumber)) return;
        const int32_t pending = m_aiPending[pkAck].load();
        if (pending > 10 && IsLogLevelEnabled(logger, kLogLevelNormal)) {
            CXMLLogMessage message(u"Accumulating stream acknowledge packets");
            message.AddParameter(u"Acks-To-Send", pending);
            message.Log(logger, kLogLevelNormal);
        }
        // Counted before scheduling, since the task may run on another thread and lower the count
        // at once. A failed schedule takes the count back.
        const int32_t now = ++m_aiPending[pkAck];
        // In this mode the high-water mark records waiting tasks; in list mode it records the
        // list's length.
        m_dwAckListHighest = std::max(m_dwAckListHighest, static_cast<uint32_t>(now));
        if (!ScheduleWithReference(&m_ackTask, 0, "acknowledge stream packet", 0, dwNumber)) LowerPending(pkAck);
        return;
    }
    if (m_dwAckListCount >= kAckListCapacity) {
        CStickyPtr<IScheduler> scheduler = GetScheduler();
        if (!scheduler) return;
        // The number is lost; the peer's resend brings it back as a duplicate, acknowledged then.
        if (m_bLogTooManyAcks && IsLogLevelEnabled(logger, kLogLevelNormal)) {
            m_bLogTooManyAcks = false;
            LogXMLText(logger, kLogLevelNormal, u"Too many stream acknowledge packet numbers");
        }
        // A full list can be left without a task when an earlier run found no packet, so one is
        // scheduled here to empty it.
        if (!scheduler->FindTask(&m_multiAckTask, nullptr)) {
            ++m_aiPending[pkMultiAck];
            if (!ScheduleWithReference(&m_multiAckTask, 0, "multiple acknowledge stream packet", 0, 0))
                LowerPending(pkMultiAck);
        }
        return;
    }
    // While the multiple acknowledgement is pending (the common case under load) the number only
    // joins the list: no scheduler call per packet.
    const bool taskPending = m_aiPending[pkMultiAck].load() != 0;
    // Checked before the number is written, so that without a scheduler the list stays unchanged.
    if (!taskPending && !GetScheduler()) return;
    // The list has room again, so the next time it fills up is logged once more.
    m_bLogTooManyAcks = true;
    // Four bytes per number: with two already listed, the third goes to offset 8.
    PutLittleEndian32(m_abyAckList + 4 * m_dwAckListCount, dwNumber);
    ++m_dwAckListCount;
    m_dwAckListHighest = std::max(m_dwAckListHighest, m_dwAckListCount);
    if (!taskPending) {
        m_aiPending[pkMultiAck] = 1;
        // If scheduling fails the number stays listed, and the next received packet tries again
        // because the count is back down.
        if (!ScheduleWithReference(&m_multiAckTask, 0, "multiple acknowledge stream packet", 0, 0))
            LowerPending(pkMultiAck);
    }
}

// The number to acknowledge arrives as context2. Without a sender or a packet it is dropped, and a
// resend by the peer schedules it anew. Each path must reach the final Release, the counterpart of
// ScheduleWithReference.
void CBiPacketStream::ExecuteAck(IScheduler*, uintptr_t, uintptr_t context2, bool*) {
    TRACE_FRAME("BiPS::TTAck");
    LowerPending(pkAck);
    if (GetSender()) {
        if (SBinaryPacketFields* pPacket = TakeControlPacket(bptStreamAck)) {
            pPacket->Index = static_cast<uint32_t>(context2);
            if (pPacket->CreatePacketFromInfo()) {
                MarkSendOnce(pPacket);
                SendPacket(pPacket);
            } else {
                pPacket->ReturnToPool();
            }
        }
    }
    Release();
}

void CBiPacketStream::ExecuteMultiAck(IScheduler*, uintptr_t, uintptr_t, bool*) {
    TRACE_FRAME("BiPS::TTAckM");
    SBinaryPacketFields* toSend = nullptr;
    {
        CMutualExclusionLock lock(m_receiveLock);
        // Lowered under the same lock that guards the list. A number added afterwards then sees no
        // pending task and schedules its own, instead of relying on a run that has already taken
        // the list.
        LowerPending(pkMultiAck);
        if (m_dwAckListCount > 0 && GetSender()) {
            if (SBinaryPacketFields* pPacket = TakeControlPacket(bptStreamMultiAck)) {
                pPacket->Count = m_dwAckListCount;
                pPacket->MultiAckNumbers = m_abyAckList;
                if (pPacket->CreatePacketFromInfo()) {
                    // The numbers now live in the packet.
                    pPacket->MultiAckNumbers = pPacket->m_pBuffer + (pPacket->m_iPacketLength - 4 * pPacket->Count);
                    MarkSendOnce(pPacket);
                    // Emptied only once the packet has its own copy, because the next number
                    // received overwrites the list from its start.
                    m_dwAckListCount = 0;
                    toSend = pPacket;
                } else {
                    // Still points into this stream's list, which a pooled packet must not keep.
                    pPacket->MultiAckNumbers = nullptr;
                    pPacket->ReturnToPool();
                }
            }
            // No packet: the list waits for the next task.
        }
    }
    // Sent after m_receiveLock is released, so that reading and receiving need not wait for the
    // send.
    if (toSend) SendPacket(toSend);
    Release();
}

// Copies what is there in order and returns without waiting; one call may span several packets.
// With payloads of 100 and 50 and room for 120, it copies 100 and 20, leaves m_dwReadOffset at 20,
// and the next call gets the other 30.
int32_t CBiPacketStream::Receive(void* pBuffer, int32_t iLength) {
    TRACE_FRAME("BiPS::Rec");
    if (!pBuffer || iLength < 1) return 0;
    uint8_t* out = static_cast<uint8_t*>(pBuffer);
    int32_t copied = 0;
    CMutualExclusionLock lock(m_receiveLock);
    if (!m_pReceiveMap) return 0;
    while (copied < iLength && !m_pReceiveMap->IsEmpty()) {
        const auto head = m_pReceiveMap->begin();
        if (head->first != m_ullNextExpectedNumber) break;  // a gap: the rest waits
        SBinaryPacketFields* pPacket = head->second.pPacket;
        const uint32_t payload = pPacket->m_iPayloadLength;
        const uint32_t unread = payload > m_dwReadOffset ? payload - m_dwReadOffset : 0;
        const uint32_t n = std::min<uint32_t>(unread, static_cast<uint32_t>(iLength - copied));
        if (n > 0) std::memcpy(out + copied, pPacket->m_pPayloadPtr + m_dwReadOffset, n);
        copied += static_cast<int32_t>(n);
        m_dwReadOffset += n;
        // An empty payload passes this test at once; otherwise the loop would stay on that packet
        // forever.
        if (m_dwReadOffset >= payload) {
            // This also moves the receive window, so HandleDataPacket can accept one number
            // further on.
            ++m_ullNextExpectedNumber;
            m_dwReadOffset = 0;
            m_pReceiveMap->Erase(head);
            pPacket->ReturnToPool();
        }
    }
    return copied;
}

// Counts what Receive could deliver now, up to the first gap. The read offset applies to the first
// packet alone: offset 20 with payloads 100 and 50 gives 130.
int32_t CBiPacketStream::GetAvailableReadQueueLength() {
    TRACE_FRAME("BiPS::GARQL");
    CMutualExclusionLock lock(m_receiveLock);
    if (!m_pReceiveMap) return 0;
    int64_t total = 0;
    uint64_t expected = m_ullNextExpectedNumber;
    uint32_t offset = m_dwReadOffset;
    for (auto& [number, entry] : *m_pReceiveMap) {
        if (number != expected) break;
        const int64_t unread = static_cast<int64_t>(entry.pPacket->m_iPayloadLength) - offset;
        if (unread > 0) {
            total += unread;
        } else if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
            CXMLLogMessage message(u"BiPS: invalid packet remaining length");
            message.AddParameter(u"Read-Offset", offset);
            message.AddParameter(u"Payload-Length", entry.pPacket->m_iPayloadLength);
            message.Log(m_pLogger.Get(), kLogLevelFailure);
        }
        ++expected;
        offset = 0;
    }
    return static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
}

int32_t CBiPacketStream::GetReadQueueState() {
    TRACE_FRAME("BiPS::GRQS");
    CMutualExclusionLock lock(m_receiveLock);
    if (!m_pReceiveMap || m_pReceiveMap->IsEmpty()) return rqsEmpty;
    if (m_pReceiveMap->begin()->first == m_ullNextExpectedNumber) return rqsDataWaiting;
    // Packets are held, but the one before them is missing. Once disconnected, HandleDataPacket
    // refuses data, so the gap cannot fill and the queue counts as closed.
    return GetConnectionState() == csDisconnected ? rqsClosed : rqsEmpty;
}

// ---------------------------------------------------------------------------------------------------
// Features and alive packets

bool CBiPacketStream::SendFeaturesPacket() {
    TRACE_FRAME("BiPS::SFP");
    // False also when a features packet is already waiting, unlike SendAlivePacket, which answers
    // true in that case.
    if (m_aiPending[pkFeatures].load() != 0) return false;
    SBinaryPacketFields* pPacket = TakeControlPacket(bptStreamFeatures);
    if (!pPacket) return false;
    pPacket->Flags = kAnnouncedFeatures;
    if (!pPacket->CreatePacketFromInfo()) {
        pPacket->ReturnToPool();
        return false;
    }
    return ScheduleSinglePacket(pPacket, pkFeatures, "send features packet");
}

bool CBiPacketStream::HandleFeaturesPacket(SBinaryPacketFields* pPacket) {
    TRACE_FRAME("BiPS::HFP");
    if (!pPacket || !pPacket->m_bValid || pPacket->m_bptPacketType != bptStreamFeatures) return false;
    CMutualExclusionLock lock(m_sendLock);
    if (!IsCurrentSession(pPacket->Session)) return false;
    // Replaces the earlier flags whole. AcknowledgeReceived reads them per packet, so its mode may
    // change midway; single acknowledgements already scheduled still go out.
    m_dwPeerFeatures.store(pPacket->Flags, std::memory_order_release);
    IXMLLogger* logger = m_pLogger.Get();
    if (IsLogLevelEnabled(logger, kLogLevelDetail)) {
        CXMLLogMessage message(u"Packet stream features");
        message.AddParameter(u"Remote-Address", m_szRemoteAddress);
        message.AddParameter(u"Remote-Port", m_dwRemotePort);
        message.AddParameter(u"Features", pPacket->Flags);
        message.Log(logger, kLogLevelDetail);
    }
    return true;
}

bool CBiPacketStream::SendAlivePacket() {
    TRACE_FRAME("BiPS::SAP");
    if ((GetPeerFeatures() & kFeatureAlive) == 0) return false;
    if (m_aiPending[pkAlive].load() != 0) return true;
    ++m_aiPending[pkAlive];
    if (!ScheduleWithReference(&m_aliveTask, 0, "send alive packet", 0, 0)) LowerPending(pkAlive);
    return true;
}

void CBiPacketStream::ExecuteAlive(IScheduler*, uintptr_t, uintptr_t, bool*) {
    TRACE_FRAME("BiPS::TTSAP");
    if (SBinaryPacketFields* pPacket = TakeControlPacket(bptStreamAlive)) {
        if (pPacket->CreatePacketFromInfo()) {
            MarkSendOnce(pPacket);
            SendPacket(pPacket);
        } else {
            pPacket->ReturnToPool();
        }
    }
    // Lowered after the send, so SendAlivePacket adds no second task while this one is at work.
    // Unlike the number list, nothing can be left behind by that.
    LowerPending(pkAlive);
    Release();
}

// True only for a packet of the current session. A false result may still have used the packet up
// for a reset, so the caller must go by *pbMayReturn.
bool CBiPacketStream::HandleAlivePacket(SBinaryPacketFields* pPacket, bool* pbMayReturn) {
    TRACE_FRAME("BiPS::HALP");
    if (pbMayReturn) *pbMayReturn = true;
    if (!pPacket || !pPacket->m_bValid || pPacket->m_bptPacketType != bptStreamAlive) return false;
    if (IsCurrentSession(pPacket->Session)) return true;
    // While one reset is pending, further packets with a wrong session get no answer of their own.
    if (!IsServer() || !GetScheduler() || m_aiPending[pkReset].load() != 0) return false;
    // The packet itself becomes the reset answer (its session kept) and goes to the scheduler.
    pPacket->m_bptPacketType = bptStreamReset;
    pPacket->m_iPayloadLength = 0;
    pPacket->m_pPayloadPtr = nullptr;
    pPacket->m_bInlinePayload = true;
    if (!pPacket->CreatePacketFromInfo()) return false;
    // Cleared only after the rebuild succeeded; until then the packet is still the caller's to
    // return.
    if (pbMayReturn) *pbMayReturn = false;
    ScheduleSinglePacket(pPacket, pkReset, "send reset stream packet after wrong alive session");
    return false;
}
