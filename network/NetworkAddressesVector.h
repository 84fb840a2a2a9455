#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/XMLLogger.h"
#include "network/AddressContextsSet.h"
#include "network/NetworkAddressEntry.h"

class IConnectionContextsSet;
class INetworkConnectionsProvider;
class INetworkInterfaces;
class IPacketParser;

using NetworkAddressEntries = std::vector<CStickyPtr<SNetworkAddressEntry>>;

// The local addresses of one connections provider, one entry per (interface, address) of its interface
// list, with the listeners told when an address comes up or goes away. When an address vanishes its
// datagram listener is closed, the listeners are told and the relay server's connection contexts bound
// to it are disconnected. Owned by the provider's network related entities, which drive it.
//
// Thread-safe. The vector's lock guards the entries, their marks and the automatic-listening state;
// listener calls, logging and all socket work run after it is released, on counted snapshots of the
// entries. The provider, interface list, contexts set and logger are set by the owner before the
// vector is shared.
class CNetworkAddressesVector {
public:
    CNetworkAddressesVector() = default;
    // Releases the entries (each disconnecting its listener), the listeners and the logger.
    ~CNetworkAddressesVector();
    CNetworkAddressesVector(const CNetworkAddressesVector&) = delete;
    CNetworkAddressesVector& operator=(const CNetworkAddressesVector&) = delete;

    void SetProvider(INetworkConnectionsProvider* pProvider) { m_pProvider = pProvider; }
    void SetNetworkInterfaces(INetworkInterfaces* pInterfaces) { m_pInterfaces = pInterfaces; }
    // The contexts set told to drop the contexts of a lost address (not counted; may be null).
    void SetConnectionContextsSet(IConnectionContextsSet* pContextsSet) { m_pContextsSet = pContextsSet; }
    void SetLogger(IXMLLogger* pLogger);

    // Clears every entry's mark.
    void UnmarkAll();
    // The first entry with exactly this address and, when `wszInterfaceName` is neither null nor empty,
    // exactly this interface name; counted, or null.
    CStickyPtr<SNetworkAddressEntry> FindByAddress(const char* szAddress, const char16_t* wszInterfaceName);
    // The entry for interface `iIndex` of the interface list (found by address and interface name, or
    // created: it then listens when automatic listening is on, and every listener is told of it).
    // `bMark` sets its mark. Null when the index is bad or there is no interface list.
    CStickyPtr<SNetworkAddressEntry> FindOrAddForInterface(int32_t iIndex, bool bMark = false);
    // Brings the entries in line with the interface list: entries are added for new addresses and the
    // ones no longer listed are handled as lost. Nothing happens without an interface list.
    void Rebuild();
    // Handles every unmarked entry as a lost address, in entry order, and drops it.
    void RemoveUnmarked();
    // "Lost local address" (level 2), the entry's listener closed, every listener told
    // HandleLostNetworkAddresses, the provider's connection contexts on this address disconnected and
    // "Connection contexts disconnected" logged with their number (level 2).
    void HandleLostLocalAddress(SNetworkAddressEntry* pEntry);

    // Starts a listener on every entry, in order, with one shared port: with `dwPort` 0 the first entry
    // binds a free port and every later entry uses that one. `dwPort` receives the port used. Returns
    // how many listeners were started.
    int32_t StartDatagramListeners(uint32_t& dwPort, IPacketParser* pParser);
    // Disconnects every entry's listener.
    void StopDatagramListeners();
    // Tells `pListener` HandleNewNetworkAddress once for every entry, in order.
    void CallUponLocalAddresses(INetworkAddressChangesListener* pListener);
    // A counted copy of the entries, in order.
    NetworkAddressEntries GetEntries();

    // Adds the listener (one reference, however often it is added). False when it was there already.
    bool AddListener(INetworkAddressChangesListener* pListener);
    // Removes the listener and drops the reference. False when it was not there.
    bool RemoveListener(INetworkAddressChangesListener* pListener);
    // Tells every listener Disconnect, then drops them all.
    void RemoveAllListeners();
    size_t GetListenerCount() { return m_listeners.GetCount(); }

    // New addresses then listen on `dwPort` with `pParser` (not counted) as they appear.
    void SetAutomaticListening(uint32_t dwPort, IPacketParser* pParser);
    void DisableAutomaticListening();
    // Clears the flag, the port and the parser.
    void ResetAutomaticListening();
    bool IsAutomaticListening();

private:
    CStickyPtr<IXMLLogger> GetLogger();

    CMutualExclusion m_mutex;
    NetworkAddressEntries m_entries;
    INetworkConnectionsProvider* m_pProvider = nullptr;
    IPacketParser* m_pAutomaticParser = nullptr;
    INetworkInterfaces* m_pInterfaces = nullptr;
    IConnectionContextsSet* m_pContextsSet = nullptr;
    CStickyPtr<IXMLLogger> m_pLogger;
    CAddressContextsSet m_listeners;
    bool m_bAutomaticListening = false;
    uint32_t m_dwAutomaticPort = 0;
};
