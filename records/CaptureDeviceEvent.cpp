/*
 * Turns one device event into XML attributes and back, and into a single line of attribute text
 * and back. All four conversions run through SCaptureDeviceEvent::Serialize, which makes one
 * sequence of calls for both directions, so reading and writing stay in step. The event type
 * decides which further fields take part: kFieldRules groups the types by field set, and at
 * compile time that list becomes a table indexed by type, which FieldsOf consults. Type therefore
 * has to be handled before the fields that depend on it.
 */
#include "records/CaptureDeviceEvent.h"

#include <iterator>

#include "foundation/TraceFrame.h"
#include "records/XMLFieldHelpers.h"

// The event types, in the table order in which they are listed to peers.
const SEnumName g_CaptureDeviceEventTypeNames[] = {
    {29, u"Device Rename"},
    {30, u"Device Time Set"},
    {67, u"Video Channel Name Change"},
    {68, u"Video Channel Open"},
    {70, u"Video Bitrate Change"},
    {71, u"Video Framerate Change"},
    {72, u"Video Image Size Change"},
    {66, u"Video Channel Enabled"},
    {69, u"Video Channel Restart"},
    {73, u"Video Signal State"},
    {77, u"Video Default Channel Change"},
    {74, u"Video Frame Rotation Change"},
    {3, u"Audio Channel Enabled"},
    {5, u"Audio Channel Open"},
    {2, u"Audio Bitrate Change"},
    {4, u"Audio Channel Name Change"},
    {7, u"Audio Sample Rate Change"},
    {8, u"Audio Encoded Sample Rate Change"},
    {9, u"Audio Number of Channels Change"},
    {6, u"Audio Channel Restart"},
    {10, u"Audio to Video Channel Attachment"},
    {11, u"Audio Default Channel Change"},
    {13, u"Audio Out Channel Enabled"},
    {15, u"Audio Out Channel Open"},
    {12, u"Audio Out Bitrate Change"},
    {14, u"Audio Out Channel Name Change"},
    {17, u"Audio Out Sample Rate Change"},
    {18, u"Audio Out Number of Channels Change"},
    {16, u"Audio Out Channel Restart"},
    {19, u"Audio Out Default Channel Change"},
    {36, u"Input Port Value Set"},
    {81, u"Output Port Value Set"},
    {35, u"Input Port Rename"},
    {80, u"Output Port Rename"},
    {38, u"Machine Restart"},
    {76, u"Visual Motion Detection Enabled"},
    {75, u"Visual Motion Detected"},
    {41, u"Max Packet Data Size Change"},
    {63, u"Recordable Storage Existence"},
    {64, u"Restart Period Change"},
    {1, u"Active Location Existence"},
    {48, u"Phone Text Message Change"},
    {49, u"Phone Text Sending Enable"},
    {50, u"Phone Text Sending Possible"},
    {51, u"Public Text Message"},
    {65, u"Target Phone Text Entry Removed"},
    {23, u"Connection Technology Change"},
    {24, u"Connection Provider Name"},
    {85, u"User Event"},
    {52, u"Serial port enable"},
    {53, u"Serial port open"},
    {54, u"Serial port name change"},
    {55, u"Serial port baud rate change"},
    {57, u"Text phone on contact alarm"},
    {58, u"Text phone on motion detection"},
    {59, u"Text phone on location event"},
    {56, u"Text phone minimal time"},
    {60, u"Text phone on low battery"},
    {61, u"Text phone on bad temperature"},
    {62, u"Text phone on storage event"},
    {32, u"Distance Trigger Disabled"},
    {33, u"Distance Trigger Active"},
    {39, u"Media Output Stream Removed"},
    {40, u"Media Output Streams Removed"},
    {78, u"VMD Spacial Threshold Change"},
    {79, u"VMD Light Threshold Change"},
    {20, u"Minimal Partial Battery Power Change"},
    {21, u"Minimal Partial Battery Power Disabled"},
    {22, u"Battery power too low"},
    {37, u"Input Port Wakeup"},
    {25, u"Device Connected"},
    {26, u"Device Disconnected"},
    {27, u"Device Oversleep"},
    {28, u"Limited Device Availability"},
    {31, u"Device Storage Functional State"},
    {42, u"Minimal Temperature Change"},
    {43, u"Minimal Temperature Removed"},
    {44, u"Maximal Temperature Change"},
    {45, u"Maximal Temperature Removed"},
    {46, u"Temperature Too Low"},
    {47, u"Temperature Too High"},
    {34, u"Global time support"},
    {82, u"ECG Heart Rate"},
    {83, u"Zone Entry"},
    {84, u"Zone Exit"},
};

namespace {

// The fields an event carries besides Type, DeviceID and Comment, by its type.
enum EventFields : uint8_t {
    // Bit flags, so each must be a separate power of two: a type with Index and Value has 1 | 2 =
    // 3. kValue and kDouble share the attribute "qvx:Value", so no rule may combine them.
    kNone = 0,
    kIndex = 1,
    kValue = 2,    // Value, as a 64-bit integer
    kDouble = 4,   // DoubleValue, written as "qvx:Value"
    kName = 8,
};

// Sizes the lookup table below. A rule naming a type above this limit would index past the array,
// which fails to compile because the table is built in a constant expression.
constexpr int32_t kMaxEventType = 85;

// One set of fields and the types that carry it. Slots of `types` that a rule does not fill are
// zero; the longest list uses 27 of the 32.
struct FieldRule {
    uint8_t fields;
    int32_t types[32];
};

// A type belongs in one rule only: the table assigns the field set instead of adding to it, so a
// later row would replace an earlier one. That is why types with Name and Value, such as 42, have
// a row of their own.
constexpr FieldRule kFieldRules[] = {
    {kValue, {1, 28, 33, 34, 41, 49, 50, 56, 57, 58, 59, 60, 61, 62, 63, 64, 82}},
    {kIndex | kValue, {2, 3, 5, 7, 8, 9, 10, 12, 13, 15, 17, 18, 36, 52, 53, 55, 66, 68, 70, 71, 72, 74, 75, 76,
                       78, 79, 81}},
    {kIndex | kName, {4, 14, 35, 54, 67, 73, 80}},
    {kIndex, {6, 11, 19, 39, 65, 69, 77, 83, 84}},
    {kDouble, {20, 22}},
    {kName, {23, 24, 29, 30, 31, 43, 45, 48, 51, 85}},
    {kName | kValue, {42, 44, 46, 47}},
    // 16, 21, 25, 26, 27, 32, 37, 38, 40 carry nothing more.
};

// The rules turned round, from type to field set. Type 20 stands in the kDouble row, so fields[20]
// becomes 4; type 16 stands in no row and keeps the initial 0, which is kNone.
struct FieldsByType {
    uint8_t fields[kMaxEventType + 1] = {};
    constexpr FieldsByType() {
        for (const FieldRule& rule : kFieldRules) {
            for (int32_t type : rule.types) {
                // Skips the zero padding, which would otherwise give type 0 the fields of some
                // rule.
                if (type != 0) fields[type] = rule.fields;
            }
        }
    }
};

constexpr FieldsByType kFieldsByType;

// Type is a public member that can hold any number, so the range is tested before the table is
// indexed. Zero, negative numbers and 86 upwards give kNone, and then only Type, DeviceID and
// Comment are handled.
uint8_t FieldsOf(int32_t type) {
    return (type > 0 && type <= kMaxEventType) ? kFieldsByType.fields[type] : uint8_t{kNone};
}

constexpr char16_t kEventElement[] = u"qvx:CaptureDeviceEvent";

}  // namespace

void SCaptureDeviceEvent::ToXML(CXMLElementRef parent) {
    TRACE_FRAME("CDE::ToXML");
    if (Type == 0) return;
    CXMLElementRef element = parent.AddChild(kEventElement, kQvxNamespaceURI);
    // If the element could not be added, nothing is written, and the void result does not tell the
    // caller.
    if (element.IsValid()) Serialize(element, true);
}

// Expects the event element itself, whereas ToXML takes the parent.
void SCaptureDeviceEvent::FromXML(CXMLElementRef element) {
    TRACE_FRAME("CDE::FromXML");
    Serialize(element, false);
}

// An event has no binary part; the pointer argument is left untouched, so callers must go by the
// returned 0.
int32_t SCaptureDeviceEvent::GetBinaryData(const uint8_t**& /*ppBinaryData*/) { return 0; }

void SCaptureDeviceEvent::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("CDE::Ser");
    const char16_t* uri = kQvxNamespaceURI;
    SerializeEnumAttribute(element, u"qvx:Type", uri, write, g_CaptureDeviceEventTypeNames, Type);
    SerializeAttributeInt(element, u"qvx:DeviceID", uri, write, DeviceID);
    // Must come after Type is serialized, since on reading the former Type would select the wrong
    // fields. Fields that are not selected keep their former values: reading type 20 takes
    // "qvx:Value" into DoubleValue and leaves Value, Index and Name alone.
    const uint8_t fields = FieldsOf(Type);
    if (fields & kIndex) SerializeAttributeInt(element, u"qvx:Index", uri, write, Index);
    if (fields & kValue) SerializeAttributeInt64(element, u"qvx:Value", uri, write, Value);
    if (fields & kDouble) SerializeAttributeDouble(element, u"qvx:Value", uri, write, DoubleValue);
    if (fields & kName) SerializeAttributeText(element, u"qvx:Name", uri, write, Name);
    if (!write || !Comment.empty()) SerializeAttributeText(element, u"qvx:Comment", uri, write, Comment);
}

// Builds a temporary document whose root carries the attributes, then takes the text from that
// root. Unlike ToXML, it does not skip an event of Type 0.
bool SCaptureDeviceEvent::ToText(std::u16string& text) {
    TRACE_FRAME("CDE::ToText");
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(kEventElement, kQvxNamespaceURI);
    Serialize(root, true);
    return root.GetAttributesText(text);
}

// The text becomes the attributes of a temporary root, which is then read the same way as in
// FromXML. Use a fresh object if nothing of an earlier event may remain.
bool SCaptureDeviceEvent::FromText(const std::u16string& text) {
    TRACE_FRAME("CDE::FromText");
    CXMLElement document;
    CXMLElementRef root = document.CreateRoot(kEventElement, kQvxNamespaceURI);
    const bool parsed = root.SetAttributesFromText(text);
    Serialize(root, false);
    return parsed;
}

// For example, two events of type 20 with DoubleValue 12.5 and 30.0 are equal if the compared
// members match.
bool SCaptureDeviceEvent::operator==(const SCaptureDeviceEvent& other) const {
    return Type == other.Type && DeviceID == other.DeviceID && Index == other.Index && Value == other.Value &&
           Name == other.Name;
}
