// Maintenance messages: the type switch of a received "qvx:MaintenanceMessage", the server's own
// "Node Attributes" introduction and the recording-status announcement to monitors.
#include <cstdio>
#include <string>
#include <vector>

#include "connection/MessageBuffer.h"
#include "connection/MessagingConnectionContext.h"
#include "foundation/DateTime.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"
#include "recording/RemoteFilePublishingMap.h"
#include "records/BinaryPacketFields.h"
#include "records/MaintenanceMessage.h"
#include "server/MessagingProtocolManagement.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "server/collections/ConnectionContextsSet.h"
#include "server/collections/MonitorHandlersVector.h"
#include "server/messages/MonitorConversation.h"
#include "server/messages/MonitorSide.h"

namespace {

constexpr uint32_t kPriorityImmediate = 0;  // the answer to a test goes out before queued messages
constexpr uint32_t kPriorityNormal = 4;
constexpr int32_t kPublishRefusedResult = 1;         // "File Published" result of a refused request
constexpr uint32_t kBinaryPacketInMessageType = 60;  // pool packets taken for "Binary Packet"
// The largest attachment a maintenance message may announce (a binary packet or a file block).
constexpr int32_t kMaxMaintenanceAttachment = 1024 * 1024;
constexpr size_t kMaxServerAddressLength = 255;  // a host name or an address text
constexpr int32_t kMaintenanceTransportTCP = 1;
constexpr int32_t kMaxPortNumber = 65535;
constexpr size_t kMaxNewConnections = 16;  // entries of one "Start New Connections" acted on

bool SendRecord(CMessagingConnectionContext* pContext, SMaintenanceMessage& message, uint32_t dwPriority) {
    std::string text;
    if (!CMessagingProtocolManagement::CreateXMLMessageString(message, &text)) return false;
    return pContext->SendXMLTextMessages(std::vector<std::string>{text}, dwPriority);
}

// "Change Server Address" on a conversation this side opened: the conversation moves to the server at
// `wstrAddress` (the well-known ports), or ends when a conversation with that server exists already.
// Runs on the thread that handles the conversation's messages.
void SwitchServer(CMessagingProtocolManagement* pManager, CMessagingConnectionContext* pContext,
                  const std::u16string& wstrAddress) {
    TRACE_FRAME("MPM::SwS");
    if (IsLogLevelEnabled(pManager->GetLogger(), kLogLevelNormal)) {
        CXMLLogMessage log(u"Switching server");
        log.AddParameter(u"Address", wstrAddress);
        log.Log(pManager->GetLogger(), kLogLevelNormal);
    }
    const std::string address = WideToUTF8(wstrAddress);
    INetworkConnectionsProvider* pProvider = pContext->GetNetworkProvider();
    if (address.empty() || address.size() > kMaxServerAddressLength ||
        pManager->GetConnectionContextsSet() == nullptr)
        return;
    const auto isSecure = [](CMessagingConnectionContext* p) {
        return p->GetTLSSession() != nullptr || p->HasLegacySecureLayer();
    };
    // A conversation with the new server that exists already is kept; this one ends.
    CStickyPtr<CMessagingConnectionContext> existing;
    pManager->GetConnectionContextsSet()->FindMatchingContext(pProvider, nullptr, nullptr, address.c_str(),
                                                              CMessagingProtocolManagement::kDefaultTCPPort,
                                                              0, existing);
    if (existing && existing.Get() != pContext && isSecure(existing.Get()) == isSecure(pContext)) {
        pContext->Disconnect();
        return;
    }
    if (existing.Get() == pContext) return;  // already talking to that server
    // Otherwise the conversation moves: a new one towards the new server on the well-known ports,
    // with this one's identification and security, then this one ends. Through the automatic
    // connection (a provider with local addresses) the connection itself moves to the new server.
    if (pProvider != nullptr)
        pManager->StartConnectionToServer(
            pProvider, address.c_str(), CMessagingProtocolManagement::kDefaultTCPPort,
            CMessagingProtocolManagement::kDefaultUDPPort, nullptr, isSecure(pContext),
            kMaintenanceTransportTCP, pContext->GetMonitorIdentification());
    pContext->Disconnect();
}

}  // namespace

void CMessagingProtocolManagement::HandleMaintenanceMessage(CMessagingConnectionContext* pContext,
                                                            SMessageBuffer* pBuffer) {
    TRACE_FRAME("MPM::HMainM-2");
    if (pContext == nullptr || pBuffer == nullptr || IsReleased()) return;
    if (!pBuffer->xmlCurrentElement.IsValid()) return;
    SMaintenanceMessage message;
    message.FromXML(pBuffer->xmlCurrentElement);
    // The announced attachment is untrusted: refused above the cap, read whole or not at all.
    std::vector<uint8_t> attachment;
    const int32_t iDeclared = message.BinaryDataSize;
    message.BinaryData = nullptr;
    // A publication carries the whole file (its conversation was allowed that length at the login).
    const int64_t llCap = message.Type == kMaintenancePublishFile ? kMaxPublishedFileSize : kMaxMaintenanceAttachment;
    if (iDeclared < 0 || iDeclared > llCap) return;
    if (iDeclared > 0) {
        attachment.resize(static_cast<size_t>(iDeclared));
        if (pContext->ReadData(pBuffer, attachment.data(), iDeclared) != iDeclared) return;
        message.BinaryData = attachment.data();
    }
    HandleMaintenanceRecord(pContext, message);
}

bool CMessagingProtocolManagement::HandleMaintenanceRecord(CMessagingConnectionContext* pContext,
                                                           const SMaintenanceMessage& message) {
    TRACE_FRAME("MPM::HMainM");
    if (pContext == nullptr) return false;
    const bool bServerSide = pContext->IsServerSide();
    switch (message.Type) {
        case kMaintenanceTestMessage: {
            SMaintenanceMessage answer;
            answer.Type = kMaintenanceTestMessageReceived;
            return SendRecord(pContext, answer, kPriorityImmediate);
        }
        case kMaintenanceSetUDPPortNumber:
            pContext->SaveRemoteAddresses();
            // A port outside 1..65535 names no datagram side: the one known stays.
            if (message.PortNumber > 0 && message.PortNumber <= kMaxPortNumber)
                pContext->SetPeerPort(static_cast<uint32_t>(message.PortNumber));
            return true;
        case kMaintenanceSetConnectionToken:
            HandleMaintenanceConnectionToken(pContext, message);
            return true;
        case kMaintenanceReady:
            HandleMaintenanceReady(pContext, message);
            return true;
        case kMaintenanceNodeAttributes:
            HandleMaintenanceNodeAttributes(pContext, message);
            return true;
        case kMaintenanceRequestFileContent:
            HandleMaintenanceFileRequest(pContext, message);
            return true;
        case kMaintenanceChangeServerAddress:
            // Switching servers is the client side's; a server-side conversation ignores it.
            if (!bServerSide) SwitchServer(this, pContext, message.Address);
            return true;
        case kMaintenanceDisconnect:
            if (!bServerSide) pContext->Disconnect();
            return true;
        case kMaintenanceNodeLocalAddresses:
            for (const SNetworkAppAddress& address : message.NetworkAppAddresses)
                pContext->AddPeerAddress(WideToUTF8(address.Address).c_str(),
                                         static_cast<uint32_t>(address.PortNumber));
            return true;
        case kMaintenanceEnableMediaMessages:
            SetContextRelayEnabled(pContext, message.Enable);
            return true;
        case kMaintenanceBinaryPacket:
            HandleMaintenanceBinaryPacket(pContext, message);
            return true;
        case kMaintenanceMediaRecordingStatus:
            UpdateContextPeer(pContext, [&message](SConversationPeer& peer) { peer.recordings = message.Recordings; });
            if (m_pMonitorHandlers)
                m_pMonitorHandlers->BroadcastMediaRecordingStatus(pContext->GetContextId(),
                                                                  message.Recordings);
            return true;
        case kMaintenancePublishFile: {
            std::u16string reason;
            if (!IsFileRequestAllowed(pContext, message, &reason)) {
                LogFileRequestRefusal(pContext, message, reason);
                // The requester is told, so that its publication does not wait for ever.
                SMaintenanceMessage refusal;
                refusal.Type = kMaintenanceFilePublished;
                refusal.ReceiveToken = message.ReceiveToken;
                refusal.Result = kPublishRefusedResult;
                SendRecord(pContext, refusal, kPriorityNormal);
                return true;
            }
            PublishFile(message, pContext);
            return true;
        }
        case kMaintenanceError:
            // A refusal of this side's device by the server it connected to (over the devices limit, or
            // by the server's access lists).
            if (!pContext->IsServerSide() && (message.Error == kConcurrentDevicesLimitText ||
                                              message.Error == kDevicePermissionsRefusalText)) {
                HandleLocalDeviceRefusal(pContext, message);
                return true;
            }
            if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
                CXMLLogMessage log(u"Error message received");
                log.AddParameter(u"Error", message.Error);
                log.Log(m_pLogger.Get(), kLogLevelFailure);
            }
            if (m_pMonitorHandlers) m_pMonitorHandlers->BroadcastMaintenanceError(message.Error);
            return true;
        case kMaintenanceDeviceUser:
            HandleMaintenanceDeviceUser(pContext, message);
            return true;
        case kMaintenanceDeviceImageAddress:
            SetDeviceImageAddress(message, pContext);
            return true;
        case kMaintenanceSendFeatures:
            HandleMaintenanceSendFeatures(pContext);
            return true;
        case kMaintenanceFilePublished:
            if (CRemoteFilePublishingMap* pPublications = GetRemoteFilePublishingMap())
                pPublications->HandlePublishReply(message);
            return true;
        case kMaintenanceFileRequestError:
            HandleMaintenanceFileRequestError(pContext, message);
            return true;
        case kMaintenanceSetDeviceAccessLevel:
            HandleMaintenanceDeviceAccessLevel(pContext, message);
            return true;
        case kMaintenanceDeviceAllowedFeatures:
            HandleMaintenanceAllowedFeatures(pContext, message);
            return true;
        case kMaintenanceFindDevices:
            HandleMaintenanceFindDevices(pContext, message);
            return true;
        case kMaintenanceSoftwareUpgradeAvailable:
            HandleMaintenanceSoftwareUpgradeAvailable(pContext, message);
            return true;
        case kMaintenanceStartNewConnections:
            HandleMaintenanceStartNewConnections(pContext, message);
            return true;
        case kMaintenanceUpgradeSoftware:
            return true;
        default:
            return false;  // 2 "Test Message Received", 7 "Alive" and unknown types
    }
}

void CMessagingProtocolManagement::HandleMaintenanceReady(CMessagingConnectionContext* pContext,
                                                          const SMaintenanceMessage& message) {
    if (!m_pMonitorSide) return;
    CStickyPtr<CConversationMonitorState> state = m_pMonitorSide->FindState(pContext->GetContextId(), true);
    // Only the first "Ready" of a conversation acts.
    if (!state || state->bReady.exchange(true)) return;
    UpdateContextPeer(pContext, [&message](SConversationPeer& peer) {
        peer.bHasRecordableStorage = message.HasRecordableStorage;
        peer.bHasDownloadsFolder = message.HasDownloadsFolder;
    });
    SendNetworkConnectionNotificationToMonitorHandlers(pContext, true);
    CStickyPtr<CMonitorChannel> channel;
    if (GetContextMonitorChannel(pContext, channel) == nullptr || state->bRecordingStatusSent.exchange(true))
        return;
    SendRecordersStatusToContext(pContext);
    // Direct-connection mode is never on in this system: the monitor gets every device it may see.
    SendDeviceConnectionMessagesToMonitor(pContext);
    pContext->SendPendingDeviceInfo();
}

void CMessagingProtocolManagement::HandleMaintenanceConnectionToken(CMessagingConnectionContext* pContext,
                                                                    const SMaintenanceMessage& message) {
    pContext->SetRemoteConnectionToken(static_cast<uint32_t>(message.ConnectionToken));
    // A conversation this side opened over TCP gets its datagram side: the token, sent from this side's
    // receiver to the peer's UDP port ("Set UDP Port Number"), tells the peer where that side is. A
    // conversation over datagrams has its datagram side already; an accepted one waits for the peer's.
    if (pContext->IsServerSide() || pContext->IsDatagramConversation() || message.ConnectionToken == 0) return;
    bool bTargetSet = false;
    if (pContext->InitPacketSending(bTargetSet) && bTargetSet) pContext->SendConnectionTokenPacket();
}

void CMessagingProtocolManagement::HandleMaintenanceStartNewConnections(CMessagingConnectionContext* pContext,
                                                                        const SMaintenanceMessage& message) {
    TRACE_FRAME("MPM::HSNC");
    // Only the server the operator connected this side to may ask it for conversations with others; a
    // peer that connected to this server, or one this side reached at a peer's request, could
    // otherwise make it reach any address.
    CStickyPtr<CConversationMonitorState> state;
    if (m_pMonitorSide) state = m_pMonitorSide->FindState(pContext->GetContextId(), false);
    if (ClassifyMonitorConversation(pContext, state.Get(), GetServersAddress().c_str()) !=
        EConversationClass::Operator) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage log(u"Start New Connections ignored");
            pContext->AddRemoteAddressParameter(log);
            log.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return;
    }
    if (!m_pConnectionContextsSet || IsReleased()) return;
    INetworkConnectionsProvider* pProvider = pContext->GetNetworkProvider();
    const std::string strLocalAddress = pContext->GetLocalAddressText();
    size_t count = 0;
    for (const SNetworkAppAddress& entry : message.NetworkAppAddresses) {
        if (++count > kMaxNewConnections) break;  // the rest of an over-long list is left out
        const std::string address = WideToUTF8(entry.Address);
        if (address.empty() || address.size() > kMaxServerAddressLength || entry.PortNumber <= 0 ||
            entry.PortNumber > kMaxPortNumber)
            continue;
        const uint32_t dwPort = static_cast<uint32_t>(entry.PortNumber);
        CStickyPtr<CMessagingConnectionContext> existing;
        m_pConnectionContextsSet->FindMatchingContext(pProvider, nullptr, nullptr, address.c_str(), dwPort, 0,
                                                      existing);
        const bool bOpen = static_cast<bool>(existing);
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage log(bOpen ? u"New connection already open" : u"Starting new connection");
            log.AddParameter(u"Address", entry.Address);
            log.AddParameter(u"Port", entry.PortNumber);
            log.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        if (bOpen) continue;
        // A datagram conversation from the receiving conversation's local address. It carries no
        // identification of this side's operator and is judged as a remote conversation.
        CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>(true);
        if (!context->StartUDPClientConnection(this, false, address.c_str(), "", dwPort, m_pLogger.Get(), pProvider,
                                               m_iConnectionProtocolSetting)) {
            context->ReleaseResources();
            continue;
        }
        if (!strLocalAddress.empty()) context->SetLocalAddressText(strLocalAddress.c_str());
        bool bTargetSet = false;
        if (!context->InitPacketSending(bTargetSet)) {
            context->ReleaseResources();
            continue;
        }
        context->SetClientFlag(true);
        context->SetNewContextFlag(true);
        context->SetTimeouts(m_iConnectionTimeoutBase, false);
        InsertConnectionContext(context.Get());
        // Marked by its id, which the set gives it, before anything is sent on it.
        MarkContextOpenedForPeer(context.Get());
        if (bTargetSet) context->StartQVXClientConversation();
    }
}

void CMessagingProtocolManagement::ConnectPeers(CMessagingConnectionContext* pContextA,
                                                CMessagingConnectionContext* pContextB) {
    TRACE_FRAME("MPM::CP");
    if (pContextA == nullptr || pContextB == nullptr || IsReleased()) return;
    // Each side is told the other's announced addresses; the index tells the two messages apart.
    SMaintenanceMessage addressesOfA;
    addressesOfA.Type = kMaintenanceStartNewConnections;
    addressesOfA.Index = 2;
    pContextA->AppendPeerAddresses(addressesOfA);
    SMaintenanceMessage addressesOfB;
    addressesOfB.Type = kMaintenanceStartNewConnections;
    addressesOfB.Index = 1;
    pContextB->AppendPeerAddresses(addressesOfB);
    SendRecord(pContextA, addressesOfB, kPriorityNormal);
    SendRecord(pContextB, addressesOfA, kPriorityNormal);
}

void CMessagingProtocolManagement::HandleMaintenanceNodeAttributes(CMessagingConnectionContext* pContext,
                                                                   const SMaintenanceMessage& message) {
    UpdateContextPeer(pContext, [&message](SConversationPeer& peer) {
        peer.wstrApplicationName = message.ApplicationName;
        peer.wstrVersion = message.Version;
    });
    if (pContext->IsServerSide()) pContext->SetTransport(message.TransportProtocol);
    pContext->SetNodeAttributes(static_cast<uint32_t>(message.ApplicationType),
                                static_cast<uint32_t>(message.Platform),
                                static_cast<uint32_t>(message.VersionNumber), message.CanUpgradeSoftware,
                                message.UsesLocalAddresses, message.SplitMessagePackets);
    if (m_bTakeTimeFromServer && !m_bTimeSet) {
        SDateTime now;
        ReadLocalTime(&now);
        if (now.year >= 2013 && now.year <= 2112)
            m_bTimeSet = true;
        else
            m_bTimeSet = SetTimeFromServer(message.Time);
    }
    pContext->ReportConnectionState(true);
    // A peer may raise its conversation's keep-alive time only once it is known: an anonymous peer
    // could otherwise hold a conversation open for an hour without a word. The raise waits for the
    // user's login on a conversation this server accepted.
    CStickyPtr<CMonitorChannel> channel;
    if (!pContext->IsServerSide() || GetContextMonitorChannel(pContext, channel) != nullptr) {
        pContext->SetDisconnectionTime(message.DisconnectionTime);
    } else if (m_pMonitorSide) {
        CStickyPtr<CConversationMonitorState> state =
            m_pMonitorSide->FindState(pContext->GetContextId(), true);
        if (state) state->iPendingDisconnectionTime.store(message.DisconnectionTime);
    }
    // An accepted conversation introduces this server once the peer has introduced itself.
    if (pContext->IsServerSide()) pContext->SendConnectionMessage();
    if (TakePeerVersionCheckNow(pContext)) ProcessPeerVersion(pContext);
}

void CMessagingProtocolManagement::HandleMaintenanceFileRequest(CMessagingConnectionContext* pContext,
                                                                const SMaintenanceMessage& message) {
    std::u16string reason;
    const bool bAllowed = IsFileRequestAllowed(pContext, message, &reason);
    if (!bAllowed) {
        LogFileRequestRefusal(pContext, message, reason);
    } else if (ServeNodeFileRequest(pContext, message)) {
        return;  // the blocks are on their way
    }
    SMaintenanceMessage error;
    error.Type = kMaintenanceFileRequestError;
    error.ReceiveToken = message.ReceiveToken;
    SendRecord(pContext, error, kPriorityNormal);
}

void CMessagingProtocolManagement::HandleMaintenanceBinaryPacket(CMessagingConnectionContext* pContext,
                                                                 const SMaintenanceMessage& message) {
    SBinaryPacketFields* pPacket = AllocateBinaryPacket(kBinaryPacketInMessageType);
    if (pPacket == nullptr) return;
    const int32_t iResult =
        message.BinaryData == nullptr || message.BinaryDataSize <= 0
            ? -1
            : pPacket->Parse(message.BinaryData, static_cast<uint32_t>(message.BinaryDataSize));
    if (iResult != 0) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage log(u"Invalid binary packet in message");
            log.AddParameter(u"Type", static_cast<int32_t>(kBinaryPacketInMessageType));
            log.AddParameter(u"Size", message.BinaryDataSize);
            log.AddParameter(u"Error", iResult);
            log.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        ReturnPacketToPool(pPacket);
        return;
    }
    bool bReturnToPool = true;
    ProcessContextPacket(pContext, pPacket, bReturnToPool);
    if (bReturnToPool) ReturnPacketToPool(pPacket);
}

template <class TUpdate>
void CMessagingProtocolManagement::UpdateContextPeer(CMessagingConnectionContext* pContext, TUpdate update) {
    if (!m_pMonitorSide) return;
    CStickyPtr<CConversationMonitorState> state = m_pMonitorSide->FindState(pContext->GetContextId(), true);
    if (!state) return;
    CMutualExclusionLock lock(state->mutexPeer);
    update(state->peer);
    state->bPeerKnown = true;
}

bool CMessagingProtocolManagement::GetContextPeer(CMessagingConnectionContext* pContext, SConversationPeer* pPeer) {
    if (pContext == nullptr || pPeer == nullptr || !m_pMonitorSide) return false;
    CStickyPtr<CConversationMonitorState> state = m_pMonitorSide->FindState(pContext->GetContextId(), false);
    if (!state) return false;
    CMutualExclusionLock lock(state->mutexPeer);
    if (!state->bPeerKnown) return false;
    *pPeer = state->peer;
    return true;
}

bool CMessagingProtocolManagement::BuildApplicationIdentityMessage(CMessagingConnectionContext* pContext,
                                                                   std::string* pText) {
    TRACE_FRAME("MPM::BAIM");
    if (pContext == nullptr || pText == nullptr) return false;
    SMaintenanceMessage message;
    message.Type = kMaintenanceNodeAttributes;
    message.ApplicationName = m_wstrApplicationLongName;
    message.ProductName = m_wstrApplicationShortName;
    message.Version = u"6.6.0.0";
    SDateTime now;
    ReadLocalTime(&now);
    char szTime[40];
    std::snprintf(szTime, sizeof szTime, "%04d/%02d/%02d %02d:%02d:%02d", now.year, now.month, now.day,
                  now.hour, now.minute, now.second);
    message.Time = UTF8ToWide(szTime);
    message.TransportProtocol = pContext->GetTransport();
    message.ApplicationType = static_cast<int32_t>(m_dwProductId);
    message.Platform = static_cast<int32_t>(m_dwNumber1);
    message.VersionNumber = static_cast<int32_t>(m_dwNumber2);
    message.DisconnectionTime = m_iConnectionTimeoutBase;
    message.CanUpgradeSoftware = HasSoftwareUpdateReceiver();
    message.UsesLocalAddresses = true;
    message.SplitMessagePackets = true;
    return CreateXMLMessageString(message, pText);
}

void CMessagingProtocolManagement::SendRecordingStatusToMonitors() {
    TRACE_FRAME("MPM::SRSTM");
    CMonitorChannelsMap* pMap = GetMonitorChannelsMap();
    if (pMap == nullptr || pMap->GetCount() == 0) return;
    SMaintenanceMessage message;
    message.Type = kMaintenanceMediaRecordingStatus;
    GetRecordersStatus(&message);
    message.Type = kMaintenanceMediaRecordingStatus;
    std::string text;
    if (!CreateXMLMessageString(message, &text) || text.size() > static_cast<size_t>(INT32_MAX)) return;
    pMap->SendMessageToMonitors(text.data(), static_cast<int32_t>(text.size()), 0, kPriorityNormal);
}
