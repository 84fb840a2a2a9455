// The manager's conversation to another relay server over datagrams: over a packet stream (transport
// 0, the stream's client side) or as message packets (any other transport but TCP).
#include <algorithm>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "server/MessagingProtocolManagement.h"

namespace {

constexpr int32_t kTransportStream = 0;  // datagrams carrying a packet stream
constexpr int32_t kStreamWindowPoolShare = 8;  // a stream's window is this part of the pool
constexpr int32_t kMinStreamWindow = 16;       // packets, whatever the pool size

}  // namespace

uint32_t CMessagingProtocolManagement::GetPacketStreamWindow() {
    return static_cast<uint32_t>(std::max(kMinStreamWindow, m_iPacketPoolSize / kStreamWindowPoolShare));
}

CMessagingConnectionContext* CMessagingProtocolManagement::StartDatagramConnectionToServer(
    INetworkConnectionsProvider* pProvider, const char* szServerAddress, uint32_t dwUDPPort,
    IConnectionProbe* pStateListener, bool bStartConversation, int32_t iTransport,
    const CMonitorIdentification* pIdentification) {
    TRACE_FRAME("MPM::SDCTS");
    CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>(true);
    if (!context->StartUDPClientConnection(this, false, szServerAddress, "", dwUDPPort, m_pLogger.Get(),
                                           pProvider, m_iConnectionProtocolSetting)) {
        context->ReleaseResources();
        return nullptr;
    }
    bool bTargetSet = false;
    if (!context->InitPacketSending(bTargetSet)) {
        context->ReleaseResources();
        return nullptr;
    }
    // A stream conversation is driven by its periodic pass: the first one starts the stream's
    // session, and every later one while the server has not answered.
    bool bPeriodic = true;
    if (bStartConversation) {
        context->StartClientConversation();
    } else if (iTransport == kTransportStream) {
        context->StartPacketStreamForClient();
    } else {
        bPeriodic = false;
    }
    context->SetClientFlag(true);
    context->SetNewContextFlag(true);
    context->SetConnectionStateListener(pStateListener);
    context->SetMonitorIdentification(pIdentification);
    context->SetTimeouts(m_iConnectionTimeoutBase, false);
    InsertConnectionContext(context.Get());
    if (bPeriodic) {
        context->OnSchedulerPeriod();
    } else if (bTargetSet) {
        context->StartQVXClientConversation();
    }
    return context.Get();  // the connections set holds it
}
