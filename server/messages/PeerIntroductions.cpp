// Introducing two conversations to each other for a direct connection ("Start New Connections").
// Only monitors in direct-connection mode ask for it, and nothing in this program turns that mode on,
// so the introduction does nothing.
#include "server/MessagingProtocolManagement.h"

void CMessagingProtocolManagement::ConnectPeers(CMessagingConnectionContext*, CMessagingConnectionContext*) {}
