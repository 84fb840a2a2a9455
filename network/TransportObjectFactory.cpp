#include "network/TransportObjectFactory.h"

#include "foundation/TraceFrame.h"
#include "network/DatagramSender.h"
#include "network/DatagramsListener.h"

CStickyPtr<IInternetConnection> CTransportObjectFactory::NewReliableConnection(INetworkConnectionsProvider*) {
    return {};
}

CStickyPtr<IConnectionsServerObject> CTransportObjectFactory::NewConnectionsServer(INetworkConnectionsProvider*,
                                                                                   IConnectionProtocolManagement*) {
    return {};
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
    static CTransportObjectFactory factory;
    return &factory;
}
