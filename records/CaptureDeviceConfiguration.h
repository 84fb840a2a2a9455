#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "records/CaptureDeviceConfigEntries.h"
#include "records/EnumNameTables.h"
#include "records/XMLAble.h"

// Video rotation: 0 "No", 1 "Yes", 2 "Viewer Only", and the readable aliases 0 "False", 1 "True".
extern const SEnumName g_VideoRotationNames[5];
// Cellular modes: 0 "None", 1 "Base", 2 "Assisted".
extern const SEnumName g_CellularModeNames[3];

// What a capture device is and can do (record type code 3, element "qvx:CaptureDeviceConfig"): its
// identity and passwords, its channels, image sizes, sample rates and compression algorithms with their
// limits and defaults, its ports, PTZ engines and protocols, channel controls, web interfaces,
// diagnostic channels and feature flags. The element has three sections: device, capabilities and
// general; the relay server sends monitors only the first two (WriteDeviceSection).
//
// Reading never resets the record: a missing child or attribute, or an enumerated name that is not in
// its table, keeps the field; a list is replaced by what its container holds (emptied when the
// container is missing). A plain value: copying copies every member. One thread at a time.
class CCaptureDeviceConfiguration final : public IXMLAble {
  public:
    std::u16string DeviceModel;
    std::u16string SoftwareVersion;
    std::u16string Password;
    std::u16string HardwareID;
    std::u16string SMSCommandAuthCode;
    std::u16string ConfigPassword;
    std::u16string ProductName;
    int32_t DeviceID = 0;
    int32_t VideoChannelsQuantity = 0;
    int32_t AudioChannelsQuantity = 0;
    int32_t AudioOutChannelsQuantity = 0;
    int32_t AudioSubChannels = 2;
    int32_t AudioOutSubChannels = 2;
    int32_t SerialPortsQuantity = 0;
    SImageSizeInfo DefaultImageSize;
    std::vector<SImageSizeInfo> ImageSizes;
    std::vector<int32_t> VideoCompressionAlgorithms;
    std::vector<int32_t> AudioCompressionAlgorithms;
    int32_t DefaultVideoCompressionAlgorithm = 0;
    int32_t DefaultAudioCompressionAlgorithm = 0;
    int32_t MaxVideoBitrate = 0;
    int32_t MinAudioBitrate = 0;
    int32_t MaxAudioBitrate = 0;
    int32_t DefaultVideoBitrate = 0;
    int32_t DefaultAudioBitrate = 0;
    int32_t MaxVideoFrameRate = 0;
    int32_t DefaultVideoFrameRate = 0;
    int32_t DefaultAudioSampleRate = 0;
    int32_t DefaultNumberOfAudioChannels = 0;
    int32_t DefaultAudioChannelSampleSize = 0;
    int32_t InputPortsBaseAddress = 0;
    int32_t OutputPortsBaseAddress = 0;
    int32_t NumEncodersPerChannel = 1;
    int32_t ResetIndex = -1;
    int32_t PowerIndex = -1;
    int32_t CustomizationCode = 0;
    int32_t DefaultBaudRate = 0;
    bool DefaultInterlacedFrames = false;
    bool HasVideoFrameText = false;
    bool HasVisualMotionDetection = false;
    bool HasFrameSyncDetection = false;
    bool GPSEnable = false;
    bool GPSReset = false;
    bool CanDisableConsole = false;
    bool MotionEstimationEnable = false;
    bool StandaloneEnable = false;
    int32_t VideoRotation = 0;
    int32_t CellularMode = 0;
    std::vector<int32_t> AudioSampleRates;
    std::vector<SOutputPortInfo> OutputPorts;
    std::vector<SInputPortInfo> InputPorts;
    int32_t ProbeTime = 0;
    std::vector<std::u16string> PtzProtocols;
    int32_t PtzPortNumber = 0;
    int32_t PtzSerialComBaudRate = 0;
    int32_t MaxNumberOfPtzStoredLocations = 0;
    int32_t PtzProtocolIndex = 0;
    std::vector<SPtzEngineInfo> PtzEngines;
    std::vector<std::u16string> DiagnosticTypes;
    std::vector<SDeviceControlInfo> AudioControls;
    std::vector<SDeviceControlInfo> AudioOutControls;
    std::vector<SDeviceControlInfo> VideoControls;
    std::vector<SDeviceControlInfo> VideoEncoderControls;
    std::vector<SDeviceControlInfo> DeviceControls;
    std::vector<SWebInterfaceInfo> WebInterfaces;
    std::vector<SDiagnosticChannelInfo> DiagnosticChannels;
    int32_t Timestamp = 0;

    // Appends "qvx:CaptureDeviceConfig" under `parent` and writes all three sections.
    void ToXML(CXMLElementRef parent) override;
    // Reads all three sections from `element`.
    void FromXML(CXMLElementRef element) override;
    int32_t GetBinaryData(const uint8_t**& ppBinaryData) override;
    int32_t GetType() override { return 3; }

    // Appends "qvx:CaptureDeviceConfig" under `parent` with the device and capabilities sections only:
    // no SMS code, configuration password, product name, console flag, customization code, GPS, motion
    // estimation, port base addresses, probe time, reset and power indices or PTZ protocols.
    void WriteDeviceSection(CXMLElementRef parent);

    // Empties Password and SMSCommandAuthCode (ConfigPassword is kept); true when either was set.
    bool RemovePasswords();

    // Index of the first sample rate equal to `rate`, or -1.
    int32_t FindAudioSampleRateIndex(int32_t rate) const;
    // Index of the first image size with that width and height, or -1.
    int32_t FindImageSizeIndex(int32_t width, int32_t height) const;
    // Image size i; false (outputs untouched) when i is outside the list.
    bool GetImageSize(int32_t i, std::u16string& name, int32_t& width, int32_t& height,
                      int32_t& maxFrameRate) const;
    // When there are image sizes and none matches the default's width and height, the first one
    // becomes the default.
    void EnsureDefaultImageSize();
    // Input port i's default value or channel indices (the set is emptied first); false (outputs
    // untouched) when i is outside the list.
    bool GetInputPortDefaultValue(int32_t i, int32_t& value) const;
    bool GetInputPortVideoChannels(int32_t i, std::set<int32_t>& channels) const;
    bool GetInputPortAudioChannels(int32_t i, std::set<int32_t>& channels) const;
    // Web interface i's access level; false (output untouched) when i is outside the list.
    bool GetWebInterfaceAccessLevel(int32_t i, int32_t& level) const;
    // Index of the first web interface named exactly `name`, or -1.
    int32_t FindWebInterface(const std::u16string& name) const;
    bool HasVideoCompressionAlgorithm(int32_t algorithm) const;
    bool HasAudioCompressionAlgorithm(int32_t algorithm) const;

  private:
    void SerializeDeviceSection(CXMLElementRef element, bool write);
    void SerializeCapabilitiesSection(CXMLElementRef element, bool write);
    void SerializeGeneralSection(CXMLElementRef element, bool write);
};
