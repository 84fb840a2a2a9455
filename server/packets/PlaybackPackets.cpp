// Recorded media on its way to the monitor that asked for it: playback packets (types 6, 7, 38) and
// playback location lists (type 32), to a local monitor handler (mode 1) or a monitor channel (mode 2).
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "records/BinaryPacketFields.h"
#include "server/MessagingProtocolManagement.h"
#include "server/channels/MonitorChannel.h"
#include "server/collections/MonitorChannelsMap.h"
#include "server/collections/MonitorHandlersVector.h"

namespace {

// These values must match the ones PlaybackIntake.cpp defines for itself, since the mode travels
// between the files as a plain integer.
constexpr int32_t kModeLocalHandler = 1;
constexpr int32_t kModeMonitorChannel = 2;

}  // namespace

bool CMessagingProtocolManagement::IsMonitorAllowedForPlayback(const int32_t* piMonitorId, int32_t iMode) {
    if (piMonitorId == nullptr || iMode == 0) return false;
    // A local handler is accepted without looking up its id; a monitor channel must exist and be
    // able to take file data at this moment.
    if (iMode == kModeLocalHandler) return true;
    CMonitorChannelsMap* pMap = GetMonitorChannelsMap();
    CStickyPtr<CMonitorChannel> channel;
    if (pMap == nullptr || pMap->FindMonitorChannel(*piMonitorId, channel) == nullptr) return false;
    return channel->CanSendFileData();
}

namespace {

// Sends the rebuilt packet on the monitor channel, keeping it until its one send completes.
template <class Info, class Create>
bool SendToMonitorChannel(CMessagingProtocolManagement* pManager, const Info& info,
                          SBinaryPacketFields* pPacket, bool& bReturnToPool, Create create) {
    CMonitorChannelsMap* pMap = pManager->GetMonitorChannelsMap();
    CStickyPtr<CMonitorChannel> channel;
    // The callers have already refused an empty list, so the first id can be read.
    const int32_t iMonitorId = static_cast<int32_t>(info.m_pMonitors[0]);
    if (pMap == nullptr || pMap->FindMonitorChannel(iMonitorId, channel) == nullptr) return false;
    CStickyPtr<IMonitorConversation> conversation;
    if (channel->GetConnectionContext(conversation) == nullptr) return false;
    CMessagingConnectionContext* pContext = conversation->GetContext();
    // Every failure up to here leaves the packet untouched and bReturnToPool set, so the caller
    // still owns it.
    if (pContext == nullptr) return false;
    // The copy without the first id; the list may point into the packet that is rebuilt.
    const std::vector<uint32_t> rest(info.m_pMonitors + 1, info.m_pMonitors + info.m_dwMonitorCount);
    // The caller's info stays as it was, and the copy points at the local list, which outlives the
    // rebuild. For example, the list 7, 9, 12 is sent to monitor 7 carrying 9, 12; a list holding
    // only 7 is sent with a count of 0.
    Info copy = info;
    copy.m_pMonitors = rest.data();
    copy.m_dwMonitorCount = static_cast<uint32_t>(rest.size());
    // Taken from the monitor's conversation, not from the device's on which the packet arrived,
    // and set before the rebuild.
    pPacket->m_bInlinePayload = pContext->UsesInlinePayload();
    if (!create(copy)) return false;
    // The send state must be complete before the packet is handed over, because its completion may
    // come at once. One send is pending, and ebpsSendOnce makes the packet go back when that send
    // completes. The release store comes last, so a thread that sees the new status with an
    // acquire load also sees the count and the flag.
    pPacket->m_iPendingSends = 1;
    pPacket->m_bSending = true;
    pPacket->m_ebpsPacketStatus.store(ebpsSendOnce, std::memory_order_release);
    // From here the send owns the packet; if the caller returned it as well, it would go back to
    // the pool twice. True therefore means handed over, not delivered.
    bReturnToPool = false;
    pManager->SendDevicePacketToMonitor(channel.Get(), pPacket);  // a refused send gives it back itself
    return true;
}

}  // namespace

bool CMessagingProtocolManagement::SendPlaybackPacket(const SPlaybackPacketInfo& info, int32_t iMode,
                                                      SBinaryPacketFields* pPacket, bool& bReturnToPool) {
    TRACE_FRAME("MPM::SPP");
    bReturnToPool = true;
    if (pPacket == nullptr || info.m_dwMonitorCount == 0 || info.m_pMonitors == nullptr) return false;
    // The handler gets the packet as it arrived, with its full list. The flag stays set whatever
    // the handler answers, so the caller gives the packet back even after a success.
    if (iMode == kModeLocalHandler)
        return m_pMonitorHandlers &&
               m_pMonitorHandlers->SendPlaybackPacketToHandler(pPacket, info.m_pMonitors[0]);
    // Any other mode is refused with the packet still the caller's.
    if (iMode != kModeMonitorChannel) return false;
    // The shared helper does the lookup and the change of ownership; only the rebuild call depends
    // on the packet kind.
    return SendToMonitorChannel(
        this, info, pPacket, bReturnToPool,
        [pPacket](const SPlaybackPacketInfo& copy) { return pPacket->CreatePlaybackPacket(copy); });
}

bool CMessagingProtocolManagement::SendPlaybackList(const SPlaybackLocationInfo& info, int32_t iMode,
                                                    SBinaryPacketFields* pPacket, bool& bReturnToPool) {
    TRACE_FRAME("MPM::SPL");
    // Set before any check, so each early return leaves the packet with the caller; only a monitor
    // channel send clears it.
    bReturnToPool = true;
    if (pPacket == nullptr || info.m_dwMonitorCount == 0 || info.m_pMonitors == nullptr) return false;
    if (iMode == kModeLocalHandler)
        return m_pMonitorHandlers &&
               m_pMonitorHandlers->SendPlaybackListToHandler(pPacket, info.m_pMonitors[0]);
    if (iMode != kModeMonitorChannel) return false;
    // The same path as for playback packets, but rebuilt as a location list.
    return SendToMonitorChannel(
        this, info, pPacket, bReturnToPool,
        [pPacket](const SPlaybackLocationInfo& copy) { return pPacket->CreatePlaybackLocationPacket(copy); });
}
