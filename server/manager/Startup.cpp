// What the process prepares once, before the relay server starts.
#include "network/HostAddressResolution.h"
#include "network/SocketConnectionsProvider.h"
#include "network/TransportObjectFactory.h"
#include "server/MessagingProtocolManagement.h"

// Sets up networking for the process: a provider, if given, receives the transport socket factory
// and, when present, the traffic listener. Host address resolution is installed even when the
// provider is null.
void CMessagingProtocolManagement::PrepareProcessNetworking(CSocketConnectionsProvider* pProvider,
                                                            ISocketTrafficListener* pListener) {
    if (pProvider != nullptr) {
        pProvider->SetSocketObjectFactory(GetTransportObjectFactory());
        if (pListener != nullptr) pProvider->SetSocketTrafficListener(pListener);
    }
    InstallHostAddressResolution();
}
