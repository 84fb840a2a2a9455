// The media and device packet relay: media in a stream's index order to the monitors that watch the
// stream, device reports to the monitors allowed to see them, packets between monitors and devices.
// One packet object is shared by every send; each send is one pending send of the packet, completed
// exactly once (by the transport, or here when it is not started).
#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "media/MediaStream.h"
#include "platform/Clock.h"
#include "records/BinaryPacketFields.h"
#include "server/channels/CaptureDeviceChannel.h"
#include "server/channels/MonitorChannel.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "server/collections/CaptureDeviceHandlersVector.h"
#include "server/collections/MonitorChannelsMap.h"
#include "server/collections/MonitorHandlersVector.h"
#include "server/manager/ManagerCollections.h"
#include "server/messages/DeviceMonitoredView.h"
#include "server/packets/PacketRelayState.h"

namespace {

// Must differ from 0, the result given when a local handler took the packet or there was no
// monitor to send to.
constexpr int32_t kSendFailed = -1;  // result given to a packet's completion for a send never started

// Adds `iSends` pending sends to a packet that the caller may share with other senders. A kept packet
// that is idle (Reserved) goes out again as Send Res.; a packet still in the intake's hands (Lock, a
// reclaimed one) or already back in the pool (Avail) is not sent: false.
bool AddPendingSends(SBinaryPacketFields* pPacket, int32_t iSends) {
    // The status test and the new count share one hold of the packet's mutex, so no other sender
    // using that mutex can change either in between.
    CMutualExclusionLock lock(pPacket->m_mutex);
    const uint32_t dwStatus = pPacket->m_ebpsPacketStatus;
    if (dwStatus == ebpsReserved) {
        pPacket->m_ebpsPacketStatus = ebpsSendReserved;
    } else if (dwStatus != ebpsSendReserved && dwStatus != ebpsSendOnce) {
        return false;
    }
    // Added, not set, because earlier sends may still be running: 2 pending and 3 new ones need 5
    // completions.
    pPacket->m_iPendingSends += iSends;
    pPacket->m_bSending = true;
    return true;
}

// A count of zero or less completes nothing, so callers can pass the number left over without
// testing it.
void CompleteUnstarted(SBinaryPacketFields* pPacket, int32_t iCount) {
    for (int32_t i = 0; i < iCount; ++i) pPacket->HandleTransportData(nullptr, 0, kSendFailed);
}

}  // namespace

// Remote monitors are served here whatever the switch says, while local handlers and guests are
// served here only with stream distribution on. DistributeArrivedMedia tests the same switch the
// other way round and leaves remote monitors out.
void CMessagingProtocolManagement::DistributeStreamRelatedDeviceMedia(CMediaStream* pStream,
                                                                      const SMediaPacketInfo& info,
                                                                      SBinaryPacketFields* pPacket,
                                                                      SMediaStreamStatistics& statistics) {
    TRACE_FRAME("MPM::DSRDM");
    if (pPacket == nullptr || IsReleased()) return;
    int32_t iLocal = 0;
    int32_t iMonitors = 0;
    int32_t iGuests = 0;
    statistics.CountTargetsByKind(&iLocal, &iMonitors, &iGuests);
    // With stream distribution off the intake tells local handlers and guests on arrival instead.
    const bool bStreamDistribution = IsStreamDistributionOn();
    if (bStreamDistribution && iLocal > 0 && m_pMonitorHandlers)
        m_pMonitorHandlers->BroadcastMediaPacket(pPacket);
    // Only the guests need the stream itself; without one, local handlers and monitors are still
    // served.
    if (bStreamDistribution && iGuests > 0 && pStream != nullptr)
        DistributeGuestDeviceMedia(pStream, info, statistics.Targets);
    if (iMonitors > 0)
        DistributeMediaToMonitorTargets(statistics, pPacket, static_cast<int32_t>(info.m_dwDeviceID));
}

// Counts the monitor targets, adds that many pending sends at once, then settles one send for each
// target. Adding them one by one would let an early completion bring the count to zero while later
// targets still need the packet. With three monitors, one of them missing, two sends are settled
// through their channels and one by CompleteUnstarted.
void CMessagingProtocolManagement::DistributeMediaToMonitorTargets(const SMediaStreamStatistics& statistics,
                                                                   SBinaryPacketFields* pPacket,
                                                                   int32_t iDeviceId) {
    CMonitorChannelsMap* pMonitors = GetMonitorChannelsMap();
    if (pMonitors == nullptr || !pPacket->m_bValid || pPacket->m_pBuffer == nullptr) return;
    int32_t iTargets = 0;
    for (const SMediaStreamTarget& target : statistics.Targets)
        if (target.Kind == 1) ++iTargets;
    // Nothing has been added when this returns, so there is nothing to complete. Past this line
    // every Kind 1 target must use up exactly one send; the loop below walks the same unchanged
    // list that was counted.
    if (iTargets == 0 || !AddPendingSends(pPacket, iTargets)) return;
    CStickyPtr<CCaptureDeviceChannel> device;
    if (m_pDeviceChannels) m_pDeviceChannels->FindDevice(iDeviceId, device);
    for (const SMediaStreamTarget& target : statistics.Targets) {
        if (target.Kind != 1) continue;
        CStickyPtr<CMonitorChannel> channel;
        if (pMonitors->FindMonitorChannel(target.Identity, channel) == nullptr) {
            if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelDetail)) {
                CXMLLogMessage message(u"Missing monitor channel");
                message.AddParameter(u"Monitor-ID", target.Identity);
                message.Log(m_pLogger.Get(), kLogLevelDetail);
            }
            CompleteUnstarted(pPacket, 1);
            continue;
        }
        // The channel completes the send itself when its conversation does not take the packet.
        const bool bTaken = SendDevicePacketToMonitor(channel.Get(), pPacket);
        // Reported for taken packets as well as refused ones, since a taken packet is what ends a
        // monitor's slow period.
        NoteMonitorSend(target.Identity, channel.Get(), bTaken);
    }
}

// A monitor has an entry in slowMonitors from its first refused packet until it takes one again or
// passes the stuck limit. The entry is changed under mutexSlow, and the flags carry the outcome
// out of the lock, so that logging and scheduling happen without it.
void CMessagingProtocolManagement::NoteMonitorSend(int32_t iMonitorId, CMonitorChannel* pChannel,
                                                   bool bTaken) {
    if (!m_pPacketRelay) return;
    SPacketRelayState& state = *m_pPacketRelay;
    const int64_t llNow = platform::MonotonicMicroseconds();
    bool bLogStart = false;
    bool bLogEnd = false;
    bool bDisconnect = false;
    uint32_t dwDropped = 0;
    {
        CMutualExclusionLock lock(state.mutexSlow);
        auto position = state.slowMonitors.find(iMonitorId);
        if (bTaken) {
            // The usual case: a monitor that keeps up has no entry, and nothing is logged or
            // counted.
            if (position == state.slowMonitors.end()) return;
            // Copied before the erase, which destroys the entry, because the log message still
            // needs the number.
            dwDropped = position->second.dwDropped;
            state.slowMonitors.erase(position);
            bLogEnd = true;
        } else {
            if (position == state.slowMonitors.end()) {
                // The new entry starts at 0 drops, and the increment below counts the present one,
                // so the first message reports 1.
                position =
                    state.slowMonitors.emplace(iMonitorId, SPacketRelayState::SSlowMonitor{llNow, 0}).first;
                bLogStart = true;
            }
            dwDropped = ++position->second.dwDropped;
            // Measured from the first refusal of the period, not the latest. With a limit of
            // 10,000,000 and a first refusal at 2,000,000, a refusal at 12,000,000 is still
            // tolerated and one at 12,000,001 disconnects.
            if (llNow - position->second.llSinceUs > state.llStuckLimitUs.load()) {
                bDisconnect = true;
                // Without the erase, each further refusal would schedule another disconnect. If
                // the monitor goes on refusing, a new entry starts and the full limit runs again.
                state.slowMonitors.erase(position);
            }
        }
    }
    // Counts refused sends over all monitors, so one packet refused by two monitors adds 2. The
    // per-monitor number above starts over with each slow period.
    if (!bTaken) state.llDroppedMedia.fetch_add(1, std::memory_order_relaxed);
    // Only the changes are logged, not each dropped packet, which would flood the log while a
    // monitor is slow.
    if ((bLogStart || bLogEnd || bDisconnect) && IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(bDisconnect ? u"Disconnecting a monitor that takes no media"
                               : bLogStart ? u"Dropping media for a monitor that cannot keep up"
                                           : u"Monitor takes media again");
        message.AddParameter(u"Monitor-ID", iMonitorId);
        message.AddParameter(u"Dropped", dwDropped);
        message.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    if (bDisconnect && pChannel != nullptr && m_pScheduler) {
        CStickyPtr<IMonitorConversation> conversation;
        // The task is given the connection's id instead of a pointer, so nothing keeps the
        // connection alive until it runs. DisconnectStuckMonitorTask looks the id up again.
        if (pChannel->GetConnectionContext(conversation) != nullptr &&
            conversation->GetContext() != nullptr) {
            // Ended on the scheduler's thread: here a stream lock is held, which comes after a
            // conversation's lock.
            m_pScheduler->Schedule(0, "disconnect stuck monitor", nullptr,
                                   &CMessagingProtocolManagement::DisconnectStuckMonitorTask, nullptr,
                                   reinterpret_cast<uintptr_t>(this),
                                   conversation->GetContext()->GetContextId());
        }
    }
}

// Scheduled by NoteMonitorSend with the manager in context1 and the connection's id in context2;
// the two must stay in that order in both places. It runs once, and a connection that is no longer
// found needs no further work.
void CMessagingProtocolManagement::DisconnectStuckMonitorTask(IScheduler* pScheduler, uintptr_t context1,
                                                              uintptr_t context2, bool* pbReschedule) {
    (void)pScheduler;
    if (pbReschedule != nullptr) *pbReschedule = false;
    auto* pManager = reinterpret_cast<CMessagingProtocolManagement*>(context1);
    if (pManager == nullptr || pManager->IsReleased()) return;
    CStickyPtr<CMessagingConnectionContext> context;
    if (pManager->FindConnectionContextById(static_cast<uint32_t>(context2), context) != nullptr)
        context->Disconnect();
}

int64_t CMessagingProtocolManagement::GetDroppedMonitorMediaCount() const {
    return m_pPacketRelay ? m_pPacketRelay->llDroppedMedia.load() : 0;
}

// The limit is read afresh at each refused packet, so a change also applies to monitors that are
// already slow. Without relay state the call has no effect.
void CMessagingProtocolManagement::SetStuckMonitorLimit(int64_t llMicroseconds) {
    if (m_pPacketRelay) m_pPacketRelay->llStuckLimitUs.store(llMicroseconds);
}

// Takes one pending send for each monitor in the map before it is known which of them may see the
// report, then completes those that were not started. With 5 monitors and 3 sends started, 2 are
// completed here. True means the packet was dealt with, not that a monitor received it.
bool CMessagingProtocolManagement::DistributeDevicePacketToRelevantMonitors(int32_t iDeviceId,
                                                                            SBinaryPacketFields* pPacket,
                                                                            int32_t iPermission, bool bCopy) {
    TRACE_FRAME("MPM::DDPTRM");
    if (pPacket == nullptr) return false;
    // Done before any send can start, so that every send uses the buffer the packet owns.
    if (bCopy) pPacket->MakeBufferOwned();
    CMonitorChannelsMap* pMonitors = GetMonitorChannelsMap();
    const int32_t iCount = pMonitors != nullptr ? pMonitors->GetCount() : 0;
    {
        CMutualExclusionLock lock(pPacket->m_mutex);
        // The count is set outright, unlike in AddPendingSends, so the packet must have no sends
        // pending from elsewhere. With no monitors it is 1, which gives the completion just below
        // a send to complete.
        pPacket->m_iPendingSends = iCount > 0 ? iCount : 1;
        pPacket->m_bSending = true;
    }
    if (iCount == 0) {
        pPacket->HandleTransportData(nullptr, 0, 0);
        return true;
    }
    int32_t iStarted = 0;
    if (pPacket->m_bValid && pPacket->m_pBuffer != nullptr) {
        CStickyPtr<CCaptureDeviceChannel> device;
        if (m_pDeviceChannels) m_pDeviceChannels->FindDevice(iDeviceId, device);
        CDeviceMonitoredView view(device.Get(), iDeviceId);
        iStarted = pMonitors->SendDevicePacketToMonitors(pPacket, &view, iPermission);
        if (iStarted > iCount) iStarted = iCount;  // monitors that joined meanwhile are not counted twice
    }
    // A packet that is invalid or has no buffer skips the block above with iStarted at 0, so all
    // its sends end here as failed.
    CompleteUnstarted(pPacket, iCount - iStarted);
    return true;
}

bool CMessagingProtocolManagement::SendDevicePacketToMonitors(SBinaryPacketFields* pPacket,
                                                              CMediaStream* pStream) {
    (void)pStream;
    bool bReturnToPool = true;
    return SendDevicePacketToMonitors(pPacket, bReturnToPool);
}

// Each call uses up the first id in m_vItems. If others remain, that id names a monitor channel;
// if it was the last, it names a local handler. bReturnToPool keeps the caller's value on every
// path except the channel send, where it becomes false.
bool CMessagingProtocolManagement::SendDevicePacketToMonitors(SBinaryPacketFields* pPacket,
                                                              bool& bReturnToPool) {
    TRACE_FRAME("MPM::SDPTM");
    if (pPacket == nullptr) return false;
    if (pPacket->m_vItems.empty()) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal))
            CXMLLogMessage(u"Empty monitors list for device binary packet.")
                .Log(m_pLogger.Get(), kLogLevelNormal);
        return false;
    }
    const uint32_t dwMonitorId = pPacket->m_vItems.front();
    // With ids 7 and 2, 7 is removed and looked up as a monitor channel while 2 stays in the
    // packet. With 2 alone, the list becomes empty and the packet goes to local handler 2.
    pPacket->m_vItems.erase(pPacket->m_vItems.begin());
    if (pPacket->m_vItems.empty()) {
        // The last id names a local monitor handler by its position (from 1); it gets the packet now.
        if (m_pMonitorHandlers) m_pMonitorHandlers->SendDeviceBinaryPacketToHandler(dwMonitorId, pPacket);
        return true;
    }
    CMonitorChannelsMap* pMonitors = GetMonitorChannelsMap();
    CStickyPtr<CMonitorChannel> channel;
    if (pMonitors == nullptr ||
        pMonitors->FindMonitorChannel(static_cast<int32_t>(dwMonitorId), channel) == nullptr) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(u"Failed to find monitor channel for device binary packet to monitor.");
            message.AddParameter(u"Type", pPacket->m_bptPacketType);
            message.AddParameter(u"Monitor-ID", dwMonitorId);
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return false;
    }
    // Comes after the first id was removed, so m_vItems now holds just the ids that remain. A
    // failure here happens before any send is pending, and the caller still has the packet.
    if (!pPacket->CreatePacketFromInfo()) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(u"Failed to create device packet for monitor.");
            message.AddParameter(u"Type", pPacket->m_bptPacketType);
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return false;
    }
    {
        // Must be in place before the channel gets the packet, because the send can complete
        // before the call below returns.
        CMutualExclusionLock lock(pPacket->m_mutex);
        pPacket->m_ebpsPacketStatus = ebpsSendOnce;
        pPacket->m_iPendingSends = 1;
        pPacket->m_bSending = true;
    }
    // From here the monitor's send owns the packet: it comes back when the send completes, also when
    // the channel refuses it. The caller learns that here, not by looking for the channel again.
    bReturnToPool = false;
    return SendDevicePacketToMonitor(channel.Get(), pPacket);  // completes the send itself when refused
}

// A null channel or packet returns false without completing anything, whereas a refusing channel
// completes the send itself. Callers with a send pending must therefore pass a channel they have
// found.
bool CMessagingProtocolManagement::SendDevicePacketToMonitor(CMonitorChannel* pChannel,
                                                             SBinaryPacketFields* pPacket) {
    if (pChannel == nullptr || pPacket == nullptr) return false;
    const bool bTaken = pChannel->SendDevicePacketToMonitor(pPacket);
    if (!bTaken && m_pDeviceHandlers) m_pDeviceHandlers->HandlePacketSendFailure();
    return bTaken;
}

// False means the packet could not be prepared and no send was set up, so it stays with the
// caller. Once RouteDeviceRequest has it, the packet belongs to its one pending send.
bool CMessagingProtocolManagement::SendPacketToDevice(SBinaryPacketFields* pPacket) {
    TRACE_FRAME("MPM::SPTD");
    if (!pPacket->m_bValid && !pPacket->CreatePacketFromInfo()) return false;
    // The send may go on after this method returns, so the packet must not depend on a buffer
    // owned by someone else.
    if (!pPacket->MakeBufferOwned()) return false;
    return RouteDeviceRequest(static_cast<int32_t>(pPacket->DeviceID), pPacket);
}

// Prefers a local handler, then the device's least loaded connection. True means the request was
// taken over, even if it reached no device; that failure goes to the packet's completion, so the
// caller must not return the packet itself.
bool CMessagingProtocolManagement::RouteDeviceRequest(int32_t iDeviceId, SBinaryPacketFields* pRequest) {
    TRACE_FRAME("MPM::RDR");
    if (pRequest == nullptr) return false;
    // In progress: one send, after which the request goes back to the pool.
    {
        CMutualExclusionLock lock(pRequest->m_mutex);
        pRequest->m_ebpsPacketStatus = ebpsSendOnce;
        pRequest->m_iPendingSends = 1;
        pRequest->m_bSending = true;
    }
    CStickyPtr<ICaptureDeviceHandler> local;
    if (FindLocalDeviceHandler(iDeviceId, local) != nullptr) {
        local->HandleBinaryPacket(pRequest);
        // Comes after the handler's call because completing the only send can put the packet back
        // in the pool.
        pRequest->HandleTransportData(nullptr, 0, 0);
        return true;
    }
    CStickyPtr<CCaptureDeviceChannel> channel;
    CStickyPtr<CMessagingConnectionContext> context;
    // The tests run in order, and whichever fails first leads to the same single completion. The
    // request is passed both as the packet and as its own handler, so once the connection accepts
    // it, the transport completes it and this method must not.
    if (!m_pDeviceChannels || m_pDeviceChannels->FindDevice(iDeviceId, channel) == nullptr ||
        channel->GetLeastLoadedConnection(context) == nullptr ||
        !context->SendPacketWithHandler(pRequest, pRequest)) {
        pRequest->HandleTransportData(nullptr, 0, kSendFailed);
    }
    return true;
}

// Looks through each monitor target of each of the device's streams and keeps the fullest
// connection queue, so one slow receiver decides the result even when the others are empty.
int32_t CMessagingProtocolManagement::GetDeviceWorstReceiverQueue(int32_t iDeviceId) {
    TRACE_FRAME("MPM::GDWRQ");
    if (!m_pPacketRelay) return -1;
    CMonitorChannelsMap* pMonitors = GetMonitorChannelsMap();
    CMediaStreamsMap::KeyList keys;
    m_pPacketRelay->streams.GetDeviceStreamsStatus(iDeviceId, keys);
    double dWorst = -1.0;
    for (const SMediaStreamKey& key : keys) {
        CStickyPtr<CMediaStream> stream;
        // The keys were collected beforehand, so a stream may have gone by now; it is skipped.
        if (m_pPacketRelay->streams.GetMediaStream(key, stream) == nullptr) continue;
        SMediaStreamStatistics statistics;
        stream->GetStatistics(statistics);
        for (const SMediaStreamTarget& target : statistics.Targets) {
            CStickyPtr<CMonitorChannel> channel;
            // Local handlers and guests are passed over, as this looks at the queues of monitor
            // channels.
            if (target.Kind != 1 || pMonitors == nullptr ||
                pMonitors->FindMonitorChannel(target.Identity, channel) == nullptr)
                continue;
            CStickyPtr<IMonitorConversation> conversation;
            if (channel->GetConnectionContext(conversation) == nullptr ||
                conversation->GetContext() == nullptr)
                continue;
            const double dFill = conversation->GetContext()->GetQueueStatus();
            // Starting from -1.0 lets an empty queue count, so a fill of 0.0 is reported as 0 and
            // not as -1. Fills of 0.25 and 0.625 give 62, as the cast drops the fraction.
            if (dFill > dWorst) dWorst = dFill;
        }
    }
    // Reported in percent (the header's integer result); -1 when no conversation receives the media.
    return dWorst < 0 ? -1 : static_cast<int32_t>(dWorst * 100.0);
}
