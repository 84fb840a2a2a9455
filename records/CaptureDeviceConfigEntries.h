#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/XMLElement.h"
#include "records/EnumNameTables.h"
#include "records/XMLFieldHelpers.h"

// The entries of a device configuration's lists: image sizes, web interfaces, diagnostic channels,
// channel controls, input and output ports and PTZ engines. Each entry is one child element of its
// list's container and has one Serialize (element, write) routine over that element. Reading fills
// the fields the element carries; a missing attribute or an unknown enumerated name keeps the field
// (a list entry read from a child starts from the defaults below). Plain values; one thread at a time.

// Diagnostic types: 0 "Undefined", 1 "Angle".
extern const SEnumName g_DiagnosticTypeNames[2];
// Sample encodings: 0 "Undefined", 1 "Int16LE", 2 "Int24LE", 3 "Int24BE", 4 "Float32LE".
extern const SEnumName g_SampleEncodingNames[5];
// Control types: 0 "Undefined", 1 "Numeric", 2 "Options", 3 "Boolean".
extern const SEnumName g_ControlTypeNames[4];

constexpr int32_t kControlTypeOptions = 2;

// An image size ("qvx:ImageSize" in "qvx:ImageSizes", and "qvx:DefaultImageSize"): attributes
// "qvx:Name", "qvx:Width", "qvx:Height", "qvx:MaxVideoFrameRate".
struct SImageSizeInfo {
    std::u16string Name;
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t MaxVideoFrameRate = 0;

    void Serialize(CXMLElementRef element, bool write);
    bool operator==(const SImageSizeInfo& other) const = default;
};

// A web interface ("qvx:WebInterface"): the name is the element's own text, the access level it needs
// the attribute "qvx:DeviceAccessLevel" as the level's name.
struct SWebInterfaceInfo {
    std::u16string Name;
    int32_t DeviceAccessLevel = 6;  // "Active"

    void Serialize(CXMLElementRef element, bool write);
    bool operator==(const SWebInterfaceInfo& other) const = default;
};

// A diagnostic channel ("qvx:DiagnosticChannel"): attributes "qvx:Name", "qvx:Type" and
// "qvx:Encoding" (as names), "qvx:NumValuesPerSample", "qvx:SampleRate".
struct SDiagnosticChannelInfo {
    std::u16string Name;
    int32_t Type = 0;
    int32_t Encoding = 0;
    int32_t NumValuesPerSample = 0;
    int32_t SampleRate = 0;

    void Serialize(CXMLElementRef element, bool write);
    bool operator==(const SDiagnosticChannelInfo& other) const = default;
};

// A control that a user may set ("qvx:Control"): attributes "qvx:Name", "qvx:Type" (as its name),
// "qvx:DefaultValue"; the child "qvx:Options" with one "qvx:Option" per option travels only for the
// type 2 "Options" (written and read only then).
struct SDeviceControlInfo {
    std::u16string Name;
    int32_t Type = 0;
    std::u16string DefaultValue;
    std::vector<std::u16string> Options;

    void Serialize(CXMLElementRef element, bool write);
    bool operator==(const SDeviceControlInfo& other) const = default;
};

// An input port ("qvx:InputPort"): attribute "qvx:DefaultValue"; children "qvx:VideoChannels" and
// "qvx:AudioChannels" holding one "qvx:Index" per channel the port is tied to.
struct SInputPortInfo {
    int32_t DefaultValue = -1;
    std::vector<int32_t> VideoChannels;
    std::vector<int32_t> AudioChannels;

    void Serialize(CXMLElementRef element, bool write);
    bool operator==(const SInputPortInfo& other) const = default;
};

// An output port ("qvx:OutputPort"): attributes "qvx:DefaultValue" and "qvx:PulseTimeMS".
struct SOutputPortInfo {
    int32_t DefaultValue = 0;
    int32_t PulseTimeMS = 0;

    void Serialize(CXMLElementRef element, bool write);
    bool operator==(const SOutputPortInfo& other) const = default;
};

// A PTZ engine ("qvx:PtzEngine"): attributes "qvx:DeviceID", "qvx:VideoChannel", "qvx:Protocol".
struct SPtzEngineInfo {
    int32_t DeviceID = -1;
    int32_t VideoChannel = -1;
    int32_t Protocol = -1;

    void Serialize(CXMLElementRef element, bool write);
    bool operator==(const SPtzEngineInfo& other) const = default;
};

// A list of strings as children `itemName` of `container`, each string being the child's text, under
// the list rules (write replaces the children; read empties the list and refills it in document
// order; an empty handle reads as the empty list).
void SerializeTextList(const char16_t* itemName, CXMLElementRef container, bool write,
                       std::vector<std::u16string>& list);

// A list of entries as children `itemName` of the child `containerName` of `element` (created when
// writing), each through the entry's own Serialize.
template <class T>
void SerializeEntryList(CXMLElementRef element, const char16_t* containerName, const char16_t* itemName,
                        bool write, std::vector<T>& list) {
    SerializeRecordList(itemName, kQvxNamespaceURI, element.GetChild(containerName, kQvxNamespaceURI, write),
                        write, list, [](T& entry, CXMLElementRef item, bool w) { entry.Serialize(item, w); });
}
