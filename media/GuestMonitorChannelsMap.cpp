/*
 * Keeps counted references to guests in a map sorted by id and hands out further counted
 * references, so a guest obtained here stays alive after another thread removes it. One mutex
 * covers the map, the id counter and the port cursor. When guests leave the map, their references
 * are first moved out and then let go once the mutex is free. The port search asks the guests in
 * the map what they hold, so a removed guest no longer blocks a port.
 */
#include "media/GuestMonitorChannelsMap.h"

#include "foundation/TraceFrame.h"

CGuestMonitorChannelsMap::~CGuestMonitorChannelsMap() {
    ReleaseAllChannels();
}

int32_t CGuestMonitorChannelsMap::AddChannel(CGuestMonitorChannel* pChannel) {
    TRACE_FRAME("GMCM::AC");
    if (pChannel == nullptr) return 0;
    CMutualExclusionLock lock(m_mutex);
    // Incremented before use, so the first id is 1 and 0 stays free to mean failure. The guest
    // learns its id under the same lock, before any lookup can return it.
    const int32_t iId = ++m_iLastId;
    m_channels[iId] = pChannel;
    pChannel->SetId(iId);
    return iId;
}

CGuestMonitorChannel* CGuestMonitorChannelsMap::FindChannel(int32_t iId,
                                                            CStickyPtr<CGuestMonitorChannel>& holder) {
    CMutualExclusionLock lock(m_mutex);
    const auto it = m_channels.find(iId);
    holder = it == m_channels.end() ? CStickyPtr<CGuestMonitorChannel>() : it->second;
    return holder.Get();
}

void CGuestMonitorChannelsMap::FindChannels(const std::vector<SMediaStreamTarget>& targets, int32_t iKind,
                                            std::vector<CStickyPtr<CGuestMonitorChannel>>& channels) {
    // A stream keeps its targets ordered by identity, so the guests are mostly found by walking on
    // from the last one (a few steps) rather than by a search from the root for each.
    constexpr int kWalkSteps = 4;
    CMutualExclusionLock lock(m_mutex);
    auto it = m_channels.begin();
    for (const SMediaStreamTarget& target : targets) {
        if (target.Kind != iKind || target.Identity <= 0) continue;
        // With guests 3, 5, 9 and 40, targets 5 and 40 take one step and then two. A target behind
        // the iterator, or further than four steps ahead, falls through to lower_bound, so
        // unordered targets still give correct results.
        for (int i = 0; i < kWalkSteps && it != m_channels.end() && it->first < target.Identity; ++i) ++it;
        if (it == m_channels.end() || it->first != target.Identity)
            it = m_channels.lower_bound(target.Identity);
        if (it != m_channels.end() && it->first == target.Identity) channels.push_back(it->second);
    }
}

bool CGuestMonitorChannelsMap::RemoveChannel(int32_t iId) {
    CStickyPtr<CGuestMonitorChannel> removed;  // released after the lock
    // Declared after `removed`, so it is destroyed first and the guest's destructor, if this was
    // the last reference, runs unlocked.
    CMutualExclusionLock lock(m_mutex);
    const auto it = m_channels.find(iId);
    if (it == m_channels.end()) return false;
    removed = std::move(it->second);
    m_channels.erase(it);
    return true;
}

void CGuestMonitorChannelsMap::ReleaseAllChannels() {
    std::map<int32_t, CStickyPtr<CGuestMonitorChannel>> released;
    {
        CMutualExclusionLock lock(m_mutex);
        released.swap(m_channels);
    }
}

std::vector<CStickyPtr<CGuestMonitorChannel>> CGuestMonitorChannelsMap::GetChannels(
    CMessagingConnectionContext* pContext) {
    std::vector<CStickyPtr<CGuestMonitorChannel>> channels;
    CMutualExclusionLock lock(m_mutex);
    for (const auto& entry : m_channels) {
        if (pContext == nullptr || entry.second->PeekConnectionContext() == pContext) {
            channels.push_back(entry.second);
        }
    }
    return channels;
}

size_t CGuestMonitorChannelsMap::GetCount() {
    CMutualExclusionLock lock(m_mutex);
    return m_channels.size();
}

int32_t CGuestMonitorChannelsMap::GetNextServerPort() {
    CMutualExclusionLock lock(m_mutex);
    constexpr int32_t kPorts = (kLastServerPort - kFirstServerPort) / 2 + 1;
    const int32_t iFirstChoice = m_iNextPort;
    for (int32_t i = 0; i < kPorts; ++i) {
        const int32_t iPort = m_iNextPort;
        // Moves on before the port is tested, so the next call starts after the returned port even
        // though nothing reserves it yet.
        m_iNextPort += 2;
        if (m_iNextPort > kLastServerPort) m_iNextPort = kFirstServerPort;
        bool bHeld = false;
        for (const auto& entry : m_channels) {
            if (entry.second->HoldsServerPort(iPort)) {
                bHeld = true;
                break;
            }
        }
        if (!bHeld) return iPort;
    }
    // Every port is held: the round robin goes on as if nothing held them.
    m_iNextPort = iFirstChoice + 2 > kLastServerPort ? kFirstServerPort : iFirstChoice + 2;
    return iFirstChoice;
}
