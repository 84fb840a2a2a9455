/*
 * Instantiates the pending-session count for conversations once, matching the header's extern
 * template declaration.
 */
#include "connection/PendingSessions.h"

#include "connection/MessagingConnectionContext.h"

template class TPendingSessions<CMessagingConnectionContext>;
