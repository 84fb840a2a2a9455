#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Sticky.h"
#include "network/ConnectionInterfaces.h"
#include "network/TransportInterfaces.h"

class INetworkInterfaces;
class ISocketTrafficHandler;

// The socket factory behind every network object of the system, and what it knows of the machine's
// own IPv4 addresses and DNS servers. Its pointer is also the key under which per-provider network
// state is kept. Every operation may be called from any thread.
class INetworkConnectionsProvider {
public:
    // A new, unconnected TCP connection (the caller's counted reference), or null when none can be made.
    virtual CStickyPtr<IInternetConnection> CreateReliableConnection() = 0;
    // Listens on TCP `szLocalAddress` (null or empty: every address) and `*pdwPort` (0: a port the
    // system chooses, written back). Accepted connections go to `pManager`. Null on failure.
    virtual CStickyPtr<IConnectionsListener> CreateConnectionsServer(const char* szLocalAddress, uint32_t* pdwPort,
                                                                     IConnectionProtocolManagement* pManager) = 0;
    // Listens for datagrams on `szLocalAddress` and `*pdwPort` (0: chosen by the system, written back),
    // handing them to `pParser`. Null on failure.
    virtual CStickyPtr<IPacketsReceiver> CreateDatagramsListener(const char16_t* wszInterfaceName,
                                                                 const char* szLocalAddress, uint32_t* pdwPort,
                                                                 bool bBroadcast, IPacketParser* pParser) = 0;
    // A datagram sender with a socket of its own (a sender whose bind failed is still returned; it
    // tells its state through IsValid). Null only when no sender can be made at all.
    virtual CStickyPtr<IPacketsSender> CreateDatagramSender() = 0;

    // Operations kept for slot compatibility; they carry no behaviour beyond their fixed results.
    virtual void ReservedSlot4(uintptr_t argument) = 0;  // does nothing
    virtual int32_t ReservedSlot5() = 0;                 // 3
    virtual bool ReservedSlot6() = 0;                    // true
    virtual uint32_t ReservedSlot7() = 0;                // 0

    // Re-reads the local IPv4 addresses (unless the list is kept) and returns their number.
    virtual int32_t GetLocalIPAddressesCount() = 0;
    // True when `szAddress` equals one of the local addresses exactly.
    virtual bool IsLocalIPAddress(const char* szAddress) = 0;
    // Copies local address `iIndex` with its NUL into `szBuffer` of `bufferSize` bytes. False, with the
    // buffer untouched, for a bad index or a buffer too small.
    virtual bool GetLocalIPAddress(int32_t iIndex, char* szBuffer, size_t bufferSize) = 0;
    // The interface list the provider keeps (owned by the provider), or null.
    virtual INetworkInterfaces* GetNetworkInterfaces() = 0;
    // Appends to `pAddresses` the IPv4 DNS servers of the interface named `wszInterfaceName` (any when
    // empty) that carries `szLocalAddress` (any address when empty). Returns how many were appended; 0
    // when no interface matches or none are known.
    virtual int32_t GetDNSServerAddresses(const std::u16string& wszInterfaceName, const std::string& szLocalAddress,
                                          std::vector<std::string>* pAddresses) = 0;
    virtual uint32_t ReservedSlot13() = 0;  // 0

    // Registers a socket object's handler with the socket traffic listener, so that the polling
    // thread serves it; and removes it. Null passes as null; nothing happens without a listener.
    virtual void AddSocketHandler(ISocketTrafficHandler* pHandler) = 0;
    virtual void RemoveSocketHandler(ISocketTrafficHandler* pHandler) = 0;
    // RemoveSocketHandler for a socket the caller closes right after (see
    // ISocketTrafficListener::RemoveHandlerBeforeClose). The default is RemoveSocketHandler.
    virtual void RemoveSocketHandlerBeforeClose(ISocketTrafficHandler* pHandler) {
        RemoveSocketHandler(pHandler);
    }
    // Tells the socket traffic listener that a registered handler's wanted events changed (see
    // ISocketTrafficListener::UpdateHandler). The default does nothing.
    virtual void UpdateSocketHandler(ISocketTrafficHandler* pHandler) { (void)pHandler; }

protected:
    virtual ~INetworkConnectionsProvider() = default;
};
