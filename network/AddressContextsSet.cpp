/*
 * Holds a counted reference to each registered listener, with one lock guarding the map.
 * Notification works on the copy from ToVector, so listeners can be called without this lock.
 * Remove and ReleaseAll move references out under the lock and drop them after it, because a last
 * release may run a listener's destructor.
 */
#include "network/AddressContextsSet.h"

#include "foundation/TraceFrame.h"

bool CAddressContextsSet::Insert(INetworkAddressChangesListener* pListener) {
    if (pListener == nullptr) return false;
    CMutualExclusionLock lock(m_mutex);
    return m_listeners.try_emplace(pListener, CStickyPtr<INetworkAddressChangesListener>(pListener)).second;
}

bool CAddressContextsSet::Remove(INetworkAddressChangesListener* pListener) {
    CStickyPtr<INetworkAddressChangesListener> released;
    CMutualExclusionLock lock(m_mutex);
    auto found = m_listeners.find(pListener);
    if (found == m_listeners.end()) return false;
    released = std::move(found->second);
    m_listeners.erase(found);
    lock.Unlock();
    return true;
}

std::vector<CStickyPtr<INetworkAddressChangesListener>> CAddressContextsSet::ToVector() {
    TRACE_FRAME("ACS::ToVec");
    CMutualExclusionLock lock(m_mutex);
    std::vector<CStickyPtr<INetworkAddressChangesListener>> listeners;
    listeners.reserve(m_listeners.size());
    // Each copy adds a reference, so a listener removed after this call stays alive while the
    // caller holds the vector.
    for (const auto& item : m_listeners) listeners.push_back(item.second);
    return listeners;
}

void CAddressContextsSet::ReleaseAll() {
    TRACE_FRAME("ACS::RelAll");
    std::map<INetworkAddressChangesListener*, CStickyPtr<INetworkAddressChangesListener>> released;
    {
        CMutualExclusionLock lock(m_mutex);
        // The swap leaves the set empty at once; the references go when the local map is
        // destroyed, outside the inner scope.
        released.swap(m_listeners);
    }
}

size_t CAddressContextsSet::GetCount() {
    CMutualExclusionLock lock(m_mutex);
    return m_listeners.size();
}
