#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "records/CaptureDeviceEvent.h"
#include "records/EnumNameTables.h"
#include "records/XMLAble.h"

// Start-up operation modes: 0 "Online", 1 "Offline", 2 "Broadcast Recording", 3 "Offline Recording",
// 4 "Low Power".
extern const SEnumName g_InitialOperationModeNames[5];
// Audio channel grouping: 0 "Fixed", 1 "Multiple Subchannels", 2 "Multiple Channels".
extern const SEnumName g_AudioChannelsGroupingNames[3];
// What a device does with a forwarded input stream's media: 0 "Disable", 1 "Forward As Is",
// 2 "Transcode", 3 "Native".
extern const SEnumName g_ProcessingActionNames[4];

// Coordinates of a motion-detection rectangle run from 0 to this value on both axes.
constexpr int32_t kVMDCoordinateMax = 10000;

// Motion detection of one video channel ("qvx:VMDChParams"). The presence bits say which optional
// parts are set; a part whose bit is clear is not written.
struct SVMDChannelParams {
    static constexpr uint32_t kRectangleSet = 0x1;
    static constexpr uint32_t kSpacialThresholdSet = 0x2;
    static constexpr uint32_t kLightThresholdSet = 0x4;

    uint32_t PresenceBits = 0;
    int32_t MotionSpacialThreshold = 5000;  // attribute, written only with kSpacialThresholdSet
    int32_t MotionLightThreshold = 5000;    // attribute, written only with kLightThresholdSet
    int32_t OutputPortIndex = -1;  // child "qvx:OutputPort" "qvx:Index"; the child is written only when >= 0
    int32_t DetectionValue = 1;    // "qvx:DetectionValue" of the same child
    // Child "qvx:RectZone", written only with kRectangleSet; the whole picture until one is set.
    int32_t XStart = 0;
    int32_t XEnd = kVMDCoordinateMax;
    int32_t YStart = 0;
    int32_t YEnd = kVMDCoordinateMax;

    // Reading sets a threshold's bit when its attribute is present and the rectangle's bit when
    // "qvx:RectZone" exists; it never clears a bit or a field.
    void Serialize(CXMLElementRef element, bool write);
    bool operator==(const SVMDChannelParams& other) const = default;
};

// Camera power and rotation of one video channel ("qvx:VideoChannel").
struct SVideoChannelRule {
    static constexpr uint32_t kCameraPowerPortSet = 0x1;

    uint32_t PresenceBits = 0;
    int32_t CameraPowerPortIndex = -1;  // written only with kCameraPowerPortSet
    int32_t PowerOnPortValue = 0;       // written only with kCameraPowerPortSet
    int32_t Rotation = 0;               // always written

    // Reading sets kCameraPowerPortSet when "qvx:CameraPowerPortIndex" is present, and only then
    // reads "qvx:PowerOnPortValue".
    void Serialize(CXMLElementRef element, bool write);
    bool operator==(const SVideoChannelRule& other) const = default;
};

// Temperature alarm limits of one named sensor ("qvx:TemperatureLimitsEntry").
struct STemperatureLimitsEntry {
    static constexpr uint32_t kMinimumSet = 0x1;
    static constexpr uint32_t kMaximumSet = 0x2;

    uint32_t PresenceBits = 0;
    std::u16string Name;
    int32_t MinimumTemperature = 0;  // written only with kMinimumSet; reading sets the bit when present
    int32_t MaximumTemperature = 0;  // written only with kMaximumSet; reading sets the bit when present

    void Serialize(CXMLElementRef element, bool write);
    bool operator==(const STemperatureLimitsEntry& other) const = default;
};

// A media stream the device sends to an outside address ("qvx:MediaOutputStream"). The password
// travels in the record as the device needs it; it is never logged.
struct SMediaOutputStream {
    bool Enable = false;
    std::u16string Name;
    std::u16string Address;
    std::u16string UserName;
    std::u16string Password;
    int32_t VideoChannel = -1;
    int32_t AudioChannel = -1;
    int32_t TransportProtocol = 0;  // 0 "Any", 1 "TCP", 2 "UDP"

    void Serialize(CXMLElementRef element, bool write);
    bool operator==(const SMediaOutputStream& other) const = default;
};

// A media stream the device takes in and forwards ("qvx:MediaInputStream").
struct SMediaInputStream {
    bool Enable = false;
    std::u16string Name;
    std::u16string Address;
    std::u16string UserName;
    std::u16string Password;
    int32_t VideoProcessingAction = 1;  // "qvx:ProcessingAction" of child "qvx:VideoChannel"
    int32_t AudioProcessingAction = 1;  // "qvx:ProcessingAction" of child "qvx:AudioChannel"

    void Serialize(CXMLElementRef element, bool write);
    bool operator==(const SMediaInputStream& other) const = default;
};

// A port the device forwards ("qvx:ForwardingRule").
struct SForwardingRule {
    std::u16string Address;
    int32_t PortNumber = 0;
    int32_t Protocol = 0;  // transport protocol: 0 "Any", 1 "TCP", 2 "UDP"

    void Serialize(CXMLElementRef element, bool write);
    bool operator==(const SForwardingRule& other) const = default;
};

// The public NTP server pool a device uses until it is told another.
inline constexpr char16_t kDefaultNTPServerAddress[] = u"pool.ntp.org";

// How a device keeps its clock ("qvx:Time").
struct STimeRules {
    bool NTPEnable = true;                 // "qvx:NTP" "qvx:Enable"
    bool NTPSynchronization = true;        // "qvx:Synchronization" "qvx:NTP"
    bool LocationSynchronization = false;  // "qvx:Synchronization"/"qvx:Location" "qvx:Enable"
    bool DST = false;                      // "qvx:Zone" "qvx:DST"
    std::u16string ZoneName;               // "qvx:Zone" "qvx:Name"
    std::u16string ServerAddress = kDefaultNTPServerAddress;  // "qvx:NTP" "qvx:ServerAddress"
    int32_t ZoneMinutes = 0;                                  // "qvx:Zone" "qvx:Minutes": offset from UTC

    bool operator==(const STimeRules& other) const = default;
};

// What a capture device is told to do on its own (record type code 5, element
// "qvx:CaptureDeviceRules"): text-message triggers, the distance trigger, motion detection, camera
// power and rotation, battery and temperature limits, audio grouping, start-up mode, forwarded media
// streams and ports, wake-up and clock keeping. The relay server keeps each device's last rules and
// follows the device's events with ApplyDeviceEvent.
//
// A plain value: copying copies every member. No lock of its own; one thread at a time. Index
// arguments are checked: a negative index or one at or past the end gives the stated failure and
// changes nothing.
class CCaptureDeviceRules final : public IXMLAble {
  public:
    // Every field takes the default written beside it; the lists are empty.
    CCaptureDeviceRules() = default;

    // Appends "qvx:CaptureDeviceRules" under `parent` and writes the full record.
    void ToXML(CXMLElementRef parent) override;
    // Reads the record (FromXMLWithTimePart without its result).
    void FromXML(CXMLElementRef element) override;
    int32_t GetBinaryData(const uint8_t**& ppBinaryData) override;
    int32_t GetType() override { return 5; }

    // Reads the record from `element` and returns true only when all seven attributes of the time
    // part were present; every other part is read either way. Never resets a field whose element or
    // attribute is missing, except the lists, which are replaced, and the MinPartialPower-set flag,
    // which becomes whether "qvx:MinPartialPower" was present.
    bool FromXMLWithTimePart(CXMLElementRef element);
    // Appends the short form used towards monitors: identification, streams, ports and the main part,
    // then "qvx:Time" with only "qvx:Zone"; no "qvx:LocalControl" and no "qvx:AudioChannelRules".
    void ToShortXML(CXMLElementRef parent);
    // Writes or reads the full record on `element`; returns the time-part result (always true when
    // writing).
    bool Serialize(CXMLElementRef element, bool write);

    // Every field to its default; the lists are emptied.
    void SetDefaults();

    bool GetMinPartialPower(double& value) const;
    void SetMinPartialPower(double value);
    void ClearMinPartialPower();
    STimeRules& GetTimeZoneRules() { return TimeRules; }

    // Stores a motion-detection rectangle and sets its bit; `enable` false clears the bit (true).
    // False when the rectangle is not 0 <= XStart < XEnd <= 10000 and 0 <= YStart < YEnd <= 10000.
    bool SetVMDRectangle(int32_t channel, bool enable, int32_t xStart, int32_t xEnd, int32_t yStart,
                         int32_t yEnd);
    // Store the threshold and set its bit; `enable` false clears the bit.
    bool SetVMDSpacialThreshold(int32_t channel, bool enable, int32_t value);
    bool SetVMDLightThreshold(int32_t channel, bool enable, int32_t value);
    bool SetVMDOutputPort(int32_t channel, int32_t portIndex, int32_t detectionValue);
    // A negative port index clears the camera-power bit; otherwise both values are stored and it is set.
    bool SetCameraPowerPort(int32_t channel, int32_t portIndex, int32_t powerOnValue);
    bool SetVideoRotation(int32_t channel, int32_t rotation);
    // The channel's rotation, -1 for a bad index.
    int32_t GetVideoRotation(int32_t channel) const;
    void ResetVideoRotations();

    // The limit of the entry named exactly `name`; false when there is none or its bit is clear.
    bool GetMinimumTemperature(const std::u16string& name, int32_t& value) const;
    bool GetMaximumTemperature(const std::u16string& name, int32_t& value) const;
    // Entry found: false when its bit is set with the same value, else stores the value, sets the bit
    // and gives true. No entry: with `create` appends one and gives true, else false.
    bool SetMinimumTemperature(const std::u16string& name, int32_t value, bool create);
    bool SetMaximumTemperature(const std::u16string& name, int32_t value, bool create);
    // Clear the bit of the named entry (nothing when there is none).
    void RemoveMinimumTemperature(const std::u16string& name);
    void RemoveMaximumTemperature(const std::u16string& name);

    bool GetMediaOutputStream(int32_t index, SMediaOutputStream& stream) const;
    // An index equal to the count appends, one within the list replaces; otherwise false.
    bool SetMediaOutputStream(int32_t index, const SMediaOutputStream& stream);
    bool RemoveMediaOutputStream(int32_t index);
    void RemoveAllMediaOutputStreams();

    // Enable of input stream [index]; false for a bad index.
    bool IsInputStreamEnabled(int32_t index) const;
    // The processing action of an enabled input stream; 0 when it is disabled or the index is bad.
    int32_t GetInputStreamVideoAction(int32_t index) const;
    int32_t GetInputStreamAudioAction(int32_t index) const;
    int32_t CountEnabledInputStreams() const;
    bool GetForwardingRule(int32_t index, SForwardingRule& rule) const;

    // Follows a device event (text-message flags, distance trigger, output streams, battery and
    // temperature limits, rotation, motion thresholds); other event types change nothing.
    void ApplyDeviceEvent(const SCaptureDeviceEvent& event);

    bool operator==(const CCaptureDeviceRules& other) const;

    int32_t DeviceID = 0;
    // "qvx:PhoneTextMessages": when the device sends a text message.
    bool SendOnContactAlarm = true;
    bool SendOnMotionDetection = true;
    bool SendOnLocationEvent = false;
    bool SendOnBatteryEvent = false;
    bool SendOnTemperatureEvent = false;
    bool Storage = false;      // send on storage events
    int32_t MinimalTime = 60;  // minimal time between text messages
    // "qvx:Location"/"qvx:CentralLocation": the distance trigger around a central location.
    double Latitude = 0.0;
    double Longitude = 0.0;
    int32_t Distance = 1000;
    bool DistanceTriggerEnable = false;
    bool DistanceTriggerActive = false;  // not in XML; follows device events
    std::vector<SVMDChannelParams> VMDChannels;
    std::vector<SVideoChannelRule> VideoChannelRules;
    int32_t AudioChannelsGrouping = 0;
    std::vector<SMediaOutputStream> MediaOutputStreams;
    std::vector<SMediaInputStream> MediaInputStreams;
    bool MinPartialPowerSet = false;
    double MinPartialPower = 0.3;  // "qvx:Battery" "qvx:MinPartialPower", written only while set
    std::vector<STemperatureLimitsEntry> TemperatureLimits;
    int32_t WakeupMinutes = -1;       // "qvx:Ports"/"qvx:PortWakeup" "qvx:Minutes"
    bool CellularModemEnable = true;  // ".../qvx:CellularModem" "qvx:Enable"
    std::vector<SForwardingRule> ForwardingRules;
    STimeRules TimeRules;
    bool LocalControlEnable = false;   // "qvx:LocalControl" "qvx:Enable"
    int32_t InitialOperationMode = 0;  // written and read only while LocalControlEnable is true

  private:
    void SerializeStreamsAndPorts(CXMLElementRef element, bool write);
    void SerializeMainPart(CXMLElementRef element, bool write);
    void SerializeLocalControl(CXMLElementRef element, bool write);
    bool SerializeTimePart(CXMLElementRef element, bool write);

    SVMDChannelParams* FindVMDChannel(int32_t channel);
    SVideoChannelRule* FindVideoChannelRule(int32_t channel);
    STemperatureLimitsEntry* FindTemperatureLimits(const std::u16string& name);
    const STemperatureLimitsEntry* FindTemperatureLimits(const std::u16string& name) const;
    bool SetTemperatureLimit(const std::u16string& name, int32_t value, bool create, bool maximum);
};
