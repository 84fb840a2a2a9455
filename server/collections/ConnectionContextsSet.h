#pragma once
#include <cstdint>
#include <string>

#include "network/RelayCoreServices.h"
#include "server/collections/ConnectionContextsSetBase.h"

class CMessagingConnectionContext;
class IMessagingProtocolManager;
class IXMLLogger;

// The relay server's register of its CMessagingConnectionContext objects (see TConnectionContextsSet
// for every operation and the locking rules). The manager owns one, creates it in Initialize and
// deletes it in its destructor; it hands it to the network layer as that layer's
// IConnectionContextsSet (contexts of a lost local address are disconnected through it).
class CConnectionContextsSet final : public TConnectionContextsSet<CMessagingConnectionContext>,
                                     public IConnectionContextsSet {
  public:
    CConnectionContextsSet();
    ~CConnectionContextsSet() override;

    // IConnectionContextsSet: DisconnectMembersByLocalAddress. Any thread, no lock held by the caller.
    int32_t DisconnectByLocalAddress(INetworkConnectionsProvider* pProvider,
                                     const char* szLocalAddress) override;

    // The push-format conversation of (`application`, `sender`): when no member is one, a new context
    // is started over the push client and added. The push client is not part of this build: nothing
    // is created (see PendingPushContexts.cpp).
    void FindOrAddFCMConnectionContext(IMessagingProtocolManager* pManager, IXMLLogger* pLogger,
                                       const std::u16string& application, const std::string& sender);
};

extern template class TConnectionContextsSet<CMessagingConnectionContext>;
