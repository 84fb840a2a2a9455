/*
 * Moves a device command between its record and its XML element, and answers questions whose
 * result hangs on the command's type: access level, permission, storage side and notification
 * text. ToXML and FromXML both end in Serialize, which handles the attributes first and then
 * passes the record to one switch that lists the children of each type. That single list serves
 * both directions; the write flag decides whether a member is the source or the target. Binary
 * data is not part of the XML, which carries only its size, so after a read the bytes must be
 * joined to the record with AttachReceivedData.
 */
#include "records/CaptureDeviceCommand.h"

#include "foundation/TextFormat.h"
#include "foundation/TraceFrame.h"
#include "records/XMLFieldHelpers.h"

// Unlike the focus and iris tables, this one has no entry for 0, so a zoom direction that was
// never set has no name here.
const SEnumName g_ZoomDirectionNames[] = {
    {1, u"In"},
    {2, u"Out"},
};

const SEnumName g_FocusDirectionNames[] = {
    {0, u"Undefined"},
    {1, u"Near"},
    {2, u"Far"},
    {3, u"Automatic"},
};

const SEnumName g_IrisDirectionNames[] = {
    {0, u"Undefined"},
    {1, u"Open"},
    {2, u"Close"},
    {3, u"Automatic"},
};

const SEnumName g_PlaybackTypeNames[] = {
    {0, u"Undefined"},
    {1, u"Media"},
    {2, u"Location"},
};

// Goes with the three sleep commands, which carry the limit as their last child.
const SEnumName g_OperationLimitNames[] = {
    {0, u"Undefined"},
    {1, u"Normal Operation"},
    {2, u"Complete Shutdown"},
    {3, u"Wireless Modems Disabled"},
};

namespace {

// Used when writing only. Reading starts from an element that the caller has already found.
constexpr char16_t kCommandElement[] = u"qvx:CaptureDeviceCommand";

// These must agree with the numbers in g_MediaTypeNames: MediaType is filled through that table
// and then compared with these constants, both while the children are read and when the permission
// is chosen.
constexpr int32_t kMediaTypeVideo = 1;
constexpr int32_t kMediaTypeAudio = 2;
constexpr int32_t kMediaTypeVideoOut = 6;
constexpr int32_t kMediaTypeAudioOut = 7;
constexpr int32_t kMediaTypeECG = 9;
constexpr int32_t kMediaTypeDiagnostic = 10;
constexpr int32_t kMediaTypeTemperature = 12;
constexpr int32_t kMediaTypeSerialPort = 13;

// Must match the server's number in g_MachineRoleNames, through which MachineRole is read.
constexpr int32_t kMachineRoleServer = 2;

// Command permission numbers (g_CommandPermissionNames).
enum EPermission : int32_t {
    // The answer for commands that need no permission, and also for a StartRecording that names
    // neither a video nor an audio channel.
    kPermissionNone = 0,
    kPermissionWatchVideo = 1,
    kPermissionHearAudio = 2,
    kPermissionSetVideoParameters = 3,
    kPermissionSetAudioParameters = 4,
    kPermissionNaming = 5,
    kPermissionEnabling = 6,
    kPermissionSetPortValues = 7,
    kPermissionRecordVideo = 8,
    kPermissionRecordAudio = 9,
    kPermissionResetDevice = 10,
    kPermissionResetVideo = 11,
    kPermissionResetAudio = 12,
    kPermissionMoveCamera = 13,
    kPermissionZoomCamera = 14,
    kPermissionSaveCameraLocation = 15,
    kPermissionResetCameraLocations = 16,
    kPermissionPlayback = 17,
    kPermissionModifyRecordings = 18,
    kPermissionSetSMSParameters = 19,
    kPermissionSetMiscParameters = 20,
    kPermissionBroadcastVideo = 21,
    kPermissionBroadcastAudio = 22,
    // The explicit number matters: counting on from the entry above would give 23, not 25.
    kPermissionAddEvents = 25,
};

// Binds the element and the direction once, so that each command type's children read as a list.
class CCommandFields {
  public:
    // The methods are const although a read changes the command: they write through the reference
    // they are given, not into this object, so one const instance serves both directions.
    CCommandFields(CXMLElementRef element, bool write) : m_Element(element), m_bWrite(write) {}

    // `value` is the source when writing and the target when reading. The helper's return value is
    // dropped here; DataSize needs it for reading and therefore calls the helper itself.
    void Int(const char16_t* name, int32_t& value) const {
        SerializeChildInt(m_Element, name, kQvxNamespaceURI, m_bWrite, value);
    }
    void Int64(const char16_t* name, int64_t& value) const {
        SerializeChildInt64(m_Element, name, kQvxNamespaceURI, m_bWrite, value);
    }
    void Bool(const char16_t* name, bool& value) const {
        SerializeChildBool(m_Element, name, kQvxNamespaceURI, m_bWrite, value);
    }
    void Text(const char16_t* name, std::u16string& value) const {
        SerializeChildText(m_Element, name, kQvxNamespaceURI, m_bWrite, value);
    }
    void UTF8(const char16_t* name, std::string& value) const {
        SerializeChildUTF8(m_Element, name, kQvxNamespaceURI, m_bWrite, value);
    }
    void Double(const char16_t* name, double& value) const {
        SerializeChildDouble(m_Element, name, kQvxNamespaceURI, m_bWrite, value);
    }
    // The table's type is a template parameter so that its length comes along with it:
    // g_ZoomDirectionNames arrives as an array of 2 entries, g_FocusDirectionNames as one of 4,
    // and std::span takes the count from the type.
    template <class Table>
    void Enum(const char16_t* name, const Table& table, int32_t& value) const {
        SerializeEnumChild(m_Element, name, kQvxNamespaceURI, m_bWrite, std::span(table), value);
    }
    // Works on the command element itself, not on a child. It serves the device id, which all
    // types share, and the corners of the motion rectangle.
    void IntAttribute(const char16_t* name, int32_t& value) const {
        SerializeAttributeInt(m_Element, name, kQvxNamespaceURI, m_bWrite, value);
    }
    // The integer list as "qvx:Index" items of the child `containerName`.
    void IntList(const char16_t* containerName, std::vector<int32_t>& list) const {
        CXMLElementRef container = m_Element.GetChild(containerName, kQvxNamespaceURI, m_bWrite);
        SerializeIntList(u"qvx:Index", kQvxNamespaceURI, container, m_bWrite, list);
    }

    // "qvx:DataSize": written as it stands. A size read from a peer detaches the attachment the record
    // may still point at (that pointer belongs to other bytes); a negative size is refused.
    void DataSize(SCaptureDeviceCommand& command) const {
        // Writing must leave BinaryData alone, since GetBinaryData still has to hand the bytes out
        // afterwards.
        if (m_bWrite) {
            Int(u"qvx:DataSize", command.BinaryDataSize);
            return;
        }
        // A local takes the number first, so that a refused size changes neither member. A
        // received -5 leaves the record as it was; a received 300 sets BinaryDataSize to 300 and
        // BinaryData to null, and the pointer stays null until AttachReceivedData supplies the
        // bytes.
        int32_t size = 0;
        if (!SerializeChildInt(m_Element, u"qvx:DataSize", kQvxNamespaceURI, false, size) || size < 0) return;
        command.BinaryDataSize = size;
        command.BinaryData = nullptr;
    }

  private:
    CXMLElementRef m_Element;
    bool m_bWrite;
};

// The children of one command, in the order its type fixes.
void SerializeChildren(SCaptureDeviceCommand& c, const CCommandFields& f) {
    // These lambdas hold groups of children that several commands share. They capture the command
    // and the field object by reference, so they see MediaType and the other members as they are
    // at the call. Changing the order or content of a group changes the XML of each command that
    // uses it.
    auto mediaTypeAndIndex = [&] {
        f.Enum(u"qvx:MediaType", g_MediaTypeNames, c.MediaType);
        f.Int(u"qvx:Index", c.Index);
    };
    auto destination = [&] {
        f.Enum(u"qvx:MediaStreamDestination", g_MediaStreamDestinationNames, c.MediaStreamDestination);
    };
    auto machineRole = [&] { f.Enum(u"qvx:MachineRole", g_MachineRoleNames, c.MachineRole); };
    auto storageSource = [&] { f.Enum(u"qvx:StorageSource", g_StoragePurposeNames, c.StorageSource); };
    auto playbackType = [&] { f.Enum(u"qvx:PlaybackType", g_PlaybackTypeNames, c.PlaybackType); };
    auto operationLimit = [&] { f.Enum(u"qvx:OperationLimit", g_OperationLimitNames, c.OperationLimit); };
    // Most playback commands address one playback session.
    auto playbackSession = [&] {
        machineRole();
        playbackType();
        f.Int(u"qvx:Index", c.Index);
    };

    // When reading, Type has just been set from the attribute. Members that the chosen case does
    // not list are neither written nor cleared, so reading into a record that was used before
    // keeps their old values. A child name may map to different members in different cases, so
    // check the member as well as the name when adding a command.
    switch (c.Type) {
        case kCommandStartStreaming:
        case kCommandStopStreaming:
        case kCommandRestartChannel:
        case kCommandSetDefaultChannelIndex:
        case kCommandSendMediaHeaders:
            mediaTypeAndIndex();
            break;
        case kCommandSetBitRate:
            mediaTypeAndIndex();
            destination();
            f.Int(u"qvx:Bitrate", c.Bitrate);
            break;
        case kCommandSetFrameRate:
            mediaTypeAndIndex();
            destination();
            f.Int(u"qvx:FrameRate", c.FrameRate);
            break;
        case kCommandSetImageSize:
            mediaTypeAndIndex();
            destination();
            f.Int(u"qvx:Width", c.Width);
            f.Int(u"qvx:Height", c.Height);
            break;
        case kCommandSetChannelName:
            mediaTypeAndIndex();
            f.Text(u"qvx:Name", c.Name);
            break;
        case kCommandSetDeviceName:
        case kCommandAddUserEvent:
            f.Text(u"qvx:Name", c.Name);
            break;
        case kCommandSetInterlace:
            mediaTypeAndIndex();
            destination();
            f.Bool(u"qvx:Deinterlace", c.Deinterlace);
            break;
        case kCommandSetSampleRate:
            mediaTypeAndIndex();
            f.Int(u"qvx:SampleRate", c.SampleRate);
            break;
        case kCommandSetNumberOfChannels:
            mediaTypeAndIndex();
            f.Int(u"qvx:NumberOfChannels", c.NumberOfChannels);
            break;
        case kCommandSetChannelAttributes:
            mediaTypeAndIndex();
            // The group follows MediaType as it stands now (in read mode: as just read).
            if (c.MediaType == kMediaTypeVideo) {
                // The video group is for incoming video (1) alone; the stream destination belongs
                // to it and is not sent for the other media types here.
                destination();
                f.Bool(u"qvx:UseSingleEncoder", c.UseSingleEncoder);
                f.Int(u"qvx:FrameRate", c.FrameRate);
                f.Int(u"qvx:Width", c.Width);
                f.Int(u"qvx:Height", c.Height);
                f.Bool(u"qvx:Deinterlace", c.Deinterlace);
                f.Bool(u"qvx:DisplayFrameText", c.DisplayFrameText);
                f.Bool(u"qvx:WriteLocation", c.WriteLocation);
                f.Bool(u"qvx:DetectMotion", c.DetectMotion);
                f.Bool(u"qvx:SyncFrames", c.SyncFrames);
            } else if (c.MediaType == kMediaTypeAudio || c.MediaType == kMediaTypeAudioOut) {
                f.Int(u"qvx:SampleRate", c.SampleRate);
                f.Int(u"qvx:NumberOfChannels", c.NumberOfChannels);
                f.Bool(u"qvx:FilterNoise", c.FilterNoise);
                f.Bool(u"qvx:EnableParallelInOut", c.EnableParallelInOut);
            }
            // From here on the children are the same for all media types. Outgoing video (6), for
            // example, matches neither branch above, so these four are all that follow its media
            // type and index.
            f.Int(u"qvx:Bitrate", c.Bitrate);
            f.Text(u"qvx:Name", c.Name);
            f.Bool(u"qvx:Enable", c.Enable);
            f.Enum(u"qvx:Codec", g_CompressionAlgorithms, c.Codec);
            break;
        case kCommandSetPortValue:
        case kCommandGoToPresetNumber:
        case kCommandRemoveCameraPreset:
        case kCommandSetVideoFrameRotation:
            f.Int(u"qvx:Index", c.Index);
            f.Int(u"qvx:Value", c.Value);
            break;
        case kCommandStartRecording:
            machineRole();
            f.Int(u"qvx:VideoChannel", c.VideoChannel);
            f.Int(u"qvx:AudioChannel", c.AudioChannel);
            break;
        case kCommandStopRecording:
            machineRole();
            f.Int(u"qvx:Index", c.Index);
            break;
        case kCommandSetOutputPortName:
        case kCommandSetInputPortName:
            f.Int(u"qvx:Index", c.Index);
            f.Text(u"qvx:Name", c.Name);
            break;
        case kCommandEnableChannel:
            mediaTypeAndIndex();
            f.Bool(u"qvx:Enable", c.Enable);
            break;
        case kCommandRefreshEncoder:
            mediaTypeAndIndex();
            destination();
            break;
        case kCommandMoveCamera:
            f.Int(u"qvx:Index", c.Index);
            f.Int(u"qvx:Angle", c.Angle);
            // Camera speed is a whole number with a member of its own. SetPlaybackSpeed uses the
            // same child name for Speed, which is a double.
            f.Int(u"qvx:Speed", c.CameraSpeed);
            f.Int(u"qvx:TimeInMilliseconds", c.TimeInMilliseconds);
            break;
        case kCommandSaveCameraLocation:
        case kCommandMoveCameraToLocation:
            f.Int(u"qvx:Index", c.Index);
            f.Int(u"qvx:LocationIndex", c.LocationIndex);
            break;
        case kCommandZoomCamera:
            f.Int(u"qvx:Index", c.Index);
            // Zoom, focus and iris share the child name "qvx:Direction", but each has its own
            // member and table: the number 1 is In here, Near for focus and Open for the iris.
            f.Enum(u"qvx:Direction", g_ZoomDirectionNames, c.ZoomDirection);
            f.Int(u"qvx:TimeInMilliseconds", c.TimeInMilliseconds);
            break;
        case kCommandSetCameraLocationName:
            f.Int(u"qvx:Index", c.Index);
            f.Int(u"qvx:LocationIndex", c.LocationIndex);
            f.Text(u"qvx:Name", c.Name);
            break;
        case kCommandEmptyLocationsList:
        case kCommandDisplayCameraMenu:
        case kCommandEmptyCameraPresetsList:
        case kCommandRemoveTargetPhoneEntry:
        case kCommandRequestDiagnosticInformation:
        case kCommandSendImageSMS:
        case kCommandDeleteMediaOutputStream:
            f.Int(u"qvx:Index", c.Index);
            break;
        case kCommandFocus:
            f.Int(u"qvx:Index", c.Index);
            f.Enum(u"qvx:Direction", g_FocusDirectionNames, c.FocusDirection);
            f.Int(u"qvx:TimeInMilliseconds", c.TimeInMilliseconds);
            break;
        case kCommandSetIris:
            f.Int(u"qvx:Index", c.Index);
            f.Enum(u"qvx:Direction", g_IrisDirectionNames, c.IrisDirection);
            f.Int(u"qvx:TimeInMilliseconds", c.TimeInMilliseconds);
            break;
        case kCommandSetCameraPresetName:
        case kCommandSetDynamicPortValue:
            f.Int(u"qvx:Index", c.Index);
            f.Int(u"qvx:Value", c.Value);
            f.Text(u"qvx:Name", c.Name);
            break;
        case kCommandSetDefaultCameraLocation:
            f.Int(u"qvx:Index", c.Index);
            f.Int(u"qvx:LocationIndex", c.LocationIndex);
            // "qvx:Time" is a number here, as it is in SetPlaybackTime and
            // SetMinimalTimeBetweenMessages, and is kept in TimeValue. In SetTime, SleepUntil and
            // the commands that clone or play a section the same child is text and is kept in
            // TimeText.
            f.Int(u"qvx:Time", c.TimeValue);
            break;
        case kCommandGetRecordingsList:
            machineRole();
            storageSource();
            f.Text(u"qvx:Directory", c.Directory);
            f.Int(u"qvx:ReceiveToken", c.ReceiveToken);
            break;
        case kCommandInitializePlayback:
            machineRole();
            storageSource();
            playbackType();
            f.Text(u"qvx:Directory", c.Directory);
            f.Text(u"qvx:Name", c.Name);
            f.Int64(u"qvx:Position", c.Position);
            f.Bool(u"qvx:SendLocations", c.SendLocations);
            break;
        case kCommandClosePlayback:
        case kCommandPlaybackSetAlive:
            playbackSession();
            break;
        case kCommandStartPlayback:
            // The flag stands before the session children here but comes last in
            // SetPlaybackPosition. The order belongs to each type's layout, so the two cases
            // should not be brought into line with each other.
            f.Bool(u"qvx:ResetBuffer", c.ResetBuffer);
            playbackSession();
            f.Int(u"qvx:CommandIndex", c.CommandIndex);
            break;
        case kCommandStopPlayback:
        case kCommandPausePlayback:
        case kCommandPlaybackNextMediaFile:
            playbackSession();
            f.Int(u"qvx:CommandIndex", c.CommandIndex);
            break;
        case kCommandSetPlaybackPosition:
            playbackSession();
            f.Int64(u"qvx:Position", c.Position);
            f.Int(u"qvx:CommandIndex", c.CommandIndex);
            f.Bool(u"qvx:ResetBuffer", c.ResetBuffer);
            break;
        case kCommandSetPlaybackFrameRate:
            // Listed by hand instead of through playbackSession, because this command carries no
            // playback type.
            machineRole();
            f.Int(u"qvx:Index", c.Index);
            f.Int(u"qvx:FrameRate", c.FrameRate);
            break;
        case kCommandRenameRecording:
            machineRole();
            storageSource();
            f.Text(u"qvx:Directory", c.Directory);
            f.Text(u"qvx:Name", c.Name);
            f.Text(u"qvx:NewName", c.NewName);
            f.Int(u"qvx:ReceiveToken", c.ReceiveToken);
            break;
        case kCommandDeleteRecording:
            machineRole();
            storageSource();
            f.Text(u"qvx:Directory", c.Directory);
            f.Text(u"qvx:Name", c.Name);
            f.Int(u"qvx:ReceiveToken", c.ReceiveToken);
            break;
        case kCommandStartStreamingMultipleChannels:
            // One media type covers the whole list of indices, which is why GetRequiredPermission
            // can judge this command by MediaType alone, as it does for a single channel.
            f.Enum(u"qvx:MediaType", g_MediaTypeNames, c.MediaType);
            f.IntList(u"qvx:Indices", c.Indices);
            break;
        case kCommandSetMaximalPacketDataSize:
            f.Int(u"qvx:Value", c.Value);
            break;
        case kCommandSetPhoneTextMessage:
            f.Text(u"qvx:Text", c.Text);
            break;
        case kCommandSetTargetPhoneEntry:
            f.Int(u"qvx:Index", c.Index);
            f.Text(u"qvx:Name", c.Name);
            f.Text(u"qvx:PhoneNumber", c.PhoneNumber);
            f.Bool(u"qvx:SendImage", c.SendImage);
            break;
        case kCommandEnableSendingPhoneTextMessages:
        case kCommandSendSMSOnContactAlarm:
        case kCommandSendSMSOnMotionDetection:
        case kCommandSendSMSOnLocationEvent:
        case kCommandSendSMSOnLowBatteryEvent:
        case kCommandSendSMSOnTemperatureEvent:
        case kCommandSendSMSOnStorageEvent:
            // The command type already says what is switched, so the flag is the only child.
            f.Bool(u"qvx:Enable", c.Enable);
            break;
        case kCommandSetTime:
            f.Text(u"qvx:Time", c.TimeText);
            break;
        case kCommandAttachAudioChannelToVideo:
            f.Int(u"qvx:Index", c.Index);
            f.Int(u"qvx:AudioChannel", c.AudioChannel);
            break;
        case kCommandDeleteDirectory:
            machineRole();
            storageSource();
            f.Text(u"qvx:Directory", c.Directory);
            break;
        case kCommandRequestFileContent:
            machineRole();
            storageSource();
            f.Text(u"qvx:Directory", c.Directory);
            f.Text(u"qvx:Name", c.Name);
            f.Int64(u"qvx:Position", c.Position);
            f.Int64(u"qvx:Size", c.Size);
            f.Int(u"qvx:ReceiveToken", c.ReceiveToken);
            break;
        case kCommandSendSMS:
            f.Text(u"qvx:Text", c.Text);
            f.Text(u"qvx:PhoneNumber", c.PhoneNumber);
            break;
        case kCommandSetDistanceTrigger:
            f.Bool(u"qvx:Enable", c.Enable);
            // Enable has to be handled first, because its value decides whether a distance belongs
            // to the command. With Enable false no distance is written, and a read leaves the
            // record's Distance untouched.
            if (c.Enable) f.Int(u"qvx:Distance", c.Distance);
            break;
        case kCommandSetVMDRectangle:
            f.Int(u"qvx:Index", c.Index);
            f.Bool(u"qvx:Enable", c.Enable);
            if (c.Enable) {
                // The corners are attributes of the command element, not children, and are present
                // only while the rectangle is enabled. As with the distance trigger, Enable must
                // already have been read at this point.
                f.IntAttribute(u"qvx:XStart", c.XStart);
                f.IntAttribute(u"qvx:XEnd", c.XEnd);
                f.IntAttribute(u"qvx:YStart", c.YStart);
                f.IntAttribute(u"qvx:YEnd", c.YEnd);
            }
            break;
        case kCommandSetChannelControlValue:
            mediaTypeAndIndex();
            f.Int(u"qvx:Control", c.Control);
            // "qvx:Value" is text here and lives in ValueText. In most other commands that child
            // is the integer Value, and for the battery limit it is DoubleValue.
            f.Text(u"qvx:Value", c.ValueText);
            break;
        case kCommandSetPlaybackSpeed:
            playbackSession();
            f.Double(u"qvx:Speed", c.Speed);
            break;
        case kCommandSetMinimalTimeBetweenMessages:
            f.Int(u"qvx:Time", c.TimeValue);
            break;
        case kCommandWebServiceGet:
            f.Int(u"qvx:Index", c.Index);
            f.Int(u"qvx:ReceiveToken", c.ReceiveToken);
            f.Text(u"qvx:Name", c.Name);
            f.Int64(u"qvx:Position", c.Position);
            f.Int64(u"qvx:Size", c.Size);
            f.Bool(u"qvx:SendData", c.SendData);
            break;
        case kCommandWebServicePost:
            f.Int(u"qvx:Index", c.Index);
            f.Int(u"qvx:ReceiveToken", c.ReceiveToken);
            f.Text(u"qvx:Name", c.Name);
            f.Text(u"qvx:Text", c.Text);
            break;
        case kCommandWebServiceContinue:
        case kCommandConnect:
        case kCommandDisconnect:
            f.Int(u"qvx:Index", c.Index);
            f.Int(u"qvx:ReceiveToken", c.ReceiveToken);
            break;
        case kCommandSetRestartPeriod:
            // The child name belongs to this command, but the number is kept in the shared member
            // Value; there is no separate member for the period.
            f.Int(u"qvx:RestartPeriod", c.Value);
            break;
        case kCommandTextMessage:
            machineRole();
            f.Text(u"qvx:Name", c.Name);
            f.Text(u"qvx:Text", c.Text);
            f.Bool(u"qvx:Publish", c.Publish);
            f.Int(u"qvx:SourceDeviceID", c.SourceDeviceID);
            f.Int64(u"qvx:Timestamp", c.Timestamp);
            break;
        case kCommandSetMediaOutputStream:
            f.Int(u"qvx:Index", c.Index);
            f.Bool(u"qvx:Enable", c.Enable);
            f.Text(u"qvx:Name", c.Name);
            f.Text(u"qvx:Address", c.Address);
            f.Text(u"qvx:UserName", c.UserName);
            f.Text(u"qvx:Password", c.Password);
            f.Int(u"qvx:VideoChannel", c.VideoChannel);
            f.Int(u"qvx:AudioChannel", c.AudioChannel);
            f.Enum(u"qvx:TransportProtocol", g_TransportProtocolNames, c.TransportProtocol);
            break;
        case kCommandSetVMDOutputPort:
        case kCommandSetCameraPowerOutputPort:
            f.Int(u"qvx:VideoChannel", c.VideoChannel);
            f.Int(u"qvx:Index", c.Index);
            // VideoChannel and Index are separate numbers in these two commands, so neither can
            // stand in for the other when the record is filled.
            f.Int(u"qvx:Value", c.Value);
            break;
        case kCommandSleepMinutes:
            f.Int(u"qvx:Value", c.Value);
            operationLimit();
            break;
        case kCommandSleepUntil:
            f.Text(u"qvx:Time", c.TimeText);
            operationLimit();
            break;
        case kCommandSleepIndefinitely:
            operationLimit();
            break;
        case kCommandSetVMDSpacialThreshold:
        case kCommandSetVMDLightThreshold:
            f.Int(u"qvx:Index", c.Index);
            f.Bool(u"qvx:Enable", c.Enable);
            // The threshold is carried even when Enable is false, unlike the corners of
            // SetVMDRectangle, so switching off still transmits a number.
            f.Int(u"qvx:Value", c.Value);
            break;
        case kCommandEnableVMD:
            f.Int(u"qvx:Index", c.Index);
            f.Bool(u"qvx:Enable", c.Enable);
            break;
        case kCommandSetMinimalPartialBatteryPower:
            f.Bool(u"qvx:Enable", c.Enable);
            // Sent whether or not Enable is set. It is the one "qvx:Value" that is a
            // floating-point number.
            f.Double(u"qvx:Value", c.DoubleValue);
            break;
        case kCommandSetMinimumTemperature:
        case kCommandSetMaximumTemperature:
            f.Bool(u"qvx:Enable", c.Enable);
            f.Text(u"qvx:Name", c.Name);
            f.Int(u"qvx:Value", c.Value);
            break;
        case kCommandSetPlaybackTime:
            playbackSession();
            f.Int(u"qvx:Time", c.TimeValue);
            f.Int(u"qvx:CommandIndex", c.CommandIndex);
            break;
        case kCommandAllowUserDeviceAccess:
        case kCommandCallRequest:
            // For a call request this flag also steers GetNotificationText, where it separates a
            // call from a failed one.
            f.Bool(u"qvx:Enable", c.Enable);
            f.Text(u"qvx:Name", c.Name);
            f.Int(u"qvx:SourceDeviceID", c.SourceDeviceID);
            break;
        case kCommandResendPlaybackPacket:
            playbackSession();
            f.Int(u"qvx:PacketNumber", c.PacketNumber);
            f.Int(u"qvx:NumPackets", c.NumPackets);
            break;
        case kCommandSetEncoderControlValue:
            mediaTypeAndIndex();
            destination();
            f.Int(u"qvx:Control", c.Control);
            f.Text(u"qvx:Value", c.ValueText);
            break;
        case kCommandCloneMediaSection:
            // The children match those of InitializeAbstractPlayback up to the audio channel. Then
            // the two part: this command adds name, directory and timestamp, the other the
            // playback type and the locations flag.
            machineRole();
            f.Int(u"qvx:SourceDeviceID", c.SourceDeviceID);
            f.Text(u"qvx:Time", c.TimeText);
            storageSource();
            f.Int(u"qvx:VideoChannel", c.VideoChannel);
            f.Int(u"qvx:AudioChannel", c.AudioChannel);
            f.Text(u"qvx:Name", c.Name);
            f.Text(u"qvx:Directory", c.Directory);
            // The length in seconds goes into TimeValue, while TimeText already holds "qvx:Time"
            // of the same command. Both time members are in use at once here, so neither may be
            // reused for the other.
            f.Int(u"qvx:NumberOfSeconds", c.TimeValue);
            f.Int(u"qvx:Index", c.Index);
            f.Int64(u"qvx:Timestamp", c.Timestamp);
            break;
        case kCommandInitializeAbstractPlayback:
            machineRole();
            f.Int(u"qvx:SourceDeviceID", c.SourceDeviceID);
            f.Text(u"qvx:Time", c.TimeText);
            storageSource();
            f.Int(u"qvx:VideoChannel", c.VideoChannel);
            f.Int(u"qvx:AudioChannel", c.AudioChannel);
            f.Int(u"qvx:NumberOfSeconds", c.TimeValue);
            playbackType();
            f.Bool(u"qvx:SendLocations", c.SendLocations);
            f.Int(u"qvx:Index", c.Index);
            break;
        case kCommandSetTimezone:
            f.Text(u"qvx:Name", c.Name);
            // The minutes are stored in the general member Value, like the restart period.
            f.Int(u"qvx:Minutes", c.Value);
            f.Bool(u"qvx:DST", c.DST);
            break;
        case kCommandSetGeoFences:
            // The size is all that the XML says about the fences. The bytes are reached through
            // GetBinaryData on the sending side and attached with AttachReceivedData on the
            // receiving side.
            f.DataSize(c);
            break;
        case kCommandSetBaudRate:
            mediaTypeAndIndex();
            // Shares the member Bitrate with SetBitRate, though the child name differs and no
            // stream destination is sent.
            f.Int(u"qvx:BaudRate", c.Bitrate);
            break;
        case kCommandSend:
            f.Int(u"qvx:Index", c.Index);
            f.Int(u"qvx:ReceiveToken", c.ReceiveToken);
            f.DataSize(c);
            break;
        case kCommandConnectControl:
        case kCommandDisconnectControl:
            // The three control commands carry no index, unlike Connect, Disconnect and Send.
            f.Int(u"qvx:ReceiveToken", c.ReceiveToken);
            break;
        case kCommandSendControl:
            f.Int(u"qvx:ReceiveToken", c.ReceiveToken);
            f.DataSize(c);
            break;
        case kCommandGetSelfImageUpdate:
            // The hash is kept in a std::string as UTF-8, while the other texts of the command are
            // UTF-16, hence the separate method.
            f.UTF8(u"qvx:Hash", c.Hash);
            break;
        default:
            // 0, 17, 48, 53, 82, 114 and unknown numbers carry no children.
            break;
    }
}

// The permission of a streaming command, by the kind of media it opens.
int32_t StreamingPermission(int32_t mediaType) {
    // Kinds without a permission of their own are counted with a related one: diagnostic streams
    // need WatchVideo, and ECG, temperature and serial port streams need HearAudio. Outgoing
    // streams need the broadcast permissions instead.
    switch (mediaType) {
        case kMediaTypeVideo:
        case kMediaTypeDiagnostic:
            return kPermissionWatchVideo;
        case kMediaTypeAudio:
        case kMediaTypeECG:
        case kMediaTypeTemperature:
        case kMediaTypeSerialPort:
            return kPermissionHearAudio;
        case kMediaTypeVideoOut:
            return kPermissionBroadcastVideo;
        case kMediaTypeAudioOut:
            return kPermissionBroadcastAudio;
        default:
            // A kind that is not listed, such as 0, still asks for a permission (20) instead of
            // none.
            return kPermissionSetMiscParameters;
    }
}

// The permission of a command that changes channel parameters, by the channel's kind.
int32_t ParametersPermission(int32_t mediaType) {
    // Coarser than StreamingPermission: incoming and outgoing channels count alike, and the
    // remaining kinds share the general permission. An ECG channel (9) therefore takes HearAudio
    // (2) to stream but SetMiscParameters (20) to change.
    switch (mediaType) {
        case kMediaTypeVideo:
        case kMediaTypeVideoOut:
            return kPermissionSetVideoParameters;
        case kMediaTypeAudio:
        case kMediaTypeAudioOut:
            return kPermissionSetAudioParameters;
        default:
            return kPermissionSetMiscParameters;
    }
}

}  // namespace

void SCaptureDeviceCommand::ToXML(CXMLElementRef parent) {
    TRACE_FRAME("CDC::ToXML");
    // Tested before AddChild, so that an undefined command leaves no empty element behind in the
    // parent.
    if (Type == kCommandUndefined) return;
    CXMLElementRef element = parent.AddChild(kCommandElement, kQvxNamespaceURI);
    if (element.IsValid()) Serialize(element, true);
}

void SCaptureDeviceCommand::FromXML(CXMLElementRef element) {
    TRACE_FRAME("CDC::FromXML");
    // The element's name is not compared with anything here. The caller must pass the command
    // element itself, whereas ToXML takes the parent.
    Serialize(element, false);
}

int32_t SCaptureDeviceCommand::GetBinaryData(const uint8_t**& ppBinaryData) {
    // Hands out the address of the member, not a copy of the pointer. It is good only while this
    // record lives, and it shows later changes made by a read or by AttachReceivedData. Between
    // those two calls the pointer can be null while the returned size is above 0, so attach the
    // bytes before using it.
    ppBinaryData = &BinaryData;
    return BinaryDataSize;
}

void SCaptureDeviceCommand::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("CDC::Ser");
    // An invalid element leaves the record as it was when reading, and nothing is reported to the
    // caller.
    if (!element.IsValid()) return;
    const CCommandFields fields(element, write);
    // Has to come before SerializeChildren, which switches on Type. In read mode a later call
    // would make it read the children of whatever type the record held before.
    SerializeEnumAttribute(element, u"qvx:Type", kQvxNamespaceURI, write, g_CommandTypeNames, Type);
    fields.IntAttribute(u"qvx:DeviceID", DeviceID);
    // The chain is one text attribute of comma-separated ids; AddMonitorToChain builds that form
    // and GetFirstMonitorInChain depends on it.
    SerializeAttributeText(element, u"qvx:MonitorsChain", kQvxNamespaceURI, write, MonitorsChain);
    SerializeChildren(*this, fields);
}

bool SCaptureDeviceCommand::AttachReceivedData(const uint8_t* pData, size_t available) {
    TRACE_FRAME("CDC::ARD");
    // No data is a valid outcome: with size 0 a null `pData` is accepted, and any pointer left
    // from earlier use is dropped.
    if (BinaryDataSize == 0) {
        BinaryData = nullptr;
        return true;
    }
    // The sign is tested before the cast, because -1 as a size_t would become a huge number. An
    // announced size of 300 with 200 bytes available fails, and both members are then cleared so
    // that GetBinaryData reports no data instead of a size without bytes.
    if (BinaryDataSize < 0 || pData == nullptr || static_cast<size_t>(BinaryDataSize) > available) {
        BinaryData = nullptr;
        BinaryDataSize = 0;
        return false;
    }
    // The bytes are borrowed, not copied, so the caller's buffer must stay alive and unchanged as
    // long as the record is used. More bytes than announced are accepted: with size 300 and 500
    // available, only the first 300 belong to this command.
    BinaryData = pData;
    return true;
}

const char16_t* SCaptureDeviceCommand::GetTypeName() const {
    const char16_t* name = FindEnumName(g_CommandTypeNames, Type);
    // Callers get a text in every case; a number without an entry in the table gives "Unknown",
    // not null.
    return name != nullptr ? name : u"Unknown";
}

int32_t SCaptureDeviceCommand::GetRequiredAccessLevel() const {
    // Set beforehand as the fallback: a type that g_CommandAccessLevels does not list asks for
    // administrative access.
    int32_t level = kAccessLevelAdministrative;
    FindPairSecond(g_CommandAccessLevels, Type, level);
    return level;
}

int32_t SCaptureDeviceCommand::GetRequiredPermission() const {
    TRACE_FRAME("CDC::GRP");
    // The answer can depend on MediaType, VideoChannel and AudioChannel as well as on Type. For a
    // received command, ask only after FromXML has filled them.
    switch (Type) {
        case kCommandStartStreaming:
        case kCommandStopStreaming:
        case kCommandStartStreamingMultipleChannels:
        case kCommandSendMediaHeaders:
            return StreamingPermission(MediaType);
        case kCommandSetBitRate:
        case kCommandSetFrameRate:
        case kCommandSetImageSize:
        case kCommandSetInterlace:
        case kCommandSetSampleRate:
        case kCommandSetNumberOfChannels:
        case kCommandSetChannelAttributes:
        case kCommandSetChannelControlValue:
        case kCommandSetEncoderControlValue:
        case kCommandSetBaudRate:
            return ParametersPermission(MediaType);
        case kCommandSetVMDRectangle:
        case kCommandSetVMDSpacialThreshold:
        case kCommandSetVMDLightThreshold:
        case kCommandEnableVMD:
        case kCommandSetVideoFrameRotation:
            // None of these commands carries a media type, so ParametersPermission would be
            // judging a member they do not set. The video permission is therefore named directly.
            return kPermissionSetVideoParameters;
        case kCommandSetChannelName:
        case kCommandSetDeviceName:
        case kCommandSetOutputPortName:
        case kCommandSetInputPortName:
        case kCommandSetCameraLocationName:
        case kCommandSetCameraPresetName:
            return kPermissionNaming;
        case kCommandEnableChannel:
            return kPermissionEnabling;
        case kCommandSetPortValue:
        case kCommandSetDynamicPortValue:
        case kCommandSetVMDOutputPort:
        case kCommandSetCameraPowerOutputPort:  // a port output like 84; the permission table left it out
            return kPermissionSetPortValues;
        case kCommandStartRecording:
            // Channel 0 counts as a real channel; a negative number means none. Video is looked at
            // first: video 0 with audio 1 gives RecordVideo (8), and video -1 with audio 1 gives
            // RecordAudio (9).
            if (VideoChannel >= 0) return kPermissionRecordVideo;
            if (AudioChannel >= 0) return kPermissionRecordAudio;
            return kPermissionNone;
        case kCommandRestartMachine:
            return kPermissionResetDevice;
        case kCommandRestartChannel:
        case kCommandRefreshEncoder:
            // Only incoming video (1) and incoming audio (2) have reset permissions of their own.
            // Outgoing video (6), for example, goes on to the general one.
            if (MediaType == kMediaTypeVideo) return kPermissionResetVideo;
            if (MediaType == kMediaTypeAudio) return kPermissionResetAudio;
            return kPermissionSetMiscParameters;
        case kCommandMoveCamera:
        case kCommandMoveCameraToLocation:
        case kCommandGoToPresetNumber:
        case kCommandSetDefaultCameraLocation:
            return kPermissionMoveCamera;
        case kCommandZoomCamera:
        case kCommandFocus:
        case kCommandSetIris:
            return kPermissionZoomCamera;
        case kCommandSaveCameraLocation:
            return kPermissionSaveCameraLocation;
        case kCommandEmptyLocationsList:
        case kCommandDisplayCameraMenu:
        case kCommandRemoveCameraPreset:
        case kCommandEmptyCameraPresetsList:
            return kPermissionResetCameraLocations;
        case kCommandGetRecordingsList:
        case kCommandInitializePlayback:
        case kCommandClosePlayback:
        case kCommandStartPlayback:
        case kCommandStopPlayback:
        case kCommandSetPlaybackPosition:
        case kCommandPausePlayback:
        case kCommandPlaybackSetAlive:
        case kCommandSetPlaybackFrameRate:
        case kCommandRequestFileContent:
        case kCommandSetPlaybackSpeed:
        case kCommandPlaybackNextMediaFile:
        case kCommandSetPlaybackTime:
        case kCommandResendPlaybackPacket:
        case kCommandCloneMediaSection:
        case kCommandInitializeAbstractPlayback:
            return kPermissionPlayback;
        case kCommandStopRecording:
        case kCommandRenameRecording:
        case kCommandDeleteRecording:
        case kCommandDeleteDirectory:
            // Stopping a recording is grouped with renaming and deleting, so it takes a different
            // permission (18) than starting one (8 or 9).
            return kPermissionModifyRecordings;
        case kCommandSetPhoneTextMessage:
        case kCommandSetTargetPhoneEntry:
        case kCommandRemoveTargetPhoneEntry:
        case kCommandEnableSendingPhoneTextMessages:
        case kCommandSendSMS:
        case kCommandSendSMSOnContactAlarm:
        case kCommandSendSMSOnMotionDetection:
        case kCommandSendSMSOnLocationEvent:
        case kCommandSendSMSOnLowBatteryEvent:
        case kCommandSendSMSOnTemperatureEvent:
        case kCommandSendSMSOnStorageEvent:
        case kCommandSendImageSMS:
        case kCommandSetMinimalTimeBetweenMessages:
        case kCommandTextMessage:
            return kPermissionSetSMSParameters;
        case kCommandSetMaximalPacketDataSize:
        case kCommandSetTime:
        case kCommandAttachAudioChannelToVideo:
        case kCommandSetDefaultChannelIndex:
        case kCommandRequestDiagnosticInformation:
        case kCommandWebServiceGet:
        case kCommandWebServicePost:
        case kCommandWebServiceContinue:
        case kCommandSetRestartPeriod:
        case kCommandSetMediaOutputStream:
        case kCommandDeleteMediaOutputStream:
        case kCommandDeleteAllMediaOutputStreams:
        case kCommandSleepMinutes:
        case kCommandSleepUntil:
        case kCommandSleepIndefinitely:
        case kCommandSetMinimalPartialBatteryPower:
        case kCommandSetTimezone:
        case kCommandSetGeoFences:
        case kCommandConnect:
        case kCommandDisconnect:
        case kCommandSend:
        case kCommandConnectControl:
        case kCommandDisconnectControl:
        case kCommandSendControl:
        case kCommandStopAllStreams:
            // StopAllStreams carries no children and so no media type that StreamingPermission
            // could judge, which is why it belongs here and not with StopStreaming.
            return kPermissionSetMiscParameters;
        case kCommandAddUserEvent:
        case kCommandSetDistanceTrigger:
            return kPermissionAddEvents;
        // A new command type has to be given a case above if it needs a permission. The fallback
        // here differs from that of GetRequiredAccessLevel, which asks for administrative access
        // when a type is not listed.
        default:
            // 48, 53, 94, 95, 97, 98, 113 and numbers outside the table need no permission.
            return kPermissionNone;
    }
}

void SCaptureDeviceCommand::SetMachineRoleFromStorageHostType(int32_t storageHostType) {
    // Cleared first, so that a host type without a pair in the table ends as role 0 and not as the
    // role set earlier.
    MachineRole = 0;
    FindPairSecond(g_StorageHostTypeRoles, storageHostType, MachineRole);
}

int32_t SCaptureDeviceCommand::GetStorageHostType() const {
    // Looks up the same table in the other direction; a role without a pair gives host type 0.
    int32_t hostType = 0;
    FindPairFirst(g_StorageHostTypeRoles, MachineRole, hostType);
    return hostType;
}

bool SCaptureDeviceCommand::TargetsServerStorage() const {
    // Starting and stopping a recording carry a machine role too but are excluded: role 2 gives
    // false for StopRecording and true for RenameRecording. For the other types the role alone
    // decides, even if the type has no machine role among its children.
    return MachineRole == kMachineRoleServer && Type != kCommandStartRecording &&
           Type != kCommandStopRecording;
}

void SCaptureDeviceCommand::AddMonitorToChain(int32_t monitorId) {
    TRACE_FRAME("CDC::AMTC");
    // The first id is stored without a comma, so the chain never ends in a separator.
    if (MonitorsChain.empty()) {
        MonitorsChain = IntToWString(monitorId);
        return;
    }
    // New ids go to the front: adding 7 and then 12 gives "12,7". The monitor added last is thus
    // the one GetFirstMonitorInChain looks for. An id that is already in the chain is added again.
    MonitorsChain.insert(0, IntToWString(monitorId) + u",");
}

int32_t SCaptureDeviceCommand::GetFirstMonitorInChain() const {
    // An empty chain gives 0, so callers cannot tell it from a chain that starts with id 0.
    if (MonitorsChain.empty()) return 0;
    // Passes the whole chain and relies on the conversion taking the leading number and stopping
    // at the comma, so that "12,7" gives 12.
    return StringToInt(MonitorsChain);
}

// Returns true for four command types: starting and stopping a stream, a text message and a call
// request. On false, `icon`, `sound` and `typeText` have been overwritten all the same while
// `text` keeps its old content, so callers must go by the return value and not by the strings.
bool SCaptureDeviceCommand::GetNotificationText(std::u16string& text, std::u16string& icon,
                                                std::u16string& sound, std::u16string& typeText) const {
    TRACE_FRAME("CDC::GNT");
    // Defaults for all types; the cases below replace only what differs. A request for media other
    // than video or audio keeps both the general icon and the general sound.
    icon = u"icon";
    sound = u"notification";
    // This is the type's number in decimal digits, not the name that GetTypeName gives.
    typeText = IntToWString(Type);
    switch (Type) {
        case kCommandStartStreaming:
            if (MediaType == kMediaTypeVideo) {
                text = u"Video request";
                icon = u"video_on";
            } else if (MediaType == kMediaTypeAudio) {
                text = u"Audio request";
                icon = u"mic_on";
            } else {
                text = u"Media request";
            }
            return true;
        case kCommandStopStreaming:
            if (MediaType == kMediaTypeVideo) {
                // A stop command is announced to the user as a request that failed, the
                // counterpart of the texts for StartStreaming.
                text = u"Video request failed";
                icon = u"video_off";
            } else if (MediaType == kMediaTypeAudio) {
                text = u"Audio request failed";
                icon = u"mic";
            } else {
                text = u"Media request failed";
            }
            return true;
        case kCommandTextMessage:
            text = u"Text message";
            icon = u"text_message";
            return true;
        case kCommandCallRequest:
            icon = u"call";
            if (Enable) {
                text = u"Call request";
                // Only a call request with Enable set rings. A failed one keeps the call icon but
                // sounds like an ordinary notification.
                sound = u"ringtone";
            } else {
                text = u"Call request failed";
            }
            return true;
        default:
            return false;
    }
}
