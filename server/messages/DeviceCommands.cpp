// Capture-device commands through the server: permission checks, the commands the server answers
// itself, delivery to local handlers and remote devices, and the routing of monitor messages (the
// replies) back along the monitors chain.
#include <string>
#include <vector>

#include "connection/MessageBuffer.h"
#include "connection/MessagingConnectionContext.h"
#include "device/CaptureDeviceHandler.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLElement.h"
#include "foundation/XMLLogMessage.h"
#include "foundation/XMLNamespace.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/EnumNameTables.h"
#include "records/MonitorMessage.h"
#include "server/MessagingProtocolManagement.h"
#include "server/messages/MonitorStreams.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "server/collections/MonitorChannelsMap.h"
#include "server/collections/MonitorHandlersVector.h"
#include "server/messages/DeviceMonitoredView.h"

namespace {

constexpr int32_t kMachineRoleServer = 2;
constexpr int32_t kMediaVideo = 1;
constexpr int32_t kMediaAudio = 2;
constexpr int32_t kMediaAudioOut = 7;
constexpr int32_t kLevelAdministrative = 8;
constexpr int32_t kMessageDeviceCommandRejected = 30;
constexpr int32_t kMessageCallResponse = 23;
constexpr int32_t kEventTemperatureTooLow = 46;
constexpr int32_t kEventTemperatureTooHigh = 47;
constexpr uint32_t kSendLevel = 4;
// An attachment of a command is held in memory before it goes on: larger ones are refused.
constexpr int32_t kMaxCommandAttachment =
    static_cast<int32_t>(CMessagingConnectionContext::kMaxXMLMessageLength);

// A command aimed at the server's storage rather than at a device.
bool IsServerStorageCommand(const SCaptureDeviceCommand& command) {
    return command.MachineRole == kMachineRoleServer && command.Type != 13 && command.Type != 14;
}

// The wire bytes of `record` (text, and a zero byte and the attachment when it has one) sent on the
// conversation with `dwLevel`.
bool SendRecordOnContext(CMessagingProtocolManagement* pManager, IXMLAble& record,
                         CMessagingConnectionContext* pContext, uint32_t dwLevel) {
    std::string bytes;
    if (pContext == nullptr || !pManager->PrepareMessage(record, bytes) || bytes.empty() ||
        bytes.size() > static_cast<size_t>(INT32_MAX))
        return false;
    return pContext->SendMessageByFormat(bytes.data(), static_cast<int32_t>(bytes.size()), nullptr, dwLevel);
}

void LogWithInt(IXMLLogger* pLogger, const char16_t* wszText, const char16_t* wszName, int32_t iValue) {
    if (!IsLogLevelEnabled(pLogger, kLogLevelNormal)) return;
    CXMLLogMessage message(wszText);
    message.AddParameter(wszName, iValue);
    message.Log(pLogger, kLogLevelNormal);
}

}  // namespace

void CMessagingProtocolManagement::SendCommandRejection(const SCaptureDeviceCommand& command,
                                                        const std::u16string& wstrChain,
                                                        CMessagingConnectionContext* pContext) {
    if (pContext == nullptr) return;
    SMonitorMessage message;
    message.Type = kMessageDeviceCommandRejected;
    message.MonitorsChain = wstrChain;
    // The rejection carries the command's element as text, not its attachment.
    CXMLElement document;
    CXMLElementRef element = document.CreateRoot(u"qvx:CaptureDeviceCommand", kQvxNamespaceURI);
    SCaptureDeviceCommand copy = command;
    copy.BinaryData = nullptr;
    copy.BinaryDataSize = 0;
    if (element.IsValid()) copy.Serialize(element, true);
    std::u16string text;
    if (element.IsValid() && document.ToText(text)) message.ValueText = text;
    SendRecordOnContext(this, message, pContext, 0);
}

void CMessagingProtocolManagement::HandleCaptureDeviceCommandMessage(CMessagingConnectionContext* pContext,
                                                                     SMessageBuffer* pBuffer) {
    TRACE_FRAME("MPM::HCDCMM");
    if (IsReleased() || pContext == nullptr || pBuffer == nullptr || !pBuffer->xmlCurrentElement.IsValid() ||
        !IsContextRelayEnabled(pContext))
        return;
    SCaptureDeviceCommand command;
    command.FromXML(pBuffer->xmlCurrentElement);
    // The attachment is whatever followed the text, at most what was announced; its size is untrusted.
    std::vector<uint8_t> attachment;
    if (command.BinaryDataSize > 0) {
        if (command.BinaryDataSize > kMaxCommandAttachment) return;
        attachment.resize(static_cast<size_t>(command.BinaryDataSize));
        const int32_t iRead = pContext->ReadData(pBuffer, attachment.data(), command.BinaryDataSize);
        if (!command.AttachReceivedData(attachment.data(), iRead > 0 ? static_cast<size_t>(iRead) : 0))
            return;
    }
    if (command.DeviceID <= 0) return;
    if (command.Type == 0) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            std::u16string type;
            pBuffer->xmlCurrentElement.GetAttribute(u"qvx:Type", type);
            CXMLLogMessage message(u"Undefined capture device command - version incompatibility");
            message.AddParameter(u"Command", type);
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return;
    }
    int32_t ectCommandType = command.Type;
    TRACE_VARIABLE("ectCommandType", &ectCommandType, tvtInt32);
    // The rejection holds the command as received, and routes back along the command's chain as it
    // stands when the command is refused: with the requesting monitor in front once that was added.
    const SCaptureDeviceCommand received = command;
    if (AllowCaptureDeviceCommand(command, pContext)) {
        CStickyPtr<CMonitorChannel> monitor;
        if (GetContextMonitorChannel(pContext, monitor) != nullptr) {
            command.AddMonitorToChain(monitor->GetMonitorId());
            if (SendCommandToDevice(command, pContext)) return;
        } else if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(u"Command Rejection (no monitor channel)");
            message.AddParameter(u"Command", command.GetTypeName());
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
    }
    SendCommandRejection(received, command.MonitorsChain, pContext);
}

bool CMessagingProtocolManagement::AllowCaptureDeviceCommand(SCaptureDeviceCommand& command,
                                                             CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::ACDC");
    int32_t iLevel = 0;
    if (IsServerStorageCommand(command)) {
        // A command for a server's storage goes only to a server conversation this side opened, never
        // to a device's conversation, and the requester needs the command's level as for its files.
        CStickyPtr<CMessagingConnectionContext> target;
        bool bServerTarget = false;
        if (FindConnectionContextById(static_cast<uint32_t>(command.DeviceID), target) != nullptr) {
            bServerTarget = !target->IsServerSide();
            for (const auto& channel : m_pDeviceChannels ? m_pDeviceChannels->Snapshot()
                                                         : std::vector<CStickyPtr<CCaptureDeviceChannel>>()) {
                if (channel->IsConnectedThrough(target.Get())) bServerTarget = false;
            }
        }
        iLevel = bServerTarget ? GetDefaultFileAccessLevel(pContext) : 0;
    } else {
        iLevel = GetDeviceAccessLevel(command.DeviceID, pContext);
    }
    if (iLevel < command.GetRequiredAccessLevel()) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(u"Command Rejection (internal permissions)");
            message.AddParameter(u"Command", command.GetTypeName());
            if (pContext != nullptr) pContext->AddRemoteAddressParameter(message);
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return false;
    }
    if (command.Type == kCommandSetChannelAttributes && iLevel < kLevelAdministrative) {
        // Below "Administrative" a channel's name and enabled state stay as they are.
        CCaptureDeviceStatus status;
        if (GetLastDeviceStatus(command.DeviceID, &status)) {
            std::u16string name;
            switch (command.MediaType) {
                case kMediaVideo:
                    if (status.GetVideoChannelName(command.Index, name)) command.Name = name;
                    command.Enable = status.IsVideoChannelEnabled(command.Index);
                    break;
                case kMediaAudio:
                    if (status.GetAudioChannelName(command.Index, name)) command.Name = name;
                    command.Enable = status.IsAudioChannelEnabled(command.Index);
                    break;
                case kMediaAudioOut:
                    if (status.GetAudioOutChannelName(command.Index, name)) command.Name = name;
                    command.Enable = status.IsAudioOutChannelEnabled(command.Index);
                    break;
                default:
                    break;
            }
        }
    }
    return true;
}

bool CMessagingProtocolManagement::SendCommandToDeviceFromComponent(SCaptureDeviceCommand& command,
                                                                    bool bFlag) {
    (void)bFlag;
    return SendCommandToDevice(command, nullptr);
}

bool CMessagingProtocolManagement::SendCommandToDevice(SCaptureDeviceCommand& command,
                                                       CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::SCTD");
    if (IsReleased()) return false;
    if (FilterCommandDirectedToServer(command, pContext)) return true;
    const uint32_t dwLevel = command.Type == kCommandRequestFileContent ? 0 : kSendLevel;
    if (IsServerStorageCommand(command)) {
        CStickyPtr<CMessagingConnectionContext> target;
        if (FindConnectionContextById(static_cast<uint32_t>(command.DeviceID), target) == nullptr ||
            target->IsServerSide() || VerifyContextForDevice(command.DeviceID, target.Get())) {
            LogWithInt(m_pLogger.Get(), u"Failed to find connection for server indexed device command",
                       u"ServerID", command.DeviceID);
            return false;
        }
        // Never to a conversation that carries a device.
        if (m_pDeviceChannels) {
            for (const auto& channel : m_pDeviceChannels->Snapshot()) {
                if (channel->IsConnectedThrough(target.Get())) {
                    LogWithInt(m_pLogger.Get(),
                               u"Failed to find connection for server indexed device command", u"ServerID",
                               command.DeviceID);
                    return false;
                }
            }
        }
        return SendRecordOnContext(this, command, target.Get(), dwLevel);
    }
    CStickyPtr<ICaptureDeviceHandler> handler;
    if (FindLocalDeviceHandler(command.DeviceID, handler) != nullptr) {
        // The device answers through the requesting conversation's command context (none for a
        // command of the server itself).
        handler->HandleCommand(pContext, &command);
        return true;
    }
    CStickyPtr<CCaptureDeviceChannel> channel;
    if (!m_pDeviceChannels || m_pDeviceChannels->FindDevice(command.DeviceID, channel) == nullptr) {
        if (StoreCommandForPushDevice(command, pContext)) return true;
        LogWithInt(m_pLogger.Get(), u"Failed to find channel for device command", u"DeviceID",
                   command.DeviceID);
        return false;
    }
    CConnectionContextsList::ContextRef connection;
    if (channel->GetDefaultConnection(connection) == nullptr) {
        // A device reachable only by push keeps the command until it connects.
        if (StoreCommandForPushDevice(command, pContext)) return true;
        LogWithInt(m_pLogger.Get(), u"Failed to find connection context for device command", u"DeviceID",
                   command.DeviceID);
        return false;
    }
    return SendRecordOnContext(this, command, connection.Get(), dwLevel);
}

bool CMessagingProtocolManagement::FilterCommandDirectedToServer(SCaptureDeviceCommand& command,
                                                                 CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::FCDTS");
    if (pContext != nullptr) {
        const int32_t iFormat = pContext->GetConnectionFormat();
        if (iFormat < 1 || iFormat > 5) return false;
    }
    switch (command.Type) {
        case kCommandAllowUserDeviceAccess:
            return pContext != nullptr && HandleDeviceAccessRequest(command, pContext);
        case kCommandCallRequest: {
            CStickyPtr<CMonitorChannel> monitor;
            if (!command.Enable && GetContextMonitorChannel(pContext, monitor) != nullptr)
                monitor->RemoveCall(command.DeviceID);
            return false;
        }
        case kCommandGetSelfImageUpdate:
            // The server holds no device images: a remote device's request stops here unanswered.
            return pContext != nullptr && !IsLocalDevice(command.DeviceID) && m_pDeviceChannels &&
                   m_pDeviceChannels->HasDevice(command.DeviceID);
        default: {
            // Stream commands of a monitor: the monitor joins or leaves the device's stream here, and
            // only what changes the device's channels goes on to it.
            bool bAnswered = false;
            if (FilterMonitorStreamCommand(this, command, pContext, &bAnswered)) return bAnswered;
            // Recording, playback and file commands aimed at the server's own storage.
            if (FilterServerStorageCommand(command, pContext)) return true;
            return false;
        }
    }
}

bool CMessagingProtocolManagement::RaiseTemperatureEvents(const SMonitorMessage& message) {
    TRACE_FRAME("MPM::RTE");
    // The device's rules: a local device's own, else its channel's. A reading of a device that is
    // neither is not passed on.
    CCaptureDeviceRules rules;
    if (!GetLastDeviceRules(message.DeviceID, &rules)) return false;
    SCaptureDeviceEvent event;
    event.DeviceID = message.DeviceID;
    event.Name = message.Name;
    event.Value = message.Value;
    int32_t iLimit = 0;
    if (rules.GetMinimumTemperature(message.Name, iLimit) && iLimit > message.Value) {
        event.Type = kEventTemperatureTooLow;
        DistributeDeviceEvent(event);
    }
    if (rules.GetMaximumTemperature(message.Name, iLimit) && iLimit < message.Value) {
        event.Type = kEventTemperatureTooHigh;
        DistributeDeviceEvent(event);
    }
    return true;
}

bool CMessagingProtocolManagement::FilterMonitorMessage(SMonitorMessage& message) {
    TRACE_FRAME("MPM::FMM");
    switch (message.Type) {
        case kMonitorMessageSetStreamHeader:
        case kMonitorMessageSetMP4StreamHeader:
            // The server's own stream headers reach monitors through their streams, never as routed
            // messages; a peer's own header goes on.
            if (!message.StreamHeader) return true;
            break;
        case kMonitorMessageDynamicTemperatureReading:
            if (!RaiseTemperatureEvents(message)) return true;
            break;
        case kMessageCallResponse: {
            const std::string text = WideToUTF8(message.Text);
            const size_t comma = text.find(',');
            int32_t iMonitorId = 0;
            for (size_t i = 0; i < text.size() && i < comma && i < 10 && text[i] >= '0' && text[i] <= '9';
                 ++i)
                iMonitorId = iMonitorId * 10 + (text[i] - '0');
            CMonitorChannelsMap* pMonitors = GetMonitorChannelsMap();
            CStickyPtr<CMonitorChannel> monitor;
            if (iMonitorId != 0 && comma != std::string::npos && pMonitors != nullptr &&
                pMonitors->FindMonitorChannel(iMonitorId, monitor) != nullptr) {
                if (message.Enable)
                    monitor->AddCall(message.DeviceID);
                else
                    monitor->RemoveCall(message.DeviceID);
            }
            break;
        }
        default:
            break;
    }
    if (message.DeviceID != 0 && m_pDeviceChannels) {
        CStickyPtr<CCaptureDeviceChannel> channel;
        if (m_pDeviceChannels->FindDevice(message.DeviceID, channel) != nullptr) {
            CCaptureDeviceStatus status = channel->GetStatus();
            if (status.ApplyMonitorMessage(message)) {
                channel->SetStatusRecord(status);
                if (m_pMonitorHandlers) m_pMonitorHandlers->BroadcastDeviceStatus(status);
            }
            CCaptureDeviceStatusExtension extension = channel->GetStatusExtension();
            if (extension.ApplyMonitorMessage(message)) {
                channel->SetStatusExtensionRecord(extension);
                if (m_pMonitorHandlers) m_pMonitorHandlers->BroadcastDeviceStatusExtension(extension);
            }
        }
    }
    return false;
}
