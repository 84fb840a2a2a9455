/*
 * Turns one decoded command at a time into a change of device status, rules or running streams.
 * HandleCommand refuses types outside the known range, offers the rest to DispatchChannelCommand,
 * and runs its own switch only when that declines. Many handlers keep one order: check the index,
 * change m_status or m_rules, post an event, then ask for a status update so that the new value is
 * what gets reported. m_mediaOutputStreams runs parallel to the stream entries in the rules, so
 * both are changed together. Forwarded TCP clients arrive as commands, while UDP packets enter
 * through HandleUDPDatagramPacket and consult the same forwarding rules.
 */
#include <string>
#include <utility>

#include "connection/NetworkCommandContext.h"
#include "device/CaptureDeviceBehaviorBase.h"
#include "foundation/IScheduler.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"

// The single entry through which the device executes a command: one switch on the command type and,
// for channel commands, one on the media type. Answers go upward as events, status updates and
// monitor messages; nothing is returned.
//
// Channel commands go to the handler of their media type (video, audio, audio out, serial port,
// diagnostic, ECG, temperature, general); the VMD commands (spatial and light thresholds, enable) go
// to the video channel handler whatever their media type. Unknown command types and those without an
// action of their own are logged "Unimplemented device command" and change nothing.

namespace {

// Device event types posted here.
constexpr int32_t kEventAudioToVideoAttachment = 10;
constexpr int32_t kEventMinimalPartialBatteryPowerChange = 20;
constexpr int32_t kEventMinimalPartialBatteryPowerDisabled = 21;
constexpr int32_t kEventDeviceRename = 29;
constexpr int32_t kEventDeviceTimeSet = 30;
constexpr int32_t kEventDistanceTriggerDisabled = 32;
constexpr int32_t kEventInputPortRename = 35;
constexpr int32_t kEventMachineRestart = 38;
constexpr int32_t kEventMediaOutputStreamRemoved = 39;
constexpr int32_t kEventMediaOutputStreamsRemoved = 40;
constexpr int32_t kEventMaxPacketDataSizeChange = 41;
constexpr int32_t kEventMinimalTemperatureChange = 42;
constexpr int32_t kEventMinimalTemperatureRemoved = 43;
constexpr int32_t kEventMaximalTemperatureChange = 44;
constexpr int32_t kEventMaximalTemperatureRemoved = 45;
constexpr int32_t kEventPhoneTextMessageChange = 48;
constexpr int32_t kEventPhoneTextSendingEnable = 49;
constexpr int32_t kEventPublicTextMessage = 51;
constexpr int32_t kEventTextPhoneMinimalTime = 56;
constexpr int32_t kEventTextPhoneOnContactAlarm = 57;  // 57..62 follow commands 63..68
// HandleSmsOnEvent adds the command's offset to this value, so the six event numbers must stay
// consecutive and in the order of their commands.
constexpr int32_t kEventRestartPeriodChange = 64;
constexpr int32_t kEventTargetPhoneEntryRemoved = 65;
constexpr int32_t kEventOutputPortRename = 80;
constexpr int32_t kEventUserEvent = 85;

// Monitor message types sent here.
constexpr int32_t kMonitorMessageDiagnosticInformation = 13;
constexpr int32_t kDeviceSendMode = 4;

// Media types of channel commands.
constexpr int32_t kMediaVideo = 1;
constexpr int32_t kMediaAudio = 2;
constexpr int32_t kMediaAudioOut = 7;
constexpr int32_t kMediaECG = 9;
constexpr int32_t kMediaDiagnostic = 10;
constexpr int32_t kMediaGeneral = 11;
constexpr int32_t kMediaTemperature = 12;
constexpr int32_t kMediaSerialPort = 13;

// Sleep operation limits.
constexpr int32_t kSleepCompleteShutdown = 2;
constexpr int32_t kSleepWirelessModemsDisabled = 3;

// Forwarding rule protocols.
constexpr int32_t kProtocolAny = 0;
// A rule set to kProtocolAny passes the checks of both HandleClientConnection and
// HandleUDPDatagramPacket; TCP or UDP restricts it to one of them.
constexpr int32_t kProtocolTCP = 1;
constexpr int32_t kProtocolUDP = 2;

// Inclusive upper bound of the range check in HandleCommand. A new type above it is refused before
// either switch sees it, so adding a command means raising this as well as adding a case.
constexpr int32_t kLastCommandType = kCommandGetSelfImageUpdate;  // 113; 114 has no action

// The status flags are bits, so one RequestStatusUpdate call can name several changed areas at
// once instead of asking for an update per area.
constexpr uint32_t kStatusAndConfiguration = kStatusChangeStatus | kStatusChangeConfiguration;
constexpr uint32_t kConfigurationAndRules = kStatusChangeConfiguration | kStatusChangeRules;

}  // namespace

// Records the latest position and marks it as usable. The distance trigger command copies these
// coordinates as its centre and is ignored until this has run once, which keeps unset coordinates
// from being taken for a real place.
void CCaptureDeviceBehaviorBase::SetCurrentLocation(double latitude, double longitude) {
    m_dCurrentLatitude = latitude;
    m_dCurrentLongitude = longitude;
    m_bLocationKnown = true;
}

// Tolerates a null command, which is simply dropped. The handlers return nothing, so a refused
// command shows up, if at all, as a log entry or as the absence of an event. The context may be
// null too: it is only passed on to the media output stream handler, which checks it.
void CCaptureDeviceBehaviorBase::HandleCommand(INetworkCommandContext* pCommandContext,
                                               const SCaptureDeviceCommand* pCommand) {
    if (pCommand == nullptr) return;
    const SCaptureDeviceCommand& command = *pCommand;
    int32_t commandType = command.Type;
    TRACE_FRAME("CDBB::HC");
    TRACE_VARIABLE("ectCommandType", &commandType, 'd');

    // The bounds are inclusive: 1 and 113 go on, 0 and 114 are logged and dropped.
    if (commandType < 1 || commandType > kLastCommandType) {
        LogUnimplemented(commandType);
        return;
    }
    // A true result means the type was a channel command, even if its media type had no handler.
    // Such commands therefore never reach the switch below or its "unimplemented" log.
    if (DispatchChannelCommand(command)) return;

    switch (commandType) {
        case kCommandSetDeviceName:
            // The value is stored before the status update is requested, so an update built at any
            // point after the request already carries the new name.
            m_status.Name = command.Name;
            PostDeviceTextEvent(kEventDeviceRename, 0, command.Name);
            RequestStatusUpdate(kStatusChangeConfiguration);
            break;
        case kCommandSetPortValue:
            SetOutputPort(command);
            break;
        case kCommandSetOutputPortName:
            SetOutputPortName(command);
            break;
        case kCommandSetInputPortName:
            SetInputPortName(command);
            break;
        case kCommandRestartMachine:
            // Posted ahead of the restart, because nothing after RestartMachine can be relied on
            // to run once the machine goes down.
            PostDeviceEvent(kEventMachineRestart, 0, 0);
            RestartMachine(u"remote command");
            break;
        case kCommandMoveCamera:
            MoveCamera(command.Index, command.Angle, command.CameraSpeed, command.TimeInMilliseconds);
            break;
        case kCommandSaveCameraLocation:
            SaveCameraLocation(command.Index, command.LocationIndex);
            break;
        case kCommandMoveCameraToLocation:
            MoveCameraToLocation(command.Index, command.LocationIndex);
            break;
        case kCommandZoomCamera:
            ZoomCamera(command.Index, command.ZoomDirection, command.TimeInMilliseconds);
            break;
        case kCommandFocus:
            FocusCamera(command.Index, command.FocusDirection, command.TimeInMilliseconds);
            break;
        case kCommandSetIris:
            SetCameraIris(command.Index, command.IrisDirection, command.TimeInMilliseconds);
            break;
        case kCommandDisplayCameraMenu:
            DisplayPTZCameraMenu(command.Index);
            break;
        case kCommandGoToPresetNumber:
            GoToPreset(command.Index, command.Value);
            break;
        case kCommandSetCameraLocationName:
            SetCameraLocationName(command.Index, command.LocationIndex, command.Name);
            break;
        case kCommandEmptyLocationsList:
            EmptyCameraLocationsList(command.Index);
            break;
        case kCommandSetCameraPresetName:
            // The preset and default location commands report a change only when the call says it
            // was accepted; a refused one leaves status and configuration unannounced.
            if (SetSpecialPresetName(command.Index, command.Value, command.Name))
                RequestStatusUpdate(kStatusAndConfiguration);
            break;
        case kCommandRemoveCameraPreset:
            if (RemoveSpecialPreset(command.Index, command.Value))
                RequestStatusUpdate(kStatusAndConfiguration);
            break;
        case kCommandEmptyCameraPresetsList:
            if (EmptySpecialPresetsList(command.Index)) RequestStatusUpdate(kStatusAndConfiguration);
            break;
        case kCommandSetDefaultCameraLocation:
            if (SetDefaultCameraLocation(command.Index, command.LocationIndex, command.TimeValue))
                RequestStatusUpdate(kStatusAndConfiguration);
            break;
        case kCommandSetMaximalPacketDataSize:
            // The event and the manager's playback limit follow only an accepted size, so the
            // playback side does not take on a value that the device itself refused.
            if (SetMaximalPacketDataSize(command.Value)) {
                PostDeviceEvent(kEventMaxPacketDataSizeChange, 0, command.Value);
                if (m_pManager) m_pManager->SetMaxPlaybackDataSize(command.Value);
            }
            break;
        case kCommandRestartController:
            RestartController();
            break;
        case kCommandSetPhoneTextMessage:
            m_status.PhoneText = command.Text;
            PostDeviceTextEvent(kEventPhoneTextMessageChange, 0, command.Text);
            RequestStatusUpdate(kStatusChangeConfiguration);
            break;
        case kCommandSetTargetPhoneEntry:
            HandleSetTargetPhoneEntry(command);
            break;
        case kCommandRemoveTargetPhoneEntry:
            // An index outside the list is ignored without an event. Erasing moves later entries
            // down: with three entries, removing index 1 turns the former entry 2 into entry 1, so
            // indices held elsewhere are stale until the requested update arrives.
            if (command.Index >= 0 && command.Index < static_cast<int32_t>(m_status.PhoneEntries.size())) {
                m_status.PhoneEntries.erase(m_status.PhoneEntries.begin() + command.Index);
                PostDeviceEvent(kEventTargetPhoneEntryRemoved, command.Index, 0);
                RequestStatusUpdate(kStatusChangeConfiguration);
            }
            break;
        case kCommandEnableSendingPhoneTextMessages:
            m_status.PhoneTextEnable = command.Enable;
            PostDeviceEventWithFlag(kEventPhoneTextSendingEnable, 0, command.Enable);
            RequestStatusUpdate(kStatusChangeConfiguration);
            break;
        case kCommandSetTime:
            if (m_pManager) m_pManager->SetTimeFromServer(command.TimeText);
            PostDeviceTextEvent(kEventDeviceTimeSet, 0, command.TimeText);
            break;
        case kCommandAttachAudioChannelToVideo:
            // Command.Index selects the video channel and is checked before it is used as a vector
            // position; an unknown channel leaves the attachment unchanged and posts nothing.
            if (command.Index >= 0 && command.Index < static_cast<int32_t>(m_status.VideoChannels.size())) {
                m_status.VideoChannels[command.Index].AudioChannel = command.AudioChannel;
                PostDeviceEvent(kEventAudioToVideoAttachment, command.Index, command.AudioChannel);
                RequestStatusUpdate(kStatusChangeConfiguration);
            }
            break;
        case kCommandRequestDiagnosticInformation:
            HandleDiagnosticRequest(command);
            break;
        case kCommandSendSMS:
            QueueSMSMessage(command.PhoneNumber, 0, command.Text);
            break;
        case kCommandAddUserEvent:
            PostDeviceTextEvent(kEventUserEvent, 0, command.Name);
            break;
        case kCommandSendSMSOnContactAlarm:
        case kCommandSendSMSOnMotionDetection:
        case kCommandSendSMSOnLocationEvent:
        case kCommandSendSMSOnLowBatteryEvent:
        case kCommandSendSMSOnTemperatureEvent:
        case kCommandSendSMSOnStorageEvent:
            HandleSmsOnEvent(command);
            break;
        case kCommandSetDistanceTrigger:
            // The trigger is centred on the device's current position, so before
            // SetCurrentLocation has supplied one the command ends here with the rules untouched.
            if (!m_bLocationKnown) break;
            m_rules.DistanceTriggerEnable = command.Enable;
            if (command.Enable) {
                // The position is copied at the moment of enabling. Later movement changes only
                // the current coordinates, so the distance stays measured from where the trigger
                // was set until the command is sent again.
                m_rules.Latitude = m_dCurrentLatitude;
                m_rules.Longitude = m_dCurrentLongitude;
                m_rules.Distance = command.Distance;
                RequestStatusUpdate(kConfigurationAndRules);
            } else {
                PostDeviceEvent(kEventDistanceTriggerDisabled, 0, 0);
                RequestStatusUpdate(kStatusChangeConfiguration);
            }
            break;
        case kCommandSetVMDRectangle:
            // The rules accept or refuse the rectangle first. Only an accepted one is applied to
            // the channel and reported, which keeps the running detection in step with the stored
            // rules.
            if (m_rules.SetVMDRectangle(command.Index, command.Enable, command.XStart, command.XEnd,
                                        command.YStart, command.YEnd)) {
                ApplyVMDSettings(command.Index);
                RequestStatusUpdate(kConfigurationAndRules);
            }
            break;
        case kCommandSendImageSMS:
            SendImageSMS(command.Index);
            break;
        case kCommandSetMinimalTimeBetweenMessages:
            m_rules.MinimalTime = command.TimeValue;
            PostDeviceEvent(kEventTextPhoneMinimalTime, 0, command.TimeValue);
            RequestStatusUpdate(kStatusChangeConfiguration);
            break;
        case kCommandWebServiceGet:
        case kCommandWebServicePost:
        case kCommandWebServiceContinue:
            HandleWebServiceCommand(command);
            break;
        case kCommandSetRestartPeriod:
            HandleRestartPeriod(command);
            break;
        case kCommandTextMessage:
            // The message is handled whether or not it is to be published; Publish only adds the
            // public event below.
            HandleTextMessage(command);
            if (command.Publish) {
                std::u16string text = command.Text;
                // A sender name becomes a prefix: Name "Gate" with Text "open" is published as
                // "Gate: open". Without a name the text goes out as it is, with no stray colon in
                // front.
                if (!command.Name.empty()) text = command.Name + u": " + command.Text;
                PostDeviceTextEvent(kEventPublicTextMessage, 0, text);
            }
            break;
        case kCommandSetMediaOutputStream:
        case kCommandDeleteMediaOutputStream:
        case kCommandDeleteAllMediaOutputStreams:
            // This is the one case that needs the command context, since a new stream has to leave
            // by the network side its command came from.
            HandleMediaOutputStreamCommand(pCommandContext, command);
            break;
        case kCommandSetDynamicPortValue:
            // The setter is optional. Without one the command has no effect and is not logged.
            if (m_pNamedPortSetter != nullptr) m_pNamedPortSetter->SetPortValue(command.Name, command.Value);
            break;
        case kCommandSetVMDOutputPort:
            SetVMDOutputPort(command.VideoChannel, command.Index, command.Value);
            break;
        case kCommandSleepMinutes:
            SleepMinutes(command.Value, command.OperationLimit);
            break;
        case kCommandSleepUntil:
            SleepUntil(command.TimeText, command.OperationLimit);
            break;
        case kCommandSleepIndefinitely:
            HandleSleepIndefinitely(command);
            break;
        case kCommandSetCameraPowerOutputPort:
            if (m_rules.SetCameraPowerPort(command.VideoChannel, command.Index, command.Value))
                RequestStatusUpdate(kConfigurationAndRules);
            break;
        case kCommandSetMinimalPartialBatteryPower:
            // Enabling stores the threshold and reports it with the event; disabling clears it and
            // posts a different event without a value. Either way the configuration has changed,
            // so the update request is shared.
            if (command.Enable) {
                m_rules.SetMinPartialPower(command.DoubleValue);
                PostDeviceEventWithDouble(kEventMinimalPartialBatteryPowerChange, 0, command.DoubleValue);
            } else {
                m_rules.ClearMinPartialPower();
                PostDeviceEvent(kEventMinimalPartialBatteryPowerDisabled, 0, 0);
            }
            RequestStatusUpdate(kStatusChangeConfiguration);
            break;
        case kCommandSetMinimumTemperature:
        case kCommandSetMaximumTemperature: {
            // Both temperature limits share this code, and the flag selects the rule and the event
            // number together. Keep the two choices paired, or a minimum would be announced as a
            // maximum.
            const bool maximum = commandType == kCommandSetMaximumTemperature;
            if (command.Enable) {
                if (maximum)
                    m_rules.SetMaximumTemperature(command.Name, command.Value, true);
                else
                    m_rules.SetMinimumTemperature(command.Name, command.Value, true);
                PostDeviceNamedValueEvent(
                    maximum ? kEventMaximalTemperatureChange : kEventMinimalTemperatureChange, command.Name,
                    command.Value);
            } else {
                if (maximum)
                    m_rules.RemoveMaximumTemperature(command.Name);
                else
                    m_rules.RemoveMinimumTemperature(command.Name);
                // The removal event names the sensor entry by command.Name and carries 0 in place
                // of a limit, because no limit remains to report.
                PostDeviceNamedValueEvent(
                    maximum ? kEventMaximalTemperatureRemoved : kEventMinimalTemperatureRemoved, command.Name,
                    0);
            }
            break;
        }
        case kCommandAllowUserDeviceAccess:
            if (command.Enable) AllowUserDeviceAccess(command.SourceDeviceID, command.Name);
            break;
        case kCommandCallRequest:
            SendCallResponse(command.Name, command.Enable, command.MonitorsChain, command.SourceDeviceID);
            break;
        case kCommandSetVideoFrameRotation:
            SetVideoFrameRotation(command.Index, command.Value);
            break;
        case kCommandSetTimezone: {
            // Taken by reference so that the three assignments land in the rules themselves; a
            // copy would be thrown away at the end of the case and the zone would not change.
            STimeRules& time = m_rules.GetTimeZoneRules();
            time.ZoneName = command.Name;
            time.ZoneMinutes = command.Value;
            time.DST = command.DST;
            RequestStatusUpdate(kConfigurationAndRules);
            // One below the period of 3600 ticks: the next tick synchronises the time.
            if (m_pManager) m_pManager->SetTimeCheckCounter(3599);
            break;
        }
        case kCommandSetGeoFences:
            HandleSetGeofences(command.BinaryData, command.BinaryDataSize);
            break;
        case kCommandConnect:
            HandleClientConnection(command);
            break;
        case kCommandSetVMDSpacialThreshold:
        case kCommandSetVMDLightThreshold:
        case kCommandEnableVMD:
            // The VMD commands belong to the video channel handler, whatever their media type.
            HandleVideoChannelCommand(command);
            break;
        case kCommandGetSelfImageUpdate:
            // Only a hash that differs asks for an update.
            if (command.Hash != m_imageHash) SetSelfImageUpdate();
            break;
        case kCommandDisconnect:
            HandleClientDisconnect(command);
            break;
        case kCommandSend:
            HandleClientSend(command);
            break;
        // Types without an action of their own.
        default:
            LogUnimplemented(commandType);
            break;
    }
}

// Works in two stages: the first switch decides by command type whether this is a channel command
// at all, the second picks the handler by media type. A new channel command must be listed in the
// first switch, otherwise it falls through to the caller's switch and is logged there as
// unimplemented.
bool CCaptureDeviceBehaviorBase::DispatchChannelCommand(const SCaptureDeviceCommand& command) {
    switch (command.Type) {
        case kCommandStartStreaming:
        case kCommandStopStreaming:
        case kCommandSetBitRate:
        case kCommandSetFrameRate:
        case kCommandSetImageSize:
        case kCommandSetChannelName:
        case kCommandSetInterlace:
        case kCommandSetSampleRate:
        case kCommandSetChannelAttributes:
        case kCommandEnableChannel:
        case kCommandRestartChannel:
        case kCommandRefreshEncoder:
        case kCommandStartStreamingMultipleChannels:
        case kCommandSetDefaultChannelIndex:
        case kCommandSetChannelControlValue:
        case kCommandSetEncoderControlValue:
        case kCommandSetBaudRate:
            break;
        default:
            // Not a channel command, so the media type is not looked at and the caller goes on
            // with its own switch.
            return false;
    }
    switch (command.MediaType) {
        case kMediaVideo:
            HandleVideoChannelCommand(command);
            break;
        case kMediaAudio:
            HandleAudioChannelCommand(command);
            break;
        case kMediaAudioOut:
            HandleAudioOutputChannelCommand(command);
            break;
        case kMediaSerialPort:
            HandleSerialPortChannelCommand(command);
            break;
        case kMediaDiagnostic:
            HandleDiagnosticChannelCommand(command);
            break;
        case kMediaECG:
            // ECG channels know start, stop and restart. Another channel command, such as a bit
            // rate, ends here without effect and still counts as dispatched. Temperature channels
            // below behave in the same way.
            if (command.Type == kCommandStartStreaming)
                StartECGChannel(command.Index);
            else if (command.Type == kCommandStopStreaming)
                StopECGChannel(command.Index);
            else if (command.Type == kCommandRestartChannel)
                RestartECGChannel(command.Index);
            break;
        case kMediaTemperature:
            if (command.Type == kCommandStartStreaming)
                StartTemperatureChannel(command.Index);
            else if (command.Type == kCommandStopStreaming)
                StopTemperatureChannel(command.Index);
            else if (command.Type == kCommandRestartChannel)
                RestartTemperatureChannel(command.Index);
            break;
        case kMediaGeneral:
            HandleGeneralChannelCommand(command);
            break;
        default:
            // Playback, mixed, video-out, end-of-stream and unknown media types: nothing, no log.
            break;
    }
    // Reports that the type was recognised, not that something was done.
    return true;
}

// Replaces the periodic restart. A negative period is ignored altogether, 0 removes the scheduled
// restart and leaves none, and a positive one is scheduled anew. The event and the status update
// follow for 0 as well, since switching the restart off is also a change.
void CCaptureDeviceBehaviorBase::HandleRestartPeriod(const SCaptureDeviceCommand& command) {
    if (command.Value < 0) return;
    m_status.RestartPeriod = command.Value;
    // The pending task, identified by its function, goes before a new one is scheduled; otherwise
    // the restart of the old period would still fire beside the new one. The period is stored
    // earlier because ScheduleRestartTask is not handed one.
    if (m_pManager) RemoveTask(m_pManager->GetScheduler(), &RestartDeviceTask);
    if (command.Value > 0) ScheduleRestartTask();
    PostDeviceEvent(kEventRestartPeriodChange, 0, command.Value);
    RequestStatusUpdate(kStatusChangeConfiguration);
}

// OperationLimit chooses how deep the sleep goes: a full shutdown, or only the modems off while
// the device keeps running. Other values are logged and change nothing.
void CCaptureDeviceBehaviorBase::HandleSleepIndefinitely(const SCaptureDeviceCommand& command) {
    switch (command.OperationLimit) {
        case kSleepCompleteShutdown:
            ShutDownCompletely();
            break;
        case kSleepWirelessModemsDisabled:
            LogText(kLogLevelNormal, u"Disable modem(s)");
            SwitchModems(false);
            // With the modems switched off, a connectionless reset already scheduled could still
            // run. Removing the task cancels that one, and the flag cleared next marks further
            // resets as not allowed.
            if (m_pManager) RemoveTask(m_pManager->GetScheduler(), &ResetConnectionlessTask);
            m_bConnectionlessResetAllowed = false;
            break;
        default:
            LogInvalidSleepLimit(command.OperationLimit);
            break;
    }
}

// Sets one control value of a general channel; other channel commands are ignored. Two different
// numbers are in play: Control is the position in m_status.Controls and is checked here, while
// Index is the channel and is passed on to SetGeneralChannelControlValue.
void CCaptureDeviceBehaviorBase::HandleGeneralChannelCommand(const SCaptureDeviceCommand& command) {
    if (command.Type != kCommandSetChannelControlValue) return;
    if (command.Control < 0 || command.Control >= static_cast<int32_t>(m_status.Controls.size())) return;
    std::u16string& value = m_status.Controls[static_cast<size_t>(command.Control)];
    // The old text is kept so that a refusal can be undone. If the control holds "10" and the
    // command brings "50", the status reads "50" during the call below and returns to "10" when
    // the call fails.
    std::u16string previous = std::move(value);
    value = command.ValueText;
    if (!SetGeneralChannelControlValue(command.Index, command.ValueText)) {
        // The slot is indexed afresh. The reference taken above would dangle if the call in
        // between had made the vector reallocate.
        m_status.Controls[static_cast<size_t>(command.Control)] = std::move(previous);
        return;
    }
    // Reached only for an accepted value, so a refused one is neither announced nor reported as a
    // configuration change.
    SendChannelControlValueChange(command);
    RequestStatusUpdate(kStatusChangeConfiguration);
}

// Starts or stops diagnostic channels; other channel commands fall through without effect. The
// handler for several channels comes first because it reads Indices and not Index, so the single
// index check below must not apply to it.
void CCaptureDeviceBehaviorBase::HandleDiagnosticChannelCommand(const SCaptureDeviceCommand& command) {
    const auto count = static_cast<int32_t>(m_diagnosticChannels.size());
    if (command.Type == kCommandStartStreamingMultipleChannels) {
        for (int32_t index : command.Indices) {
            // Unknown indices are skipped and the rest still start: with three channels, the list
            // 0, 5, 2 starts 0 and 2.
            if (index >= 0 && index < count) m_diagnosticChannels[static_cast<size_t>(index)]->Start(index);
        }
        return;
    }
    if (command.Index < 0 || command.Index >= count) {
        // The level is tested before the message is built, which saves composing XML that would
        // not be written.
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(u"Invalid diagnostic channel number");
            message.AddParameter(u"index", command.Index);
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return;
    }
    // A borrowed pointer for the calls below; m_diagnosticChannels keeps its own hold on the
    // channel.
    IDiagnosticChannel* channel = m_diagnosticChannels[static_cast<size_t>(command.Index)].Get();
    if (command.Type == kCommandStartStreaming)
        channel->Start(command.Index);
    else if (command.Type == kCommandStopStreaming)
        channel->Stop(command.Index);
}

void CCaptureDeviceBehaviorBase::HandleSetTargetPhoneEntry(const SCaptureDeviceCommand& command) {
    // The fields are filled by position, so this order must match the declaration of
    // STargetPhoneEntry.
    const STargetPhoneEntry entry{command.Name, command.PhoneNumber, command.SendImage};
    // An index within the list overwrites that entry, and any other index, negative ones included,
    // appends. With two entries, index 1 replaces the second, while 2, 7 or -1 each add a third.
    if (command.Index >= 0 && command.Index < static_cast<int32_t>(m_status.PhoneEntries.size()))
        m_status.PhoneEntries[command.Index] = entry;
    else
        m_status.PhoneEntries.push_back(entry);
    RequestStatusUpdate(kStatusAndConfiguration);
}

// Fills a local block with diagnostic data and sends it as a monitor message. When there is no
// data or no manager, no answer goes out.
void CCaptureDeviceBehaviorBase::HandleDiagnosticRequest(const SCaptureDeviceCommand& command) {
    CMemBlockPtr block(static_cast<uint32_t>(kDiagnosticInformationLimit));
    int32_t length = GetDiagnosticInformation(command.Index, block, kDiagnosticInformationLimit);
    if (length <= 0 || !m_pManager) return;
    // A device that reports more than it may write sends no more than the block holds.
    if (length > kDiagnosticInformationLimit) length = kDiagnosticInformationLimit;
    // A second bound, for the case that the block is smaller than the limit it was created with.
    // After both, length exceeds neither the limit nor the memory behind the pointer.
    if (static_cast<uint32_t>(length) > block.GetSize()) length = static_cast<int32_t>(block.GetSize());
    SMonitorMessage message;
    message.Type = kMonitorMessageDiagnosticInformation;
    // The chain, device and index are copied back from the request, so the answer carries the same
    // addressing as the command that caused it.
    message.MonitorsChain = command.MonitorsChain;
    message.DeviceID = command.DeviceID;
    message.Index = command.Index;
    // The message points at the block's own data, so the block has to stay alive until the
    // distribute call has returned.
    message.BinaryData = block.GetData();
    message.BinaryDataSize = length;
    m_pManager->DistributeMonitorMessage(message, kDeviceSendMode);
}

// Switches one of six "send on event" flags. The command type is turned into an offset that
// selects both the flag and the event number: type 65 gives 65 - 63 = 2, hence SendOnLocationEvent
// and event 57 + 2 = 59.
void CCaptureDeviceBehaviorBase::HandleSmsOnEvent(const SCaptureDeviceCommand& command) {
    // The order must be that of the command types, because the position in this array is the only
    // link between the two.
    bool* flags[] = {&m_rules.SendOnContactAlarm,     &m_rules.SendOnMotionDetection,
                     &m_rules.SendOnLocationEvent,    &m_rules.SendOnBatteryEvent,
                     &m_rules.SendOnTemperatureEvent, &m_rules.Storage};
    // Nothing checks the offset against the array, so only the six command types grouped in
    // HandleCommand may be routed here.
    const int32_t offset = command.Type - kCommandSendSMSOnContactAlarm;
    *flags[offset] = command.Enable;
    PostDeviceEventWithFlag(kEventTextPhoneOnContactAlarm + offset, 0, command.Enable);
    RequestStatusUpdate(kStatusChangeConfiguration);
}

void CCaptureDeviceBehaviorBase::SetInputPortName(const SCaptureDeviceCommand& command) {
    // An unknown port is ignored before anything is written, so no rename event is posted for a
    // port that does not exist.
    if (command.Index < 0 || command.Index >= static_cast<int32_t>(m_status.InputPorts.size())) return;
    m_status.InputPorts[command.Index].Name = command.Name;
    PostDeviceTextEvent(kEventInputPortRename, command.Index, command.Name);
    RequestStatusUpdate(kStatusChangeConfiguration);
}

void CCaptureDeviceBehaviorBase::SetOutputPortName(const SCaptureDeviceCommand& command) {
    if (command.Index < 0 || command.Index >= static_cast<int32_t>(m_status.OutputPorts.size())) return;
    m_status.OutputPorts[command.Index].Name = command.Name;
    PostDeviceTextEvent(kEventOutputPortRename, command.Index, command.Name);
    RequestStatusUpdate(kStatusChangeConfiguration);
}

// --- Media output streams (commands 80-82).

int32_t CCaptureDeviceBehaviorBase::GetRunningMediaOutputStreamCount() const {
    int32_t count = 0;
    // A slot may be empty, for instance when its rule is disabled, so the size of the vector is
    // not the number of running streams.
    for (const CStickyPtr<IMediaOutputStream>& stream : m_mediaOutputStreams) count += stream ? 1 : 0;
    return count;
}

// Stops the stream at a position. With erase the slot disappears and later streams move down by
// one, as fits a deleted rule; without it the slot stays, empty, so that the other streams keep
// the positions of their rules.
void CCaptureDeviceBehaviorBase::StopMediaOutputStream(int32_t index, bool erase) {
    if (index < 0 || index >= static_cast<int32_t>(m_mediaOutputStreams.size())) return;
    // The stream is taken out of the set before it is stopped, so while Stop runs the set no
    // longer offers it to others. An empty slot yields an empty pointer, and Stop is skipped.
    CStickyPtr<IMediaOutputStream> stream = std::move(m_mediaOutputStreams[index]);
    if (erase) m_mediaOutputStreams.erase(m_mediaOutputStreams.begin() + index);
    if (stream) stream->Stop();
}

// Brings the running stream at an index in line with its rule: the old stream is stopped, then a
// new one is started if the rule allows it. The rule must already be stored, because it is read
// back from m_rules here.
void CCaptureDeviceBehaviorBase::StartMediaOutputStream(int32_t index, uintptr_t contextId) {
    SMediaOutputStream entry;
    if (!m_rules.GetMediaOutputStream(index, entry)) return;
    // Stopping comes before the checks below, so a changed rule that fails them, for example
    // because its channel is disabled, does not leave the stream of the earlier rule running.
    StopMediaOutputStream(index, false);
    // A negative channel means that the stream has no such part. One of the two is enough, but
    // each one that is named must be enabled.
    const bool video = entry.VideoChannel >= 0;
    const bool audio = entry.AudioChannel >= 0;
    if (!video && !audio) return;
    if (video && !m_status.IsVideoChannelEnabled(entry.VideoChannel)) return;
    if (audio && !m_status.IsAudioChannelEnabled(entry.AudioChannel)) return;
    CStickyPtr<IMediaOutputStream> stream;
    // A disabled rule leaves the pointer empty, and the code below still stores it, so the rule
    // keeps its slot without a running stream.
    if (entry.Enable && m_pManager) {
        stream.Attach(m_pManager->StartStreamToServer(
            entry.VideoChannel, entry.AudioChannel, WideToUTF8(entry.Name), entry.Address, entry.UserName,
            entry.Password, entry.TransportProtocol, m_iDeviceId, contextId));
    }
    // The set follows the rules' positions: a stream at an index past the end is kept at the end.
    const int32_t count = static_cast<int32_t>(m_mediaOutputStreams.size());
    // With two slots, index 1 replaces the second and index 2 adds a third. For index 5 there is
    // no slot, so a stream just started is stopped again instead of running on outside the set.
    if (index < count) {
        m_mediaOutputStreams[index] = std::move(stream);
    } else if (index == count) {
        m_mediaOutputStreams.push_back(std::move(stream));
    } else if (stream) {
        stream->Stop();
    }
}

void CCaptureDeviceBehaviorBase::HandleMediaOutputStreamCommand(INetworkCommandContext* pContext,
                                                                const SCaptureDeviceCommand& command) {
    switch (command.Type) {
        case kCommandSetMediaOutputStream: {
            SMediaOutputStream entry;
            entry.Enable = command.Enable;
            entry.Name = command.Name;
            entry.Address = command.Address;
            entry.UserName = command.UserName;
            entry.Password = command.Password;
            entry.VideoChannel = command.VideoChannel;
            entry.AudioChannel = command.AudioChannel;
            entry.TransportProtocol = command.TransportProtocol;
            // A refused entry ends the command here, with the stream already running at that index
            // untouched. An accepted one must be stored first, since the start call receives only
            // the index.
            if (!m_rules.SetMediaOutputStream(command.Index, entry)) return;
            // The stream leaves through the network side the command came from (0: the server's own).
            StartMediaOutputStream(command.Index, pContext != nullptr ? pContext->GetCommandContextID() : 0);
            RequestStatusUpdate(kConfigurationAndRules);
            break;
        }
        case kCommandDeleteMediaOutputStream:
            // Without a rule at this index nothing is stopped or announced. Otherwise the rule
            // goes first and the stream slot is erased after it, which keeps both lists at the
            // same positions.
            if (!m_rules.RemoveMediaOutputStream(command.Index)) return;
            StopMediaOutputStream(command.Index, true);
            PostDeviceEvent(kEventMediaOutputStreamRemoved, command.Index, 0);
            RequestStatusUpdate(kStatusChangeConfiguration);
            break;
        default:
            // Deletes all streams, the one remaining type that HandleCommand sends here. An empty
            // rule list ends it early, without an event or an update.
            if (m_rules.MediaOutputStreams.empty()) return;
            m_rules.RemoveAllMediaOutputStreams();
            for (CStickyPtr<IMediaOutputStream>& stream : m_mediaOutputStreams) {
                // Each pointer is moved out before its stream is stopped, so the slot is already
                // empty during Stop; the emptied slots are dropped together after the loop.
                CStickyPtr<IMediaOutputStream> taken = std::move(stream);
                if (taken) taken->Stop();
            }
            m_mediaOutputStreams.clear();
            PostDeviceEvent(kEventMediaOutputStreamsRemoved, 0, 0);
            RequestStatusUpdate(kStatusChangeConfiguration);
            break;
    }
}

// --- Geo-fences and port forwarding.

void CCaptureDeviceBehaviorBase::HandleSetGeofences(const uint8_t* pData, int32_t length) {
    // Both the pointer and a positive length are required. A missing list is logged and refused,
    // not read as a request to clear the fences.
    if (pData == nullptr || length <= 0) {
        LogText(kLogLevelNormal, u"Geo-fences refused: no fence list attached");
        return;
    }
    CXMLElement document;
    CXMLElementRef root =
        document.LoadFromText(reinterpret_cast<const char*>(pData), static_cast<size_t>(length));
    if (!root.IsValid()) {
        // A list that does not parse keeps the fences the device has.
        LogText(kLogLevelNormal, u"Geo-fences refused: the fence list is not XML");
        return;
    }
    // The list is read into a local and moved into m_fences only afterwards, so the new fences
    // replace the old ones as a whole and are not merged with them. The false argument selects
    // reading from the XML.
    FenceList fences;
    SerializeFenceList(fences, root, false);
    m_fences = std::move(fences);
    // The run-time fence set follows the list; it is not kept by this base yet.
    RequestStatusUpdate(kStatusChangeGeofences | kStatusChangeGeofencesToo);
}

// Opens a TCP connection for a forwarding client. The target address and port come from the stored
// rule, the command supplying just the rule's index. A missing rule or one limited to UDP ends the
// request silently; a connection that cannot be started is answered with a disconnect message.
void CCaptureDeviceBehaviorBase::HandleClientConnection(const SCaptureDeviceCommand& command) {
    SForwardingRule rule;
    if (!m_rules.GetForwardingRule(command.Index, rule)) return;
    if (rule.Protocol != kProtocolAny && rule.Protocol != kProtocolTCP) return;
    CStickyPtr<CTCPAgent> agent = m_pTcpAgents->CreateAgent(m_pManager.Get(), m_pLogger.Get(), command);
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(u"Port forwarding client connection request");
        message.AddParameter(u"Rule-Index", command.Index);
        message.AddParameter(u"Address", rule.Address);
        message.AddParameter(u"Port", rule.PortNumber);
        message.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    // Accepts 1 to 65535. The check comes before the cast to unsigned, where a negative port would
    // turn into a huge number.
    const bool valid = rule.PortNumber > 0 && rule.PortNumber <= 0xFFFF;
    // An invalid port short-circuits, so Connect is not called for it: a rule with port 70000 goes
    // straight to the cleanup below. The acquire load lets this thread see a provider fully set up
    // by the thread that published it with a release store.
    if (valid && agent->Connect(m_pForwardingProvider.load(std::memory_order_acquire), WideToUTF8(rule.Address),
                                static_cast<uint32_t>(rule.PortNumber))) {
        return;
    }
    // Not even one attempt started: the requester is told at once and the agent goes.
    m_pTcpAgents->CloseAgent(agent.Get());
    if (!m_pManager) return;
    SMonitorMessage message;
    message.Type = kMonitorMessageClientDisconnected;
    message.MonitorsChain = command.MonitorsChain;
    message.DeviceID = command.DeviceID;
    message.Index = command.Index;
    // The requester's own token goes back with the message, so that it can tell which of its
    // connections has ended.
    message.ReceiveToken = command.ReceiveToken;
    m_pManager->DistributeMonitorMessage(message, kDeviceSendMode);
}

void CCaptureDeviceBehaviorBase::HandleClientSend(const SCaptureDeviceCommand& command) {
    m_pTcpAgents->FindAgent(command);
}

void CCaptureDeviceBehaviorBase::HandleClientDisconnect(const SCaptureDeviceCommand& command) {
    // The agent is found from the command itself. No monitor message follows, unlike after a
    // failed connect, since here the requester asked for the end.
    m_pTcpAgents->CloseAgentByCommand(command);
    LogText(kLogLevelNormal, u"Port forwarding client disconnected.");
}

// Forwards one UDP packet by the rule whose index travels in the packet's Channel field. The
// packet must not be null, as it is read at once. Packets without a matching rule, or whose rule
// is limited to TCP, are dropped without a log entry.
void CCaptureDeviceBehaviorBase::HandleUDPDatagramPacket(SBinaryPacketFields* pPacket) {
    SForwardingRule rule;
    if (!m_rules.GetForwardingRule(static_cast<int32_t>(pPacket->Channel), rule)) return;
    if (rule.Protocol != kProtocolAny && rule.Protocol != kProtocolUDP) return;
    // The idle counter needs the manager's scheduler, so it is requested only when there is a
    // manager. It is asked for before forwarding, on each accepted packet.
    if (m_pManager) m_pUdpAgents->ScheduleIdleCounter(m_pManager->GetScheduler());
    m_pUdpAgents->ForwardPacket(*pPacket, m_pManager.Get(), m_pForwardingProvider.load(std::memory_order_acquire),
                                rule);
}
