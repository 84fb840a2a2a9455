/*
 * Converts a summary of capture devices, with their channels, ports and battery, to and from XML.
 * The message passes its device list to SerializeEntries, which calls Serialize on each entry; a
 * device does the same for its own lists, so the XML nests as the data does. One `write` flag runs
 * through all levels. Some unknown values are left out when writing.
 */
#include "records/DevicesSummaryMessage.h"

#include "foundation/TraceFrame.h"
#include "records/XMLFieldHelpers.h"

const SEnumName g_SignalStateNames[] = {
    {0, u"Unknown"},
    {1, u"Missing"},
    {2, u"Detected"},
};

// CCaptureDeviceStatusExtension uses this table for its battery state too, so a changed name
// affects both records.
const SEnumName g_ChargingStateNames[] = {
    {0, u"Unknown"},
    {1, u"Not Charging"},
    {2, u"Charging"},
    {3, u"Full"},
};

namespace {

const char16_t* const kUri = kQvxNamespaceURI;

// Works for every entry type that has a Serialize(element, write) method, which is how one
// template serves devices, channels and ports.
template <class T>
void SerializeEntries(CXMLElementRef element, const char16_t* containerName, const char16_t* itemName, bool write,
                      std::vector<T>& list) {
    CXMLElementRef container = element.GetChild(containerName, kUri, write);
    SerializeRecordList(itemName, kUri, container, write, list,
                        [](T& entry, CXMLElementRef item, bool w) { entry.Serialize(item, w); });
}

}  // namespace

void SChannelSummary::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("CHS::Ser");
    SerializeChildInt(element, u"qvx:Index", kUri, write, Index);
    SerializeChildText(element, u"qvx:Name", kUri, write, Name);
    SerializeChildBool(element, u"qvx:Streaming", kUri, write, Streaming);
    // State 0 is skipped only when writing: 2 is written as "Detected", 0 leaves no attribute.
    // Reading tries the attribute whatever the current state.
    if (!write || SignalState != 0) {
        SerializeEnumAttribute(element, u"qvx:SignalState", kUri, write, g_SignalStateNames, SignalState);
    }
}

void SInputPortSummary::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("IPS::Ser");
    SerializeChildInt(element, u"qvx:Index", kUri, write, Index);
    SerializeChildText(element, u"qvx:Name", kUri, write, Name);
    SerializeChildInt(element, u"qvx:Value", kUri, write, Value);
    SerializeChildInt(element, u"qvx:DefaultValue", kUri, write, DefaultValue);
}

void SOutputPortSummary::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("OPS::Ser");
    SerializeChildInt(element, u"qvx:Index", kUri, write, Index);
    SerializeChildText(element, u"qvx:Name", kUri, write, Name);
    SerializeChildInt(element, u"qvx:Value", kUri, write, Value);
}

void SCaptureDeviceSummary::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("CDS::Ser");
    SerializeAttributeInt(element, u"qvx:DeviceID", kUri, write, DeviceID);
    SerializeChildText(element, u"qvx:Name", kUri, write, Name);
    SerializeEntries(element, u"qvx:VideoChannels", u"qvx:VideoChannel", write, VideoChannels);
    SerializeEntries(element, u"qvx:AudioChannels", u"qvx:AudioChannel", write, AudioChannels);
    SerializeEntries(element, u"qvx:InputPorts", u"qvx:InputPort", write, InputPorts);
    SerializeEntries(element, u"qvx:OutputPorts", u"qvx:OutputPort", write, OutputPorts);
    CXMLElementRef battery = element.GetChild(u"qvx:Battery", kUri, write);
    // A negative or not-a-number charge is unknown and is left out.
    if (!write || PartialPower >= 0.0) SerializeAttributeDouble(battery, u"qvx:PartialPower", kUri, write, PartialPower);
    // The same rule applies to the charging state. A device with a charge of -1.0 and state 0
    // therefore gets neither battery attribute.
    if (!write || ChargingState != 0) {
        SerializeEnumAttribute(battery, u"qvx:ChargingState", kUri, write, g_ChargingStateNames, ChargingState);
    }
}

void SDevicesSummaryMessage::ToXML(CXMLElementRef parent) {
    TRACE_FRAME("DSM::ToXML");
    CXMLElementRef element = parent.AddChild(u"qvx:DevicesSummary", kUri);
    if (!element.IsValid()) return;
    SerializeEntries(element, u"qvx:CaptureDevices", u"qvx:CaptureDevice", true, CaptureDevices);
}

// Expects the "qvx:DevicesSummary" element itself, whereas ToXML takes the parent and adds that
// element.
void SDevicesSummaryMessage::FromXML(CXMLElementRef element) {
    TRACE_FRAME("DSM::FromXML");
    SerializeEntries(element, u"qvx:CaptureDevices", u"qvx:CaptureDevice", false, CaptureDevices);
}

// The message has no binary part; the caller's pointer is not touched.
int32_t SDevicesSummaryMessage::GetBinaryData(const uint8_t**& /*ppBinaryData*/) { return 0; }
