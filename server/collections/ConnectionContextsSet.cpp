#include "server/collections/ConnectionContextsSet.h"

#include "connection/MessagingConnectionContext.h"

template class TConnectionContextsSet<CMessagingConnectionContext>;

CConnectionContextsSet::CConnectionContextsSet() = default;

CConnectionContextsSet::~CConnectionContextsSet() = default;

int32_t CConnectionContextsSet::DisconnectByLocalAddress(INetworkConnectionsProvider* pProvider,
                                                         const char* szLocalAddress) {
    return DisconnectMembersByLocalAddress(pProvider, szLocalAddress);
}
