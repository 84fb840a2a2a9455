/*
 * Builds each kind of socket object as its concrete class and returns it as a counted pointer to
 * the interface the provider works with. Nothing is kept between calls, so each object depends
 * only on the arguments of its own call.
 */
#include "network/TransportObjectFactory.h"

#include "foundation/TraceFrame.h"
#include "network/ConnectionsServer.h"
#include "network/DatagramSender.h"
#include "network/DatagramsListener.h"
#include "network/ReliableConnection.h"

CStickyPtr<IInternetConnection> CTransportObjectFactory::NewReliableConnection(INetworkConnectionsProvider* pProvider) {
    TRACE_FRAME("TOF::NRC");
    CStickyPtr<CReliableConnection> connection = MakeSticky<CReliableConnection>(pProvider);
    // The returned pointer is built before the local one is destroyed, so the object has a holder
    // throughout and reaches the caller alive.
    return CStickyPtr<IInternetConnection>(connection.Get());
}

CStickyPtr<IConnectionsServerObject> CTransportObjectFactory::NewConnectionsServer(
    INetworkConnectionsProvider* pProvider, IConnectionProtocolManagement* pManager) {
    TRACE_FRAME("TOF::NCS");
    CStickyPtr<CConnectionsServer> server = MakeSticky<CConnectionsServer>(pProvider, pManager);
    return CStickyPtr<IConnectionsServerObject>(server.Get());
}

CStickyPtr<IDatagramsListenerObject> CTransportObjectFactory::NewDatagramsListener(
    INetworkConnectionsProvider* pProvider, IPacketParser* pParser) {
    TRACE_FRAME("TOF::NDL");
    CStickyPtr<CDatagramsListener> listener = MakeSticky<CDatagramsListener>(pProvider, pParser);
    return CStickyPtr<IDatagramsListenerObject>(listener.Get());
}

CStickyPtr<IDatagramSenderObject> CTransportObjectFactory::NewDatagramSender(INetworkConnectionsProvider* pProvider) {
    TRACE_FRAME("TOF::NDS");
    CStickyPtr<CDatagramSender> sender = MakeSticky<CDatagramSender>(pProvider);
    return CStickyPtr<IDatagramSenderObject>(sender.Get());
}

CTransportObjectFactory* GetTransportObjectFactory() {
    // Built on the first call; C++ makes concurrent first callers wait for that one construction,
    // and later calls get the same address.
    static CTransportObjectFactory factory;
    return &factory;
}
