#pragma once
#include <cstdint>

class IMessagingProtocolManager;
class INetworkConnectionsProvider;
class IXMLLogger;

// The client starts of a connection context over datagrams, and the settings an automatic connection
// gives a context, that the context does not offer in every build yet. Each forwards to the context's
// own operation when the context has it; otherwise a start fails (the attempt for that address ends,
// as when the datagram target cannot be prepared) and a setting is not kept. Kept together here so
// that the fallbacks are easy to find.
namespace client_starts {

template <class TContext>
bool StartUDPClientConnection(TContext* pContext, IMessagingProtocolManager* pManager,
                              const char* szServerName, uint32_t dwUDPPort, IXMLLogger* pLogger,
                              INetworkConnectionsProvider* pProvider) {
    if constexpr (requires {
                      pContext->StartUDPClientConnection(pManager, false, szServerName, "", dwUDPPort,
                                                         pLogger, pProvider, 2);
                  })
        return pContext->StartUDPClientConnection(pManager, false, szServerName, "", dwUDPPort, pLogger,
                                                  pProvider, 2);
    else
        return false;
}

// Prepares the datagram target; `*pbStartAtOnce` tells whether the conversation can start at once.
template <class TContext>
bool InitPacketSending(TContext* pContext, bool* pbStartAtOnce) {
    if constexpr (requires { pContext->InitPacketSending(*pbStartAtOnce); })
        return pContext->InitPacketSending(*pbStartAtOnce);
    else if constexpr (requires { pContext->InitPacketSending(pbStartAtOnce); })
        return pContext->InitPacketSending(pbStartAtOnce);
    else
        return false;
}

template <class TContext>
void StartClientConversation(TContext* pContext) {
    if constexpr (requires { pContext->StartClientConversation(); }) pContext->StartClientConversation();
}

template <class TContext>
void StartPacketStreamForClient(TContext* pContext) {
    if constexpr (requires { pContext->StartPacketStreamForClient(); })
        pContext->StartPacketStreamForClient();
}

template <class TContext>
void SetInterfaceType(TContext* pContext, int32_t iType) {
    if constexpr (requires { pContext->SetInterfaceType(iType); }) pContext->SetInterfaceType(iType);
}

// Tells the context which object chooses among its parallel connections before it sends (null: none).
template <class TContext, class TProvider>
void SetPreferredConnectionProvider(TContext* pContext, TProvider* pProvider) {
    if constexpr (requires { pContext->SetPreferredConnectionProvider(pProvider); })
        pContext->SetPreferredConnectionProvider(pProvider);
}

}  // namespace client_starts
