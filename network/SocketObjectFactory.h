#pragma once
#include <cstdint>

#include "foundation/Sticky.h"
#include "network/ConnectionInterfaces.h"
#include "network/TransportInterfaces.h"

class INetworkConnectionsProvider;
class ISocketTrafficHandler;

// What the socket connections provider needs of the socket objects it makes, beyond their public
// interfaces. The transport classes (connections server, datagram listener and sender) implement these.

// A TCP connections server before it is handed out.
class IConnectionsServerObject : public IConnectionsListener {
public:
    // Opens, binds and listens; writes a system-chosen port back through `pdwPort`. False on failure.
    virtual bool Listen(const char* szLocalAddress, uint32_t* pdwPort) = 0;
    // The object's socket handler, to register with the socket traffic listener.
    virtual ISocketTrafficHandler* GetTrafficHandler() = 0;
};

// A datagram listener before it is handed out.
class IDatagramsListenerObject : public IPacketsReceiver {
public:
    virtual bool StartListening(const char16_t* wszInterfaceName, const char* szLocalAddress, uint32_t dwPort,
                                bool bBroadcast) = 0;
    virtual ISocketTrafficHandler* GetTrafficHandler() = 0;
};

// A datagram sender before it is handed out.
class IDatagramSenderObject : public IPacketsSender {
public:
    // Opens a socket of its own. False when that failed (the sender is still usable as an invalid one).
    virtual bool OpenOwnSocket() = 0;
};

// Makes the socket objects. Each call returns a new object (the caller's counted reference) that
// knows its provider, or null when it cannot be made. Thread-safe.
class ISocketObjectFactory {
public:
    virtual CStickyPtr<IInternetConnection> NewReliableConnection(INetworkConnectionsProvider* pProvider) = 0;
    virtual CStickyPtr<IConnectionsServerObject> NewConnectionsServer(INetworkConnectionsProvider* pProvider,
                                                                      IConnectionProtocolManagement* pManager) = 0;
    virtual CStickyPtr<IDatagramsListenerObject> NewDatagramsListener(INetworkConnectionsProvider* pProvider,
                                                                      IPacketParser* pParser) = 0;
    virtual CStickyPtr<IDatagramSenderObject> NewDatagramSender(INetworkConnectionsProvider* pProvider) = 0;

protected:
    virtual ~ISocketObjectFactory() = default;
};
