#pragma once
#include <cstdint>
#include <string>

#include "records/EnumNameTables.h"
#include "records/XMLAble.h"

// Device event types {value, name}, 85 rows in table order; the names travel as "qvx:Type".
extern const SEnumName g_CaptureDeviceEventTypeNames[85];

// Event type numbers that code tests for by name.
constexpr int32_t kDeviceEventAudioOutChannelRestart = 16;
constexpr int32_t kDeviceEventMinimalPartialBatteryPowerChange = 20;
constexpr int32_t kDeviceEventBatteryPowerTooLow = 22;
constexpr int32_t kDeviceEventDeviceOversleep = 27;
constexpr int32_t kDeviceEventDeviceRename = 29;

// One event raised by a capture device (record type code 2, element "qvx:CaptureDeviceEvent"). Every
// field is an attribute of the element, so an event can also be stored as one line of attribute text
// (ToText / FromText). Which of Index, Value, DoubleValue and Name an event carries depends on its Type.
// A plain value: copying copies every member; one thread at a time.
struct SCaptureDeviceEvent final : public IXMLAble {
    int32_t Type = 0;       // device event type, "qvx:Type" as its name
    int32_t DeviceID = 0;   // "qvx:DeviceID"
    int32_t Index = -1;     // channel or port index, "qvx:Index"
    int64_t Value = 0;      // "qvx:Value"
    double DoubleValue = 0.0;  // "qvx:Value" for types 20 and 22, in place of Value
    std::u16string Name;    // "qvx:Name"
    std::u16string Comment;  // "qvx:Comment", written only when not empty

    // Appends "qvx:CaptureDeviceEvent" under `parent` and writes the event; writes nothing at all when
    // Type is 0.
    void ToXML(CXMLElementRef parent) override;
    void FromXML(CXMLElementRef element) override;
    int32_t GetBinaryData(const uint8_t**& ppBinaryData) override;
    int32_t GetType() override { return 2; }

    // Writes (write = true) or reads the event as attributes of `element`. Reading keeps every field
    // whose attribute is missing; an unknown type name keeps Type, and the fields read follow the Type
    // the record has after that step.
    void Serialize(CXMLElementRef element, bool write);

    // Appends the event's attributes as attribute text (' name="value"' pairs in name order, values
    // entity-encoded, no namespace declarations) to `text`. False when the text could not be made.
    bool ToText(std::u16string& text);
    // Reads an event from attribute text as ToText writes it; a field whose attribute is missing keeps
    // its value. False for malformed text, which reads nothing.
    bool FromText(const std::u16string& text);

    // Equal Type, DeviceID, Index, Value and Name; DoubleValue and Comment are not compared.
    bool operator==(const SCaptureDeviceEvent& other) const;

    // True for every event type except 27 "Device Oversleep".
    static bool IsNotOversleep(int32_t eventType) { return eventType != kDeviceEventDeviceOversleep; }
};
