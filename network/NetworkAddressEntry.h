#pragma once
#include <cstdint>
#include <string>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/XMLLogger.h"
#include "network/TransportInterfaces.h"

class INetworkConnectionsProvider;

// One local IPv4 address of a connections provider, with the datagram listener that may listen on it.
// Always created as AutoDeleteThreadObjectImpl<SNetworkAddressEntry> (MakeSticky); the addresses vector
// and its copies hold it counted.
//
// Address, interface name, rank and type are fixed at creation and may be read from any thread. The
// listener and its port are guarded by the entry's own lock; sockets are closed after that lock is
// released. The mark belongs to the vector and is guarded by the vector's lock.
struct SNetworkAddressEntry : public virtual ISticky {
    SNetworkAddressEntry(INetworkConnectionsProvider* pProvider, IXMLLogger* pLogger, std::string szAddress,
                         std::u16string wszInterfaceName, int32_t iRank, int32_t iType);
    ~SNetworkAddressEntry() override;
    SNetworkAddressEntry(const SNetworkAddressEntry&) = delete;
    SNetworkAddressEntry& operator=(const SNetworkAddressEntry&) = delete;

    // Stops the listener it has, then asks the provider for a datagrams listener on this address and
    // interface, `dwPort` (0: a free port, written back) and `pParser`. Keeps it and its port when one
    // is made, else records port 0. Returns whether a listener was made.
    bool StartDatagramListener(uint32_t& dwPort, IPacketParser* pParser);
    // When `dwPort` is 0 or the entry's own port: disconnects and releases the listener and records
    // port 0. Any other port: nothing.
    void StopDatagramListener(uint32_t dwPort);
    // Logs "Disconnecting packets receiver" (level 2), then disconnects and forgets the listener, when
    // there is one.
    void DisconnectPacketsReceiver();

    bool IsListening();
    // The listener's port, 0 when it listens on none.
    uint32_t GetPort();
    // The listener (counted), or null.
    CStickyPtr<IPacketsReceiver> GetPacketsReceiver();

    const std::string m_szAddress;  // dotted text
    // The full interface name: stored and compared whole, so entries of interfaces whose names share
    // a long prefix stay apart.
    const std::u16string m_wszInterfaceName;
    const int32_t m_iRank;
    const int32_t m_iType;
    bool m_bMark = false;  // guarded by the vector's lock

private:
    // Takes the listener out under the lock; the caller disconnects it after the lock is released.
    CStickyPtr<IPacketsReceiver> TakePacketsReceiver();

    INetworkConnectionsProvider* const m_pProvider;  // not counted: outlives every entry
    const CStickyPtr<IXMLLogger> m_pLogger;
    CMutualExclusion m_mutex;
    CStickyPtr<IPacketsReceiver> m_pPacketsReceiver;
    uint32_t m_dwPort = 0;
};
