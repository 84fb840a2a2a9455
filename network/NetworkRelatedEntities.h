#pragma once
#include <cstdint>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/XMLLogger.h"
#include "network/NetworkAddressesVector.h"
#include "network/TransportInterfaces.h"

class IConnectionContextsSet;
class INetworkConnectionsProvider;
class INetworkInterfaces;

// The network state of one connections provider: its main TCP server, its default datagram listener,
// its local addresses with their datagram listeners, and the listeners told of address changes.
// Always created as AutoDeleteThreadObjectImpl<CNetworkRelatedEntities> (MakeSticky).
//
// Automatic mode (the automatic flag given at creation, and the provider has an interface list): a
// listen request without an address listens on every local address, now and as addresses appear, and
// requests naming an address go to that address's entry. Otherwise one default listener is used.
//
// Thread-safe. The entity's lock guards its main server, default listener and default port; sockets
// are opened and closed with it released.
class CNetworkRelatedEntities : public virtual ISticky {
public:
    // Takes the provider's interface list; gives the addresses the provider, list, contexts set and
    // logger. The addresses are not read yet (Rebuild does that).
    CNetworkRelatedEntities(INetworkConnectionsProvider* pProvider, bool bAutomatic,
                            IConnectionContextsSet* pContextsSet, IXMLLogger* pLogger);
    // DisconnectEntities.
    ~CNetworkRelatedEntities() override;
    CNetworkRelatedEntities(const CNetworkRelatedEntities&) = delete;
    CNetworkRelatedEntities& operator=(const CNetworkRelatedEntities&) = delete;

    // Listens for datagrams. Without an address: in automatic mode on every local address (a port of 0
    // makes all share the port the first one bound; `dwPort` receives it) and on addresses yet to
    // come, returning true even when none could be opened; otherwise through one default listener
    // that replaces the previous one ("Failed to start listening", level 2, and false when it cannot
    // be made). With an address: on that address's entry (matched with the interface name when one is
    // given); an address that is not local fails in automatic mode ("Missing listen address", level 2)
    // and otherwise gets the default listener bound to it.
    bool StartDatagramListener(const char16_t* wszInterfaceName, const char* szListenAddress, uint32_t& dwPort,
                               IPacketParser* pParser);
    // With an address: that entry stops listening on `dwPort` (0: any). Without: in automatic mode every
    // entry stops and automatic listening is switched off; otherwise the default listener is closed.
    void StopDatagramListener(const char16_t* wszInterfaceName, const char* szAddress, uint32_t dwPort);
    // Makes sure something receives datagrams for `szAddress`: true at once when its entry listens, or
    // when a default listener or automatic listening exists; otherwise starts a listener on a free
    // port and returns its result.
    bool FindOrAddPacketsReceiver(const char16_t* wszInterfaceName, const char* szAddress, IPacketParser* pParser);
    // The port of the listener of the address's entry when it listens; else the default listener's;
    // else 0.
    uint32_t GetDatagramListenerPortForAddress(const char16_t* wszInterfaceName, const char* szAddress);
    // A sender sharing the socket of the listener that serves `szAddress` (automatic mode), else of the
    // default listener; null when there is none (logged at level 2).
    CStickyPtr<IPacketsSender> CreateSender(const char16_t* wszInterfaceName, const char* szAddress);
    // Tells `pListener` every local address (HandleNewNetworkAddress), in order.
    void CallUponLocalAddresses(INetworkAddressChangesListener* pListener);

    // Holds `pServer` (counted; the previous one is released, not disconnected).
    void SetMainServer(IConnectionsListener* pServer);
    // Logs "Disconnecting main server" (level 2), disconnects and releases the main server, if any.
    void DisconnectMainServer();
    // Closes the default listener and every address listener, and resets automatic listening.
    void DisconnectPacketsReceivers();
    // DisconnectMainServer, DisconnectPacketsReceivers, then every address-change listener is told
    // Disconnect and dropped.
    void DisconnectEntities();
    // When the interface list reports a change: the provider re-reads its addresses, the addresses are
    // rebuilt (listeners told, listeners opened and closed) and the result is true. Otherwise false.
    bool TestNetworkChanges();
    void SetLogger(IXMLLogger* pLogger);

    bool HasNetworkInterfaces() const { return m_pInterfaces != nullptr; }
    bool IsAutomatic() const { return m_bAutomatic && m_pInterfaces != nullptr; }
    CNetworkAddressesVector& GetAddresses() { return m_addresses; }

private:
    // The non-automatic listen of StartDatagramListener (default listener).
    bool StartDefaultListener(const char16_t* wszInterfaceName, const char* szListenAddress, uint32_t& dwPort,
                              IPacketParser* pParser);
    CStickyPtr<IXMLLogger> GetLogger();
    void LogMissing(const char16_t* text, const char16_t* wszInterfaceName, const char* szAddress);

    CMutualExclusion m_mutex;
    INetworkConnectionsProvider* const m_pProvider;  // the map key; not counted
    CStickyPtr<IPacketsReceiver> m_pDefaultReceiver;
    CStickyPtr<IConnectionsListener> m_pMainServer;
    INetworkInterfaces* const m_pInterfaces;  // owned by the provider
    CStickyPtr<IXMLLogger> m_pLogger;
    uint32_t m_dwDefaultPort = 0;
    const bool m_bAutomatic;
    CNetworkAddressesVector m_addresses;
};
