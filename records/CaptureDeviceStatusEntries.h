#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/XMLElement.h"

// The entries that a capture device's status holds in its lists: media channels with their encoder
// settings and controls, port values, pan/tilt/zoom engines, target phones and recordings. Each entry
// has one Serialize (element, write) routine that writes into, or reads from, the element of its own
// list item. Reading never resets an entry: a missing child or attribute keeps the field, and an
// enumerated name that is not in its table keeps the value; a list (controls, locations ...) is
// emptied and refilled from its container, and comes back empty when the container is missing.
// Plain values; copying copies every member. One thread at a time.

// The head shared by video channels, audio channels and serial ports.
struct SMediaChannelStatus {
    bool Enable = true;
    bool Streaming = false;
    bool Variable = true;
    std::u16string Name;
    std::vector<std::u16string> Controls;  // the current value of each channel control, by position

    // Writes or reads the head's children: "qvx:Name", "qvx:Streaming", "qvx:Enable", "qvx:Variable"
    // and "qvx:Controls" (written only when Controls is not empty; always looked for when reading).
    void SerializeHead(CXMLElementRef element, bool write);

    bool operator==(const SMediaChannelStatus& other) const = default;
};

// One encoder's settings.
struct SEncoderParameters {
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t FrameRate = 0;
    int32_t RequestedFramerate = 0;
    int32_t Bitrate = 0;
    int32_t RequestedBitrate = 0;
    int32_t MaxVideoFrameRate = 0;
    int32_t CompressionAlgorithm = 0;  // compression algorithm number, written as its name
    std::vector<std::u16string> EncoderControls;

    // Writes or reads the settings as children of `element`: "qvx:ImageSize" (attributes "qvx:Width"
    // and "qvx:Height"), the rates, "qvx:CompressionAlgorithm" and "qvx:EncoderControls" (written only
    // when not empty).
    void Serialize(CXMLElementRef element, bool write);

    bool operator==(const SEncoderParameters& other) const = default;
};

// Signal states of a video input: 0 "Unknown", 1 "Missing", 2 "Detected" (the table is shared with
// the devices summary, records/DevicesSummaryMessage.h).
constexpr int32_t kSignalStateUnknown = 0;
constexpr int32_t kSignalStateMissing = 1;
constexpr int32_t kSignalStateDetected = 2;

// A video input channel ("qvx:VideoChannel").
struct SVideoChannelStatus : SMediaChannelStatus {
    SEncoderParameters Encoders[2];  // 0 live, 1 recording ("qvx:RecordingParameters")
    int32_t AudioChannel = -1;       // index of the attached audio channel, -1 for none
    bool Deinterlace = false;
    bool DisplayFrameText = false;
    bool WriteLocation = false;
    bool DetectMotion = false;
    bool MotionDetected = false;
    bool SyncFrames = false;
    bool UseSingleEncoder = true;
    int32_t SignalState = kSignalStateUnknown;  // attribute "qvx:SignalState", as its name

    void Serialize(CXMLElementRef element, bool write);

    bool operator==(const SVideoChannelStatus& other) const = default;
};

// An audio input or output channel ("qvx:AudioChannel").
struct SAudioChannelStatus : SMediaChannelStatus {
    int32_t SampleRate = 0;
    int32_t RequestedSampleRate = 0;
    int32_t EncodedSampleRate = 0;
    int32_t NumberOfChannels = 1;
    int32_t Bitrate = 0;
    int32_t RequestedBitrate = 0;
    int32_t ChannelSampleSize = 0;
    bool FilterNoise = false;
    bool EnableParallelInOut = false;
    int32_t CompressionAlgorithm = 0;

    void Serialize(CXMLElementRef element, bool write);

    bool operator==(const SAudioChannelStatus& other) const = default;
};

// A serial port ("qvx:SerialPort").
struct SSerialPortStatus : SMediaChannelStatus {
    int32_t BaudRate = 0;

    void Serialize(CXMLElementRef element, bool write);

    bool operator==(const SSerialPortStatus& other) const = default;
};

// An input or output port with its value ("qvx:InputPort" / "qvx:OutputPort": attributes "qvx:Name"
// and "qvx:Value").
struct SPortValue {
    int32_t Value = 0;
    std::u16string Name;

    void Serialize(CXMLElementRef element, bool write);

    bool operator==(const SPortValue& other) const = default;
};

// A stored camera preset ("qvx:PtzPreset": attributes "qvx:Number" and "qvx:Name").
struct SPtzPreset {
    int32_t Number = -1;  // -1: no number read
    std::u16string Name;

    bool operator==(const SPtzPreset& other) const = default;
};

// A pan/tilt/zoom engine ("qvx:PtzEngine").
struct SPtzEngineStatus {
    std::u16string Name;
    std::vector<std::u16string> Locations;  // names of the stored locations, by position
    std::vector<SPtzPreset> Presets;
    int32_t DefaultLocationIndex = -1;
    int32_t DefaultLocationTime = 0;

    void Serialize(CXMLElementRef element, bool write);

    bool operator==(const SPtzEngineStatus& other) const = default;
};

// A target phone of text messages ("qvx:PhoneEntry").
struct STargetPhoneEntry {
    std::u16string Name;
    std::u16string PhoneNumber;
    bool SendImage = false;

    void Serialize(CXMLElementRef element, bool write);

    bool operator==(const STargetPhoneEntry& other) const = default;
};

// A recording under way ("qvx:Recording").
struct SRecordingInfo {
    int32_t Identifier = -1;  // -1: no identifier read
    int32_t DeviceID = 0;
    int32_t VideoChannel = -1;  // channel indices, -1 for none
    int32_t AudioChannel = -1;
    bool Manual = false;

    void Serialize(CXMLElementRef element, bool write);

    bool operator==(const SRecordingInfo& other) const = default;
};

using RecordingsList = std::vector<SRecordingInfo>;

// The values of a control list as "qvx:Control" children of `container`, each with the attribute
// "qvx:Value", under the list rules (write replaces the children; read empties the list and refills
// it; an empty handle reads as the empty list).
void SerializeControlValues(CXMLElementRef container, bool write, std::vector<std::u16string>& values);

// The recordings as "qvx:Recording" children of `container` ("qvx:Recordings"), under the list rules.
void SerializeRecordingsList(CXMLElementRef container, bool write, RecordingsList& list);

// The Identifier of the first recording of that device and channels (and, when `manualOnly`, made
// manually); -1 when there is none.
int32_t FindRecordingIdentifier(const RecordingsList& list, int32_t deviceId, int32_t videoChannel,
                                int32_t audioChannel, bool manualOnly);

// Erases every recording that is not manual; the manual ones keep their order.
void RemoveAutomaticRecordings(RecordingsList& list);
