// The notices "Node Connection" and "Node Disconnection" that the server gives its local monitor
// handlers when a peer's conversation becomes ready or ends, or a web/RTSP client first asks.
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "records/MonitorMessage.h"
#include "server/MessagingProtocolManagement.h"
#include "server/collections/MonitorHandlersVector.h"

namespace {

constexpr int32_t kMonitorMessageNodeConnection = 10;
constexpr int32_t kMonitorMessageNodeDisconnection = 11;

}  // namespace

// The notice carries, in the message's fields:
//   DeviceID   the conversation's id
//   Text       the peer's address (the stream's remote address, else the datagram address)
//   Index      the port that goes with that address; Value the peer's datagram port
//   Name       the connection format name; ValueText the encryption name
//   Enable     whether the conversation runs over a secure session
//   Directory  the local address the conversation uses
//   StartingTime, EndingTime  the peer's application name and version (its "Node Attributes")
//   Control    the peer's node flags (its "Ready"): kNodeFlagRecordableStorage, kNodeFlagDownloadsFolder
// A peer that has not introduced itself leaves the last three empty and 0.
bool CMessagingProtocolManagement::SendNetworkConnectionNotificationToMonitorHandlers(
    CMessagingConnectionContext* pContext, bool bConnected) {
    TRACE_FRAME("MPM::SNCNTMH");
    if (pContext == nullptr || !m_pMonitorHandlers || IsReleased()) return false;
    std::string address = pContext->GetRemoteAddress();
    uint32_t dwPort = pContext->GetRemotePort();
    if (address.empty()) {
        address = pContext->GetDatagramAddress();
        dwPort = pContext->GetPeerPort();
    }
    if (address.empty()) return false;  // nowhere known: nothing to tell
    SMonitorMessage message;
    message.Type = bConnected ? kMonitorMessageNodeConnection : kMonitorMessageNodeDisconnection;
    message.DeviceID = static_cast<int32_t>(pContext->GetContextId());
    message.Text = UTF8ToWide(address);
    message.Index = static_cast<int32_t>(dwPort);
    message.Value = static_cast<int32_t>(pContext->GetPeerPort());
    std::string text;
    pContext->GetConnectionFormatName(text);
    message.Name = UTF8ToWide(text);
    text.clear();
    pContext->GetEncryptionName(text);
    message.ValueText = UTF8ToWide(text);
    message.Enable = pContext->GetTLSSession() != nullptr || pContext->HasLegacySecureLayer();
    message.Directory = UTF8ToWide(pContext->GetLocalAddressText());
    SConversationPeer peer;
    if (GetContextPeer(pContext, &peer)) {
        message.StartingTime = peer.wstrApplicationName;
        message.EndingTime = peer.wstrVersion;
        message.Control = (peer.bHasRecordableStorage ? kNodeFlagRecordableStorage : 0) |
                          (peer.bHasDownloadsFolder ? kNodeFlagDownloadsFolder : 0);
    }
    m_pMonitorHandlers->SendMonitorMessage(0, message);
    return true;
}
