// The events of every TCP conversation: one connection context per connection, made on the first
// event and driven on each one after it.
#include "connection/MessagingConnectionContext.h"
#include "connection/WebServerExtensions.h"
#include "connection/context/ConversationLock.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "platform/CrashReport.h"
#include "platform/ErrorCodes.h"
#include "platform/NativeThread.h"
#include "server/MessagingProtocolManagement.h"
#include "server/manager/ManagerCollections.h"

namespace {

// Connection events beyond those of EConnectionEvent: a new connection (0), and a new connection that
// always gets a fresh context (5).
constexpr int32_t kEventNewConnection = 0;
constexpr int32_t kEventNewConnectionFreshContext = 5;

// The manager whose connection event this thread is handling, and how deeply (an event may deliver
// another one of the same manager from inside, e.g. a read that finds the peer gone).
thread_local const void* tls_pEventManager = nullptr;
thread_local int32_t tls_iEventDepth = 0;

}  // namespace

// Counts one connection event of the manager for as long as it is handled.
class CMessagingProtocolManagement::CConnectionEventScope {
  public:
    explicit CConnectionEventScope(CMessagingProtocolManagement* pManager)
        : m_pManager(pManager), m_pOuterManager(tls_pEventManager), m_iOuterDepth(tls_iEventDepth) {
        m_pManager->m_iConnectionEventsInFlight.fetch_add(1, std::memory_order_seq_cst);
        tls_iEventDepth = tls_pEventManager == pManager ? tls_iEventDepth + 1 : 1;
        tls_pEventManager = pManager;
    }
    ~CConnectionEventScope() {
        tls_pEventManager = m_pOuterManager;
        tls_iEventDepth = m_iOuterDepth;
        m_pManager->m_iConnectionEventsInFlight.fetch_sub(1, std::memory_order_seq_cst);
    }
    CConnectionEventScope(const CConnectionEventScope&) = delete;
    CConnectionEventScope& operator=(const CConnectionEventScope&) = delete;

  private:
    CMessagingProtocolManagement* const m_pManager;
    const void* const m_pOuterManager;
    const int32_t m_iOuterDepth;
};

void CMessagingProtocolManagement::WaitForConnectionEvents() {
    TRACE_FRAME("MPM::WFCE");
    const int32_t iOwn = tls_pEventManager == this ? tls_iEventDepth : 0;
    while (m_iConnectionEventsInFlight.load(std::memory_order_seq_cst) > iOwn) platform::SleepMilliseconds(1);
}

void CMessagingProtocolManagement::InsertConnectionContext(CMessagingConnectionContext* pContext) {
    if (pContext != nullptr && m_pConnectionContextsSet) m_pConnectionContextsSet->AddContext(pContext);
}

CStickyPtr<CMessagingConnectionContext> CMessagingProtocolManagement::CreateConnectionContext(
    bool bAccepted, const char* szRemoteHost, const char* szRemoteAddress, uint32_t dwRemotePort,
    IInternetConnection* pConnection, INetworkConnectionsProvider* pProvider, bool bAcceptedMarker,
    bool bHasTransport) {
    TRACE_FRAME("MPM::CCC");
    CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>(!bAccepted);
    if (!context) platform::FatalProgramError("Context Allocation Failure");
    context->SetNewContextFlag(true);
    context->SetTimeouts(m_iConnectionTimeoutBase, bAccepted);
    // Started before it joins the set, so that a bulk disconnect that meets it always finds its
    // connection to close.
    context->StartTCPClientConnection(this, pConnection, bAccepted, szRemoteHost, szRemoteAddress,
                                      dwRemotePort, bAcceptedMarker, m_pLogger.Get(), pProvider,
                                      m_iConnectionProtocolSetting, bHasTransport);
    // Added and indexed under its connection in one step.
    if (m_pConnectionContextsSet) m_pConnectionContextsSet->AddContext(context.Get(), 0, pConnection);
    RememberConnection(pConnection);
    return context;
}

int32_t CMessagingProtocolManagement::ManageConnectionProtocol(
    bool bAccepted, const char* szRemoteHost, const char* szRemoteAddress, uint32_t dwRemotePort,
    const char* szLocalAddress, uint32_t dwLocalPort, IInternetConnection* pConnection, int32_t iEvent,
    INetworkConnectionsProvider* pProvider) {
    TRACE_FRAME("MPM::MCP");
    if (pConnection == nullptr) return 0;
    // Counted before the released flag is read: teardown sets the flag and then waits for every event
    // counted here, so an event that found the manager not released finishes before anything it uses
    // is taken down.
    CConnectionEventScope scope(this);
    if (m_bReleased.load(std::memory_order_seq_cst) || !m_pConnectionContextsSet) {
        // A released manager serves nothing; the connection is closed, so that it does not keep
        // reporting to a manager that is going away.
        if (iEvent != ceDisconnected) pConnection->Disconnect();
        return 0;
    }
    CStickyPtr<IInternetConnection> keep(pConnection);
    CStickyPtr<CMessagingConnectionContext> context;
    {
        // A connection may report input on one polling thread while another still makes its
        // context: the lookup waits for a creation under way, so no early event finds none.
        CMutualExclusionLock creation(m_mutexContextCreation);
        // An accepted connection belongs only to the conversation made for it here, which is indexed
        // under it: the index answers in constant time, however many conversations are held. Client
        // connections may move between conversations (reconnection, secure layers) and are looked
        // for among all of them when the index does not know them.
        if (bAccepted)
            m_pConnectionContextsSet->FindIndexedContext(pConnection, context);
        else
            m_pConnectionContextsSet->FindContextByConnection(pConnection, context);
        switch (iEvent) {
            case kEventNewConnection:
                if (!context) {
                    context = CreateConnectionContext(bAccepted, szRemoteHost, szRemoteAddress, dwRemotePort,
                                                      pConnection, pProvider, false, false);
                } else {
                    const bool bHasTransport = context->GetTransport() != 0;
                    context->StartTCPClientConnection(this, pConnection, bAccepted, szRemoteHost,
                                                      szRemoteAddress, dwRemotePort, false, m_pLogger.Get(),
                                                      pProvider, m_iConnectionProtocolSetting, bHasTransport);
                    m_pConnectionContextsSet->IndexConnection(context.Get(), pConnection);
                }
                return 0;
            case ceConnected: {
                const bool bExisting = static_cast<bool>(context);
                if (!bExisting) {
                    context = CreateConnectionContext(bAccepted, szRemoteHost, szRemoteAddress, dwRemotePort,
                                                      pConnection, pProvider, false, false);
                }
                bool bFailed = false;
                {
                    // The context is in the set: its periodic pass may run on another thread.
                    CConversationLock lock(context.Get());
                    // The periodic pass that connected found the connection open and began it already.
                    if (bExisting && !bAccepted && !context->TakeAttemptOpening()) return 0;
                    if (bExisting) {
                        context->ResetSecureContext();
                        context->ResetConversation();
                        if (szRemoteHost != nullptr) context->SetTargetHostName(szRemoteHost);
                    }
                    context->SetLocalTCPEndpoint(szLocalAddress, dwLocalPort);
                    context->LogReliableConnectionBeginning();
                    bFailed = !bAccepted && !context->StartQVXClientConversation();
                }
                if (bFailed) m_pConnectionContextsSet->RemoveContext(context.Get());
                return 0;
            }
            case kEventNewConnectionFreshContext: {
                context = CreateConnectionContext(bAccepted, szRemoteHost, szRemoteAddress, dwRemotePort,
                                                  pConnection, pProvider, true, false);
                bool bFailed = false;
                {
                    CConversationLock lock(context.Get());
                    context->SetLocalTCPEndpoint(szLocalAddress, dwLocalPort);
                    context->LogReliableConnectionBeginning();
                    bFailed = !bAccepted && !context->StartQVXClientConversation();
                }
                if (bFailed) m_pConnectionContextsSet->RemoveContext(context.Get());
                break;  // read below, without the creation lock
            }
            default:
                break;
        }
    }

    switch (iEvent) {
        case ceDataToRead: {
            if (!context) {
                if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
                    CXMLLogMessage message(u"Failed to find connection context to read");
                    message.AddParameter(u"Connection", static_cast<const void*>(pConnection));
                    message.Log(m_pLogger.Get(), kLogLevelNormal);
                }
                pConnection->Disconnect();
                break;
            }
            CConversationLock lock(context.Get());
            context->Converse();
            break;
        }
        case ceOutputDrained: {
            if (!context) {
                if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
                    CXMLLogMessage message(u"Failed to find connection context to write");
                    message.AddParameter(u"Connection", static_cast<const void*>(pConnection));
                    message.Log(m_pLogger.Get(), kLogLevelNormal);
                }
                pConnection->Disconnect();
                break;
            }
            CConversationLock lock(context.Get());
            if (m_pWebServerExtensions) m_pWebServerExtensions->ContinueWithReadBlock(context.Get());
            FlushConversationGuests(context.Get());
            context->HandleOutputDrained();
            // The first drained output marks a messaging conversation ready: the devices queued for it
            // (a monitor's connection messages of its devices) go out from then on. A WebSocket monitor
            // is told its devices the same way.
            if ((context->IsMessagingFormat() || context->GetConnectionFormat() == cfWebSocket) &&
                !context->IsReadyToSend())
                context->OnReadyToSend();
            break;
        }
        case ceDisconnected: {
            if (!context) break;
            bool bEndsWithConnection = false;
            bool bReconnectNow = false;
            {
                CConversationLock lock(context.Get());
                // A client conversation reconnects at once only when it was a working one; a failed
                // attempt (refused, or a peer that never spoke the protocol) waits for the periodic
                // pass, which tries again at most once every ten periods.
                bReconnectNow = context->EndClientAttempt(pConnection);
                context->LogReliableConnectionEnding();
                // An accepted conversation ends with its connection, whether or not its format ever
                // reported it connected (XML does not): what it carried is cleaned up either way.
                const bool bWasConnected = context->ReportConnectionState(false);
                bEndsWithConnection = context->IsServerSide();
                if (bWasConnected || bEndsWithConnection) HandleConnectionTermination(context.Get());
            }
            if (bEndsWithConnection) {
                // Outside the conversation lock: the set takes its own lock first, then a context's.
                m_pConnectionContextsSet->RemoveContext(context.Get());
                if (m_pWebServerExtensions) m_pWebServerExtensions->RemoveConnection(context.Get());
                // Its tasks and its hold on the manager and the connection go with it.
                context->ReleaseResources();
                CMutualExclusionLock creation(m_mutexContextCreation);
                ForgetConnection(pConnection);
            }
            if (!bEndsWithConnection && bReconnectNow) context->ReconnectAtOnce(pConnection);
            break;
        }
        case kEventNewConnectionFreshContext: {
            CConversationLock lock(context.Get());
            context->Converse();
            break;
        }
        default:
            break;
    }
    return 0;
}

void CMessagingProtocolManagement::HandleAcceptPaused(int32_t iSystemError, int32_t iPauseMs) {
    TRACE_FRAME("MPM::HAP");
    if (!IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) return;
    CXMLLogMessage message(u"Accepting connections paused");
    message.AddParameter(u"Error", platform::ErrorTextW(iSystemError));
    message.AddParameter(u"Pause (ms)", iPauseMs);
    message.Log(m_pLogger.Get(), kLogLevelFailure);
}

void CMessagingProtocolManagement::RememberConnection(IInternetConnection* pConnection) {
    if (pConnection != nullptr)
        m_connections.TryEmplace(pConnection, CStickyPtr<IInternetConnection>(pConnection));
}

void CMessagingProtocolManagement::ForgetConnection(IInternetConnection* pConnection) {
    // The reference goes after the entry, so that its release never runs inside the map's erase.
    CStickyPtr<IInternetConnection> dropped;
    CStickyPtr<IInternetConnection>* found = m_connections.Find(pConnection);
    if (found == nullptr) return;
    dropped = std::move(*found);
    m_connections.Erase(pConnection);
}

void CMessagingProtocolManagement::CloseRememberedConnections() {
    TPointerIndex<IInternetConnection, CStickyPtr<IInternetConnection>> connections;
    {
        CMutualExclusionLock creation(m_mutexContextCreation);
        connections.Swap(m_connections);
    }
    connections.ForEach([](IInternetConnection*, CStickyPtr<IInternetConnection>& connection) {
        connection->Disconnect();
    });
}

void CMessagingProtocolManagement::PruneRememberedConnections(bool bConversationLeft) {
    // A conversation that ends with its connection's disconnection event forgets the connection there.
    // One this side closed gets no such event: it leaves the set in the periodic pass, which tells it
    // (`bConversationLeft`), and its connection is dropped in the same pass. The rarer rest (a
    // conversation taken out of the set by another path, a connection a client conversation gave up for
    // a new one) waits for the walk that runs every kPrunePasses passes whatever happened: with ten
    // thousand connections held, walking them every second for these was a fifth of the pass's cost.
    if (!bConversationLeft && m_iPassesSincePrune.fetch_add(1, std::memory_order_acq_rel) + 1 < kPrunePasses)
        return;
    m_iPassesSincePrune.store(0, std::memory_order_release);
    std::vector<CStickyPtr<IInternetConnection>> ended;
    {
        CMutualExclusionLock creation(m_mutexContextCreation);
        std::vector<IInternetConnection*> endedKeys;
        m_connections.ForEach([&](IInternetConnection* pConnection,
                                  CStickyPtr<IInternetConnection>& connection) {
            CStickyPtr<CMessagingConnectionContext> context;
            if (connection->GetConnectionState() == csDisconnected && m_pConnectionContextsSet &&
                m_pConnectionContextsSet->FindContextByConnection(pConnection, context) == nullptr) {
                ended.push_back(std::move(connection));
                endedKeys.push_back(pConnection);
            }
        });
        for (IInternetConnection* pConnection : endedKeys) m_connections.Erase(pConnection);
    }
    for (const CStickyPtr<IInternetConnection>& connection : ended) connection->Disconnect();
}
