// Operations of the connections set that belong to the push notifications, which are not part of this
// build. Each does what the set does when no push client exists.
#include "connection/MessagingConnectionContext.h"
#include "server/collections/ConnectionContextsSet.h"

void CConnectionContextsSet::FindOrAddFCMConnectionContext(IMessagingProtocolManager* /*pManager*/,
                                                           IXMLLogger* /*pLogger*/,
                                                           const std::u16string& /*application*/,
                                                           const std::string& /*sender*/) {
    // No push client: no push-format conversation can be started, so none is added.
}
