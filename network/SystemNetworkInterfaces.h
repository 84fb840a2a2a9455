#pragma once
#include "network/NetworkInterfacesVector.h"

// The interface list as the system reports it (getifaddrs): one entry per IPv4 address of every
// interface that is up and running, named by its interface name (or address label). Addresses
// 0.0.0.0 and 255.255.255.255 are skipped; the broadcast text is the address's own broadcast address
// (empty when it has none). Thread-safe as its base.
class CSystemNetworkInterfaces : public CNetworkInterfacesVector {
public:
    // Fills the list at once (UpdateIfEnabled).
    explicit CSystemNetworkInterfaces(INetworkConnectionsProvider* pUserData);

    // Refreshes from the system. On a failure to list the interfaces, reports no change and leaves
    // the entries as they are (their present flags cleared). Listener calls run with the lock held.
    bool Update() override;
};
