/*
 * Keeps the settings of a capture device, moves them to and from XML and updates them from device
 * events. Serialize runs four part methods, with a write flag choosing the direction; ToShortXML
 * reuses the first two and adds just the time zone. Some list entries note in PresenceBits which
 * optional values are set, and setters, getters and XML code go by those bits, not by the stored
 * numbers. ApplyDeviceEvent translates an event into changes, mostly through the same setters that
 * other callers can use. Channels and streams are addressed by their position in a list,
 * temperature limits by name.
 */
#include "records/CaptureDeviceRules.h"

#include <algorithm>

#include "foundation/TraceFrame.h"
#include "records/ExactDoubleText.h"
#include "records/RecordLists.h"
#include "records/XMLFieldHelpers.h"

// The number is kept in memory and the name goes into the XML attribute, so changing a name here
// changes the stored format.
const SEnumName g_InitialOperationModeNames[] = {
    {0, u"Online"},    {1, u"Offline"}, {2, u"Broadcast Recording"}, {3, u"Offline Recording"},
    {4, u"Low Power"},
};

const SEnumName g_AudioChannelsGroupingNames[] = {
    {0, u"Fixed"},
    {1, u"Multiple Subchannels"},
    {2, u"Multiple Channels"},
};

// GetInputStreamVideoAction and GetInputStreamAudioAction return 0 for a stream that is missing or
// switched off, so 0 has to go on meaning "Disable".
const SEnumName g_ProcessingActionNames[] = {
    {0, u"Disable"},
    {1, u"Forward As Is"},
    {2, u"Transcode"},
    {3, u"Native"},
};

namespace {

constexpr const char16_t* kUri = kQvxNamespaceURI;

// Sets or clears `bit` in `bits`.
void SetBit(uint32_t& bits, uint32_t bit, bool on) {
    if (on) {
        bits |= bit;
    } else {
        bits &= ~bit;
    }
}


// An attribute written only while `bit` is set in `bits`; reading sets the bit when it is present.
void SerializeOptionalInt(CXMLElementRef element, const char16_t* name, bool write, uint32_t& bits,
                          uint32_t bit, int32_t& value) {
    // The two directions are not symmetrical: writing depends on the bit, reading sets it. Reading
    // does not clear it, so an attribute that is missing leaves a bit that was set before as it
    // is.
    if (write) {
        if (bits & bit) SerializeAttributeInt(element, name, kUri, true, value);
        return;
    }
    if (SerializeAttributeInt(element, name, kUri, false, value)) bits |= bit;
}

// Low 32 bits of an event's 64-bit value, as the fields that take it are 32 bits wide.
int32_t Low32(int64_t value) {
    // Only the lower half survives: 4294967301, which is 2^32 + 5, becomes 5. Tests on the sign or
    // on zero must therefore use the 64-bit value.
    return static_cast<int32_t>(value);
}

// Device event types the rules follow.
enum : int32_t {
    // These numbers must agree with g_CaptureDeviceEventTypeNames, and the compiler does not check
    // that. Which event members are filled for a type follows from the field rules in
    // CaptureDeviceEvent.cpp.
    kEventMinPartialPowerChange = 20,
    kEventMinPartialPowerDisabled = 21,
    kEventDistanceTriggerDisabled = 32,
    kEventDistanceTriggerActive = 33,
    kEventMediaOutputStreamRemoved = 39,
    kEventMediaOutputStreamsRemoved = 40,
    kEventMinimalTemperatureChange = 42,
    kEventMinimalTemperatureRemoved = 43,
    kEventMaximalTemperatureChange = 44,
    kEventMaximalTemperatureRemoved = 45,
    kEventTextPhoneMinimalTime = 56,
    kEventTextPhoneOnContactAlarm = 57,
    kEventTextPhoneOnMotionDetection = 58,
    kEventTextPhoneOnLocationEvent = 59,
    kEventTextPhoneOnLowBattery = 60,
    kEventTextPhoneOnBadTemperature = 61,
    kEventTextPhoneOnStorageEvent = 62,
    kEventVideoFrameRotationChange = 74,
    kEventVMDSpacialThresholdChange = 78,
    kEventVMDLightThresholdChange = 79,
};

}  // namespace

// --- List entries ---------------------------------------------------------------------------------

void SVMDChannelParams::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("CDR::SerVMD");
    // The two thresholds have a presence bit each, so one can be set without the other, and a
    // threshold of 0 can be told from none.
    SerializeOptionalInt(element, u"qvx:MotionSpacialThreshold", write, PresenceBits, kSpacialThresholdSet,
                         MotionSpacialThreshold);
    SerializeOptionalInt(element, u"qvx:MotionLightThreshold", write, PresenceBits, kLightThresholdSet,
                         MotionLightThreshold);
    // The output port has no presence bit; a non-negative index means that there is one. With an
    // index of -1 the child element is not requested when writing.
    CXMLElementRef port = element.GetChild(u"qvx:OutputPort", kUri, write && OutputPortIndex >= 0);
    SerializeAttributeInt(port, u"qvx:Index", kUri, write, OutputPortIndex);
    SerializeAttributeInt(port, u"qvx:DetectionValue", kUri, write, DetectionValue);
    CXMLElementRef rectangle =
        element.GetChild(u"qvx:RectZone", kUri, write && (PresenceBits & kRectangleSet));
    // Leaves the whole method, so anything added for entries without a rectangle has to go above
    // this line.
    if (!rectangle.IsValid()) return;
    // The presence of the element alone marks the rectangle as set, whichever of its four
    // attributes follow.
    if (!write) PresenceBits |= kRectangleSet;
    SerializeAttributeInt(rectangle, u"qvx:XStart", kUri, write, XStart);
    SerializeAttributeInt(rectangle, u"qvx:XEnd", kUri, write, XEnd);
    SerializeAttributeInt(rectangle, u"qvx:YStart", kUri, write, YStart);
    SerializeAttributeInt(rectangle, u"qvx:YEnd", kUri, write, YEnd);
}

// The camera power port and its switch-on value form a pair under one presence bit: both are
// written or neither is. On reading, the port index decides, and a switch-on value without it is
// ignored.
void SVideoChannelRule::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("CDR::SerVCR");
    if (write) {
        if (PresenceBits & kCameraPowerPortSet) {
            SerializeAttributeInt(element, u"qvx:CameraPowerPortIndex", kUri, true, CameraPowerPortIndex);
            SerializeAttributeInt(element, u"qvx:PowerOnPortValue", kUri, true, PowerOnPortValue);
        }
    } else if (SerializeAttributeInt(element, u"qvx:CameraPowerPortIndex", kUri, false,
                                     CameraPowerPortIndex)) {
        PresenceBits |= kCameraPowerPortSet;
        SerializeAttributeInt(element, u"qvx:PowerOnPortValue", kUri, false, PowerOnPortValue);
    }
    // Rotation has no presence bit, so it is written even when it is 0.
    SerializeAttributeInt(element, u"qvx:Rotation", kUri, write, Rotation);
}

// Name is the key by which FindTemperatureLimits looks entries up. Each limit has its own bit, so
// an entry may hold a minimum, a maximum, both or neither.
void STemperatureLimitsEntry::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("CDR::SerTL");
    SerializeAttributeText(element, u"qvx:Name", kUri, write, Name);
    SerializeOptionalInt(element, u"qvx:MinimumTemperature", write, PresenceBits, kMinimumSet,
                         MinimumTemperature);
    SerializeOptionalInt(element, u"qvx:MaximumTemperature", write, PresenceBits, kMaximumSet,
                         MaximumTemperature);
}

void SMediaOutputStream::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("CDR::SerMOS");
    SerializeAttributeBool(element, u"qvx:Enable", kUri, write, Enable);
    SerializeAttributeText(element, u"qvx:Name", kUri, write, Name);
    SerializeAttributeText(element, u"qvx:Address", kUri, write, Address);
    SerializeAttributeText(element, u"qvx:UserName", kUri, write, UserName);
    SerializeAttributeText(element, u"qvx:Password", kUri, write, Password);
    SerializeAttributeInt(element, u"qvx:VideoChannel", kUri, write, VideoChannel);
    SerializeAttributeInt(element, u"qvx:AudioChannel", kUri, write, AudioChannel);
    SerializeEnumAttribute(element, u"qvx:TransportProtocol", kUri, write, g_TransportProtocolNames,
                           TransportProtocol);
}

void SMediaInputStream::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("CDR::SerMIS");
    SerializeAttributeBool(element, u"qvx:Enable", kUri, write, Enable);
    SerializeAttributeText(element, u"qvx:Name", kUri, write, Name);
    SerializeAttributeText(element, u"qvx:Address", kUri, write, Address);
    SerializeAttributeText(element, u"qvx:UserName", kUri, write, UserName);
    SerializeAttributeText(element, u"qvx:Password", kUri, write, Password);
    // Here "qvx:VideoChannel" and "qvx:AudioChannel" are child elements that hold an action, while
    // in SMediaOutputStream the same names are integer attributes. The two layouts cannot be
    // exchanged.
    SerializeEnumAttribute(element.GetChild(u"qvx:VideoChannel", kUri, write), u"qvx:ProcessingAction", kUri,
                           write, g_ProcessingActionNames, VideoProcessingAction);
    SerializeEnumAttribute(element.GetChild(u"qvx:AudioChannel", kUri, write), u"qvx:ProcessingAction", kUri,
                           write, g_ProcessingActionNames, AudioProcessingAction);
}

void SForwardingRule::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("CDR::SerFR");
    SerializeAttributeText(element, u"qvx:Address", kUri, write, Address);
    SerializeAttributeInt(element, u"qvx:PortNumber", kUri, write, PortNumber);
    // Uses the same name table as the transport protocol of an output stream, so a change to that
    // table affects both kinds of entry.
    SerializeEnumAttribute(element, u"qvx:Protocol", kUri, write, g_TransportProtocolNames, Protocol);
}

// --- The record -----------------------------------------------------------------------------------

void CCaptureDeviceRules::ToXML(CXMLElementRef parent) {
    TRACE_FRAME("CDR::ToXML");
    CXMLElementRef element = parent.AddChild(u"qvx:CaptureDeviceRules", kUri);
    // An element that could not be added ends the write without a report to the caller.
    if (element.IsValid()) Serialize(element, true);
}

// Reads the same data as FromXMLWithTimePart but drops the result, so a caller cannot learn here
// whether the time settings were complete.
void CCaptureDeviceRules::FromXML(CXMLElementRef element) {
    TRACE_FRAME("CDR::FromXML");
    Serialize(element, false);
}

// False means that at least one time attribute was missing, not that nothing was read: the other
// settings have been taken over by then. XML made by ToShortXML, for example, has no "qvx:NTP"
// attributes and gives false.
bool CCaptureDeviceRules::FromXMLWithTimePart(CXMLElementRef element) {
    TRACE_FRAME("CDR::FromXMLT");
    return Serialize(element, false);
}

// The rules have no binary part. The pointer argument is not set, so only the returned 0 counts.
int32_t CCaptureDeviceRules::GetBinaryData(const uint8_t**& /*ppBinaryData*/) {
    return 0;
}

// Writes a reduced form of the record. Local control, the audio channel grouping, the NTP settings
// and the synchronization settings are left out.
void CCaptureDeviceRules::ToShortXML(CXMLElementRef parent) {
    TRACE_FRAME("CDR::ToShortXML");
    CXMLElementRef element = parent.AddChild(u"qvx:CaptureDeviceRules", kUri);
    if (!element.IsValid()) return;
    SerializeStreamsAndPorts(element, true);
    SerializeMainPart(element, true);
    // The element and attribute names here repeat those in SerializeTimePart, which reads them
    // back; the two places must be changed together.
    CXMLElementRef zone = element.GetChild(u"qvx:Time", kUri, true).GetChild(u"qvx:Zone", kUri, true);
    SerializeAttributeText(zone, u"qvx:Name", kUri, true, TimeRules.ZoneName);
    SerializeAttributeInt(zone, u"qvx:Minutes", kUri, true, TimeRules.ZoneMinutes);
    SerializeAttributeBool(zone, u"qvx:DST", kUri, true, TimeRules.DST);
}

// The result comes from the time part alone. Attributes missing from the first three parts are not
// reported.
bool CCaptureDeviceRules::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("CDR::Ser");
    SerializeStreamsAndPorts(element, write);
    SerializeMainPart(element, write);
    SerializeLocalControl(element, write);
    return SerializeTimePart(element, write);
}

void CCaptureDeviceRules::SerializeStreamsAndPorts(CXMLElementRef element, bool write) {
    SerializeAttributeInt(element, u"qvx:DeviceID", kUri, write, DeviceID);
    // GetChild receives `write` as its last argument throughout, so elements are asked for as new
    // ones only when writing and are just looked up when reading.
    CXMLElementRef streams = element.GetChild(u"qvx:MediaStreams", kUri, write);
    SerializeEntries(u"qvx:MediaOutputStream", streams.GetChild(u"qvx:MediaOutputStreams", kUri, write),
                     write, MediaOutputStreams);
    SerializeEntries(u"qvx:MediaInputStream", streams.GetChild(u"qvx:MediaInputStreams", kUri, write), write,
                     MediaInputStreams);
    CXMLElementRef wakeup =
        element.GetChild(u"qvx:Ports", kUri, write).GetChild(u"qvx:PortWakeup", kUri, write);
    SerializeAttributeInt(wakeup, u"qvx:Minutes", kUri, write, WakeupMinutes);
    // The modem switch sits one level deeper, inside the wakeup element, so moving it would change
    // the format for both the full and the short form.
    SerializeAttributeBool(wakeup.GetChild(u"qvx:CellularModem", kUri, write), u"qvx:Enable", kUri, write,
                           CellularModemEnable);
    SerializeEntries(u"qvx:ForwardingRule", element.GetChild(u"qvx:ForwardingRules", kUri, write), write,
                     ForwardingRules);
}

void CCaptureDeviceRules::SerializeMainPart(CXMLElementRef element, bool write) {
    // These seven fields are also what event types 56 to 62 change in ApplyDeviceEvent.
    CXMLElementRef phone = element.GetChild(u"qvx:PhoneTextMessages", kUri, write);
    SerializeAttributeBool(phone, u"qvx:SendOnContactAlarm", kUri, write, SendOnContactAlarm);
    SerializeAttributeBool(phone, u"qvx:SendOnMotionDetection", kUri, write, SendOnMotionDetection);
    SerializeAttributeBool(phone, u"qvx:SendOnLocationEvent", kUri, write, SendOnLocationEvent);
    SerializeAttributeBool(phone, u"qvx:SendOnBatteryEvent", kUri, write, SendOnBatteryEvent);
    SerializeAttributeBool(phone, u"qvx:SendOnTemperatureEvent", kUri, write, SendOnTemperatureEvent);
    SerializeAttributeBool(phone, u"qvx:Storage", kUri, write, Storage);
    SerializeAttributeInt(phone, u"qvx:MinimalTime", kUri, write, MinimalTime);

    CXMLElementRef central =
        element.GetChild(u"qvx:Location", kUri, write).GetChild(u"qvx:CentralLocation", kUri, write);
    // Only the enable switch of the distance trigger is stored. DistanceTriggerActive is not
    // written by any part, so reading a record leaves it as it was.
    SerializeAttributeBool(central, u"qvx:Enable", kUri, write, DistanceTriggerEnable);
    // operator== compares the coordinates exactly, so one that changed on its way through text
    // would make the reread record differ from the original.
    SerializeAttributeExactDouble(central, u"qvx:Latitude", write, Latitude);
    SerializeAttributeExactDouble(central, u"qvx:Longitude", write, Longitude);
    SerializeAttributeInt(central, u"qvx:Distance", kUri, write, Distance);

    // The position in this list is the channel number that FindVMDChannel takes, so the order of
    // the entries carries meaning: channel 2 is the third entry. The video channel list below
    // works the same way.
    SerializeEntries(
        u"qvx:VMDChParams",
        element.GetChild(u"qvx:MotionDetection", kUri, write).GetChild(u"qvx:VMDChParamsVec", kUri, write),
        write, VMDChannels);
    SerializeEntries(
        u"qvx:VideoChannel",
        element.GetChild(u"qvx:VideoChannelRules", kUri, write).GetChild(u"qvx:VideoChannels", kUri, write),
        write, VideoChannelRules);

    CXMLElementRef battery = element.GetChild(u"qvx:Battery", kUri, write);
    // On reading, the flag is assigned from the result, so a missing attribute clears it. This
    // differs from SerializeOptionalInt, where an earlier bit would stay set.
    if (write) {
        if (MinPartialPowerSet)
            SerializeAttributeExactDouble(battery, u"qvx:MinPartialPower", true, MinPartialPower);
    } else {
        MinPartialPowerSet =
            SerializeAttributeExactDouble(battery, u"qvx:MinPartialPower", false, MinPartialPower);
    }

    SerializeEntries(u"qvx:TemperatureLimitsEntry", element.GetChild(u"qvx:TemperatureLimits", kUri, write),
                     write, TemperatureLimits);
}

void CCaptureDeviceRules::SerializeLocalControl(CXMLElementRef element, bool write) {
    CXMLElementRef local = element.GetChild(u"qvx:LocalControl", kUri, write);
    SerializeAttributeBool(local, u"qvx:Enable", kUri, write, LocalControlEnable);
    // Must follow the line that handles LocalControlEnable, because on reading the value just
    // taken from the XML decides. While local control is off, the mode is neither written nor
    // read, and a mode already in memory stays.
    if (LocalControlEnable) {
        SerializeEnumAttribute(local, u"qvx:InitialOperationMode", kUri, write, g_InitialOperationModeNames,
                               InitialOperationMode);
    }
    // The grouping has its own element and does not depend on the local control switch. It is
    // handled in this part, which ToShortXML does not call.
    SerializeEnumAttribute(element.GetChild(u"qvx:AudioChannelRules", kUri, write),
                           u"qvx:AudioChannelsGrouping", kUri, write, g_AudioChannelsGroupingNames,
                           AudioChannelsGrouping);
}

bool CCaptureDeviceRules::SerializeTimePart(CXMLElementRef element, bool write) {
    CXMLElementRef time = element.GetChild(u"qvx:Time", kUri, write);
    CXMLElementRef synchronization = time.GetChild(u"qvx:Synchronization", kUri, write);
    // Collects whether every time attribute was found. The NTP flag of "qvx:Synchronization" and
    // the "qvx:Enable" of "qvx:NTP" are separate settings held in separate members.
    bool all = SerializeAttributeBool(synchronization, u"qvx:NTP", kUri, write, TimeRules.NTPSynchronization);
    CXMLElementRef ntp = time.GetChild(u"qvx:NTP", kUri, write);
    // The operator &= evaluates its right side even after a miss, so the later attributes are
    // still read. With && the first missing one would stop the reading of the rest.
    all &= SerializeAttributeBool(ntp, u"qvx:Enable", kUri, write, TimeRules.NTPEnable);
    all &= SerializeAttributeText(ntp, u"qvx:ServerAddress", kUri, write, TimeRules.ServerAddress);
    all &= SerializeAttributeBool(synchronization.GetChild(u"qvx:Location", kUri, write), u"qvx:Enable", kUri,
                                  write, TimeRules.LocationSynchronization);
    CXMLElementRef zone = time.GetChild(u"qvx:Zone", kUri, write);
    all &= SerializeAttributeText(zone, u"qvx:Name", kUri, write, TimeRules.ZoneName);
    all &= SerializeAttributeInt(zone, u"qvx:Minutes", kUri, write, TimeRules.ZoneMinutes);
    all &= SerializeAttributeBool(zone, u"qvx:DST", kUri, write, TimeRules.DST);
    // The collected result matters for reading only; writing reports true in any case.
    return write || all;
}

// Assigns a newly made object, so every member is reset, including DeviceID, all lists and
// DistanceTriggerActive. Pointers obtained earlier from the Find methods must not be used
// afterwards.
void CCaptureDeviceRules::SetDefaults() {
    TRACE_FRAME("CDR::SetDef");
    *this = CCaptureDeviceRules();
}

// `value` is overwritten even when the result is false. It then holds the number last stored,
// which is not in force, so callers must test the result first.
bool CCaptureDeviceRules::GetMinPartialPower(double& value) const {
    value = MinPartialPower;
    return MinPartialPowerSet;
}

void CCaptureDeviceRules::SetMinPartialPower(double value) {
    MinPartialPower = value;
    MinPartialPowerSet = true;
}

// Only the flag is cleared. The number stays, can still be seen through GetMinPartialPower and
// still counts in operator==.
void CCaptureDeviceRules::ClearMinPartialPower() {
    MinPartialPowerSet = false;
}

// Null when the list has no entry for the channel. The pointer leads into the list, so do not keep
// it across a change to that list.
SVMDChannelParams* CCaptureDeviceRules::FindVMDChannel(int32_t channel) {
    return EntryAt(VMDChannels, channel);
}

// The same null and lifetime rules hold as for FindVMDChannel.
SVideoChannelRule* CCaptureDeviceRules::FindVideoChannelRule(int32_t channel) {
    return EntryAt(VideoChannelRules, channel);
}

// False means that the channel has no entry or the rectangle was refused; in both cases nothing
// has changed.
bool CCaptureDeviceRules::SetVMDRectangle(int32_t channel, bool enable, int32_t xStart, int32_t xEnd,
                                          int32_t yStart, int32_t yEnd) {
    TRACE_FRAME("CDR::SetVMDRect");
    SVMDChannelParams* params = FindVMDChannel(channel);
    if (params == nullptr) return false;
    // Switching off ignores the coordinates passed in and keeps the stored ones; only the bit
    // decides whether they count.
    if (!enable) {
        params->PresenceBits &= ~SVMDChannelParams::kRectangleSet;
        return true;
    }
    // Accepts 0 <= start < end <= kVMDCoordinateMax on both axes. An empty rectangle is refused,
    // for example xStart 10 with xEnd 10. A negative end needs no test of its own, since it could
    // not lie above a start of 0 or more.
    if (xStart < 0 || yStart < 0 || xEnd > kVMDCoordinateMax || yEnd > kVMDCoordinateMax || xStart >= xEnd ||
        yStart >= yEnd) {
        return false;
    }
    // Reached only after all the checks, so a refused call cannot leave a mix of old and new
    // coordinates.
    params->XStart = xStart;
    params->XEnd = xEnd;
    params->YStart = yStart;
    params->YEnd = yEnd;
    params->PresenceBits |= SVMDChannelParams::kRectangleSet;
    return true;
}

// With `enable` false, `value` is ignored and the former threshold stays in memory without its
// bit, so Serialize no longer writes it. The result tells only whether the channel exists.
bool CCaptureDeviceRules::SetVMDSpacialThreshold(int32_t channel, bool enable, int32_t value) {
    TRACE_FRAME("CDR::SetVMDST");
    SVMDChannelParams* params = FindVMDChannel(channel);
    if (params == nullptr) return false;
    if (enable) params->MotionSpacialThreshold = value;
    SetBit(params->PresenceBits, SVMDChannelParams::kSpacialThresholdSet, enable);
    return true;
}

bool CCaptureDeviceRules::SetVMDLightThreshold(int32_t channel, bool enable, int32_t value) {
    TRACE_FRAME("CDR::SetVMDLT");
    SVMDChannelParams* params = FindVMDChannel(channel);
    if (params == nullptr) return false;
    // The number is replaced only when switching on, as in SetVMDSpacialThreshold; the bit is
    // updated either way.
    if (enable) params->MotionLightThreshold = value;
    SetBit(params->PresenceBits, SVMDChannelParams::kLightThresholdSet, enable);
    return true;
}

// No bit is involved: a negative portIndex is stored as it is and makes Serialize leave the output
// port out.
bool CCaptureDeviceRules::SetVMDOutputPort(int32_t channel, int32_t portIndex, int32_t detectionValue) {
    TRACE_FRAME("CDR::SetVMDOP");
    SVMDChannelParams* params = FindVMDChannel(channel);
    if (params == nullptr) return false;
    params->OutputPortIndex = portIndex;
    params->DetectionValue = detectionValue;
    return true;
}

bool CCaptureDeviceRules::SetCameraPowerPort(int32_t channel, int32_t portIndex, int32_t powerOnValue) {
    TRACE_FRAME("CDR::SetCPP");
    SVideoChannelRule* rule = FindVideoChannelRule(channel);
    if (rule == nullptr) return false;
    // A negative index means no power port. The stored index and value stay but are not written
    // while the bit is clear.
    if (portIndex < 0) {
        rule->PresenceBits &= ~SVideoChannelRule::kCameraPowerPortSet;
        return true;
    }
    rule->CameraPowerPortIndex = portIndex;
    rule->PowerOnPortValue = powerOnValue;
    rule->PresenceBits |= SVideoChannelRule::kCameraPowerPortSet;
    return true;
}

// Stores the number unchecked. It returns false only when the channel has no rule, and does not
// create one.
bool CCaptureDeviceRules::SetVideoRotation(int32_t channel, int32_t rotation) {
    TRACE_FRAME("CDR::SetRot");
    SVideoChannelRule* rule = FindVideoChannelRule(channel);
    if (rule == nullptr) return false;
    rule->Rotation = rotation;
    return true;
}

// Returns -1 for a channel without a rule, so that it can be told from a rotation of 0.
int32_t CCaptureDeviceRules::GetVideoRotation(int32_t channel) const {
    const SVideoChannelRule* rule = EntryAt(VideoChannelRules, channel);
    return rule == nullptr ? -1 : rule->Rotation;
}

// Touches only the rules that exist; the camera power port settings stay.
void CCaptureDeviceRules::ResetVideoRotations() {
    for (SVideoChannelRule& rule : VideoChannelRules) rule.Rotation = 0;
}

// Compares names exactly and returns the first match, so of two entries with the same name the
// second is never reached. The pointer leads into the list and must not be kept across adding or
// removing entries.
STemperatureLimitsEntry* CCaptureDeviceRules::FindTemperatureLimits(const std::u16string& name) {
    auto it = std::find_if(TemperatureLimits.begin(), TemperatureLimits.end(),
                           [&name](const STemperatureLimitsEntry& entry) { return entry.Name == name; });
    return it == TemperatureLimits.end() ? nullptr : &*it;
}

// Casting away const selects the overload above, which only searches and changes nothing. Without
// the cast this method would call itself without end.
const STemperatureLimitsEntry* CCaptureDeviceRules::FindTemperatureLimits(const std::u16string& name) const {
    return const_cast<CCaptureDeviceRules*>(this)->FindTemperatureLimits(name);
}

// `value` is written only on success. An unknown name and an entry without a minimum both give
// false and cannot be told apart.
bool CCaptureDeviceRules::GetMinimumTemperature(const std::u16string& name, int32_t& value) const {
    const STemperatureLimitsEntry* entry = FindTemperatureLimits(name);
    if (entry == nullptr || !(entry->PresenceBits & STemperatureLimitsEntry::kMinimumSet)) return false;
    value = entry->MinimumTemperature;
    return true;
}

bool CCaptureDeviceRules::GetMaximumTemperature(const std::u16string& name, int32_t& value) const {
    const STemperatureLimitsEntry* entry = FindTemperatureLimits(name);
    if (entry == nullptr || !(entry->PresenceBits & STemperatureLimitsEntry::kMaximumSet)) return false;
    value = entry->MaximumTemperature;
    return true;
}

// Common part of SetMinimumTemperature and SetMaximumTemperature; `maximum` selects the bit and
// the member. True means that something changed, so false covers both an unknown name without
// `create` and a limit that already had this value.
bool CCaptureDeviceRules::SetTemperatureLimit(const std::u16string& name, int32_t value, bool create,
                                              bool maximum) {
    const uint32_t bit =
        maximum ? STemperatureLimitsEntry::kMaximumSet : STemperatureLimitsEntry::kMinimumSet;
    STemperatureLimitsEntry* entry = FindTemperatureLimits(name);
    if (entry == nullptr) {
        if (!create) return false;
        STemperatureLimitsEntry added;
        added.Name = name;
        TemperatureLimits.push_back(added);
        // Taken after push_back, because the new entry is a copy of `added` and only the copy
        // belongs to the record.
        entry = &TemperatureLimits.back();
    }
    int32_t& limit = maximum ? entry->MaximumTemperature : entry->MinimumTemperature;
    // The number alone is not enough. If a minimum of 5 was removed and 5 is set again, the stored
    // number still matches but the bit is clear, so the limit is set anew and the call returns
    // true.
    if ((entry->PresenceBits & bit) && limit == value) return false;
    limit = value;
    entry->PresenceBits |= bit;
    return true;
}

bool CCaptureDeviceRules::SetMinimumTemperature(const std::u16string& name, int32_t value, bool create) {
    TRACE_FRAME("CDR::SetMinT");
    return SetTemperatureLimit(name, value, create, false);
}

bool CCaptureDeviceRules::SetMaximumTemperature(const std::u16string& name, int32_t value, bool create) {
    TRACE_FRAME("CDR::SetMaxT");
    return SetTemperatureLimit(name, value, create, true);
}

// The entry keeps its name and stays in the list even if no limit is left. A later
// SetMinimumTemperature with `create` false can therefore still find it.
void CCaptureDeviceRules::RemoveMinimumTemperature(const std::u16string& name) {
    TRACE_FRAME("CDR::RemMinT");
    if (STemperatureLimitsEntry* entry = FindTemperatureLimits(name)) {
        entry->PresenceBits &= ~STemperatureLimitsEntry::kMinimumSet;
    }
}

// An unknown name is ignored; the minimum of the same entry is not affected.
void CCaptureDeviceRules::RemoveMaximumTemperature(const std::u16string& name) {
    TRACE_FRAME("CDR::RemMaxT");
    if (STemperatureLimitsEntry* entry = FindTemperatureLimits(name)) {
        entry->PresenceBits &= ~STemperatureLimitsEntry::kMaximumSet;
    }
}

bool CCaptureDeviceRules::GetMediaOutputStream(int32_t index, SMediaOutputStream& stream) const {
    const SMediaOutputStream* entry = EntryAt(MediaOutputStreams, index);
    if (entry == nullptr) return false;
    stream = *entry;
    return true;
}

// Replaces an existing stream or appends one. With two streams in the list, index 2 appends, 0 and
// 1 replace, and 3 is refused, so the list never gets gaps.
bool CCaptureDeviceRules::SetMediaOutputStream(int32_t index, const SMediaOutputStream& stream) {
    TRACE_FRAME("CDR::SetMOS");
    // The sign is tested before the cast, since a negative index would turn into a huge unsigned
    // number.
    if (index >= 0 && static_cast<size_t>(index) == MediaOutputStreams.size()) {
        MediaOutputStreams.push_back(stream);
        return true;
    }
    SMediaOutputStream* entry = EntryAt(MediaOutputStreams, index);
    if (entry == nullptr) return false;
    *entry = stream;
    return true;
}

// Later streams move down by one: after removing index 1 of three, the former index 2 is index 1.
// To remove several by index, start with the highest.
bool CCaptureDeviceRules::RemoveMediaOutputStream(int32_t index) {
    TRACE_FRAME("CDR::RemMOS");
    // Checks the index first, as erase with a position outside the list is undefined.
    if (EntryAt(MediaOutputStreams, index) == nullptr) return false;
    MediaOutputStreams.erase(MediaOutputStreams.begin() + index);
    return true;
}

void CCaptureDeviceRules::RemoveAllMediaOutputStreams() {
    MediaOutputStreams.clear();
}

// A missing stream counts as switched off.
bool CCaptureDeviceRules::IsInputStreamEnabled(int32_t index) const {
    const SMediaInputStream* entry = EntryAt(MediaInputStreams, index);
    return entry != nullptr && entry->Enable;
}

// Returns the stored action only while the stream is enabled. A result of 0 can therefore also
// mean that the stream is disabled or does not exist.
int32_t CCaptureDeviceRules::GetInputStreamVideoAction(int32_t index) const {
    const SMediaInputStream* entry = EntryAt(MediaInputStreams, index);
    return (entry != nullptr && entry->Enable) ? entry->VideoProcessingAction : 0;
}

// Follows the same rule as the video action, but the two actions are stored separately and may
// differ.
int32_t CCaptureDeviceRules::GetInputStreamAudioAction(int32_t index) const {
    const SMediaInputStream* entry = EntryAt(MediaInputStreams, index);
    return (entry != nullptr && entry->Enable) ? entry->AudioProcessingAction : 0;
}

// Counts the enabled entries, not the length of the list, so the result is not a bound for stream
// indexes.
int32_t CCaptureDeviceRules::CountEnabledInputStreams() const {
    return static_cast<int32_t>(std::count_if(MediaInputStreams.begin(), MediaInputStreams.end(),
                                              [](const SMediaInputStream& entry) { return entry.Enable; }));
}

bool CCaptureDeviceRules::GetForwardingRule(int32_t index, SForwardingRule& rule) const {
    const SForwardingRule* entry = EntryAt(ForwardingRules, index);
    if (entry == nullptr) return false;
    rule = *entry;
    return true;
}

// Brings the rules in line with a change that a device reports. The results of the setters are
// ignored, so an event for a channel, stream or name without an entry has no effect. DeviceID of
// the event is not compared with that of the rules; the caller has to pass events to the right
// record.
void CCaptureDeviceRules::ApplyDeviceEvent(const SCaptureDeviceEvent& event) {
    TRACE_FRAME("CDR::ApplyDE");
    // Used by the on/off events only. It is taken from the full 64 bits, so any value other than 0
    // means on.
    const bool flag = event.Value != 0;
    switch (event.Type) {
        case kEventMinPartialPowerChange:
            // The level of this type arrives in DoubleValue; Value is not filled for it.
            SetMinPartialPower(event.DoubleValue);
            break;
        case kEventMinPartialPowerDisabled:
            ClearMinPartialPower();
            break;
        case kEventDistanceTriggerDisabled:
            // Disabling also ends an active state, while the event below changes only the active
            // state and leaves the switch alone.
            DistanceTriggerEnable = false;
            DistanceTriggerActive = false;
            break;
        case kEventDistanceTriggerActive:
            DistanceTriggerActive = flag;
            break;
        case kEventMediaOutputStreamRemoved:
            // The index refers to the list as it is now, so several such events must be applied in
            // the order in which they were raised.
            RemoveMediaOutputStream(event.Index);
            break;
        case kEventMediaOutputStreamsRemoved:
            RemoveAllMediaOutputStreams();
            break;
        case kEventMinimalTemperatureChange:
            // `create` is false, so an event can change the limit of a known name but does not add
            // an entry. The maximum below is treated alike.
            SetMinimumTemperature(event.Name, Low32(event.Value), false);
            break;
        case kEventMinimalTemperatureRemoved:
            RemoveMinimumTemperature(event.Name);
            break;
        case kEventMaximalTemperatureChange:
            SetMaximumTemperature(event.Name, Low32(event.Value), false);
            break;
        case kEventMaximalTemperatureRemoved:
            RemoveMaximumTemperature(event.Name);
            break;
        case kEventTextPhoneMinimalTime:
            MinimalTime = Low32(event.Value);
            break;
        case kEventTextPhoneOnContactAlarm:
            SendOnContactAlarm = flag;
            break;
        case kEventTextPhoneOnMotionDetection:
            SendOnMotionDetection = flag;
            break;
        case kEventTextPhoneOnLocationEvent:
            SendOnLocationEvent = flag;
            break;
        case kEventTextPhoneOnLowBattery:
            SendOnBatteryEvent = flag;
            break;
        case kEventTextPhoneOnBadTemperature:
            SendOnTemperatureEvent = flag;
            break;
        case kEventTextPhoneOnStorageEvent:
            Storage = flag;
            break;
        case kEventVideoFrameRotationChange:
            SetVideoRotation(event.Index, Low32(event.Value));
            break;
        case kEventVMDSpacialThresholdChange:
            // A negative value switches the threshold off: -1 clears the bit and keeps the former
            // number, while 0 sets a threshold of 0. The sign is tested before the value is cut to
            // 32 bits. The light threshold follows the same rule.
            SetVMDSpacialThreshold(event.Index, event.Value >= 0, Low32(event.Value));
            break;
        case kEventVMDLightThresholdChange:
            SetVMDLightThreshold(event.Index, event.Value >= 0, Low32(event.Value));
            break;
        // Other event types do not affect the rules and are ignored.
        default:
            break;
    }
}

// Compares stored members, not the XML they would produce. DistanceTriggerActive counts although
// it is not written, and so does the number in MinPartialPower while its flag is off. Lists must
// match in order as well as in content. A new member has to be added here by hand.
bool CCaptureDeviceRules::operator==(const CCaptureDeviceRules& o) const {
    return DeviceID == o.DeviceID && SendOnContactAlarm == o.SendOnContactAlarm &&
           SendOnMotionDetection == o.SendOnMotionDetection && SendOnLocationEvent == o.SendOnLocationEvent &&
           SendOnBatteryEvent == o.SendOnBatteryEvent && SendOnTemperatureEvent == o.SendOnTemperatureEvent &&
           Storage == o.Storage && MinimalTime == o.MinimalTime && Latitude == o.Latitude &&
           Longitude == o.Longitude && Distance == o.Distance &&
           DistanceTriggerEnable == o.DistanceTriggerEnable &&
           DistanceTriggerActive == o.DistanceTriggerActive && VMDChannels == o.VMDChannels &&
           VideoChannelRules == o.VideoChannelRules && AudioChannelsGrouping == o.AudioChannelsGrouping &&
           MediaOutputStreams == o.MediaOutputStreams && MediaInputStreams == o.MediaInputStreams &&
           MinPartialPowerSet == o.MinPartialPowerSet && MinPartialPower == o.MinPartialPower &&
           TemperatureLimits == o.TemperatureLimits && WakeupMinutes == o.WakeupMinutes &&
           CellularModemEnable == o.CellularModemEnable && ForwardingRules == o.ForwardingRules &&
           TimeRules == o.TimeRules && LocalControlEnable == o.LocalControlEnable &&
           InitialOperationMode == o.InitialOperationMode;
}
