#pragma once
#include <map>
#include <mutex>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "network/ConnectionInterfaces.h"
#include "platform/Wait.h"
#include "tests/connection/doubles/FakeMessagingManager.h"
#include "tests/support/MemoryLogger.h"

// The part of the relay manager that drives connection contexts from the events of accepted TCP
// connections: a context per accepted connection (started as the manager starts it), a reading pass
// under the conversation lock on every data event, the end of the conversation on a disconnection.
// Events come on the polling thread; the test thread reads through the accessors. With
// `bForgetEnded` an ended conversation's context is let go, as the relay manager does.
class LoopbackRelay : public IConnectionProtocolManagement {
  public:
    LoopbackRelay(FakeMessagingManager* pManager, CMemoryLogger* pLogger, bool bForgetEnded = false)
        : m_pManager(pManager), m_pLogger(pLogger), m_bForgetEnded(bForgetEnded) {}
    ~LoopbackRelay() override {
        for (const CStickyPtr<CMessagingConnectionContext>& context : Contexts()) context->Disconnect();
    }

    int32_t ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost, const char* szRemoteAddress,
                                     uint32_t dwRemotePort, const char*, uint32_t,
                                     IInternetConnection* pConnection, int32_t iEvent,
                                     INetworkConnectionsProvider* pProvider) override {
        if (iEvent == ceConnected) {
            CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>();
            context->SetNewContextFlag(true);
            context->SetTimeouts(60, bAccepted);
            context->StartTCPClientConnection(m_pManager, pConnection, bAccepted, szRemoteHost,
                                              szRemoteAddress, dwRemotePort, false, m_pLogger, pProvider,
                                              cfUnknown, false);
            context->LogReliableConnectionBeginning();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_contexts[pConnection] = context;
            m_all.push_back(context);
            return 0;
        }
        CStickyPtr<CMessagingConnectionContext> context = Find(pConnection);
        if (!context) return 0;
        if (iEvent == ceDataToRead) {
            context->Lock(INFINITE);
            context->Converse();
            context->Unlock();
        } else if (iEvent == ceOutputDrained) {
            context->Lock(INFINITE);
            context->HandleOutputDrained();
            context->Unlock();
        } else if (iEvent == ceDisconnected) {
            context->LogReliableConnectionEnding();
            context->Disconnect();
            if (m_bForgetEnded) Forget(pConnection);
        }
        return 0;
    }

    std::vector<CStickyPtr<CMessagingConnectionContext>> Contexts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_all;
    }
    // Conversations whose contexts are held now.
    size_t HeldCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_contexts.size();
    }

  private:
    CStickyPtr<CMessagingConnectionContext> Find(IInternetConnection* pConnection) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_contexts.find(pConnection);
        return it == m_contexts.end() ? CStickyPtr<CMessagingConnectionContext>() : it->second;
    }

    void Forget(IInternetConnection* pConnection) {
        CStickyPtr<CMessagingConnectionContext> context;  // released after the lock
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_contexts.find(pConnection);
        if (it == m_contexts.end()) return;
        context = it->second;
        m_contexts.erase(it);
        std::erase_if(m_all, [&](const CStickyPtr<CMessagingConnectionContext>& held) { return held.Get() == context.Get(); });
    }

    FakeMessagingManager* m_pManager;
    CMemoryLogger* m_pLogger;
    bool m_bForgetEnded;
    std::mutex m_mutex;
    std::map<IInternetConnection*, CStickyPtr<CMessagingConnectionContext>> m_contexts;
    std::vector<CStickyPtr<CMessagingConnectionContext>> m_all;
};
