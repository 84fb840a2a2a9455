#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "records/BinaryPacketFields.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceStatusEntries.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/ChannelDescriptors.h"
#include "records/DevicesSummaryMessage.h"
#include "records/MonitorMessage.h"
#include "records/XMLAble.h"

// What a capture device has and what state it is in (record type code 4, element
// "qvx:CaptureDeviceStatus"): identity, media channels with their encoder settings, ports, serial
// ports, PTZ engines, recordings under way, text-message set-up, mobile connection and a few flags.
// A device keeps one as its own status; the relay server keeps each device's last one and keeps it
// current with ApplyDeviceEvent, ApplyMonitorMessage and ApplyChannelRatesPacket.
//
// List order is significant everywhere: channel, port and entry indices are list positions. Index
// arguments are checked: a negative index or one at or past the end gives the stated default and
// changes nothing. A plain value; no lock of its own; one thread at a time.
class CCaptureDeviceStatus final : public IXMLAble {
  public:
    // Every field takes the default written beside it; the lists are empty.
    CCaptureDeviceStatus() = default;

    // Appends "qvx:CaptureDeviceStatus" under `parent` and writes the record.
    void ToXML(CXMLElementRef parent) override;
    // Reads the record from `element` (its name is not checked). Missing children and attributes keep
    // their fields; every list is replaced by the element's (emptied when its container is missing).
    // Gives exactly what Serialize(element, false) gives, finding the element's children in one walk.
    void FromXML(CXMLElementRef element) override;
    // FromXML for a caller that has already read the element's "qvx:DeviceID" attribute (with
    // CXMLElementRef::GetAttributeInt) as `deviceID`: the same result, without reading it again.
    void FromXML(CXMLElementRef element, int32_t deviceID);
    int32_t GetBinaryData(const uint8_t**& ppBinaryData) override;
    int32_t GetType() override { return 4; }

    // Writes (write = true) or reads the record as the content of `element`.
    void Serialize(CXMLElementRef element, bool write);

    // Follows a device event (channel, port, serial-port, phone and connection changes); out-of-range
    // indices and other types change nothing.
    void ApplyDeviceEvent(const SCaptureDeviceEvent& event);
    // Follows a "Channel Rates Change" (15), "Channel Control Value Change" (14) or "Encoder Control
    // Value Change" (25) message; true when a field changed.
    bool ApplyMonitorMessage(const SMonitorMessage& message);
    // Follows a bptDeviceChannelValues packet: channel index, ValueA the encoder (0 live, 1 recording),
    // ValueB the bitrate and ValueC the frame rate (0 leaves a value alone). True when a field changed;
    // false for a packet of another type, a bad channel or encoder.
    bool ApplyChannelRatesPacket(const SBinaryPacketFields& packet);

    // Whether the channel of that media type (1 video, 2 audio, 7 audio out, 13 serial port) is enabled;
    // 9, 10 and 12 are always enabled; every other type gives false.
    bool IsMediaChannelEnabled(int32_t mediaType, int32_t index) const;

    // Video channel accessors; `encoder` is 0 (live) or 1 (recording), anything else gives the default.
    bool UsesSingleEncoder(int32_t i) const;  // true when absent
    int32_t GetVideoBitrate(int32_t i, int32_t encoder) const;
    int32_t GetVideoFrameRate(int32_t i, int32_t encoder) const;
    int32_t GetVideoRequestedFrameRate(int32_t i, int32_t encoder) const;
    bool GetVideoImageSize(int32_t i, int32_t encoder, int32_t& width, int32_t& height) const;
    int32_t GetVideoCompressionAlgorithm(int32_t i, int32_t encoder) const;
    // The algorithm's name (empty when the number has no row); false for a bad channel or encoder.
    bool GetVideoCompressionName(int32_t i, int32_t encoder, std::u16string& name) const;
    int32_t GetAttachedAudioChannel(int32_t i) const;  // -1 when absent
    bool IsVideoChannelEnabled(int32_t i) const;
    bool IsVideoChannelStreaming(int32_t i) const;
    bool IsMotionDetectionEnabled(int32_t i) const;
    bool IsMotionDetected(int32_t i) const;
    bool GetVideoChannelName(int32_t i, std::u16string& name) const;
    // Fills the descriptor from encoder `encoder` (encoder 0 when the channel uses a single encoder).
    bool GetVideoChannelInfo(int32_t i, int32_t encoder, SVideoChannelInfo& info) const;

    bool IsAudioChannelEnabled(int32_t i) const;
    int32_t GetAudioBitrate(int32_t i) const;
    int32_t GetAudioSampleRate(int32_t i) const;
    int32_t GetAudioNumberOfChannels(int32_t i) const;
    int32_t GetAudioCompressionAlgorithm(int32_t i) const;
    bool GetAudioCompressionName(int32_t i, std::u16string& name) const;
    bool GetAudioChannelName(int32_t i, std::u16string& name) const;
    bool GetAudioOutChannelName(int32_t i, std::u16string& name) const;
    bool GetAudioChannelInfo(int32_t i, SAudioChannelInfo& info) const;
    bool IsAudioOutChannelEnabled(int32_t i) const;

    bool IsSerialPortEnabled(int32_t i) const;
    int32_t GetSerialPortBaudRate(int32_t i) const;
    bool GetInputPort(int32_t i, int32_t& value, std::u16string& name) const;
    bool GetPhoneEntry(int32_t i, std::u16string& name, std::u16string& number, bool& sendImage) const;

    // Appends one device entry to `summary`'s list, built from this status, the device's configuration
    // (default values of its input ports) and its status extension (battery). Input ports are listed
    // from position 0 for as long as both the status and the configuration have a port there.
    void FillDeviceSummary(const CCaptureDeviceConfiguration& configuration,
                           const CCaptureDeviceStatusExtension& extension,
                           SDevicesSummaryMessage& summary) const;

    bool operator==(const CCaptureDeviceStatus& other) const;

    int32_t DeviceID = 0;
    std::u16string Name;
    std::vector<std::u16string> Controls;  // values of the device's general controls
    std::vector<SVideoChannelStatus> VideoChannels;
    std::vector<SAudioChannelStatus> AudioChannels;
    std::vector<SAudioChannelStatus> AudioOutChannels;
    std::vector<SSerialPortStatus> SerialPorts;
    RecordingsList Recordings;
    std::vector<SPortValue> InputPorts;
    std::vector<SPortValue> OutputPorts;
    std::vector<SPtzEngineStatus> PtzEngines;
    std::vector<STargetPhoneEntry> PhoneEntries;
    std::u16string PhoneText;
    std::u16string ConnectionTechnology;
    std::u16string ProviderName;
    std::u16string ModemIMEI;
    int32_t MaxPacketSize = 1000;     // largest data size of a media packet
    int32_t VideoDefaultChannel = 0;  // -1 for none
    int32_t AudioDefaultChannel = 0;  // -1 for none; kept in memory only, never in XML
    int32_t RestartPeriod = 0;
    bool GPSActive = false;
    bool HasRecordableStorage = false;
    bool PhoneTextActive = false;
    bool PhoneTextEnable = false;
    bool CanSleep = false;
    bool PortWakeup = false;

  private:
    // FromXML without the device id.
    void ReadContent(CXMLElementRef element);
};
