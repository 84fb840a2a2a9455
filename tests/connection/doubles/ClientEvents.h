#pragma once
#include <mutex>

#include "connection/MessagingConnectionContext.h"
#include "network/ConnectionInterfaces.h"

// Drives the context of an outgoing conversation from its connection's events, as the relay manager
// does for the conversations it opens: connected starts the client conversation, data is read under
// the conversation lock, readiness lets owed device information go. Events are handled under the
// object's mutex, so that once Attach(nullptr) returns no event holds the context any more (the test
// then lets the context go before the manager and the logger it refers to).
class ClientEvents : public IConnectionProtocolManagement {
  public:
    void Attach(CMessagingConnectionContext* pContext) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_context = pContext;
    }
    int32_t ManageConnectionProtocol(bool, const char*, const char*, uint32_t, const char*, uint32_t,
                                     IInternetConnection* pConnection, int32_t iEvent,
                                     INetworkConnectionsProvider*) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        CMessagingConnectionContext* context = m_context.Get();
        if (context == nullptr || !context->IsOwnConnection(pConnection)) return 0;
        context->Lock(INFINITE);
        switch (iEvent) {
            case ceConnected:
                // The periodic pass that connected found the connection open and began it already.
                if (!context->TakeAttemptOpening()) break;
                context->SetLocalTCPEndpoint(pConnection->GetLocalAddress(), pConnection->GetLocalPort());
                context->LogReliableConnectionBeginning();
                context->ReportConnectionState(true);
                context->StartQVXClientConversation();
                break;
            case ceDataToRead:
                context->Converse();
                break;
            case ceOutputDrained:
                context->OnReadyToSend();
                break;
            case ceDisconnected:
                context->LogReliableConnectionEnding();
                context->ReportConnectionState(false);
                break;
        }
        context->Unlock();
        return 0;
    }

  private:
    std::mutex m_mutex;
    CStickyPtr<CMessagingConnectionContext> m_context;
};
