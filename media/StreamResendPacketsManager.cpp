/*
 * Keeps sent packets in a map ordered by index and walks it for two purposes: handing packets to
 * the relay core's distribution, and sending a requested range again. A resend has two steps:
 * PrepareResend marks idle packets under the owner's lock and collects them in a batch, and
 * SendPrepared hands that batch to the connection and undoes the mark on a refusal. A packet's
 * status, changed under its own mutex, ties the two steps to the send completion. The delivery
 * walks hold no iterator across a distribution call, since that call may erase entries.
 */
#include "media/StreamResendPacketsManager.h"

#include <algorithm>

#include "foundation/MutualExclusion.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "media/MediaStreamServices.h"
#include "media/MediaStreamStatistics.h"
#include "records/BinaryPacketFields.h"

// The initializers build on each other in declaration order: the capacity is raised to at least 1,
// the store is sized from it, and the map's allocator points at the store. A capacity of 0 thus
// gives room for 1 packet and a store of 2 slots.
CStreamResendPacketsManager::CStreamResendPacketsManager(uint32_t dwCapacity)
    : m_dwCapacity(std::max<uint32_t>(dwCapacity, 1)),
      m_pStore(std::make_unique<CFixedNodeStore>(m_dwCapacity + 1)),
      m_map(Map::allocator_type(m_pStore.get())) {}

CStreamResendPacketsManager::~CStreamResendPacketsManager() {
    TRACE_FRAME("SRPM::~");
    m_map.clear();
}

CStreamResendPacketsManager::iterator CStreamResendPacketsManager::AddPacket(uint32_t dwIndex,
                                                                             SBinaryPacketFields* pPacket) {
    TRACE_FRAME("SRPM::AP");
    // Tested before the insertion, so a full map asks the store for no further node.
    if (m_map.size() >= m_dwCapacity) return m_map.end();
    const auto [position, inserted] = m_map.emplace(dwIndex, pPacket);
    if (!inserted) return m_map.end();
    // Counts insertions since the last clearing of the counters; erasing a packet does not lower
    // it, so it can differ from the map's size.
    ++m_dwKept;
    return position;
}

void CStreamResendPacketsManager::ReturnAllPackets(IMediaRelayCore* pCore) {
    TRACE_FRAME("SRPM::RAP");
    if (pCore) {
        // This loop keeps a live iterator across the call to the core, so that call must not erase
        // from this map.
        for (const auto& [index, pPacket] : m_map) {
            SMediaPacketInfo info;
            if (pPacket && pPacket->GetMediaPacketInfo(info))
                pCore->FreeDeviceMediaPacketFromReservedMap(info);
        }
    }
    m_map.clear();
}

void CStreamResendPacketsManager::DeliverPacketsInSequence(CMediaStream* pStream, uint32_t& dwIndex,
                                                           IMediaRelayCore* pCore,
                                                           SMediaStreamStatistics& statistics) {
    TRACE_FRAME("SRPM::DPIS");
    // Looked up by index at every step: the distribution may reclaim kept packets meanwhile.
    uint32_t dwCurrent = dwIndex;
    for (;;) {
        const auto position = m_map.find(dwCurrent);
        if (position == m_map.end()) break;
        // Set before the hand-over and also when the packet is passed over, so the caller learns
        // how far the unbroken run reached. With 5, 6 and 8 kept and a start of 5, packets 5 and 6
        // are handed on and the index ends at 6.
        dwIndex = dwCurrent;
        SMediaPacketInfo info;
        SBinaryPacketFields* pPacket = position->second;
        if (pCore && pPacket && pPacket->GetMediaPacketInfo(info))
            pCore->DistributeStreamRelatedDeviceMedia(pStream, info, pPacket, statistics);
        if (dwCurrent == UINT32_MAX) break;  // the next index would be 0, which sorts first
        ++dwCurrent;
    }
}

// Unlike DeliverPacketsInSequence, this walk jumps over gaps: from 5, with 6 and 9 also kept, it
// hands on 5, 6 and 9. Remembering the index lets it find the next entry even when the current one
// was erased during the call.
void CStreamResendPacketsManager::DeliverPacketsFrom(CMediaStream* pStream, iterator position,
                                                     IMediaRelayCore* pCore,
                                                     SMediaStreamStatistics& statistics) {
    TRACE_FRAME("SRPM::DPF");
    if (!pCore || position == m_map.end()) return;
    uint32_t dwCurrent = position->first;
    for (;;) {
        SMediaPacketInfo info;
        SBinaryPacketFields* pPacket = position->second;
        if (pPacket && pPacket->GetMediaPacketInfo(info))
            pCore->DistributeStreamRelatedDeviceMedia(pStream, info, pPacket, statistics);
        position = m_map.upper_bound(dwCurrent);  // by index: the distribution may erase entries
        if (position == m_map.end()) break;
        dwCurrent = position->first;
    }
}

uint32_t CStreamResendPacketsManager::ResendRequestedPackets(uint32_t dwFirst, uint32_t dwCount,
                                                             IMediaConnection* pConnection) {
    TRACE_FRAME("SRPM::RRP");
    if (!pConnection || dwCount == 0) return 0;
    // Asked before any packet is marked, so a connection without room leaves the statuses and
    // counters unchanged.
    if (!pConnection->CanSendFileData()) {
        LogNoPriority(dwFirst, dwCount);
        return 0;
    }
    SResendBatch batch;
    PrepareResend(dwFirst, dwCount, batch);
    // Both values are read now because SendPrepared empties the batch. The flag keeps a request
    // that already failed in the walk from being counted twice when the connection also refuses a
    // packet.
    const uint32_t dwPrepared = batch.Count;
    const bool bFailureCounted = batch.FailureCounted;
    const uint32_t dwSent = SendPrepared(batch, pConnection);
    if (dwSent < dwPrepared && !bFailureCounted) ++m_dwFailed;  // not served to its end
    return dwSent;
}

void CStreamResendPacketsManager::LogNoPriority(uint32_t dwFirst, uint32_t dwCount) {
    if (!IsLogLevelEnabled(m_pLogger, kLogLevelNormal)) return;
    CXMLLogMessage message(u"No priority available to resend datagrams");
    message.AddParameter(u"First", dwFirst);
    message.AddParameter(u"NumPackets", dwCount);
    message.Log(m_pLogger, kLogLevelNormal);
}

uint32_t CStreamResendPacketsManager::PrepareResend(uint32_t dwFirst, uint32_t dwCount, SResendBatch& batch) {
    TRACE_FRAME("SRPM::PR");
    batch.Count = 0;
    batch.FailureCounted = false;
    if (dwCount == 0) return 0;
    // A request for 80 packets from 100 covers 100 to 179; it becomes 50 packets from 130, which
    // still ends at 179.
    if (dwCount > kMaxPacketsPerRequest) {
        // Only the newest 50 asked for; both values come from a peer, so the sum is taken in 64 bits.
        dwFirst = static_cast<uint32_t>(
            std::min<uint64_t>(uint64_t{dwFirst} + dwCount - kMaxPacketsPerRequest, UINT32_MAX));
        dwCount = kMaxPacketsPerRequest;
    }
    // The last index asked for; a range running past the largest index ends there.
    const uint32_t dwLast =
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t{dwFirst} + dwCount - 1, UINT32_MAX));
    // Held in 64 bits so that the step after index UINT32_MAX is seen as past the end. In 32 bits
    // it would wrap to 0 and the walk would start over at the lowest index.
    uint64_t qwCurrent = dwFirst;
    for (;;) {
        // Finds the next kept index at or after the current one, which is how gaps are passed
        // over. A value beyond 32 bits is cut here, but the test below then ends the walk without
        // using the position.
        const auto position = m_map.lower_bound(static_cast<uint32_t>(qwCurrent));
        if (qwCurrent > UINT32_MAX || position == m_map.end()) {
            if (batch.Count < dwCount) {
                if (IsLogLevelEnabled(m_pLogger, kLogLevelDetail)) {
                    CXMLLogMessage message(u"Requested packet not kept");
                    message.AddParameter(u"Index", static_cast<int64_t>(qwCurrent));
                    message.Log(m_pLogger, kLogLevelDetail);
                }
                ++m_dwFailed;
                batch.FailureCounted = true;
            }
            break;
        }
        const uint32_t dwIndex = position->first;
        // The range limits the indexes, not just the number of packets. Asked for 3 from 10 with
        // 10, 12 and 13 kept, the walk prepares 10 and 12, stops at 13 and counts one failure.
        if (dwIndex > dwLast) {
            if (batch.Count < dwCount) {
                if (IsLogLevelEnabled(m_pLogger, kLogLevelDetail)) {
                    CXMLLogMessage message(u"Exceeded last packet to resend");
                    message.AddParameter(u"First", dwFirst);
                    message.AddParameter(u"Requested", dwCount);
                    message.AddParameter(u"Current", dwIndex);
                    message.AddParameter(u"Sent", batch.Count);
                    message.Log(m_pLogger, kLogLevelDetail);
                }
                ++m_dwFailed;
                batch.FailureCounted = true;
            }
            break;
        }
        SBinaryPacketFields* pPacket = position->second;
        if (pPacket) {
            bool bIdle = false;
            uint32_t dwStatus;
            {
                // The status test and the change to it share one lock, because a completing send
                // changes the status too. Logging waits until the lock is released.
                CMutualExclusionLock lock(pPacket->m_mutex);
                dwStatus = pPacket->m_ebpsPacketStatus;
                if (dwStatus == ebpsReserved) {
                    bIdle = true;
                    // Prepared for one more hand-over: the completing send moves it back to Reserved.
                    pPacket->m_ebpsPacketStatus = ebpsSendReserved;
                    pPacket->m_iPendingSends = 1;
                    pPacket->m_bSending = true;
                    pPacket->m_pSentHandler = nullptr;
                }
            }
            if (bIdle) {
                ++m_dwResent;
                batch.Packets[batch.Count++] = pPacket;
                // A full batch leaves here, before the branches that count a failure. A packet
                // that was not idle leaves the batch short, so such a request ends in one of them.
                if (batch.Count >= dwCount) break;
            } else if (IsLogLevelEnabled(m_pLogger, kLogLevelNormal)) {
                CXMLLogMessage message(u"Binary packet not ready to resend");
                message.AddParameter(u"Index", dwIndex);
                message.AddParameter(u"Sent", dwStatus);
                message.AddParameter(u"Status", dwStatus);
                message.Log(m_pLogger, kLogLevelNormal);
            }
        }
        qwCurrent = uint64_t{dwIndex} + 1;
    }
    return batch.Count;
}

uint32_t CStreamResendPacketsManager::SendPrepared(SResendBatch& batch, IMediaConnection* pConnection) {
    TRACE_FRAME("SRPM::SP");
    uint32_t dwSent = 0;
    for (uint32_t i = 0; i < batch.Count; ++i) {
        SBinaryPacketFields* pPacket = batch.Packets[i];
        // The packet is passed both as the data and as its own completion handler. Once it is
        // taken, its status is left to that completion.
        if (pConnection && pConnection->SendPacketWithHandler(pPacket, pPacket)) {
            ++dwSent;
            continue;
        }
        // Not taken: no completion will come. A packet still kept becomes idle again, or it could never
        // be sent again; one dropped from the store meanwhile ("Send Once") is no one's but ours now.
        bool bGiveBack = false;
        {
            CMutualExclusionLock lock(pPacket->m_mutex);
            pPacket->m_iPendingSends = 0;
            pPacket->m_bSending = false;
            // Only the status set by PrepareResend is turned back; "Send Once" means the packet
            // was dropped in between and must go to the pool.
            if (pPacket->m_ebpsPacketStatus == ebpsSendReserved)
                pPacket->m_ebpsPacketStatus = ebpsReserved;
            else if (pPacket->m_ebpsPacketStatus == ebpsSendOnce)
                bGiveBack = true;
        }
        if (bGiveBack) pPacket->ReturnToPool();  // outside its mutex: the pool resets the packet
    }
    // Emptied so that a second call with the same batch sends nothing.
    batch.Count = 0;
    return dwSent;
}

void CStreamResendPacketsManager::GetPacketsCountersStatistics(uint32_t* pKept, uint32_t* pResent,
                                                               uint32_t* pFailed, bool bClear) {
    TRACE_FRAME("SRPM::GPCS");
    if (pKept) *pKept = m_dwKept;
    if (pResent) *pResent = m_dwResent;
    if (pFailed) *pFailed = m_dwFailed;
    // Cleared after the outputs are written, so the caller gets the values up to this call.
    if (bClear) m_dwKept = m_dwResent = m_dwFailed = 0;
}

bool CStreamResendPacketsManager::GetLowestIndex(uint32_t* pIndex) const {
    if (m_map.empty()) return false;
    *pIndex = m_map.begin()->first;
    return true;
}

bool CStreamResendPacketsManager::GetHighestIndex(uint32_t* pIndex) const {
    if (m_map.empty()) return false;
    *pIndex = m_map.rbegin()->first;
    return true;
}
