// The manager's packet pool operations and the reserved media map: media packets the streams keep for
// resending stay out of the pool, keyed by local time, device, index, channel type and channel index.
// The pool lock (m_mutexPackets) guards the map; a packet's status changes under its own mutex, taken
// inside the pool lock. A stream is never called with the pool lock held; the lock order is a stream's
// lock, then the pool lock, then a packet's mutex (a stream stores and frees its packets under its own
// lock). Allocations take a stream's lock only without waiting, so that a caller inside another stream
// cannot close a cycle.
#include <map>
#include <vector>

#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "media/MediaStream.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketsPool.h"
#include "server/packets/PacketRelayState.h"

namespace {

// Streams whose lock another thread holds are passed over; after this many the allocation gives up
// rather than walk the map again and again.
constexpr size_t kMaxBusyStreams = 16;
// Candidates passed over in one allocation (busy streams, packets not delivered yet) before it gives up.
constexpr size_t kMaxPassedOver = 256;
// How long a reclaim waits for the streams map's lock, milliseconds.
constexpr uint32_t kStreamsMapWaitMs = 20;

SMediaStreamKey StreamKeyOf(const SReservedPacketKey& key) {
    return SMediaStreamKey{key.iDeviceId, key.iChannelType, key.packet.iChannelIndex};
}

using ReservedMap = std::map<SReservedPacketKey, SBinaryPacketFields*>;

// Pool lock held: the entry of the packet `info` describes, found by what it is (device, channel type,
// channel index, index and its own time) rather than by its key; the map's end when none. A key's
// local time moves with its device's clock offset, and a device that left has no channel to map it,
// so a packet stored before such a change is found this way. The walk is bounded by the map's size
// (at most the pool's) and taken only after such a change.
ReservedMap::iterator FindReservedEntryLocked(ReservedMap& reserved, const SMediaPacketInfo& info) {
    for (auto position = reserved.begin(); position != reserved.end(); ++position) {
        const SReservedPacketKey& key = position->first;
        if (key.iDeviceId != static_cast<int32_t>(info.m_dwDeviceID) ||
            key.iChannelType != static_cast<int32_t>(info.m_dwMediaType) ||
            key.packet.iChannelIndex != static_cast<int32_t>(info.m_dwChannel) ||
            key.packet.dwPacketIndex != info.m_dwIndex)
            continue;
        SMediaPacketInfo stored;
        if (position->second->GetMediaPacketInfo(stored) && stored.m_qwTimestamp == info.m_qwTimestamp)
            return position;
    }
    return reserved.end();
}

}  // namespace

SBinaryPacketFields* CMessagingProtocolManagement::AllocateBinaryPacket(uint32_t dwType) {
    TRACE_FRAME("MPM::ABP");
    if (!m_pBinaryPacketsPool) return nullptr;
    SBinaryPacketFields* pPacket = nullptr;
    {
        CMutualExclusionLock lock(m_mutexPackets);
        pPacket = m_pBinaryPacketsPool->GetAvailable();
    }
    // The pool is short: the oldest reserved media packet nobody is sending is taken instead.
    if (pPacket == nullptr) pPacket = ReclaimReservedPacket();
    if (pPacket == nullptr) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
            CXMLLogMessage message(u"Binary packet allocation failure");
            message.AddParameter(u"Type", dwType);
            message.Log(m_pLogger.Get(), kLogLevelFailure);
        }
        return nullptr;
    }
    pPacket->m_ebpsPacketStatus.store(ebpsLock, std::memory_order_release);
    pPacket->m_bptPacketType = dwType;
    return pPacket;
}

bool CMessagingProtocolManagement::TakeReservedEntry(const SReservedPacketKey& key, SBinaryPacketFields* pPacket) {
    CMutualExclusionLock lock(m_mutexPackets);
    auto& reserved = m_pPacketRelay->reserved;
    const auto position = reserved.find(key);
    if (position == reserved.end() || position->second != pPacket) return false;
    CMutualExclusionLock packetLock(pPacket->m_mutex);
    if (pPacket->m_ebpsPacketStatus != ebpsReserved || pPacket->m_iPendingSends > 0) return false;
    pPacket->m_ebpsPacketStatus = ebpsLock;
    reserved.erase(position);
    return true;
}

SBinaryPacketFields* CMessagingProtocolManagement::ReclaimReservedPacket() {
    TRACE_FRAME("MPM::RRP");
    if (!m_pPacketRelay) return nullptr;
    // Callers may hold a stream's lock (a stream building a resend request, a delivery queueing
    // output that needs packets): the streams map and the packet's stream are never waited for, so a
    // short pool cannot deadlock two streams taking each other's packets. A stream that is busy, or
    // a packet its stream has not delivered yet, is passed over for the next oldest.
    std::vector<SMediaStreamKey> busyStreams;
    const auto isBusy = [&busyStreams](const SReservedPacketKey& key) {
        for (const SMediaStreamKey& stream : busyStreams)
            if (stream == StreamKeyOf(key)) return true;
        return false;
    };
    SReservedPacketKey after;  // the walk goes on after the last packet passed over
    bool bResume = false;
    size_t passes = 0;
    for (;;) {
        SReservedPacketKey key;
        SBinaryPacketFields* pCandidate = nullptr;
        {
            CMutualExclusionLock lock(m_mutexPackets);
            auto& reserved = m_pPacketRelay->reserved;
            for (auto position = bResume ? reserved.upper_bound(after) : reserved.begin();
                 position != reserved.end(); ++position) {
                if (isBusy(position->first)) continue;
                SBinaryPacketFields* pPacket = position->second;
                CMutualExclusionLock packetLock(pPacket->m_mutex);
                if (pPacket->m_ebpsPacketStatus != ebpsReserved || pPacket->m_iPendingSends > 0) continue;
                key = position->first;
                pCandidate = pPacket;
                break;
            }
        }
        if (pCandidate == nullptr) return nullptr;
        CStickyPtr<CMediaStream> stream;
        CMediaStream::EReclaim eResult = CMediaStream::EReclaim::Busy;
        // The map's lock is held only for a moment by every lookup (another thread reclaiming at the
        // same time among them): waited for briefly, so that such a lookup does not make a stream
        // look busy; a holder that waits for a stream this thread holds is given up on.
        if (!m_pPacketRelay->streams.GetMediaStreamNoWait(StreamKeyOf(key), stream, kStreamsMapWaitMs)) {
            eResult = CMediaStream::EReclaim::Busy;
        } else if (stream) {
            eResult = stream->ReclaimDeliveredPacket(key.packet.dwPacketIndex,
                                                     [&] { return TakeReservedEntry(key, pCandidate); });
        } else {
            // Its stream is gone: nobody holds the index.
            eResult = TakeReservedEntry(key, pCandidate) ? CMediaStream::EReclaim::Taken : CMediaStream::EReclaim::Kept;
        }
        if (eResult != CMediaStream::EReclaim::Taken) {
            // A busy stream is passed over as a whole; a packet not delivered yet (or an entry that
            // changed meanwhile) alone. The walk goes on with the next oldest.
            if (++passes > kMaxPassedOver) return nullptr;
            if (eResult == CMediaStream::EReclaim::Busy) {
                if (busyStreams.size() >= kMaxBusyStreams) return nullptr;
                busyStreams.push_back(StreamKeyOf(key));
            }
            after = key;
            bResume = true;
            continue;
        }
        if (stream && IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(u"Using saved packet");
            message.AddParameter(u"Device", key.iDeviceId);
            message.AddParameter(u"ChType", key.iChannelType);
            message.AddParameter(u"ChIndex", key.packet.iChannelIndex);
            message.AddParameter(u"Packet-index", key.packet.dwPacketIndex);
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        pCandidate->Reset();
        pCandidate->m_ebpsPacketStatus.store(ebpsLock, std::memory_order_release);
        return pCandidate;
    }
}

void CMessagingProtocolManagement::RemoveReclaimedFromStream(SBinaryPacketFields* pPacket, bool bForUse) {
    SMediaPacketInfo info;
    if (!pPacket->GetMediaPacketInfo(info) || !m_pPacketRelay) return;
    const SMediaStreamKey key{static_cast<int32_t>(info.m_dwDeviceID),
                              static_cast<int32_t>(info.m_dwMediaType),
                              static_cast<int32_t>(info.m_dwChannel)};
    CStickyPtr<CMediaStream> stream;
    if (m_pPacketRelay->streams.GetMediaStream(key, stream) == nullptr) return;
    if (bForUse && IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(u"Using saved packet");
        message.AddParameter(u"Device", info.m_dwDeviceID);
        message.AddParameter(u"ChType", info.m_dwMediaType);
        message.AddParameter(u"ChIndex", info.m_dwChannel);
        message.AddParameter(u"Packet-index", info.m_dwIndex);
        message.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    stream->RemovePacketFromMap(info.m_dwIndex);
}

void CMessagingProtocolManagement::ReturnPacketToPool(SBinaryPacketFields* pPacket) {
    if (pPacket != nullptr) pPacket->ReturnToPool();
}

bool CMessagingProtocolManagement::MakeReservedKey(const SMediaPacketInfo& info, SReservedPacketKey* pKey) {
    if (info.m_dwMediaType == 0 || pKey == nullptr) return false;
    const auto iDeviceId = static_cast<int32_t>(info.m_dwDeviceID);
    if (!MakeMediaPacketKey(iDeviceId, static_cast<int32_t>(info.m_dwChannel), info.m_dwIndex,
                            static_cast<int64_t>(info.m_qwTimestamp), &pKey->packet))
        return false;
    pKey->iDeviceId = iDeviceId;
    pKey->iChannelType = static_cast<int32_t>(info.m_dwMediaType);
    return true;
}

bool CMessagingProtocolManagement::StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields* pPacket) {
    TRACE_FRAME("MPM::SDMPIRM");
    if (pPacket == nullptr || !m_pPacketRelay) return false;
    SMediaPacketInfo info;
    SReservedPacketKey key;
    if (!pPacket->GetMediaPacketInfo(info) || !MakeReservedKey(info, &key)) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(u"No time ID for media packet");
            message.AddParameter(u"Device ID", pPacket->DeviceID);
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return false;
    }
    const char16_t* wszRefusal = nullptr;
    {
        CMutualExclusionLock lock(m_mutexPackets);
        auto& reserved = m_pPacketRelay->reserved;
        const uint32_t dwStatus = pPacket->m_ebpsPacketStatus;
        if (dwStatus != ebpsLock && dwStatus != ebpsSendReserved && dwStatus != ebpsReserved) {
            wszRefusal = u"Invalid media packet status in reserved map (store)";
        } else if (reserved.size() >= static_cast<size_t>(m_iPacketPoolSize)) {
            // Every entry is a distinct pool packet, so the map is full only when the whole pool is
            // kept: the packet is not kept (a stream never has another stream's packet taken here,
            // which would call that stream under this stream's lock).
            wszRefusal = u"Reserved media map full";
        } else if (!reserved.emplace(key, pPacket).second) {
            wszRefusal = u"Attempt to store a media packet with an existing key to the reserved map.";
        }
    }
    if (wszRefusal != nullptr) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(wszRefusal);
            message.AddParameter(u"Type", pPacket->m_bptPacketType);
            message.AddParameter(u"Device ID", info.m_dwDeviceID);
            message.AddParameter(u"Status", static_cast<uint32_t>(pPacket->m_ebpsPacketStatus));
            message.AddParameter(u"Index", info.m_dwIndex);
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return false;
    }
    return true;
}

void CMessagingProtocolManagement::FreeDeviceMediaPacketFromReservedMap(const SMediaPacketInfo& info) {
    TRACE_FRAME("MPM::FDMPFRM");
    if (!m_pPacketRelay || info.m_dwMediaType == 0) return;
    SReservedPacketKey key;
    const bool bKeyed = MakeReservedKey(info, &key);
    SBinaryPacketFields* pGiveBack = nullptr;
    bool bFound = false;
    uint32_t dwBadStatus = 0;
    {
        CMutualExclusionLock lock(m_mutexPackets);
        auto& reserved = m_pPacketRelay->reserved;
        auto position = bKeyed ? reserved.find(key) : reserved.end();
        // Not under the key it would have now: its device's clock offset changed since it was stored,
        // or the device left.
        if (position == reserved.end()) position = FindReservedEntryLocked(reserved, info);
        if (position != reserved.end()) {
            bFound = true;
            SBinaryPacketFields* pPacket = position->second;
            CMutualExclusionLock packetLock(pPacket->m_mutex);
            const uint32_t dwStatus = pPacket->m_ebpsPacketStatus;
            if (dwStatus == ebpsSendReserved || (dwStatus == ebpsReserved && pPacket->m_iPendingSends > 0)) {
                // Still being sent: it goes back when its last send completes.
                pPacket->m_ebpsPacketStatus = ebpsSendOnce;
                reserved.erase(position);
            } else if (dwStatus == ebpsReserved) {
                reserved.erase(position);
                pGiveBack = pPacket;
            } else if (dwStatus == ebpsLock) {
                // Still in the hands of the intake that received it: the intake gives it back.
                reserved.erase(position);
            } else {
                dwBadStatus = dwStatus;
            }
        }
    }
    if (pGiveBack != nullptr) pGiveBack->ReturnToPool();
    if ((!bFound || dwBadStatus != 0) && IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(bFound ? u"Invalid media packet status in reserved map (free)"
                                      : u"Failed to find media packet in the reserved map");
        message.AddParameter(u"Device-ID", info.m_dwDeviceID);
        message.AddParameter(u"Channel-Type", info.m_dwMediaType);
        message.AddParameter(u"Channel-Index", info.m_dwChannel);
        if (bFound) message.AddParameter(u"Status", dwBadStatus);
        message.Log(m_pLogger.Get(), kLogLevelNormal);
    }
}

int32_t CMessagingProtocolManagement::TakeAllReservedLocked(std::vector<SBinaryPacketFields*>& giveBack,
                                                            int32_t iDeviceId, bool bAll) {
    int32_t iTaken = 0;
    auto& reserved = m_pPacketRelay->reserved;
    for (auto position = reserved.begin(); position != reserved.end();) {
        SBinaryPacketFields* pPacket = position->second;
        if (!bAll && position->first.iDeviceId != iDeviceId) {
            ++position;
            continue;
        }
        CMutualExclusionLock packetLock(pPacket->m_mutex);
        const uint32_t dwStatus = pPacket->m_ebpsPacketStatus;
        if (dwStatus == ebpsSendReserved || (dwStatus == ebpsReserved && pPacket->m_iPendingSends > 0)) {
            pPacket->m_ebpsPacketStatus = ebpsSendOnce;  // back when its last send completes
            position = reserved.erase(position);
        } else if (dwStatus == ebpsReserved) {
            pPacket->m_ebpsPacketStatus = ebpsLock;  // ours until it is given back below
            giveBack.push_back(pPacket);
            position = reserved.erase(position);
            ++iTaken;
        } else {
            ++position;  // logged by the caller; left in place
        }
    }
    return iTaken;
}

void CMessagingProtocolManagement::RemoveAllDeviceMediaPacketsFromReservedMap(int32_t iDeviceId) {
    TRACE_FRAME("MPM::RADMPFRM");
    if (!m_pPacketRelay) return;
    std::vector<SBinaryPacketFields*> giveBack;
    {
        CMutualExclusionLock lock(m_mutexPackets);
        TakeAllReservedLocked(giveBack, iDeviceId, false);
    }
    for (SBinaryPacketFields* pPacket : giveBack) {
        RemoveReclaimedFromStream(pPacket, false);
        pPacket->ReturnToPool();
    }
}

int32_t CMessagingProtocolManagement::ResetLostPackets() {
    TRACE_FRAME("MPM::RLP");
    if (!m_pPacketRelay) return 0;
    std::vector<SBinaryPacketFields*> giveBack;
    {
        CMutualExclusionLock lock(m_mutexPackets);
        TakeAllReservedLocked(giveBack, 0, true);
    }
    for (SBinaryPacketFields* pPacket : giveBack) {
        RemoveReclaimedFromStream(pPacket, true);
        pPacket->ReturnToPool();
    }
    return static_cast<int32_t>(giveBack.size());
}

int32_t CMessagingProtocolManagement::GetReservedPacketCount() {
    if (!m_pPacketRelay) return 0;
    CMutualExclusionLock lock(m_mutexPackets);
    return static_cast<int32_t>(m_pPacketRelay->reserved.size());
}
