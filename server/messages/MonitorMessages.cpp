// Monitor messages: the intake of "qvx:MonitorCommand" from a conversation, the server's own actions
// on the few types that concern it, and the routing of a monitor message to monitors and local handlers.
#include <string>
#include <vector>

#include "connection/MessageBuffer.h"
#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLElement.h"
#include "foundation/XMLLogMessage.h"
#include "recording/DownloadAgentsCollection.h"
#include "recording/FileDownloadAgent.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceEvent.h"
#include "records/EnumNameTables.h"
#include "records/Fences.h"
#include "records/MonitorMessage.h"
#include "server/MessagingProtocolManagement.h"
#include "server/channels/CaptureDeviceChannel.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "server/collections/ConnectionContextsSet.h"
#include "server/collections/MonitorHandlersVector.h"
#include "server/messages/DeviceMonitoredView.h"
#include "server/messages/MonitorSide.h"

namespace {

constexpr int32_t kSetMonitorId = 1;
constexpr int32_t kDeviceDisconnection = 2;
constexpr int32_t kDeviceGeoFences = 29;
constexpr int32_t kDeviceCommandRejected = 30;
constexpr uint32_t kDownloadRefusedState = 7;  // final state of a download its device refused
constexpr uint32_t kPriorityNormal = 4;
// The largest attachment a monitor message may announce; a larger claim is refused unread (the
// largest attachments, web content and diagnostic blocks, stay far below it).
constexpr int32_t kMaxMonitorAttachment = 8 * 1024 * 1024;

const char16_t* MonitorMessageTypeName(int32_t iType) {
    const char16_t* wszName = FindEnumName(g_MonitorMessageTypeNames, iType);
    return wszName != nullptr ? wszName : u"";
}

// Takes the first id off a comma-separated monitors chain: `*pbLast` tells whether it was the last
// one (or the chain was empty). A text that is not a decimal number gives id 0.
int32_t TakeFirstMonitorId(std::u16string& chain, bool* pbLast) {
    const size_t comma = chain.find(u',');
    const std::u16string first = chain.substr(0, comma);
    *pbLast = comma == std::u16string::npos;
    chain = *pbLast ? std::u16string() : chain.substr(comma + 1);
    int64_t llId = 0;
    bool bDigits = !first.empty();
    for (char16_t ch : first) {
        if (ch < u'0' || ch > u'9' || llId > INT32_MAX) {
            bDigits = false;
            break;
        }
        llId = llId * 10 + (ch - u'0');
    }
    return bDigits && llId <= INT32_MAX ? static_cast<int32_t>(llId) : 0;
}

}  // namespace

void CMessagingProtocolManagement::HandleMonitorMessage(CMessagingConnectionContext* pContext,
                                                        SMessageBuffer* pBuffer) {
    TRACE_FRAME("MPM::HMonM");
    if (pContext == nullptr || pBuffer == nullptr || IsReleased()) return;
    if (!IsContextRelayEnabled(pContext)) return;
    if (!pBuffer->xmlCurrentElement.IsValid()) return;
    SMonitorMessage message;
    message.FromXML(pBuffer->xmlCurrentElement);
    // The announced attachment is untrusted: refused above the cap, and read whole or not at all.
    std::vector<uint8_t> attachment;
    const int32_t iDeclared = message.BinaryDataSize;
    message.BinaryData = nullptr;
    if (iDeclared < 0 || iDeclared > kMaxMonitorAttachment) return;
    if (iDeclared > 0) {
        attachment.resize(static_cast<size_t>(iDeclared));
        if (pContext->ReadData(pBuffer, attachment.data(), iDeclared) != iDeclared) return;
        message.BinaryData = attachment.data();
    }
    HandleMonitorRecord(pContext, message, pBuffer);
}

bool CMessagingProtocolManagement::HandleMonitorRecord(CMessagingConnectionContext* pContext,
                                                       SMonitorMessage& message, SMessageBuffer* pBuffer) {
    TRACE_FRAME("MPM::HMonR");
    switch (message.Type) {
        case kMonitorMessageUndefined: {
            if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
                CXMLLogMessage log(u"Undefined monitor message type");
                std::u16string type;
                if (pBuffer != nullptr && pBuffer->xmlCurrentElement.IsValid())
                    pBuffer->xmlCurrentElement.GetAttribute(u"qvx:Type", type);
                log.AddParameter(u"Type", type);
                pContext->AddRemoteAddressParameter(log);
                log.Log(m_pLogger.Get(), kLogLevelNormal);
            }
            return false;
        }
        case kSetMonitorId: {
            if (m_pMonitorSide) {
                CStickyPtr<CConversationMonitorState> state =
                    m_pMonitorSide->FindState(pContext->GetContextId(), true);
                if (state) state->iRemoteMonitorId.store(message.MonitorID);
            }
            if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelDetail)) {
                CXMLLogMessage log(u"Local monitor accepted remotely");
                log.AddParameter(u"Local ID", message.MonitorID);
                pContext->AddRemoteAddressParameter(log);
                log.Log(m_pLogger.Get(), kLogLevelDetail);
            }
            return true;
        }
        case kDeviceDisconnection: {
            // A local device is never disconnected by a peer; a remote one only from one of its own
            // routes, and it is forwarded only when it left the map with that route.
            if (IsLocalDevice(message.DeviceID) || !m_pDeviceChannels) return false;
            int32_t iTrackers = 0;
            if (!m_pDeviceChannels->LeaveDeviceFromConnection(pContext, message.DeviceID, iTrackers))
                return false;
            m_iTrackerCount -= iTrackers;
            ReleaseStreamingAppDevice(message.DeviceID);
            RemoveAllDeviceMediaPacketsFromReservedMap(message.DeviceID);
            SCaptureDeviceEvent event;
            event.Type = CCaptureDeviceChannel::kDeviceDisconnectedEvent;
            event.DeviceID = message.DeviceID;
            AcceptCaptureDeviceEvent(event);
            if (m_pConnectionContextsSet) m_pConnectionContextsSet->HandleDeviceDisconnection(message.DeviceID);
            break;
        }
        case kMonitorMessageSetStreamHeader:
        case kMonitorMessageSetMP4StreamHeader:
            // A peer's own stream header is forwarded like any other message.
            message.StreamHeader = true;
            break;
        case kMonitorMessagePacket:
            if (message.BinaryData == nullptr || message.BinaryDataSize <= 0) return false;
            ProcessPacket(nullptr, nullptr, pContext->GetRemoteAddress().c_str(), 0, message.BinaryData,
                          message.BinaryDataSize, nullptr);
            return true;
        case kDeviceCommandRejected: {
            if (message.MonitorsChain.empty() || message.MonitorsChain.find(u',') != std::u16string::npos)
                break;
            // The rejection ends here: read the command it carries.
            CXMLElement document;
            CXMLElementRef root = document.LoadFromTextW(message.ValueText);
            if (!root.IsValid()) return false;
            std::u16string name;
            root.GetName(name);
            CXMLElementRef element =
                name == u"qvx:CaptureDeviceCommand" ? root : root.FindChild(u"qvx:CaptureDeviceCommand");
            if (!element.IsValid()) return false;
            SCaptureDeviceCommand command;
            command.FromXML(element);
            if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
                CXMLLogMessage log(u"Command Rejection Received");
                const char16_t* wszType = FindEnumName(g_CommandTypeNames, command.Type);
                log.AddParameter(u"Command", wszType != nullptr ? wszType : u"");
                log.Log(m_pLogger.Get(), kLogLevelNormal);
            }
            // A device that refuses to send a file: the download waiting for it ends at once.
            if (command.Type == kCommandRequestFileContent) CloseRefusedDownload(command, pContext);
            return true;
        }
        case kDeviceGeoFences: {
            // The device's fences replace its information list; the message is forwarded either way.
            CStickyPtr<CCaptureDeviceChannel> channel;
            if (m_pDeviceChannels && message.BinaryData != nullptr && message.BinaryDataSize > 0 &&
                m_pDeviceChannels->FindDevice(message.DeviceID, channel) != nullptr) {
                CXMLElement document;
                CXMLElementRef root = document.LoadFromText(reinterpret_cast<const char*>(message.BinaryData),
                                                            static_cast<size_t>(message.BinaryDataSize));
                if (root.IsValid()) {
                    FenceList fences;
                    SerializeFenceList(fences, root, false);
                    channel->SetInformationList(fences);
                }
            }
            break;
        }
        default:
            break;
    }
    return DistributeMonitorMessage(message, kPriorityNormal);
}

void CMessagingProtocolManagement::CloseRefusedDownload(const SCaptureDeviceCommand& command,
                                                        CMessagingConnectionContext* pContext) {
    // Only the device asked (or the conversation the request went to) may end its download.
    if (command.DeviceID != static_cast<int32_t>(pContext->GetContextId()) &&
        !VerifyContextForDevice(command.DeviceID, pContext))
        return;
    CDownloadAgentsCollection* pDownloads = GetDownloadAgents();
    if (pDownloads == nullptr) return;
    const uint32_t dwTransferId = static_cast<uint32_t>(command.ReceiveToken);
    CStickyPtr<CFileDownloadAgent> agent = pDownloads->GetAgent(dwTransferId);
    if (agent && agent->GetDeviceId() == static_cast<uint32_t>(command.DeviceID))
        pDownloads->CloseAgent(dwTransferId, kDownloadRefusedState);
}

bool CMessagingProtocolManagement::DistributeMonitorMessage(const SMonitorMessage& original, int32_t iLevel) {
    TRACE_FRAME("MPM::DMonM");
    if (IsReleased()) return false;
    const char* szStage = "Filter";
    TRACE_VARIABLE("szStage", &szStage, tvtString);
    SMonitorMessage message = original;
    if (FilterMonitorMessage(message)) return true;
    szStage = "Find Monitor";
    bool bLast = true;
    const int32_t iMonitorId = TakeFirstMonitorId(message.MonitorsChain, &bLast);
    if (bLast) {
        szStage = "Send Handlers";
        if (m_pMonitorHandlers)
            m_pMonitorHandlers->SendMonitorMessage(static_cast<uint32_t>(iMonitorId), message);
        if (iMonitorId != 0) return true;
    }
    CMonitorChannelsMap* pMap = GetMonitorChannelsMap();
    const bool bLogNormal = IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal);
    auto logFailure = [&](const char16_t* wszText, bool bDevice) {
        if (!bLogNormal) return;
        CXMLLogMessage log(wszText);
        if (bDevice)
            log.AddParameter(u"Device", message.DeviceID);
        else
            log.AddParameter(u"Monitor", iMonitorId);
        log.AddParameter(u"Message-Type", MonitorMessageTypeName(message.Type));
        log.Log(m_pLogger.Get(), kLogLevelNormal);
    };
    if (iMonitorId == 0 && message.DeviceID == 0) {
        logFailure(u"Unable to forward monitor message", false);
        return false;
    }
    if (pMap == nullptr || pMap->GetCount() == 0) {
        // No monitor is connected: a device's news for its monitors (its routing statistics every
        // second) has nobody to take it, which is no fault. A message for a named monitor is.
        if (iMonitorId != 0) logFailure(u"Unable to forward monitor message", false);
        return false;
    }
    szStage = "Prepare";
    std::string bytes;
    if (!PrepareMessage(message, bytes) || bytes.size() > static_cast<size_t>(INT32_MAX)) return false;
    const int32_t iLength = static_cast<int32_t>(bytes.size());
    const uint32_t dwSendClass = static_cast<uint32_t>(iLevel);
    if (iMonitorId == 0) {
        // A remote device's own routes are not echoed: its channel selects the monitors.
        CStickyPtr<CCaptureDeviceChannel> device;
        const bool bLocal = IsLocalDevice(message.DeviceID);
        if (!bLocal && m_pDeviceChannels) m_pDeviceChannels->FindDevice(message.DeviceID, device);
        if (!bLocal && !device && message.Type != kDeviceDisconnection) {
            logFailure(u"Missing device for monitor message", true);
            return false;
        }
        szStage = "Send Monitor Channels";
        if (device) {
            CDeviceMonitoredView view(device.Get());
            return pMap->SendMessageToMonitors(bytes.data(), iLength, &view, dwSendClass) > 0;
        }
        return pMap->SendMessageToMonitors(bytes.data(), iLength, message.DeviceID, dwSendClass) > 0;
    }
    szStage = "Send Specific Monitor";
    CStickyPtr<CMonitorChannel> channel;
    if (pMap->FindMonitorChannel(iMonitorId, channel) == nullptr) {
        logFailure(u"Failed to find monitor channel for monitor message", false);
        return false;
    }
    if (!channel->SendMessageToMonitor(bytes.data(), iLength, dwSendClass)) {
        logFailure(u"Failed to send monitor message to monitor channel", false);
        return false;
    }
    return true;
}
