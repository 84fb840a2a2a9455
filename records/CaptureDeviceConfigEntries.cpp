/*
 * Moves each kind of list entry to and from its XML element with one routine for both directions:
 * the `write` flag is handed down to the field helpers, which then store the field or load it. A
 * field name is therefore stated once and serves saving and loading alike. Enumerated fields
 * travel as names from the tables, numbers as integers, and nested lists sit in child containers
 * of the entry's element.
 */
#include "records/CaptureDeviceConfigEntries.h"

#include "foundation/TraceFrame.h"
#include "records/XMLFieldHelpers.h"

// The header declares these tables with fixed bounds, so a new row here needs the matching bound
// raised there, or the two declarations conflict.
const SEnumName g_DiagnosticTypeNames[] = {{0, u"Undefined"}, {1, u"Angle"}};

const SEnumName g_SampleEncodingNames[] = {
    {0, u"Undefined"}, {1, u"Int16LE"}, {2, u"Int24LE"}, {3, u"Int24BE"}, {4, u"Float32LE"},
};

const SEnumName g_ControlTypeNames[] = {{0, u"Undefined"}, {1, u"Numeric"}, {2, u"Options"}, {3, u"Boolean"}};

namespace {

const char16_t* const kUri = kQvxNamespaceURI;

}  // namespace

void SerializeTextList(const char16_t* itemName, CXMLElementRef container, bool write,
                       std::vector<std::u16string>& list) {
    TRACE_FRAME("CDCE::STL");
    // The callback captures nothing; the direction reaches it as its own parameter `w`, once per
    // item.
    SerializeRecordList(itemName, kUri, container, write, list,
                        [](std::u16string& text, CXMLElementRef item, bool w) {
                            if (w) {
                                item.SetText(text);
                            } else {
                                item.GetText(text);
                            }
                        });
}

void SImageSizeInfo::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("ISI::Ser");
    SerializeAttributeText(element, u"qvx:Name", kUri, write, Name);
    SerializeAttributeInt(element, u"qvx:Width", kUri, write, Width);
    SerializeAttributeInt(element, u"qvx:Height", kUri, write, Height);
    SerializeAttributeInt(element, u"qvx:MaxVideoFrameRate", kUri, write, MaxVideoFrameRate);
}

void SWebInterfaceInfo::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("WII::Ser");
    if (write) {
        element.SetText(Name);
    } else {
        element.GetText(Name);
    }
    SerializeEnumAttribute(element, u"qvx:DeviceAccessLevel", kUri, write, g_AccessLevelNames,
                           DeviceAccessLevel);
}

void SDiagnosticChannelInfo::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("DCI::Ser");
    SerializeAttributeText(element, u"qvx:Name", kUri, write, Name);
    SerializeEnumAttribute(element, u"qvx:Type", kUri, write, g_DiagnosticTypeNames, Type);
    SerializeEnumAttribute(element, u"qvx:Encoding", kUri, write, g_SampleEncodingNames, Encoding);
    SerializeAttributeInt(element, u"qvx:NumValuesPerSample", kUri, write, NumValuesPerSample);
    SerializeAttributeInt(element, u"qvx:SampleRate", kUri, write, SampleRate);
}

void SDeviceControlInfo::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("DCTI::Ser");
    SerializeAttributeText(element, u"qvx:Name", kUri, write, Name);
    SerializeEnumAttribute(element, u"qvx:Type", kUri, write, g_ControlTypeNames, Type);
    SerializeAttributeText(element, u"qvx:DefaultValue", kUri, write, DefaultValue);
    // Type has to be serialized before this test. When a fresh entry is read from "Options", Type
    // goes from 0 to 2 and the options follow; with "Numeric" it becomes 1 and Options is left as
    // it was.
    if (Type == kControlTypeOptions) {
        SerializeTextList(u"qvx:Option", element.GetChild(u"qvx:Options", kUri, write), write, Options);
    }
}

void SInputPortInfo::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("IPI::Ser");
    SerializeAttributeInt(element, u"qvx:DefaultValue", kUri, write, DefaultValue);
    // Both channel lists use the item name "qvx:Index", so only the container tells video from
    // audio.
    SerializeIntList(u"qvx:Index", kUri, element.GetChild(u"qvx:VideoChannels", kUri, write), write,
                     VideoChannels);
    SerializeIntList(u"qvx:Index", kUri, element.GetChild(u"qvx:AudioChannels", kUri, write), write,
                     AudioChannels);
}

void SOutputPortInfo::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("OPI::Ser");
    SerializeAttributeInt(element, u"qvx:DefaultValue", kUri, write, DefaultValue);
    SerializeAttributeInt(element, u"qvx:PulseTimeMS", kUri, write, PulseTimeMS);
}

void SPtzEngineInfo::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("PEI::Ser");
    // A fresh entry starts at -1 in all three fields, so a missing attribute stays distinct from a
    // stored 0.
    SerializeAttributeInt(element, u"qvx:DeviceID", kUri, write, DeviceID);
    SerializeAttributeInt(element, u"qvx:VideoChannel", kUri, write, VideoChannel);
    SerializeAttributeInt(element, u"qvx:Protocol", kUri, write, Protocol);
}
