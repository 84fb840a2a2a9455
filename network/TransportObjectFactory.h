#pragma once
#include "network/SocketObjectFactory.h"

// Makes the system's real socket objects (reliable TCP connections, connections servers, datagram
// listeners and senders) for the socket connections provider: give it with SetSocketObjectFactory
// at start-up. Stateless and thread-safe.
class CTransportObjectFactory : public ISocketObjectFactory {
public:
    CStickyPtr<IInternetConnection> NewReliableConnection(INetworkConnectionsProvider* pProvider) override;
    CStickyPtr<IConnectionsServerObject> NewConnectionsServer(INetworkConnectionsProvider* pProvider,
                                                              IConnectionProtocolManagement* pManager) override;
    CStickyPtr<IDatagramsListenerObject> NewDatagramsListener(INetworkConnectionsProvider* pProvider,
                                                              IPacketParser* pParser) override;
    CStickyPtr<IDatagramSenderObject> NewDatagramSender(INetworkConnectionsProvider* pProvider) override;
};

// The one factory of the process. Thread-safe.
CTransportObjectFactory* GetTransportObjectFactory();
