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

    // Makes sure a push-format conversation of (`application`, `sender`) exists: when no member is one,
    // a new context is started over the push client (StartFCMClientConnection with `pManager` and
    // `pLogger`), added, and its conversation started. Callers are serialised, so two never add one
    // each. Any thread; no lock held by the caller.
    void FindOrAddFCMConnectionContext(IMessagingProtocolManager* pManager, IXMLLogger* pLogger,
                                       const std::string& application, const std::string& sender);

  private:
    CMutualExclusion m_mutexFCM;  // serialises FindOrAddFCMConnectionContext
};

extern template class TConnectionContextsSet<CMessagingConnectionContext>;
