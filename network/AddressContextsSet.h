#pragma once
#include <map>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "network/NetworkAddressChangesListener.h"

// The listeners told of address changes, each held counted once, ordered by pointer value (the order
// in which they are told). Thread-safe: its own lock guards the set, and no call out is made under it.
class CAddressContextsSet {
public:
    CAddressContextsSet() = default;
    CAddressContextsSet(const CAddressContextsSet&) = delete;
    CAddressContextsSet& operator=(const CAddressContextsSet&) = delete;

    // Inserts `pListener` with a reference of its own. False (nothing taken) when it is there already or null.
    bool Insert(INetworkAddressChangesListener* pListener);
    // Removes it and releases the set's reference. False when it was not there.
    bool Remove(INetworkAddressChangesListener* pListener);
    // The listeners, counted, in set order (trace tag "ACS::ToVec").
    std::vector<CStickyPtr<INetworkAddressChangesListener>> ToVector();
    // Empties the set and releases every reference, after its lock is released (trace tag "ACS::RelAll").
    void ReleaseAll();
    size_t GetCount();

private:
    CMutualExclusion m_mutex;
    std::map<INetworkAddressChangesListener*, CStickyPtr<INetworkAddressChangesListener>> m_listeners;
};
