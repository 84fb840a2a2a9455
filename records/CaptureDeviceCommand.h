#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "records/EnumNameTables.h"
#include "records/MonitorMessage.h"  // g_MediaStreamDestinationNames, shared with the monitor message
#include "records/XMLAble.h"

// Command type numbers (the rows of g_CommandTypeNames), for code that handles commands by type.
enum ECaptureDeviceCommandType : int32_t {
    kCommandUndefined = 0,
    kCommandStartStreaming = 1,
    kCommandStopStreaming = 2,
    kCommandSetBitRate = 3,
    kCommandSetFrameRate = 4,
    kCommandSetImageSize = 5,
    kCommandSetChannelName = 6,
    kCommandSetDeviceName = 7,
    kCommandSetInterlace = 8,
    kCommandSetSampleRate = 9,
    kCommandSetNumberOfChannels = 10,
    kCommandSetChannelAttributes = 11,
    kCommandSetPortValue = 12,
    kCommandStartRecording = 13,
    kCommandStopRecording = 14,
    kCommandSetOutputPortName = 15,
    kCommandSetInputPortName = 16,
    kCommandRestartMachine = 17,
    kCommandEnableChannel = 18,
    kCommandRestartChannel = 19,
    kCommandRefreshEncoder = 20,
    kCommandMoveCamera = 21,
    kCommandSaveCameraLocation = 22,
    kCommandMoveCameraToLocation = 23,
    kCommandZoomCamera = 24,
    kCommandSetCameraLocationName = 25,
    kCommandEmptyLocationsList = 26,
    kCommandFocus = 27,
    kCommandSetIris = 28,
    kCommandDisplayCameraMenu = 29,
    kCommandGoToPresetNumber = 30,
    kCommandSetCameraPresetName = 31,
    kCommandRemoveCameraPreset = 32,
    kCommandEmptyCameraPresetsList = 33,
    kCommandSetDefaultCameraLocation = 34,
    kCommandGetRecordingsList = 35,
    kCommandInitializePlayback = 36,
    kCommandClosePlayback = 37,
    kCommandStartPlayback = 38,
    kCommandStopPlayback = 39,
    kCommandSetPlaybackPosition = 40,
    kCommandPausePlayback = 41,
    kCommandPlaybackSetAlive = 42,
    kCommandSetPlaybackFrameRate = 43,
    kCommandRenameRecording = 44,
    kCommandDeleteRecording = 45,
    kCommandStartStreamingMultipleChannels = 46,
    kCommandSetMaximalPacketDataSize = 47,
    kCommandRestartController = 48,
    kCommandSetPhoneTextMessage = 49,
    kCommandSetTargetPhoneEntry = 50,
    kCommandRemoveTargetPhoneEntry = 51,
    kCommandEnableSendingPhoneTextMessages = 52,
    kCommandGetAccessLevel = 53,
    kCommandSetTime = 54,
    kCommandAttachAudioChannelToVideo = 55,
    kCommandSetDefaultChannelIndex = 56,
    kCommandDeleteDirectory = 57,
    kCommandSendMediaHeaders = 58,
    kCommandRequestFileContent = 59,
    kCommandRequestDiagnosticInformation = 60,
    kCommandSendSMS = 61,
    kCommandAddUserEvent = 62,
    kCommandSendSMSOnContactAlarm = 63,
    kCommandSendSMSOnMotionDetection = 64,
    kCommandSendSMSOnLocationEvent = 65,
    kCommandSendSMSOnLowBatteryEvent = 66,
    kCommandSendSMSOnTemperatureEvent = 67,
    kCommandSendSMSOnStorageEvent = 68,
    kCommandSetDistanceTrigger = 69,
    kCommandSetVMDRectangle = 70,
    kCommandSetChannelControlValue = 71,
    kCommandSetPlaybackSpeed = 72,
    kCommandSendImageSMS = 73,
    kCommandSetMinimalTimeBetweenMessages = 74,
    kCommandWebServiceGet = 75,
    kCommandWebServicePost = 76,
    kCommandWebServiceContinue = 77,
    kCommandSetRestartPeriod = 78,
    kCommandTextMessage = 79,
    kCommandSetMediaOutputStream = 80,
    kCommandDeleteMediaOutputStream = 81,
    kCommandDeleteAllMediaOutputStreams = 82,
    kCommandSetDynamicPortValue = 83,
    kCommandSetVMDOutputPort = 84,
    kCommandSleepMinutes = 85,
    kCommandSleepUntil = 86,
    kCommandSleepIndefinitely = 87,
    kCommandSetVMDSpacialThreshold = 88,
    kCommandSetVMDLightThreshold = 89,
    kCommandEnableVMD = 90,
    kCommandSetCameraPowerOutputPort = 91,
    kCommandSetMinimalPartialBatteryPower = 92,
    kCommandPlaybackNextMediaFile = 93,
    kCommandSetMinimumTemperature = 94,
    kCommandSetMaximumTemperature = 95,
    kCommandSetPlaybackTime = 96,
    kCommandAllowUserDeviceAccess = 97,
    kCommandCallRequest = 98,
    kCommandResendPlaybackPacket = 99,
    kCommandSetEncoderControlValue = 100,
    kCommandCloneMediaSection = 101,
    kCommandSetVideoFrameRotation = 102,
    kCommandInitializeAbstractPlayback = 103,
    kCommandSetTimezone = 104,
    kCommandSetGeoFences = 105,
    kCommandSetBaudRate = 106,
    kCommandConnect = 107,
    kCommandDisconnect = 108,
    kCommandSend = 109,
    kCommandConnectControl = 110,
    kCommandDisconnectControl = 111,
    kCommandSendControl = 112,
    kCommandGetSelfImageUpdate = 113,
    kCommandStopAllStreams = 114,
};

// Tables of the command's own enumerated fields ({value, name}, looked up as every enumeration table).
// Zoom directions: 1 "In", 2 "Out" (0 has no name and is not written).
extern const SEnumName g_ZoomDirectionNames[2];
// Focus directions: 0 "Undefined", 1 "Near", 2 "Far", 3 "Automatic".
extern const SEnumName g_FocusDirectionNames[4];
// Iris directions: 0 "Undefined", 1 "Open", 2 "Close", 3 "Automatic".
extern const SEnumName g_IrisDirectionNames[4];
// Playback types: 0 "Undefined", 1 "Media", 2 "Location".
extern const SEnumName g_PlaybackTypeNames[3];
// Operation limits while a device sleeps: 0 "Undefined", 1 "Normal Operation", 2 "Complete Shutdown",
// 3 "Wireless Modems Disabled".
extern const SEnumName g_OperationLimitNames[4];

// One command addressed to a capture device (record type code 1, element "qvx:CaptureDeviceCommand").
// One record serves every command type: Type selects which of the parameter fields travel, in a fixed
// order per type; the other fields are neither written nor read. Enumerated fields travel as their
// table names (media types, machine roles, ... of EnumNameTables.h unless a table above is named).
//
// The record owns its strings and Indices. The attachment (BinaryData, BinaryDataSize bytes) is
// borrowed: the record never allocates, copies or frees it, and a copy of the record shares the pointer,
// so whoever sets BinaryData keeps the bytes alive while the record (or any copy) is used.
// A plain value; one thread at a time.
struct SCaptureDeviceCommand final : public IXMLAble {
    int32_t Type = 0;                    // command type, attribute "qvx:Type" as its name
    int32_t MediaType = 0;               // "qvx:MediaType"
    int32_t MediaStreamDestination = 0;  // 0 "Broadcast", 1 "Recording"
    std::u16string MonitorsChain;        // attribute: ids of the monitors the command passed, last first
    std::u16string Directory;
    int32_t DeviceID = 0;  // attribute "qvx:DeviceID"
    int32_t Index = 0;
    int32_t Bitrate = 0;  // "qvx:BaudRate" for type 106
    int32_t FrameRate = 0;
    int32_t Value = 0;  // "qvx:RestartPeriod" for type 78, "qvx:Minutes" for type 104
    int32_t VideoChannel = -1;
    int32_t AudioChannel = -1;
    int32_t TimeInMilliseconds = 0;
    int32_t LocationIndex = -1;
    int32_t SampleRate = 0;
    int32_t NumberOfChannels = 0;
    int32_t CommandIndex = 0;
    int32_t ReceiveToken = 0;
    int32_t Distance = 0;
    int32_t XStart = -1;  // attributes of type 70, carried only while Enable is true
    int32_t XEnd = -1;
    int32_t YStart = -1;
    int32_t YEnd = -1;
    int32_t Control = 0;
    int32_t TimeValue = 0;  // "qvx:Time" (types 34, 74, 96), "qvx:NumberOfSeconds" (types 101, 103)
    int32_t SourceDeviceID = 0;
    int32_t PacketNumber = 0;
    int32_t NumPackets = 0;
    bool Deinterlace = false;
    bool DetectMotion = false;
    bool Enable = false;
    bool DisplayFrameText = false;
    bool WriteLocation = false;
    bool FilterNoise = false;
    bool EnableParallelInOut = false;
    bool SyncFrames = false;
    bool UseSingleEncoder = true;
    bool SendImage = false;
    bool SendLocations = false;
    bool Publish = false;
    bool ResetBuffer = true;
    bool DST = false;
    bool SendData = true;
    std::u16string Name;
    std::u16string NewName;
    std::u16string Text;
    std::u16string PhoneNumber;
    std::u16string TimeText;   // "qvx:Time" (types 54, 86, 101, 103)
    std::u16string ValueText;  // "qvx:Value" (types 71, 100)
    std::u16string Address;
    std::u16string UserName;
    std::u16string Password;
    std::string Hash;          // UTF-8
    double Speed = 1.0;        // playback speed, "qvx:Speed" for type 72
    double DoubleValue = 0.0;  // "qvx:Value" for type 92
    int64_t Position = 0;
    int64_t Size = 0;
    int64_t Timestamp = -1;
    int32_t Width = 0;
    int32_t Height = 0;
    std::vector<int32_t> Indices;  // "qvx:Indices" holding "qvx:Index" items (type 46)
    int32_t Codec = 0;             // compression algorithm
    int32_t MachineRole = 0;       // 3 "Local", 2 "Server", 1 "Device"
    int32_t Angle = 0;
    int32_t CameraSpeed = 0;        // "qvx:Speed" for type 21
    int32_t ZoomDirection = 0;      // "qvx:Direction" for type 24
    int32_t PlaybackType = 1;       // "Media"
    int32_t FocusDirection = 0;     // "qvx:Direction" for type 27
    int32_t IrisDirection = 0;      // "qvx:Direction" for type 28
    int32_t TransportProtocol = 0;  // "Any"
    int32_t StorageSource = 1;      // storage purpose, "Recording"
    int32_t OperationLimit = 0;
    const uint8_t* BinaryData = nullptr;  // borrowed attachment, see above
    int32_t BinaryDataSize = 0;           // "qvx:DataSize" (types 105, 109, 112)

    // Appends "qvx:CaptureDeviceCommand" as the last child of `parent` and writes the command into it;
    // writes nothing at all when Type is 0.
    void ToXML(CXMLElementRef parent) override;
    // Reads the command from `element` without resetting it first (see Serialize).
    void FromXML(CXMLElementRef element) override;
    // Stores the address of BinaryData in `ppBinaryData` and returns BinaryDataSize.
    int32_t GetBinaryData(const uint8_t**& ppBinaryData) override;
    int32_t GetType() override { return 1; }

    // Writes (write = true) or reads the command as the attributes and children of `element`. Reading
    // keeps every field whose child or attribute is missing or carries an unknown name; the children
    // read follow the Type the record has after its attribute is read, and the conditional groups
    // (type 11 by MediaType, types 69 and 70 by Enable) follow the value just read. A "qvx:DataSize"
    // that is read detaches any attachment (BinaryData becomes null: the size now describes bytes the
    // record has not been given, see AttachReceivedData); a negative one is refused and keeps the field.
    void Serialize(CXMLElementRef element, bool write);

    // Takes the attachment that arrived after the command's text: `pData` with `available` bytes.
    // True when BinaryDataSize is 0 or between 1 and `available`: BinaryData then points at `pData`
    // (null for size 0). Otherwise false, and the record keeps no attachment (null pointer, size 0), so
    // a size announced by a peer can never make a reader run past the bytes received. The bytes stay
    // the caller's.
    bool AttachReceivedData(const uint8_t* pData, size_t available);

    // The command type's name; "Unknown" for a type without a named row.
    const char16_t* GetTypeName() const;
    // The access level the command requires: 8 "Administrative" for a type without a row.
    int32_t GetRequiredAccessLevel() const;
    // The command permission the command needs; 0 when it needs none.
    int32_t GetRequiredPermission() const;

    // Sets MachineRole to the role paired with the storage host type (0 when the type has no row).
    void SetMachineRoleFromStorageHostType(int32_t storageHostType);
    // The storage host type paired with MachineRole; 0 when MachineRole has no row.
    int32_t GetStorageHostType() const;
    // True when the command addresses the server's storage: MachineRole 2 "Server" and a type other
    // than 13 "Start Recording" and 14 "Stop Recording".
    bool TargetsServerStorage() const;
    // True for every command type except 59 "Request File Content".
    static bool IsNotRequestFileContent(int32_t commandType) {
        return commandType != kCommandRequestFileContent;
    }

    // Puts `monitorId` in front of MonitorsChain ("12" then "3,12" ...): the chain lists the monitors
    // the command passed, the one added last first.
    void AddMonitorToChain(int32_t monitorId);
    // The id added last (the chain's leading number, as StringToInt reads it); 0 for an empty chain.
    int32_t GetFirstMonitorInChain() const;

    // The push notification a command gives rise to. `icon` becomes "icon", `sound` "notification" and
    // `typeText` the decimal Type; then for types 1, 2, 79 and 98 `text` (and for some the icon and the
    // sound) are set and the result is true. Other types give false and leave `text` as it was.
    bool GetNotificationText(std::u16string& text, std::u16string& icon, std::u16string& sound,
                             std::u16string& typeText) const;
};
