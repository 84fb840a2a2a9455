#pragma once
#include <cstdint>

#include "network/ConnectionInterfaces.h"

class INetworkConnectionsProvider;

// Told when a local address of a connections provider comes up or goes away (the interface list on
// an update; the local address entries replay the current ones to a new listener). The provider
// pointer is the key of the provider the address belongs to; type and rank are those of the
// interface list. The texts are valid only during the call.
class INetworkAddressChangesListener : public IDisconnectable {
public:
    virtual void HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider, const char16_t* wszInterfaceName,
                                         int32_t iType, int32_t iRank, const char* szAddress) = 0;
    virtual void HandleLostNetworkAddresses(INetworkConnectionsProvider* pProvider, const char16_t* wszInterfaceName,
                                            int32_t iType, int32_t iRank, const char* szAddress) = 0;
};
