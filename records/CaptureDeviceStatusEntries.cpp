/*
 * Moves the entries of a device's status between memory and XML, with one routine per entry
 * serving both directions: the `write` flag is handed down through every helper, so reading and
 * writing use the same element and attribute names. Video, audio and serial-port entries first run
 * the shared head on their own element and then add their own fields beside it. Lists go through
 * SerializeRecordList, which gets a small callback for the content of one item. The last two
 * functions do no XML work and search or prune a recordings list in memory.
 */
#include "records/CaptureDeviceStatusEntries.h"

#include <algorithm>

#include "foundation/TraceFrame.h"
#include "records/DevicesSummaryMessage.h"
#include "records/XMLFieldHelpers.h"

namespace {

const char16_t* const kUri = kQvxNamespaceURI;

// A control list inside the child `containerName` of `element`: written only when not empty, always
// looked for when reading (a missing container empties the list).
void SerializeControlsChild(CXMLElementRef element, const char16_t* containerName, bool write,
                            std::vector<std::u16string>& values) {
    // The shortcut is for writing only. When reading, an empty `values` is the normal starting
    // point, and returning here would leave the list unfilled.
    if (write && values.empty()) return;
    // `write` also tells GetChild whether to create the container. When reading, a missing
    // container gives an empty handle, which SerializeControlValues turns into an empty list.
    SerializeControlValues(element.GetChild(containerName, kUri, write), write, values);
}

// Strings carried by the attribute `attributeName` of the children `itemName` of `container`.
void SerializeNamedItems(CXMLElementRef container, const char16_t* itemName, const char16_t* attributeName,
                         bool write, std::vector<std::u16string>& values) {
    // Position is the only identity these strings have, so item order must be kept. Controls "5"
    // and "7" become two "qvx:Control" items with "qvx:Value" 5 and then 7.
    SerializeRecordList(itemName, kUri, container, write, values,
                        [attributeName](std::u16string& value, CXMLElementRef item, bool w) {
                            SerializeAttributeText(item, attributeName, kUri, w, value);
                        });
}

}  // namespace

// Expects the container itself, not its parent, and has no shortcut for an empty list, so writing
// one still replaces whatever children the container had.
void SerializeControlValues(CXMLElementRef container, bool write, std::vector<std::u16string>& values) {
    TRACE_FRAME("CDSE::SCV");
    SerializeNamedItems(container, u"qvx:Control", u"qvx:Value", write, values);
}

void SerializeRecordingsList(CXMLElementRef container, bool write, RecordingsList& list) {
    TRACE_FRAME("CDSE::SRL");
    SerializeRecordList(u"qvx:Recording", kUri, container, write, list,
                        [](SRecordingInfo& entry, CXMLElementRef item, bool w) { entry.Serialize(item, w); });
}

// Works on the same element that the calling entry then fills with its own children, so an entry
// built on this head must not reuse these five child names.
void SMediaChannelStatus::SerializeHead(CXMLElementRef element, bool write) {
    TRACE_FRAME("MCS::SerH");
    SerializeChildText(element, u"qvx:Name", kUri, write, Name);
    SerializeChildBool(element, u"qvx:Streaming", kUri, write, Streaming);
    SerializeChildBool(element, u"qvx:Enable", kUri, write, Enable);
    SerializeChildBool(element, u"qvx:Variable", kUri, write, Variable);
    SerializeControlsChild(element, u"qvx:Controls", write, Controls);
}

// Runs on two kinds of element: the channel's own for the live encoder and
// "qvx:RecordingParameters" for the recording one. In the first case its children sit next to
// those of the head, which is why its control list is called "qvx:EncoderControls" and not
// "qvx:Controls".
void SEncoderParameters::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("EP::Ser");
    CXMLElementRef imageSize = element.GetChild(u"qvx:ImageSize", kUri, write);
    SerializeAttributeInt(imageSize, u"qvx:Width", kUri, write, Width);
    SerializeAttributeInt(imageSize, u"qvx:Height", kUri, write, Height);
    SerializeChildInt(element, u"qvx:Bitrate", kUri, write, Bitrate);
    SerializeChildInt(element, u"qvx:RequestedBitrate", kUri, write, RequestedBitrate);
    SerializeChildInt(element, u"qvx:FrameRate", kUri, write, FrameRate);
    SerializeChildInt(element, u"qvx:RequestedFramerate", kUri, write, RequestedFramerate);
    SerializeChildInt(element, u"qvx:MaxVideoFrameRate", kUri, write, MaxVideoFrameRate);
    SerializeEnumChild(element, u"qvx:CompressionAlgorithm", kUri, write, g_CompressionAlgorithms,
                       CompressionAlgorithm);
    SerializeControlsChild(element, u"qvx:EncoderControls", write, EncoderControls);
}

void SVideoChannelStatus::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("VCS::Ser");
    SerializeHead(element, write);
    // The live settings have no wrapper element: a "qvx:Bitrate" directly under the channel
    // belongs to encoder 0, and one under "qvx:RecordingParameters" to encoder 1.
    Encoders[0].Serialize(element, write);
    // Done whatever UseSingleEncoder holds, so the recording settings are kept in the XML even
    // while the channel runs on one encoder.
    Encoders[1].Serialize(element.GetChild(u"qvx:RecordingParameters", kUri, write), write);
    SerializeChildBool(element, u"qvx:Deinterlace", kUri, write, Deinterlace);
    SerializeChildBool(element, u"qvx:DisplayFrameText", kUri, write, DisplayFrameText);
    SerializeChildBool(element, u"qvx:DetectMotion", kUri, write, DetectMotion);
    SerializeChildBool(element, u"qvx:MotionDetected", kUri, write, MotionDetected);
    SerializeChildInt(element, u"qvx:AudioChannel", kUri, write, AudioChannel);
    SerializeChildBool(element, u"qvx:SyncFrames", kUri, write, SyncFrames);
    SerializeChildBool(element, u"qvx:UseSingleEncoder", kUri, write, UseSingleEncoder);
    SerializeChildBool(element, u"qvx:WriteLocation", kUri, write, WriteLocation);
    SerializeEnumAttribute(element, u"qvx:SignalState", kUri, write, g_SignalStateNames, SignalState);
}

void SAudioChannelStatus::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("ACS::Ser");
    SerializeHead(element, write);
    SerializeChildInt(element, u"qvx:Bitrate", kUri, write, Bitrate);
    SerializeChildInt(element, u"qvx:RequestedBitrate", kUri, write, RequestedBitrate);
    SerializeChildInt(element, u"qvx:SampleRate", kUri, write, SampleRate);
    SerializeChildInt(element, u"qvx:RequestedSampleRate", kUri, write, RequestedSampleRate);
    SerializeChildInt(element, u"qvx:EncodedSampleRate", kUri, write, EncodedSampleRate);
    SerializeChildInt(element, u"qvx:NumberOfChannels", kUri, write, NumberOfChannels);
    SerializeChildInt(element, u"qvx:ChannelSampleSize", kUri, write, ChannelSampleSize);
    SerializeChildBool(element, u"qvx:FilterNoise", kUri, write, FilterNoise);
    SerializeChildBool(element, u"qvx:EnableParallelInOut", kUri, write, EnableParallelInOut);
    SerializeEnumChild(element, u"qvx:CompressionAlgorithm", kUri, write, g_CompressionAlgorithms,
                       CompressionAlgorithm);
}

// A serial port carries the whole media head, including the streaming and variable flags, and adds
// just its baud rate.
void SSerialPortStatus::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("SPS::Ser");
    SerializeHead(element, write);
    SerializeChildInt(element, u"qvx:BaudRate", kUri, write, BaudRate);
}

void SPortValue::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("PV::Ser");
    SerializeAttributeText(element, u"qvx:Name", kUri, write, Name);
    SerializeAttributeInt(element, u"qvx:Value", kUri, write, Value);
}

void SPtzEngineStatus::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("PES::Ser");
    SerializeAttributeText(element, u"qvx:Name", kUri, write, Name);
    // Unlike the control lists, the location and preset containers are created on writing even
    // when their lists are empty.
    SerializeNamedItems(element.GetChild(u"qvx:PtzLocations", kUri, write), u"qvx:PtzLocation", u"qvx:Name",
                        write, Locations);
    // A preset carries its own number, which need not match its position: the first item may well
    // hold number 5. Locations have a name only and are told apart by position.
    SerializeRecordList(u"qvx:PtzPreset", kUri, element.GetChild(u"qvx:PtzPresets", kUri, write), write,
                        Presets, [](SPtzPreset& preset, CXMLElementRef item, bool w) {
                            SerializeAttributeInt(item, u"qvx:Number", kUri, w, preset.Number);
                            SerializeAttributeText(item, u"qvx:Name", kUri, w, preset.Name);
                        });
    // Written even when no default is set, so an index of -1 appears in the XML as such.
    CXMLElementRef defaultLocation = element.GetChild(u"qvx:DefaultLocation", kUri, write);
    SerializeAttributeInt(defaultLocation, u"qvx:Index", kUri, write, DefaultLocationIndex);
    SerializeAttributeInt(defaultLocation, u"qvx:Time", kUri, write, DefaultLocationTime);
}

void STargetPhoneEntry::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("TPE::Ser");
    SerializeAttributeText(element, u"qvx:Name", kUri, write, Name);
    SerializeAttributeText(element, u"qvx:PhoneNumber", kUri, write, PhoneNumber);
    SerializeAttributeBool(element, u"qvx:SendImage", kUri, write, SendImage);
}

void SRecordingInfo::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("RI::Ser");
    SerializeAttributeInt(element, u"qvx:Identifier", kUri, write, Identifier);
    SerializeAttributeBool(element, u"qvx:Manual", kUri, write, Manual);
    SerializeChildInt(element, u"qvx:DeviceID", kUri, write, DeviceID);
    // Each channel index sits in an attribute of its own child, and that child is written for -1
    // too. A recording of video channel 2 without sound gives "qvx:VideoChannel" with index 2 and
    // "qvx:AudioChannel" with index -1.
    SerializeAttributeInt(element.GetChild(u"qvx:VideoChannel", kUri, write), u"qvx:Index", kUri, write,
                          VideoChannel);
    SerializeAttributeInt(element.GetChild(u"qvx:AudioChannel", kUri, write), u"qvx:Index", kUri, write,
                          AudioChannel);
}

int32_t FindRecordingIdentifier(const RecordingsList& list, int32_t deviceId, int32_t videoChannel,
                                int32_t audioChannel, bool manualOnly) {
    TRACE_FRAME("RL::FRI");
    for (const SRecordingInfo& recording : list) {
        // Channels are compared exactly, so -1 matches only a recording without that channel and
        // is no wildcard. If identifier 12 is automatic and a later 15 is manual, both for the
        // same device and channels, the result is 12, or 15 with `manualOnly`.
        if (recording.DeviceID == deviceId && recording.VideoChannel == videoChannel &&
            recording.AudioChannel == audioChannel && (!manualOnly || recording.Manual)) {
            // A matching entry whose identifier was never read also gives -1, the same result as
            // no match.
            return recording.Identifier;
        }
    }
    return -1;
}

void RemoveAutomaticRecordings(RecordingsList& list) {
    TRACE_FRAME("RL::RAR");
    // Kept entries move forward to close the gaps, so indices, iterators and references taken
    // earlier no longer hold: in automatic, manual, automatic, manual, the entries at 1 and 3 end
    // up at 0 and 1.
    std::erase_if(list, [](const SRecordingInfo& recording) { return !recording.Manual; });
}
