/*
 * Keeps the run-time state of one capture device current and converts it to and from XML. Device
 * events and monitor messages enter through the two Apply methods, which pass most of their
 * content to the setters, and the result tells the caller whether to treat the record as touched.
 * Ports and temperatures go through shared templates that look an item up by index first and by
 * name second. ToXML and FromXML both end in Serialize, where `write` picks the direction, so one
 * list of element names serves both ways.
 */
#include "records/CaptureDeviceStatusExtension.h"

#include <tuple>

#include "foundation/TraceFrame.h"
#include "records/DevicesSummaryMessage.h"
#include "records/XMLFieldHelpers.h"

// The header's extern declaration gives this const array external linkage and fixes its size at 8,
// so a new connection type needs a change in both places.
const SEnumName g_ConnectionTypeNames[] = {
    {0, u"Unknown"},  {1, u"Local host"}, {2, u"Ethernet"}, {3, u"WiFi"},
    {4, u"Cellular"}, {5, u"VPN"},        {6, u"USB"},      {7, u"Bluetooth"},
};

namespace {

const char16_t* const kUri = kQvxNamespaceURI;

constexpr int32_t kEventLimitedDeviceAvailability = 28;
constexpr int32_t kEventGlobalTimeSupport = 34;

// Finds the keyed item: the one at `index` when its name matches, else the first of that name; -1.
template <class T>
int32_t FindKeyed(const std::vector<T>& list, int32_t index, const std::u16string& name) {
    const int32_t count = static_cast<int32_t>(list.size());
    // The index is only a hint: the range test must come before the element access, and the name
    // must agree too. With the names A, B, A, looking for A at index 2 gives 2, but at index 1 it
    // falls back to the first A and gives 0.
    if (index >= 0 && index < count && list[index].Name == name) return index;
    // The scan is linear because insertion at a given index can leave the list out of name order,
    // which rules out a binary search.
    for (int32_t i = 0; i < count; ++i) {
        if (list[i].Name == name) return i;
    }
    return -1;
}

// Finds the keyed item, or inserts `fresh` (named `name`): at `index` when that is a position of the
// list, else before the first item whose name is greater (ordinal comparison), or at the end. `inserted`
// tells which happened. The name must not be empty.
template <class T>
int32_t FindOrInsertKeyed(std::vector<T>& list, int32_t index, const std::u16string& name, T fresh,
                          bool& inserted) {
    int32_t position = FindKeyed(list, index, name);
    inserted = position < 0;
    if (!inserted) return position;
    const int32_t count = static_cast<int32_t>(list.size());
    // A valid index wins over name order. For a list A, C and a new B, index 0 gives B, A, C,
    // while index -1 or 2 is no position of the list, so the name search stops at C and gives A,
    // B, C.
    if (index >= 0 && index < count) {
        position = index;
    } else {
        position = 0;
        while (position < count && !(list[position].Name > name)) ++position;
    }
    fresh.Name = name;
    // Inserting shifts later items up by one and may reallocate the vector, so earlier positions
    // and references into the list no longer hold.
    list.insert(list.begin() + position, std::move(fresh));
    return position;
}

// Erases the item that FindKeyed picks and returns the position it had. Later items move down by
// one, so an index remembered by a caller may now point at a neighbour; the name test in FindKeyed
// catches that on the next call. An empty name is refused even if the list holds a nameless item.
template <class T>
int32_t RemoveKeyed(std::vector<T>& list, int32_t index, const std::u16string& name) {
    if (name.empty()) return -1;
    const int32_t position = FindKeyed(list, index, name);
    if (position >= 0) list.erase(list.begin() + position);
    return position;
}

// Lookup by name alone, without an index hint. It has no test for an empty name, so it can find a
// nameless item that RemoveKeyed would refuse.
template <class T>
int32_t FindByName(const std::vector<T>& list, const std::u16string& name) {
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].Name == name) return static_cast<int32_t>(i);
    }
    return -1;
}

// Handles one list held in a container element. `serializeItem` is called with the item, its XML
// element and the direction, so each list supplies only its own fields.
template <class T, class F>
void SerializeItems(CXMLElementRef element, const char16_t* containerName, const char16_t* itemName,
                    bool write, std::vector<T>& list, F serializeItem) {
    SerializeRecordList(itemName, kUri, element.GetChild(containerName, kUri, write), write, list,
                        serializeItem);
}

}  // namespace

void CCaptureDeviceStatusExtension::ToXML(CXMLElementRef parent) {
    TRACE_FRAME("CDSX::ToXML");
    // Each call adds another element under `parent`; an existing one is not reused. FromXML
    // differs in that it takes the record's own element, not the parent.
    CXMLElementRef element = parent.AddChild(u"qvx:CaptureDeviceStatusExtension", kUri);
    if (element.IsValid()) Serialize(element, true);
}

void CCaptureDeviceStatusExtension::FromXML(CXMLElementRef element) {
    TRACE_FRAME("CDSX::FromXML");
    Serialize(element, false);
}

int32_t CCaptureDeviceStatusExtension::GetBinaryData(const uint8_t**& /*ppBinaryData*/) {
    TRACE_FRAME("CDSX::GBD");
    // The record has no binary part, so the count is 0 and the caller's pointer is left as it was.
    return 0;
}

// Every field passes through here in both directions, so a field added to the record belongs here
// as well as in operator==. An invalid element leaves the record untouched when reading.
void CCaptureDeviceStatusExtension::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("CDSX::Ser");
    if (!element.IsValid()) return;
    SerializeAttributeInt(element, u"qvx:DeviceID", kUri, write, DeviceID);
    SerializeItems(element, u"qvx:DynamicInputPorts", u"qvx:InputPort", write, DynamicInputPorts,
                   [](SDynamicInputPort& port, CXMLElementRef item, bool w) {
                       SerializeAttributeText(item, u"qvx:Name", kUri, w, port.Name);
                       SerializeAttributeInt(item, u"qvx:Value", kUri, w, port.Value);
                       SerializeAttributeInt(item, u"qvx:DefaultValue", kUri, w, port.DefaultValue);
                   });
    SerializeItems(element, u"qvx:DynamicOutputPorts", u"qvx:OutputPort", write, DynamicOutputPorts,
                   [](SDynamicOutputPort& port, CXMLElementRef item, bool w) {
                       SerializeAttributeText(item, u"qvx:Name", kUri, w, port.Name);
                       SerializeAttributeInt(item, u"qvx:Value", kUri, w, port.Value);
                   });
    CXMLElementRef battery = element.GetChild(u"qvx:Battery", kUri, write);
    // Both battery fields are handed on whatever their value, including -1.0 for an unknown
    // charge; SCaptureDeviceSummary::Serialize instead skips unknown values when writing.
    SerializeAttributeDouble(battery, u"qvx:PartialPower", kUri, write, BatteryPartialPower);
    SerializeEnumAttribute(battery, u"qvx:ChargingState", kUri, write, g_ChargingStateNames,
                           BatteryChargingState);
    // PreviousValue is not among the item's attributes, so the former value of a reading does not
    // travel with the XML.
    SerializeItems(element, u"qvx:Temperatures", u"qvx:Temperature", write, Temperatures,
                   [](STemperatureReading& reading, CXMLElementRef item, bool w) {
                       SerializeAttributeText(item, u"qvx:Name", kUri, w, reading.Name);
                       SerializeAttributeInt(item, u"qvx:Value", kUri, w, reading.Value);
                   });
    SerializeAttributeBool(element.GetChild(u"qvx:GPS", kUri, write), u"qvx:HasGlobalTime", kUri, write,
                           m_bHasGlobalTime);

    CXMLElementRef time = element.GetChild(u"qvx:Time", kUri, write);
    if (write) {
        // The caller may pass an element that has been written before. Without this removal an old
        // pair would remain after the record has lost its own, or stand beside the new one.
        time.RemoveChildren(u"qvx:TimestampSync");
        if (HasTimestampSync) {
            CXMLElementRef sync = time.AddChild(u"qvx:TimestampSync", kUri);
            SerializeAttributeInt64(sync, u"qvx:NTPTime", kUri, true, NTPTime);
            SerializeAttributeInt64(sync, u"qvx:Timestamp", kUri, true, Timestamp);
        }
    } else {
        CXMLElementRef sync = time.FindChild(u"qvx:TimestampSync");
        // The flag is set from the element's presence, not from its attributes. When the element
        // is missing, NTPTime and Timestamp keep their old numbers, but GetTimestampSync no longer
        // hands them out.
        HasTimestampSync = sync.IsValid();
        SerializeAttributeInt64(sync, u"qvx:NTPTime", kUri, false, NTPTime);
        SerializeAttributeInt64(sync, u"qvx:Timestamp", kUri, false, Timestamp);
    }
    // Online sits on the time element itself, outside the pair's child, so it is carried whether
    // or not a synchronisation pair is known.
    SerializeAttributeInt64(time, u"qvx:Online", kUri, write, Online);

    SerializeEnumAttribute(element.GetChild(u"qvx:Connection", kUri, write), u"qvx:Type", kUri, write,
                           g_ConnectionTypeNames, ConnectionType);
    CXMLElementRef storage = element.GetChild(u"qvx:Storage", kUri, write);
    SerializeAttributeInt64(storage, u"qvx:Size", kUri, write, StorageSize);
    SerializeEnumAttribute(storage, u"qvx:FunctionalState", kUri, write, g_StorageFunctionalStateNames,
                           StorageFunctionalState);
}

// Both parameters are 64-bit integers, so swapping them compiles without complaint: the device
// timestamp comes first, the NTP time second. A pair of zeros also counts as known, because only
// the flag decides. Of the methods here, only reading XML clears that flag again.
void CCaptureDeviceStatusExtension::SetTimestampSync(int64_t timestamp, int64_t ntpTime) {
    TRACE_FRAME("CDSX::STS");
    Timestamp = timestamp;
    NTPTime = ntpTime;
    HasTimestampSync = true;
}

bool CCaptureDeviceStatusExtension::GetTimestampSync(int64_t& timestamp, int64_t& ntpTime) const {
    TRACE_FRAME("CDSX::GTS");
    if (!HasTimestampSync) return false;
    timestamp = Timestamp;
    ntpTime = NTPTime;
    return true;
}

bool CCaptureDeviceStatusExtension::SetOnline(int64_t value) {
    TRACE_FRAME("CDSX::SO");
    // The comparison must come before the store, or it would never see a difference. The full
    // number counts, not just zero against nonzero: going from 1 to 2 is a change.
    const bool changed = Online != value;
    Online = value;
    return changed;
}

int32_t CCaptureDeviceStatusExtension::DefineDynamicInputPort(int32_t index, const std::u16string& name,
                                                              int32_t value, int32_t defaultValue,
                                                              bool& changed) {
    TRACE_FRAME("CDSX::DDIP");
    changed = false;
    if (name.empty()) return -1;
    // `changed` doubles as the insertion flag. A new port defined with -1 and -1 equals its
    // defaults, so only this flag reports it; the test below may raise `changed` but never lowers
    // it.
    const int32_t position = FindOrInsertKeyed(DynamicInputPorts, index, name, SDynamicInputPort{}, changed);
    // The reference is taken after the possible insertion, since one taken earlier could be left
    // dangling by a reallocation.
    SDynamicInputPort& port = DynamicInputPorts[position];
    if (port.Value != value || port.DefaultValue != defaultValue) changed = true;
    port.Value = value;
    port.DefaultValue = defaultValue;
    return position;
}

// Unlike the input port version, this one does not report whether anything changed; the insertion
// flag is dropped.
int32_t CCaptureDeviceStatusExtension::DefineDynamicOutputPort(int32_t index, const std::u16string& name,
                                                               int32_t value) {
    TRACE_FRAME("CDSX::DDOP");
    if (name.empty()) return -1;
    bool inserted = false;
    const int32_t position =
        FindOrInsertKeyed(DynamicOutputPorts, index, name, SDynamicOutputPort{}, inserted);
    DynamicOutputPorts[position].Value = value;
    return position;
}

int32_t CCaptureDeviceStatusExtension::SetTemperatureReading(int32_t index, const std::u16string& name,
                                                             int32_t value, bool& changed,
                                                             int32_t& previous) {
    TRACE_FRAME("CDSX::STR");
    changed = false;
    if (name.empty()) return -1;
    const int32_t position = FindOrInsertKeyed(Temperatures, index, name, STemperatureReading{}, changed);
    STemperatureReading& reading = Temperatures[position];
    // The old value must be saved before it is overwritten below. It is saved on every call, even
    // for an equal value: after 40, setting 45 gives previous 40 and changed true, and setting 45
    // again gives previous 45 and changed false.
    reading.PreviousValue = reading.Value;
    previous = reading.Value;
    if (reading.Value != value) changed = true;
    reading.Value = value;
    return position;
}

int32_t CCaptureDeviceStatusExtension::RemoveDynamicInputPort(int32_t index, const std::u16string& name) {
    TRACE_FRAME("CDSX::RDIP");
    return RemoveKeyed(DynamicInputPorts, index, name);
}

int32_t CCaptureDeviceStatusExtension::RemoveDynamicOutputPort(int32_t index, const std::u16string& name) {
    TRACE_FRAME("CDSX::RDOP");
    return RemoveKeyed(DynamicOutputPorts, index, name);
}

int32_t CCaptureDeviceStatusExtension::RemoveTemperatureReading(int32_t index, const std::u16string& name) {
    TRACE_FRAME("CDSX::RTR");
    return RemoveKeyed(Temperatures, index, name);
}

int32_t CCaptureDeviceStatusExtension::FindDynamicInputPort(const std::u16string& name) const {
    TRACE_FRAME("CDSX::FDIP");
    return FindByName(DynamicInputPorts, name);
}

int32_t CCaptureDeviceStatusExtension::FindDynamicOutputPort(const std::u16string& name) const {
    TRACE_FRAME("CDSX::FDOP");
    return FindByName(DynamicOutputPorts, name);
}

int32_t CCaptureDeviceStatusExtension::FindTemperatureReading(const std::u16string& name) const {
    TRACE_FRAME("CDSX::FTR");
    return FindByName(Temperatures, name);
}

int32_t CCaptureDeviceStatusExtension::CountChangedDynamicInputPorts() const {
    TRACE_FRAME("CDSX::CCDIP");
    int32_t count = 0;
    for (const SDynamicInputPort& port : DynamicInputPorts) {
        // A port still at -1 for both values counts as unchanged, while one with a known value and
        // a default of -1 is counted.
        if (port.Value != port.DefaultValue) ++count;
    }
    return count;
}

bool CCaptureDeviceStatusExtension::GetTemperatureReading(int32_t i, std::u16string& name, int32_t& value,
                                                          int32_t& previous) const {
    TRACE_FRAME("CDSX::GTR");
    if (i < 0 || static_cast<size_t>(i) >= Temperatures.size()) return false;
    const STemperatureReading& reading = Temperatures[i];
    name = reading.Name;
    value = reading.Value;
    previous = reading.PreviousValue;
    return true;
}

// Neither this method nor ApplyMonitorMessage looks at DeviceID, so the caller must choose the
// record that the event belongs to.
bool CCaptureDeviceStatusExtension::ApplyDeviceEvent(const SCaptureDeviceEvent& event) {
    TRACE_FRAME("CDSX::ADE");
    switch (event.Type) {
        case kEventLimitedDeviceAvailability:
            return SetOnline(event.Value);
        case kEventGlobalTimeSupport: {
            // Every nonzero value means supported. Starting from false, a value of 1 reports a
            // change and a following 5 does not.
            const bool supported = event.Value != 0;
            const bool changed = supported != m_bHasGlobalTime;
            m_bHasGlobalTime = supported;
            return changed;
        }
        default:
            return false;
    }
}

bool CCaptureDeviceStatusExtension::ApplyMonitorMessage(const SMonitorMessage& message) {
    TRACE_FRAME("CDSX::AMM");
    bool changed = false;
    int32_t previous = 0;
    switch (message.Type) {
        case kMonitorMessageDynamicInputPortDefinition:
            // An empty name leaves `changed` false, so such a definition is reported as no change.
            // The returned position is not used.
            DefineDynamicInputPort(message.Index, message.Name, message.Value, message.DefaultValue, changed);
            return changed;
        case kMonitorMessageDynamicOutputPortDefinition:
            DefineDynamicOutputPort(message.Index, message.Name, message.Value);
            return true;
        case kMonitorMessageDynamicInputPortRemoved:
            // The results of removals are ignored, so true comes back even when no item matched.
            // The same holds for output port definitions.
            RemoveDynamicInputPort(message.Index, message.Name);
            return true;
        case kMonitorMessageDynamicOutputPortRemoved:
            RemoveDynamicOutputPort(message.Index, message.Name);
            return true;
        case kMonitorMessageDynamicTemperatureReading:
            SetTemperatureReading(message.Index, message.Name, message.Value, changed, previous);
            return changed;
        case kMonitorMessageDynamicTemperatureReadingRemoved:
            RemoveTemperatureReading(message.Index, message.Name);
            return true;
        case kMonitorMessageDeviceTimestampSync:
            SetTimestampSync(message.Timestamp, message.NTPTime);
            return true;
        case kMonitorMessageDeviceStorageConditions:
            // Both storage fields are stored without comparing them with the old ones, so a
            // repeated message also returns true.
            StorageSize = message.Size;
            StorageFunctionalState = message.FunctionalState;
            return true;
        default:
            return false;
    }
}

bool CCaptureDeviceStatusExtension::operator==(const CCaptureDeviceStatusExtension& other) const {
    const auto fields = [](const CCaptureDeviceStatusExtension& x) {
        // std::tie builds tuples of references, so the lists are compared without being copied.
        // Lists must match in order as well as content, and PreviousValue takes part, so two
        // records with the same XML can still differ. The timestamp pair is compared even while
        // HasTimestampSync is false.
        return std::tie(x.DeviceID, x.BatteryPartialPower, x.BatteryChargingState, x.DynamicInputPorts,
                        x.DynamicOutputPorts, x.Temperatures, x.m_bHasGlobalTime, x.HasTimestampSync,
                        x.NTPTime, x.Timestamp, x.Online, x.ConnectionType, x.StorageSize,
                        x.StorageFunctionalState);
    };
    return fields(*this) == fields(other);
}
