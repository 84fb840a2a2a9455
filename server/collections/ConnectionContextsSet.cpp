/*
 * Keeps one push conversation per application and sender pair on top of the shared set template,
 * and passes disconnects by local address to it. The lookup, the start and the insertion run as
 * one step under a lock separate from the set's own.
 */
#include "server/collections/ConnectionContextsSet.h"

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"

template class TConnectionContextsSet<CMessagingConnectionContext>;

CConnectionContextsSet::CConnectionContextsSet() = default;

CConnectionContextsSet::~CConnectionContextsSet() = default;

int32_t CConnectionContextsSet::DisconnectByLocalAddress(INetworkConnectionsProvider* pProvider,
                                                         const char* szLocalAddress) {
    return DisconnectMembersByLocalAddress(pProvider, szLocalAddress);
}

void CConnectionContextsSet::FindOrAddFCMConnectionContext(IMessagingProtocolManager* pManager,
                                                           IXMLLogger* pLogger,
                                                           const std::string& application,
                                                           const std::string& sender) {
    TRACE_FRAME("ConSet::FOAFCM");
    CMutualExclusionLock serial(m_mutexFCM);
    Holder existing;
    // The set lock is free again between this lookup and AddContext, so without m_mutexFCM two
    // callers could both miss here.
    if (GetFCMConnectionContext(application, sender, existing) != nullptr) return;
    Holder context = MakeSticky<CMessagingConnectionContext>(true);
    if (!context->StartFCMClientConnection(pManager, pLogger, application.c_str(), sender.c_str())) return;
    // Adding assigns the context id, so it comes before the conversation starts; a failed start
    // returned earlier, leaving no member behind.
    AddContext(context.Get());
    context->StartQVXClientConversation();
}
