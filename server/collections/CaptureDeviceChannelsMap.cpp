/*
 * Registers remote device channels by device id, passes incoming records on to them and drops them
 * once they have no conversation left. The work is split in two: the map is read or changed under
 * m_lock, while slow calls and callbacks run afterwards on counted references. The leaving paths
 * share TakeEntryLocked, which unlinks an entry under the lock, and FinishLeaving, which marks it
 * unlisted after unlocking. The bulk operations walk a copy from Snapshot or OthersThan, so they
 * can still reach a channel that has just left the map.
 */
#include "server/collections/CaptureDeviceChannelsMap.h"

#include "connection/MessagingConnectionContext.h"
#include "foundation/XMLLogMessage.h"
#include "foundation/XMLNamespace.h"
#include "server/collections/NameSimilarity.h"

CCaptureDeviceChannelsMap::~CCaptureDeviceChannelsMap() {
    ReleaseAll();
}

// The reference is copied into `holder` while the lock is held, so the channel cannot be released
// between the lookup and the caller's use. The returned pointer is only as durable as that
// reference: keep `holder` alive while using it.
CCaptureDeviceChannel* CCaptureDeviceChannelsMap::FindDevice(int32_t deviceID, ChannelRef& holder) {
    CMutualExclusionLock guard(m_lock);
    const auto it = m_channels.find(deviceID);
    if (it == m_channels.end()) return nullptr;
    holder = it->second;
    return holder.Get();
}

bool CCaptureDeviceChannelsMap::HasDevice(int32_t deviceID) {
    CMutualExclusionLock guard(m_lock);
    return m_channels.count(deviceID) != 0;
}

size_t CCaptureDeviceChannelsMap::GetCount() {
    CMutualExclusionLock guard(m_lock);
    return m_channels.size();
}

// Common gate of the three Accept methods: read the id, find the channel, check that this
// conversation carries it, then run `apply`. FindDevice has already released the map lock when
// `apply` runs, so the channel may leave the map meanwhile; the local reference keeps it alive.
// `holder` is assigned last, so a refused record leaves the caller's reference as it was.
template <class Apply>
bool CCaptureDeviceChannelsMap::AcceptRecord(CMessagingConnectionContext* pContext, CXMLElementRef element,
                                             ChannelRef& holder, Apply apply) {
    int32_t deviceID = 0;
    if (!element.GetAttributeInt(u"qvx:DeviceID", deviceID)) return false;
    ChannelRef channel;
    if (FindDevice(deviceID, channel) == nullptr) return false;
    // A conversation may only update the devices it carries.
    if (!channel->IsConnectedThrough(pContext)) return false;
    apply(channel.Get(), deviceID);
    holder = channel;
    return true;
}

bool CCaptureDeviceChannelsMap::AcceptCaptureDeviceStatus(CMessagingConnectionContext* pContext,
                                                          CXMLElementRef element, ChannelRef& holder,
                                                          CStickyPtr<CDeviceStatusSnapshot>& out) {
    // SetStatus fills `out` itself and needs the parsed id, unlike the two methods below, which
    // set the record and then read it back.
    return AcceptRecord(pContext, element, holder, [&](CCaptureDeviceChannel* c, int32_t deviceID) {
        c->SetStatus(element, deviceID, out);
    });
}

bool CCaptureDeviceChannelsMap::AcceptCaptureDeviceRules(CMessagingConnectionContext* pContext,
                                                         CXMLElementRef element, ChannelRef& holder,
                                                         CCaptureDeviceRules& out) {
    return AcceptRecord(pContext, element, holder, [&](CCaptureDeviceChannel* c, int32_t) {
        c->SetRules(element);
        // Read back from the channel instead of from the element, so the caller gets the rules as
        // the channel now holds them.
        out = c->GetRules();
    });
}

bool CCaptureDeviceChannelsMap::AcceptCaptureDeviceStatusExtension(CMessagingConnectionContext* pContext,
                                                                   CXMLElementRef element, ChannelRef& holder,
                                                                   CCaptureDeviceStatusExtension& out) {
    return AcceptRecord(pContext, element, holder, [&](CCaptureDeviceChannel* c, int32_t) {
        c->SetStatusExtension(element);
        out = c->GetStatusExtension();
    });
}

// An unknown id becomes a new entry, a known id is merged into the channel already listed. The
// limit is tested for unknown ids only: with a limit of 2 and devices 5 and 7 listed, device 9 is
// refused while device 7 can still reconnect.
bool CCaptureDeviceChannelsMap::AddNewCaptureDeviceChannel(int32_t limit, CCaptureDeviceChannel* pChannel,
                                                           CMessagingConnectionContext* pContext,
                                                           bool& bNewConnection, int32_t& kind) {
    // Both outputs are set before the first return, so a null channel or a refusal reports ekNew
    // with `bNewConnection` true. The return value has to be checked before they mean anything.
    bNewConnection = true;
    kind = ekNew;
    if (pChannel == nullptr) return false;
    const int32_t deviceID = pChannel->GetDeviceID();
    CMutualExclusionLock guard(m_lock);
    const auto it = m_channels.find(deviceID);
    if (it == m_channels.end()) {
        // A limit of 0 or below means no limit. Without the first test, a limit of 0 would refuse
        // every new device, as size() >= 0 always holds.
        if (limit > 0 && m_channels.size() >= static_cast<size_t>(limit)) {
            // Unlocked by hand because building and writing the log message must not happen under
            // the map lock.
            guard.Unlock();
            if (IsLogLevelEnabled(m_pLogger, kLogLevelNormal)) {
                CXMLLogMessage message(kConcurrentDevicesLimitText);
                message.AddParameter(u"ID", deviceID);
                if (pContext != nullptr)
                    message.AddParameter(u"Remote Address", pContext->GetRemoteAddress());
                message.Log(m_pLogger, kLogLevelNormal);
            }
            return false;
        }
        // `pContext` is not attached on this path: the channel enters the map with whatever
        // connections it already has.
        m_channels.emplace(deviceID, ChannelRef(pChannel));
        // Becoming listed only changes the channel's own state (a leaf lock): safe under the map lock.
        pChannel->SetListed(true);
        return true;
    }
    CCaptureDeviceChannel* pExisting = it->second.Get();
    // Must be read before AddConnection below; afterwards a semi-online device could no longer be
    // told from a connected one.
    kind = pExisting->HasConnections() ? ekConnected : ekSemiOnline;
    pExisting->SetConfiguration(pChannel->GetConfiguration());
    // The same conversation registering again adds no second connection; only the configuration
    // has been refreshed.
    if (pExisting->IsConnectedThrough(pContext)) {
        bNewConnection = false;
        return true;
    }
    if (pContext == nullptr) return false;
    pExisting->AddConnection(pContext);
    return true;
}

// The caller must hold m_lock and pass a valid iterator, which is unusable afterwards. The
// reference is moved out before the erase, so the channel survives in the return value.
// `trackerCount` is added to, not set, so one counter can run over several removals and the caller
// must initialise it.
CCaptureDeviceChannelsMap::ChannelRef CCaptureDeviceChannelsMap::TakeEntryLocked(
    std::map<int32_t, ChannelRef>::iterator it, int32_t& trackerCount) {
    ChannelRef channel = std::move(it->second);
    m_channels.erase(it);
    if (channel->IsTracker()) ++trackerCount;
    return channel;
}

void CCaptureDeviceChannelsMap::FinishLeaving(std::vector<ChannelRef>& left) {
    // Leaving the listed state may write the device's "Device Disconnected" event: never under the lock.
    for (ChannelRef& channel : left) channel->SetListed(false);
    // Dropping the references may destroy the channels, so this too has to happen with the map
    // unlocked.
    left.clear();
}

// True only when the device left the map. An unknown id, a RemoveConnection that returns false and
// a device that still has another route all give false, so false does not mean that nothing
// changed.
bool CCaptureDeviceChannelsMap::LeaveDeviceFromConnection(CMessagingConnectionContext* pContext,
                                                          int32_t deviceID, int32_t& trackerCount) {
    std::vector<ChannelRef> left;
    ChannelRef rerouted;
    {
        CMutualExclusionLock guard(m_lock);
        const auto it = m_channels.find(deviceID);
        if (it == m_channels.end()) return false;
        if (!it->second->RemoveConnection(pContext)) return false;
        // Decided under the same lock as the removal. AddNewCaptureDeviceChannel takes this lock
        // too, so it cannot attach a conversation between this test and the erase.
        if (it->second->HasConnections()) {
            rerouted = it->second;
        } else {
            left.push_back(TakeEntryLocked(it, trackerCount));
        }
    }
    if (rerouted) {
        if (m_pRouteListener != nullptr) m_pRouteListener->DefaultRouteChanged(rerouted.Get());
        return false;
    }
    FinishLeaving(left);
    return true;
}

// Works in three passes: detach the conversation under the lock, ask the push registry unlocked,
// then lock again and settle each device left without a route. If device 5 has another route, 7 is
// known for push and 9 is neither, 5 goes to the route listener, 7 into `pushOnlyIDs` and 9 into
// `removedIDs`. Both lists are cleared first, while `trackerCount` keeps its earlier value and
// grows.
void CCaptureDeviceChannelsMap::LeaveByConnectionDisconnection(CMessagingConnectionContext* pContext,
                                                               int64_t lastInputTime,
                                                               std::vector<int32_t>& removedIDs,
                                                               int32_t& trackerCount,
                                                               std::vector<int32_t>& pushOnlyIDs) {
    removedIDs.clear();
    pushOnlyIDs.clear();
    std::vector<ChannelRef> rerouted;
    std::vector<ChannelRef> unrouted;
    {
        CMutualExclusionLock guard(m_lock);
        // Nothing is erased in this pass, so the iteration stays valid and devices without a route
        // remain findable until the second locked pass.
        for (auto& [deviceID, channel] : m_channels) {
            if (!channel->RemoveConnection(pContext)) continue;
            if (channel->HasConnections()) {
                rerouted.push_back(channel);
            } else {
                unrouted.push_back(channel);
            }
        }
    }
    // The push devices map is asked without our lock: it calls HandleFCMDeviceRemoved under its own.
    std::vector<bool> pushKnown(unrouted.size(), false);
    for (size_t i = 0; i < unrouted.size(); ++i) {
        // Without a push registry every device counts as unknown to it, so none is kept as
        // semi-online.
        pushKnown[i] = m_pPushDevices != nullptr && m_pPushDevices->HasPushDevice(unrouted[i]->GetDeviceID());
    }
    std::vector<ChannelRef> left;
    {
        CMutualExclusionLock guard(m_lock);
        for (size_t i = 0; i < unrouted.size(); ++i) {
            const int32_t deviceID = unrouted[i]->GetDeviceID();
            // The pointer is compared as well as the id, because the old channel may have been
            // removed and another registered under the same id while the lock was free. Erasing by
            // id alone would then drop the newcomer. A skipped device appears in neither output
            // list.
            const auto it = m_channels.find(deviceID);
            // Meanwhile the device may have reconnected or left: then there is nothing to do.
            if (it == m_channels.end() || it->second.Get() != unrouted[i].Get() ||
                it->second->HasConnections()) {
                continue;
            }
            if (pushKnown[i]) {
                pushOnlyIDs.push_back(deviceID);
                // The entry stays listed without connections. A later registration of the same id
                // reports it as ekSemiOnline, and HandleFCMDeviceRemoved can remove it.
                it->second->SetLastContactTime(lastInputTime);
            } else {
                removedIDs.push_back(deviceID);
                left.push_back(TakeEntryLocked(it, trackerCount));
            }
        }
    }
    if (IsLogLevelEnabled(m_pLogger, kLogLevelNormal)) {
        for (const int32_t deviceID : pushOnlyIDs) {
            CXMLLogMessage message(u"Leaving a (semi-online) device channel with only an FCM entry");
            message.AddParameter(u"Device-ID", deviceID);
            message.Log(m_pLogger, kLogLevelNormal);
        }
    }
    FinishLeaving(left);
    if (m_pRouteListener != nullptr) {
        for (ChannelRef& channel : rerouted) m_pRouteListener->DefaultRouteChanged(channel.Get());
    }
}

// Only an entry without conversations is removed here. A connected device stays, and its push
// registration is looked up again when its last conversation closes.
bool CCaptureDeviceChannelsMap::HandleFCMDeviceRemoved(int32_t deviceID, int32_t& trackerCount) {
    std::vector<ChannelRef> left;
    {
        CMutualExclusionLock guard(m_lock);
        const auto it = m_channels.find(deviceID);
        if (it == m_channels.end() || it->second->HasConnections()) return false;
        left.push_back(TakeEntryLocked(it, trackerCount));
    }
    FinishLeaving(left);
    return true;
}

bool CCaptureDeviceChannelsMap::HasDeviceOnConnection(CMessagingConnectionContext* pContext) {
    if (pContext == nullptr) return false;
    CMutualExclusionLock guard(m_lock);
    for (const auto& [deviceID, channel] : m_channels) {
        if (channel->IsConnectedThrough(pContext)) return true;
    }
    return false;
}

void CCaptureDeviceChannelsMap::CheckHistoryFiles() {
    for (ChannelRef& channel : Snapshot()) channel->CheckHistoryFiles();
}

// Each element is a counted reference, so the channels stay valid after unlocking even if they
// leave the map. The result shows the map at one moment and may be outdated when it is used.
std::vector<CCaptureDeviceChannelsMap::ChannelRef> CCaptureDeviceChannelsMap::Snapshot() {
    std::vector<ChannelRef> snapshot;
    CMutualExclusionLock guard(m_lock);
    snapshot.reserve(m_channels.size());
    for (const auto& [deviceID, channel] : m_channels) snapshot.push_back(channel);
    return snapshot;
}

// The connection checks run on the copy with the map unlocked. References are moved out of the
// temporary snapshot, which saves counting them a second time.
std::vector<CCaptureDeviceChannelsMap::ChannelRef> CCaptureDeviceChannelsMap::OthersThan(
    CMessagingConnectionContext* pContext) {
    std::vector<ChannelRef> others;
    for (ChannelRef& channel : Snapshot()) {
        if (!channel->IsConnectedThrough(pContext)) others.push_back(std::move(channel));
    }
    return others;
}

void CCaptureDeviceChannelsMap::SendRoutingStatistics(
    const std::function<void(CCaptureDeviceChannel*)>& perChannel) {
    if (!perChannel) return;
    for (ChannelRef& channel : Snapshot()) perChannel(channel.Get());
}

void CCaptureDeviceChannelsMap::QueueVisibleDevicesToMonitor(
    CMessagingConnectionContext* pContext, const std::function<bool(CCaptureDeviceChannel*)>& accept) {
    if (pContext == nullptr || !accept) return;
    for (ChannelRef& channel : OthersThan(pContext)) {
        if (accept(channel.Get())) pContext->QueueDeviceToSend(static_cast<uint32_t>(channel->GetDeviceID()));
    }
}

void CCaptureDeviceChannelsMap::QueueFoundDevicesToMonitor(
    CMessagingConnectionContext* pContext, const std::u16string& text,
    const std::function<int32_t(int32_t)>& accessLevel) {
    if (pContext == nullptr || !accessLevel) return;
    for (ChannelRef& channel : OthersThan(pContext)) {
        const int32_t deviceID = channel->GetDeviceID();
        // Compared for equality, not as a minimum: a device at level 3 is skipped just like one at
        // level 1. The name is scored only after this test passes; a score of 0.2 is queued, 0.19
        // is not.
        if (accessLevel(deviceID) != kSearchableLevel) continue;
        if (ComputeNameSimilarity(text, channel->GetStatus().Name) < kFoundNameScore) continue;
        pContext->QueueDeviceToSend(static_cast<uint32_t>(deviceID));
    }
}

void CCaptureDeviceChannelsMap::IntroducePeersForMonitor(
    CMessagingConnectionContext* pContext, const std::function<int32_t(int32_t)>& accessLevel,
    const std::function<void(CMessagingConnectionContext*, CMessagingConnectionContext*)>& connectPeers) {
    if (pContext == nullptr || !accessLevel || !connectPeers) return;
    for (ChannelRef& channel : OthersThan(pContext)) {
        // Only level 1 is excluded here, so a level that QueueFoundDevicesToMonitor would skip,
        // such as 3, still gets an introduction.
        if (accessLevel(channel->GetDeviceID()) == kForbiddenLevel) continue;
        CConnectionContextsList::ContextRef route;
        // `route` holds a reference to the device's conversation for the duration of
        // `connectPeers`. A device without a default connection has nobody to introduce and is
        // passed over.
        if (channel->GetDefaultConnection(route) != nullptr) connectPeers(route.Get(), pContext);
    }
}

void CCaptureDeviceChannelsMap::AddDevicesSummary(SDevicesSummaryMessage& summary,
                                                  CMessagingConnectionContext* pContext,
                                                  const std::function<bool(int32_t)>& mayBeAware) {
    for (ChannelRef& channel : OthersThan(pContext)) {
        // An empty `mayBeAware` lets every device through, whereas the methods above do nothing at
        // all when their callback is empty.
        if (mayBeAware && !mayBeAware(channel->GetDeviceID())) continue;
        channel->GetStatus().FillDeviceSummary(channel->GetConfiguration(), channel->GetStatusExtension(),
                                               summary);
    }
}

// The entries are swapped into a local map and the lock is released before that map is destroyed,
// so channel destructors run unlocked. The map is already empty for other threads by then.
void CCaptureDeviceChannelsMap::ReleaseAll() {
    std::map<int32_t, ChannelRef> released;
    CMutualExclusionLock guard(m_lock);
    released.swap(m_channels);
    guard.Unlock();
}
