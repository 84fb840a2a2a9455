/*
 * Holds one capture device's reported state, moves it to and from XML, and answers queries about
 * it. ToXML writes through Serialize, while both FromXML forms read through ReadContent, so the
 * two must agree on the fields of the record. After that, ApplyDeviceEvent, ApplyMonitorMessage
 * and ApplyChannelRatesPacket change the same members in place, and the getters read them. A
 * channel or port is known by its position in its list, and these methods look the position up
 * before touching an entry. FillDeviceSummary condenses the state, with figures from the
 * configuration and the status extension, into one entry of a summary message.
 */
#include "records/CaptureDeviceStatus.h"

#include <string_view>
#include <tuple>

#include "foundation/TraceFrame.h"
#include "foundation/XMLChildren.h"
#include "records/RecordLists.h"
#include "records/XMLFieldHelpers.h"

namespace {

// Namespace handed to the helpers along with the prefixed names. Reading and writing must use the
// same one, or an attribute written here would not be found again.
const char16_t* const kUri = kQvxNamespaceURI;

// Media type numbers the status answers for.
enum : int32_t {
    kMediaVideo = 1,
    kMediaAudio = 2,
    kMediaAudioOut = 7,
    kMediaECGStream = 9,
    kMediaDiagnosticStream = 10,
    kMediaGeneral = 11,
    kMediaTemperature = 12,
    kMediaSerialPort = 13,
};


// Low 32 bits of an event's 64-bit value, as the fields that take it are 32 bits wide.
int32_t Low32(int64_t value) {
    // The upper half is dropped: 4294967297 (2^32 + 1) becomes 1, and 4294967295 becomes -1.
    return static_cast<int32_t>(value);
}

// Stores `value` in `field`; true when it changed.
bool Assign(std::u16string& field, const std::u16string& value) {
    // Comparing first is what lets the result mean "changed"; SetControl passes it on, and
    // ApplyMonitorMessage returns it to its caller.
    if (field == value) return false;
    field = value;
    return true;
}

// The control list's entry at `control` takes `value`; true when it changed.
bool SetControl(std::vector<std::u16string>& controls, int32_t control, const std::u16string& value) {
    // False covers two cases that the caller cannot tell apart: there is no control at that
    // position, or it already holds this text. The list is never extended.
    std::u16string* entry = EntryAt(controls, control);
    return entry != nullptr && Assign(*entry, value);
}

// A rate (frame rate or bitrate) taken only when it is at least 1 and differs.
bool TakeRate(int32_t& field, int64_t value) {
    // The parameter is 64 bits wide so that an unsigned 32-bit number above INT32_MAX arrives as a
    // large positive value and is refused; 3000000000 leaves the field alone instead of turning it
    // negative. Zero and negative values are refused too, so a message can leave a rate out by
    // sending 0.
    if (value < 1 || value > INT32_MAX || field == value) return false;
    field = static_cast<int32_t>(value);
    return true;
}

// A number without a name in the table must not come back as a null pointer, because the callers
// assign the result to a std::u16string, and doing that with null is undefined behaviour.
const char16_t* CompressionName(int32_t algorithm) {
    const char16_t* name = FindEnumName(g_CompressionAlgorithms, algorithm);
    return name == nullptr ? u"" : name;
}

}  // namespace

// Appends a new element under the parent on each call; calling twice gives two records. Nothing is
// written when the new element's handle is not valid.
void CCaptureDeviceStatus::ToXML(CXMLElementRef parent) {
    TRACE_FRAME("CDS::ToXML");
    CXMLElementRef element = parent.AddChild(u"qvx:CaptureDeviceStatus", kUri);
    if (element.IsValid()) Serialize(element, true);
}

namespace {

// The status element's children that the read looks at, found in one walk (see FromXML).
enum EStatusChild : size_t {
    // These values index both kStatusChildNames and the array of found nodes in ReadContent. A new
    // child goes before kStatusChildren, which must stay last because it is the count.
    kName,
    kInputPorts,
    kOutputPorts,
    kModem,
    kRestartPeriod,
    kVideoChannels,
    kAudioChannels,
    kAudioOutChannels,
    kSerialPorts,
    kMediaRecorderStatus,
    kPtzEngines,
    kStreaming,
    kGPS,
    kPhoneTextMessages,
    kConnection,
    kControls,
    kStatusChildren
};
// The name at position n belongs to enumerator n: kGPS is 12, and position 12 holds "qvx:GPS". The
// order here must follow the enum, since a swapped pair would compile and then read one part from
// the other's element. The array size catches a surplus name but not a missing one.
constexpr std::u16string_view kStatusChildNames[kStatusChildren] = {
    u"qvx:Name",          u"qvx:InputPorts",       u"qvx:OutputPorts",       u"qvx:Modem",
    u"qvx:RestartPeriod", u"qvx:VideoChannels",    u"qvx:AudioChannels",     u"qvx:AudioOutChannels",
    u"qvx:SerialPorts",   u"qvx:MediaRecorderStatus", u"qvx:PtzEngines",     u"qvx:Streaming",
    u"qvx:GPS",           u"qvx:PhoneTextMessages", u"qvx:Connection",       u"qvx:Controls",
};

}  // namespace

// Takes the device number from the record itself. ReadContent does not read it, so this line is
// the only place where this form sets DeviceID.
void CCaptureDeviceStatus::FromXML(CXMLElementRef e) {
    TRACE_FRAME("CDS::FromXML");
    SerializeAttributeInt(e, u"qvx:DeviceID", kUri, false, DeviceID);
    ReadContent(e);
}

// For a caller that already knows the device number: the given one is stored and the record's own
// "qvx:DeviceID" is not looked at. With an invalid element DeviceID keeps its former value.
void CCaptureDeviceStatus::FromXML(CXMLElementRef e, int32_t deviceID) {
    TRACE_FRAME("CDS::FromXMLId");
    if (e.IsValid()) DeviceID = deviceID;
    ReadContent(e);
}

// Both FromXML forms end here, after dealing with DeviceID. Reading into a status that is already
// filled mixes old and new: a single value whose element is missing stays as it was, while a list
// whose element is missing becomes empty. A caller that wants a fresh result must start from a
// fresh object.
void CCaptureDeviceStatus::ReadContent(CXMLElementRef e) {
    // Serialize(e, false) field for field, with the status element's children found in one walk
    // instead of one search by name per field: each child handle below is what e.GetChild(name,
    // uri, false) gives (the first child of that exact name, or the empty handle). The helpers read
    // nothing from an empty handle, so a missing part is skipped without calling them; its lists are
    // emptied, as the list helper empties them.
    CXMLNode* found[kStatusChildren];
    // One pass fills a node for each EStatusChild, null where the element is absent. The later
    // tests on found[...] depend on this having run first.
    FindXMLChildren(e.GetNode(), kStatusChildNames, found);
    const auto child = [&found](EStatusChild which) { return CXMLElementRef(found[which]); };
    // Reads one list, or empties it when its parent element is absent. The clear keeps entries of
    // an earlier read from staying behind: three input ports known before and no "qvx:InputPorts"
    // now must give none, not three.
    const auto entries = [&found](const char16_t* itemName, EStatusChild which, auto& list) {
        if (found[which] == nullptr) {
            list.clear();
        } else {
            SerializeEntries(itemName, CXMLElementRef(found[which]), false, list);
        }
    };
    // Named so that the calls below look like those in Serialize and the two can be compared line
    // by line.
    const bool w = false;
    // These two are attributes of the status element itself, not of a child, so they hang on the
    // validity of the element and not on the found array.
    if (e.IsValid()) {
        SerializeAttributeBool(e, u"qvx:CanSleep", kUri, w, CanSleep);
        SerializeAttributeBool(e, u"qvx:PortWakeup", kUri, w, PortWakeup);
    }
    child(kName).GetText(Name);
    entries(u"qvx:InputPort", kInputPorts, InputPorts);
    entries(u"qvx:OutputPort", kOutputPorts, OutputPorts);
    if (found[kModem]) SerializeAttributeText(child(kModem), u"qvx:IMEI", kUri, w, ModemIMEI);
    child(kRestartPeriod).GetTextInt(RestartPeriod);

    // "qvx:VideoChannels" carries both the default channel, as an attribute, and the channel
    // entries, so it is consulted twice. When it is absent the default channel keeps its value but
    // the list is emptied.
    if (found[kVideoChannels])
        SerializeAttributeInt(child(kVideoChannels), u"qvx:DefaultChannel", kUri, w, VideoDefaultChannel);
    entries(u"qvx:VideoChannel", kVideoChannels, VideoChannels);
    entries(u"qvx:AudioChannel", kAudioChannels, AudioChannels);
    // Entries of both audio directions are named "qvx:AudioChannel"; only the parent element tells
    // an output channel from an input channel.
    entries(u"qvx:AudioChannel", kAudioOutChannels, AudioOutChannels);
    entries(u"qvx:SerialPort", kSerialPorts, SerialPorts);

    if (const CXMLElementRef recorder = child(kMediaRecorderStatus); recorder.IsValid()) {
        SerializeAttributeBool(recorder, u"qvx:HasRecordableStorage", kUri, w, HasRecordableStorage);
        SerializeRecordingsList(recorder.FindChild(u"qvx:Recordings"), w, Recordings);
    } else {
        // HasRecordableStorage is left as it was in this branch; only the list is reset.
        Recordings.clear();
    }

    entries(u"qvx:PtzEngine", kPtzEngines, PtzEngines);
    if (found[kStreaming]) SerializeChildInt(child(kStreaming), u"qvx:MaxPacketSize", kUri, w, MaxPacketSize);
    if (found[kGPS]) SerializeChildBool(child(kGPS), u"qvx:Active", kUri, w, GPSActive);

    if (const CXMLElementRef phone = child(kPhoneTextMessages); phone.IsValid()) {
        SerializeAttributeBool(phone, u"qvx:Active", kUri, w, PhoneTextActive);
        SerializeAttributeBool(phone, u"qvx:Enable", kUri, w, PhoneTextEnable);
        SerializeAttributeText(phone, u"qvx:Text", kUri, w, PhoneText);
        // The phone entries lie directly under "qvx:PhoneTextMessages", next to its attributes,
        // with no list element between, so the same handle is passed as their parent.
        SerializeEntries(u"qvx:PhoneEntry", phone, w, PhoneEntries);
    } else {
        PhoneEntries.clear();
    }

    if (const CXMLElementRef connection = child(kConnection); connection.IsValid()) {
        SerializeAttributeText(connection, u"qvx:Technology", kUri, w, ConnectionTechnology);
        SerializeAttributeText(connection.FindChild(u"qvx:Provider"), u"qvx:Name", kUri, w, ProviderName);
    }
    if (found[kControls]) {
        SerializeControlValues(child(kControls), w, Controls);
    } else {
        Controls.clear();
    }
}

// This record has no binary part: the count is 0 and the caller's pointer is left untouched.
int32_t CCaptureDeviceStatus::GetBinaryData(const uint8_t**& /*ppBinaryData*/) {
    return 0;
}

// One routine describes the layout for both directions, with the flag passed down to each helper.
// FromXML does not come through here, so a field added to this list must be added to ReadContent
// as well or it will be written and then ignored on reading. AudioDefaultChannel is not part of
// the layout; it changes only through device event 11.
void CCaptureDeviceStatus::Serialize(CXMLElementRef e, bool write) {
    TRACE_FRAME("CDS::Ser");
    const bool w = write;
    SerializeAttributeInt(e, u"qvx:DeviceID", kUri, w, DeviceID);
    SerializeChildText(e, u"qvx:Name", kUri, w, Name);
    SerializeEntries(u"qvx:InputPort", e.GetChild(u"qvx:InputPorts", kUri, w), w, InputPorts);
    SerializeEntries(u"qvx:OutputPort", e.GetChild(u"qvx:OutputPorts", kUri, w), w, OutputPorts);
    SerializeAttributeText(e.GetChild(u"qvx:Modem", kUri, w), u"qvx:IMEI", kUri, w, ModemIMEI);
    SerializeChildInt(e, u"qvx:RestartPeriod", kUri, w, RestartPeriod);
    SerializeAttributeBool(e, u"qvx:CanSleep", kUri, w, CanSleep);

    // The handle is kept because the attribute and the entries must land on the same element; the
    // recorder, phone and connection handles below are kept for the same reason.
    CXMLElementRef video = e.GetChild(u"qvx:VideoChannels", kUri, w);
    SerializeAttributeInt(video, u"qvx:DefaultChannel", kUri, w, VideoDefaultChannel);
    SerializeEntries(u"qvx:VideoChannel", video, w, VideoChannels);
    SerializeEntries(u"qvx:AudioChannel", e.GetChild(u"qvx:AudioChannels", kUri, w), w, AudioChannels);
    SerializeEntries(u"qvx:AudioChannel", e.GetChild(u"qvx:AudioOutChannels", kUri, w), w, AudioOutChannels);
    SerializeEntries(u"qvx:SerialPort", e.GetChild(u"qvx:SerialPorts", kUri, w), w, SerialPorts);

    CXMLElementRef recorder = e.GetChild(u"qvx:MediaRecorderStatus", kUri, w);
    SerializeAttributeBool(recorder, u"qvx:HasRecordableStorage", kUri, w, HasRecordableStorage);
    SerializeRecordingsList(recorder.GetChild(u"qvx:Recordings", kUri, w), w, Recordings);

    SerializeEntries(u"qvx:PtzEngine", e.GetChild(u"qvx:PtzEngines", kUri, w), w, PtzEngines);
    SerializeChildInt(e.GetChild(u"qvx:Streaming", kUri, w), u"qvx:MaxPacketSize", kUri, w, MaxPacketSize);
    SerializeChildBool(e.GetChild(u"qvx:GPS", kUri, w), u"qvx:Active", kUri, w, GPSActive);

    CXMLElementRef phone = e.GetChild(u"qvx:PhoneTextMessages", kUri, w);
    SerializeAttributeBool(phone, u"qvx:Active", kUri, w, PhoneTextActive);
    SerializeAttributeBool(phone, u"qvx:Enable", kUri, w, PhoneTextEnable);
    SerializeAttributeText(phone, u"qvx:Text", kUri, w, PhoneText);
    SerializeEntries(u"qvx:PhoneEntry", phone, w, PhoneEntries);

    CXMLElementRef connection = e.GetChild(u"qvx:Connection", kUri, w);
    SerializeAttributeText(connection, u"qvx:Technology", kUri, w, ConnectionTechnology);
    SerializeAttributeText(connection.GetChild(u"qvx:Provider", kUri, w), u"qvx:Name", kUri, w, ProviderName);
    SerializeAttributeBool(e, u"qvx:PortWakeup", kUri, w, PortWakeup);
    SerializeControlValues(e.GetChild(u"qvx:Controls", kUri, w), w, Controls);
}

// Copies one event into the field it concerns. The event's Index selects the list position, and
// its Value or Name supplies the new content. An event for a position this status does not have,
// or of a type without a case, changes nothing, and the caller is not told.
void CCaptureDeviceStatus::ApplyDeviceEvent(const SCaptureDeviceEvent& event) {
    TRACE_FRAME("CDS::ApplyDE");
    // Tests all 64 bits, unlike the line after it: a Value of 4294967296 gives true here but 0 as
    // the 32-bit number.
    const bool flag = event.Value != 0;
    const int32_t value = Low32(event.Value);
    const std::u16string& text = event.Name;
    const int32_t i = event.Index;
    // The same index is looked up in six lists before the type is known, so most of these pointers
    // mean nothing for a given event, and each case tests only its own. They stay valid throughout
    // the switch because no case adds to or removes from these six lists.
    SVideoChannelStatus* video = EntryAt(VideoChannels, i);
    SAudioChannelStatus* audio = EntryAt(AudioChannels, i);
    SAudioChannelStatus* audioOut = EntryAt(AudioOutChannels, i);
    SSerialPortStatus* serial = EntryAt(SerialPorts, i);
    SPortValue* input = EntryAt(InputPorts, i);
    SPortValue* output = EntryAt(OutputPorts, i);

    switch (event.Type) {
        case 1:  // Active Location Existence
            GPSActive = flag;
            break;
        case 2:  // Audio Bitrate Change
            if (audio) audio->Bitrate = value;
            break;
        case 3:  // Audio Channel Enabled
            if (audio) audio->Enable = flag;
            break;
        case 4:  // Audio Channel Name Change
            if (audio) audio->Name = text;
            break;
        case 5:  // Audio Channel Open
            if (audio) audio->Streaming = flag;
            break;
        case 7:  // Audio Sample Rate Change
            if (audio) audio->SampleRate = value;
            break;
        case 8:  // Audio Encoded Sample Rate Change
            if (audio) audio->EncodedSampleRate = value;
            break;
        case 9:  // Audio Number of Channels Change
            if (audio) audio->NumberOfChannels = value;
            break;
        case 10:  // Audio to Video Channel Attachment
            // Here the index names the video channel and the value names the audio channel
            // attached to it; GetAttachedAudioChannel returns the number as stored.
            if (video) video->AudioChannel = value;
            break;
        case 11:  // Audio Default Channel Change
            // Minus one is accepted besides the real positions. The size is cast to a signed type
            // because in an unsigned comparison -1 would turn into a huge number and be rejected.
            // With an empty list only -1 passes; with two channels -1, 0 and 1 do.
            if (i >= -1 && i < static_cast<int64_t>(AudioChannels.size())) AudioDefaultChannel = i;
            break;
        case 12:  // Audio Out Bitrate Change
            if (audioOut) audioOut->Bitrate = value;
            break;
        case 13:  // Audio Out Channel Enabled
            if (audioOut) audioOut->Enable = flag;
            break;
        case 14:  // Audio Out Channel Name Change
            if (audioOut) audioOut->Name = text;
            break;
        case 15:  // Audio Out Channel Open
            if (audioOut) audioOut->Streaming = flag;
            break;
        case 17:  // Audio Out Sample Rate Change
            if (audioOut) audioOut->SampleRate = value;
            break;
        case 18:  // Audio Out Number of Channels Change
            if (audioOut) audioOut->NumberOfChannels = value;
            break;
        case 23:  // Connection Technology Change
            ConnectionTechnology = text;
            break;
        case 24:  // Connection Provider Name
            ProviderName = text;
            break;
        case 29:  // Device Rename
            Name = text;
            break;
        case 35:  // Input Port Rename
            if (input) input->Name = text;
            break;
        case 36:  // Input Port Value Set
            if (input) input->Value = value;
            break;
        case 41:  // Max Packet Data Size Change
            MaxPacketSize = value;
            break;
        case 48:  // Phone Text Message Change
            PhoneText = text;
            break;
        case 49:  // Phone Text Sending Enable
            PhoneTextEnable = flag;
            break;
        case 50:  // Phone Text Sending Possible
            PhoneTextActive = flag;
            break;
        case 52:  // Serial port enable
            if (serial) serial->Enable = flag;
            break;
        case 53:  // Serial port open
            if (serial) serial->Streaming = flag;
            break;
        case 54:  // Serial port name change
            if (serial) serial->Name = text;
            break;
        case 55:  // Serial port baud rate change
            if (serial) serial->BaudRate = value;
            break;
        case 63:  // Recordable Storage Existence
            HasRecordableStorage = flag;
            break;
        case 64:  // Restart Period Change
            // The sign is tested on the full 64-bit value, so a negative period leaves the present
            // one in force.
            if (event.Value >= 0) RestartPeriod = value;
            break;
        case 65:  // Target Phone Text Entry Removed
            // The lookup guards the erase, which is undefined behaviour for a position outside the
            // list. Later entries move down by one: after removing entry 1 of three, the former
            // entry 2 answers to index 1, so indexes held from before no longer fit.
            if (EntryAt(PhoneEntries, i) != nullptr) PhoneEntries.erase(PhoneEntries.begin() + i);
            break;
        case 66:  // Video Channel Enabled
            if (video) video->Enable = flag;
            break;
        case 67:  // Video Channel Name Change
            if (video) video->Name = text;
            break;
        case 68:  // Video Channel Open
            if (video) video->Streaming = flag;
            break;
        case 70:  // Video Bitrate Change
            // Device events set the rates of the first encoder only, and set the requested rate
            // together with the actual one. ApplyMonitorMessage and ApplyChannelRatesPacket can
            // reach either encoder but leave the requested rates alone.
            if (video) video->Encoders[0].Bitrate = video->Encoders[0].RequestedBitrate = value;
            break;
        case 71:  // Video Framerate Change
            if (video) video->Encoders[0].FrameRate = video->Encoders[0].RequestedFramerate = value;
            break;
        case 73:  // Video Signal State
            // The state arrives as text and is kept as a number, so it is looked up in the name
            // table and not taken from the event's value.
            if (video) FindEnumValue(g_SignalStateNames, text, video->SignalState);
            break;
        case 75:  // Visual Motion Detected
            if (video) video->MotionDetected = flag;
            break;
        case 76:  // Visual Motion Detection Enabled
            if (video) video->DetectMotion = flag;
            break;
        case 77:  // Video Default Channel Change
            // Same range rule as for the audio default channel: -1 or an existing position.
            if (i >= -1 && i < static_cast<int64_t>(VideoChannels.size())) VideoDefaultChannel = i;
            break;
        case 80:  // Output Port Rename
            if (output) output->Name = text;
            break;
        case 81:  // Output Port Value Set
            if (output) output->Value = value;
            break;
        default:
            break;
    }
}

// Returns true only when something in this status really changed, so a repeated message gives
// false, as does one for an unknown channel or type. Rate messages finish inside their case; both
// kinds of control message only choose a list in the switch and share the store at the end.
bool CCaptureDeviceStatus::ApplyMonitorMessage(const SMonitorMessage& message) {
    TRACE_FRAME("CDS::ApplyMM");
    std::vector<std::u16string>* controls = nullptr;
    switch (message.Type) {
        case kMonitorMessageChannelRatesChange: {
            if (message.MediaType != kMediaVideo) return false;
            SVideoChannelStatus* video = EntryAt(VideoChannels, message.Index);
            // The destination is used as an index into the channel's two encoders, so anything but
            // 0 or 1 must be turned away before the access below.
            if (video == nullptr || message.MediaStreamDestination < 0 ||
                message.MediaStreamDestination > 1) {
                return false;
            }
            SEncoderParameters& encoder = video->Encoders[message.MediaStreamDestination];
            // Both results are computed before they are combined; writing the calls straight into
            // the || would skip the bitrate whenever the frame rate had changed. With 25 and 500
            // stored, a message with 25 and 800 gives false and true, stores 800 and returns true.
            const bool frameRate = TakeRate(encoder.FrameRate, message.FrameRate);
            const bool bitrate = TakeRate(encoder.Bitrate, message.Bitrate);
            return frameRate || bitrate;
        }
        case kMonitorMessageEncoderControlValueChange: {
            if (message.MediaType != kMediaVideo) return false;
            SVideoChannelStatus* video = EntryAt(VideoChannels, message.Index);
            if (video == nullptr || message.MediaStreamDestination < 0 ||
                message.MediaStreamDestination > 1) {
                return false;
            }
            // Each encoder has a control list of its own, separate from the channel's Controls
            // used by the next case.
            controls = &video->Encoders[message.MediaStreamDestination].EncoderControls;
            break;
        }
        case kMonitorMessageChannelControlValueChange:
            switch (message.MediaType) {
                case kMediaVideo:
                    if (SVideoChannelStatus* video = EntryAt(VideoChannels, message.Index))
                        controls = &video->Controls;
                    break;
                case kMediaAudio:
                    if (SAudioChannelStatus* audio = EntryAt(AudioChannels, message.Index))
                        controls = &audio->Controls;
                    break;
                case kMediaAudioOut:
                    if (SAudioChannelStatus* out = EntryAt(AudioOutChannels, message.Index))
                        controls = &out->Controls;
                    break;
                case kMediaGeneral:
                    // General controls belong to the device as a whole, so the message's Index is
                    // not looked at.
                    controls = &Controls;
                    break;
                default:
                    break;
            }
            break;
        default:
            return false;
    }
    // The pointer is still null when the channel was not found or its media type has no control
    // list here.
    return controls != nullptr && SetControl(*controls, message.Control, message.ValueText);
}

// The packet counterpart of the rates message in ApplyMonitorMessage, with the same meaning of the
// result. ValueA selects the encoder, ValueB is the bitrate and ValueC the frame rate. Each rate
// is judged separately, so a bitrate of 0 does not stop a valid frame rate from being stored.
bool CCaptureDeviceStatus::ApplyChannelRatesPacket(const SBinaryPacketFields& packet) {
    TRACE_FRAME("CDS::ApplyCRP");
    if (packet.m_bptPacketType != bptDeviceChannelValues || packet.ValueA > 1) return false;
    // Must come before the indexing below, as operator[] on a vector does no range check.
    if (packet.Channel >= VideoChannels.size()) return false;
    SEncoderParameters& encoder = VideoChannels[packet.Channel].Encoders[packet.ValueA];
    // Wire values are unsigned; one that does not fit the signed field is not a rate.
    const bool bitrate = TakeRate(encoder.Bitrate, packet.ValueB);
    const bool frameRate = TakeRate(encoder.FrameRate, packet.ValueC);
    return bitrate || frameRate;
}

// Sends the question to the list that belongs to the media type. A position outside that list
// counts as not enabled.
bool CCaptureDeviceStatus::IsMediaChannelEnabled(int32_t mediaType, int32_t index) const {
    switch (mediaType) {
        case kMediaVideo:
            return IsVideoChannelEnabled(index);
        case kMediaAudio:
            return IsAudioChannelEnabled(index);
        case kMediaAudioOut:
            return IsAudioOutChannelEnabled(index);
        case kMediaSerialPort:
            return IsSerialPortEnabled(index);
        // No enable flag is consulted for these three types: the answer is true for any index,
        // even a negative one. General media and unknown numbers fall to the default and give
        // false.
        case kMediaECGStream:
        case kMediaDiagnosticStream:
        case kMediaTemperature:
            return true;
        default:
            return false;
    }
}

namespace {

// Shared lookup of the video getters below: null for an unknown channel or an encoder other than 0
// or 1. The pointer leads into the channel list, so it must not be kept beyond a change of that
// list. It returns exactly the encoder asked for and does not consider UseSingleEncoder.
const SEncoderParameters* EncoderOf(const std::vector<SVideoChannelStatus>& channels, int32_t i,
                                    int32_t encoder) {
    const SVideoChannelStatus* video = EntryAt(channels, i);
    if (video == nullptr || encoder < 0 || encoder > 1) return nullptr;
    return &video->Encoders[encoder];
}

}  // namespace

// An unknown channel counts as having a single encoder, so true alone does not prove that the
// channel exists.
bool CCaptureDeviceStatus::UsesSingleEncoder(int32_t i) const {
    const SVideoChannelStatus* video = EntryAt(VideoChannels, i);
    return video == nullptr || video->UseSingleEncoder;
}

// Zero stands for an unknown channel or encoder; a stored 0 looks the same to the caller. The
// other numeric getters that return 0 work alike.
int32_t CCaptureDeviceStatus::GetVideoBitrate(int32_t i, int32_t encoder) const {
    const SEncoderParameters* e = EncoderOf(VideoChannels, i, encoder);
    return e == nullptr ? 0 : e->Bitrate;
}

int32_t CCaptureDeviceStatus::GetVideoFrameRate(int32_t i, int32_t encoder) const {
    const SEncoderParameters* e = EncoderOf(VideoChannels, i, encoder);
    return e == nullptr ? 0 : e->FrameRate;
}

// May differ from GetVideoFrameRate: device event 71 with 25 sets both to 25, and a rates packet
// with 20 then lowers only the actual one, leaving 20 there and 25 here.
int32_t CCaptureDeviceStatus::GetVideoRequestedFrameRate(int32_t i, int32_t encoder) const {
    const SEncoderParameters* e = EncoderOf(VideoChannels, i, encoder);
    return e == nullptr ? 0 : e->RequestedFramerate;
}

// On false, width and height keep what the caller had in them.
bool CCaptureDeviceStatus::GetVideoImageSize(int32_t i, int32_t encoder, int32_t& width,
                                             int32_t& height) const {
    const SEncoderParameters* e = EncoderOf(VideoChannels, i, encoder);
    if (e == nullptr) return false;
    width = e->Width;
    height = e->Height;
    return true;
}

int32_t CCaptureDeviceStatus::GetVideoCompressionAlgorithm(int32_t i, int32_t encoder) const {
    const SEncoderParameters* e = EncoderOf(VideoChannels, i, encoder);
    return e == nullptr ? 0 : e->CompressionAlgorithm;
}

// The result says whether the encoder exists, not whether its algorithm number has a name in the
// table.
bool CCaptureDeviceStatus::GetVideoCompressionName(int32_t i, int32_t encoder, std::u16string& name) const {
    const SEncoderParameters* e = EncoderOf(VideoChannels, i, encoder);
    if (e == nullptr) return false;
    name = CompressionName(e->CompressionAlgorithm);
    return true;
}

// Gives -1 for an unknown channel, since 0 would be a real position in the audio list.
int32_t CCaptureDeviceStatus::GetAttachedAudioChannel(int32_t i) const {
    const SVideoChannelStatus* video = EntryAt(VideoChannels, i);
    return video == nullptr ? -1 : video->AudioChannel;
}

bool CCaptureDeviceStatus::IsVideoChannelEnabled(int32_t i) const {
    const SVideoChannelStatus* video = EntryAt(VideoChannels, i);
    return video != nullptr && video->Enable;
}

bool CCaptureDeviceStatus::IsVideoChannelStreaming(int32_t i) const {
    const SVideoChannelStatus* video = EntryAt(VideoChannels, i);
    return video != nullptr && video->Streaming;
}

// Whether detection is switched on, set by event 76. It is independent of IsMotionDetected, which
// event 75 sets; neither event alters the other's flag.
bool CCaptureDeviceStatus::IsMotionDetectionEnabled(int32_t i) const {
    const SVideoChannelStatus* video = EntryAt(VideoChannels, i);
    return video != nullptr && video->DetectMotion;
}

bool CCaptureDeviceStatus::IsMotionDetected(int32_t i) const {
    const SVideoChannelStatus* video = EntryAt(VideoChannels, i);
    return video != nullptr && video->MotionDetected;
}

bool CCaptureDeviceStatus::GetVideoChannelName(int32_t i, std::u16string& name) const {
    const SVideoChannelStatus* video = EntryAt(VideoChannels, i);
    if (video == nullptr) return false;
    name = video->Name;
    return true;
}

// Fills the description of one channel as a stream of the given encoder would show it, or returns
// false and leaves info untouched.
bool CCaptureDeviceStatus::GetVideoChannelInfo(int32_t i, int32_t encoder, SVideoChannelInfo& info) const {
    TRACE_FRAME("CDS::GVCI");
    const SVideoChannelStatus* video = EntryAt(VideoChannels, i);
    if (video == nullptr || encoder < 0 || encoder > 1) return false;
    // A channel with a single encoder answers with encoder 0 even when 1 was asked for. The
    // single-value getters above do not do this, so for such a channel GetVideoBitrate(i, 1) can
    // differ from info.Bitrate.
    const SEncoderParameters& e = video->Encoders[video->UseSingleEncoder ? 0 : encoder];
    info.Name = video->Name;
    info.Index = i;
    info.Bitrate = e.Bitrate;
    info.CompressionAlgorithm = e.CompressionAlgorithm;
    info.Width = e.Width;
    info.Height = e.Height;
    info.FrameRate = e.FrameRate;
    info.Deinterlace = video->Deinterlace;
    return true;
}

// An unknown channel and a disabled one both give false.
bool CCaptureDeviceStatus::IsAudioChannelEnabled(int32_t i) const {
    const SAudioChannelStatus* audio = EntryAt(AudioChannels, i);
    return audio != nullptr && audio->Enable;
}

int32_t CCaptureDeviceStatus::GetAudioBitrate(int32_t i) const {
    const SAudioChannelStatus* audio = EntryAt(AudioChannels, i);
    return audio == nullptr ? 0 : audio->Bitrate;
}

int32_t CCaptureDeviceStatus::GetAudioSampleRate(int32_t i) const {
    const SAudioChannelStatus* audio = EntryAt(AudioChannels, i);
    return audio == nullptr ? 0 : audio->SampleRate;
}

int32_t CCaptureDeviceStatus::GetAudioNumberOfChannels(int32_t i) const {
    const SAudioChannelStatus* audio = EntryAt(AudioChannels, i);
    return audio == nullptr ? 0 : audio->NumberOfChannels;
}

int32_t CCaptureDeviceStatus::GetAudioCompressionAlgorithm(int32_t i) const {
    const SAudioChannelStatus* audio = EntryAt(AudioChannels, i);
    return audio == nullptr ? 0 : audio->CompressionAlgorithm;
}

bool CCaptureDeviceStatus::GetAudioCompressionName(int32_t i, std::u16string& name) const {
    const SAudioChannelStatus* audio = EntryAt(AudioChannels, i);
    if (audio == nullptr) return false;
    name = CompressionName(audio->CompressionAlgorithm);
    return true;
}

bool CCaptureDeviceStatus::GetAudioChannelName(int32_t i, std::u16string& name) const {
    const SAudioChannelStatus* audio = EntryAt(AudioChannels, i);
    if (audio == nullptr) return false;
    name = audio->Name;
    return true;
}

// Looks in the output list; the same index in GetAudioChannelName refers to an unrelated input
// channel.
bool CCaptureDeviceStatus::GetAudioOutChannelName(int32_t i, std::u16string& name) const {
    const SAudioChannelStatus* audio = EntryAt(AudioOutChannels, i);
    if (audio == nullptr) return false;
    name = audio->Name;
    return true;
}

// Copies the values out, so info stays usable after the status changes. It is left untouched when
// the channel is unknown.
bool CCaptureDeviceStatus::GetAudioChannelInfo(int32_t i, SAudioChannelInfo& info) const {
    TRACE_FRAME("CDS::GACI");
    const SAudioChannelStatus* audio = EntryAt(AudioChannels, i);
    if (audio == nullptr) return false;
    info.Name = audio->Name;
    info.Index = i;
    info.SampleRate = audio->SampleRate;
    info.CompressionAlgorithm = audio->CompressionAlgorithm;
    info.Bitrate = audio->Bitrate;
    info.NumberOfChannels = audio->NumberOfChannels;
    info.ChannelSampleSize = audio->ChannelSampleSize;
    return true;
}

bool CCaptureDeviceStatus::IsAudioOutChannelEnabled(int32_t i) const {
    const SAudioChannelStatus* audio = EntryAt(AudioOutChannels, i);
    return audio != nullptr && audio->Enable;
}

bool CCaptureDeviceStatus::IsSerialPortEnabled(int32_t i) const {
    const SSerialPortStatus* serial = EntryAt(SerialPorts, i);
    return serial != nullptr && serial->Enable;
}

int32_t CCaptureDeviceStatus::GetSerialPortBaudRate(int32_t i) const {
    const SSerialPortStatus* serial = EntryAt(SerialPorts, i);
    return serial == nullptr ? 0 : serial->BaudRate;
}

bool CCaptureDeviceStatus::GetInputPort(int32_t i, int32_t& value, std::u16string& name) const {
    const SPortValue* port = EntryAt(InputPorts, i);
    if (port == nullptr) return false;
    value = port->Value;
    name = port->Name;
    return true;
}

// The index is the present position in the list, which shifts down when event 65 removes an
// earlier entry. All three outputs are set together or not at all.
bool CCaptureDeviceStatus::GetPhoneEntry(int32_t i, std::u16string& name, std::u16string& number,
                                         bool& sendImage) const {
    const STargetPhoneEntry* entry = EntryAt(PhoneEntries, i);
    if (entry == nullptr) return false;
    name = entry->Name;
    number = entry->PhoneNumber;
    sendImage = entry->SendImage;
    return true;
}

// Appends one device to the summary without clearing it, so calling this for several statuses in
// turn builds one message about all of them.
void CCaptureDeviceStatus::FillDeviceSummary(const CCaptureDeviceConfiguration& configuration,
                                             const CCaptureDeviceStatusExtension& extension,
                                             SDevicesSummaryMessage& summary) const {
    TRACE_FRAME("CDS::FDS");
    SCaptureDeviceSummary device;
    device.DeviceID = DeviceID;
    device.Name = Name;
    for (size_t i = 0; i < VideoChannels.size(); ++i) {
        const SVideoChannelStatus& video = VideoChannels[i];
        // Disabled channels are left out, but the entry stores the position in the full list and
        // not its place in the summary. With channels 0 and 2 enabled and 1 disabled, the two
        // entries carry 0 and 2, which the index-based getters still understand.
        if (!video.Enable) continue;
        device.VideoChannels.push_back(
            {static_cast<int32_t>(i), video.Name, video.Streaming, video.SignalState});
    }
    for (size_t i = 0; i < AudioChannels.size(); ++i) {
        const SAudioChannelStatus& audio = AudioChannels[i];
        if (!audio.Enable) continue;
        // The last value is a fixed 0, in the place where a video entry carries its signal state;
        // no such state is taken from an audio channel.
        device.AudioChannels.push_back({static_cast<int32_t>(i), audio.Name, audio.Streaming, 0});
    }
    // The list ends at the first position that the configuration (or this status) lacks.
    for (size_t i = 0; i < InputPorts.size(); ++i) {
        int32_t defaultValue = 0;
        // Stopping, not skipping, keeps the summary's input ports an unbroken run from 0: if the
        // configuration knows ports 0 and 1 and the status has four, two are listed.
        if (!configuration.GetInputPortDefaultValue(static_cast<int32_t>(i), defaultValue)) break;
        device.InputPorts.push_back(
            {static_cast<int32_t>(i), InputPorts[i].Value, defaultValue, InputPorts[i].Name});
    }
    for (size_t i = 0; i < OutputPorts.size(); ++i) {
        // Output ports are listed in full, as no default value from the configuration is needed
        // for them.
        device.OutputPorts.push_back({static_cast<int32_t>(i), OutputPorts[i].Value, OutputPorts[i].Name});
    }
    device.PartialPower = extension.GetBatteryPartialPower();
    device.ChargingState = extension.GetBatteryChargingState();
    // Moved in as the last step, because the local entry's contents must not be relied on
    // afterwards.
    summary.CaptureDevices.push_back(std::move(device));
}

// Two statuses are equal when all the members tied here are equal, in whole lists as well as
// single values. AudioDefaultChannel counts too although it is not in the XML, so a status read
// back from its own record can compare unequal to the source.
bool CCaptureDeviceStatus::operator==(const CCaptureDeviceStatus& other) const {
    const auto fields = [](const CCaptureDeviceStatus& s) {
        // std::tie makes a tuple of references, so nothing is copied, and the comparison stops at
        // the first difference. A new member takes part in equality only once it is added to this
        // list; forgetting it would make changed statuses look the same.
        return std::tie(s.DeviceID, s.Name, s.Controls, s.VideoChannels, s.AudioChannels, s.AudioOutChannels,
                        s.SerialPorts, s.Recordings, s.InputPorts, s.OutputPorts, s.PtzEngines,
                        s.PhoneEntries, s.PhoneText, s.ConnectionTechnology, s.ProviderName, s.ModemIMEI,
                        s.MaxPacketSize, s.VideoDefaultChannel, s.AudioDefaultChannel, s.RestartPeriod,
                        s.GPSActive, s.HasRecordableStorage, s.PhoneTextActive, s.PhoneTextEnable, s.CanSleep,
                        s.PortWakeup);
    };
    return fields(*this) == fields(other);
}
