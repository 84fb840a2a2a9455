#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "records/CaptureDeviceEvent.h"
#include "records/EnumNameTables.h"
#include "records/MonitorMessage.h"
#include "records/XMLAble.h"

// Connection types: 0 "Unknown", 1 "Local host", 2 "Ethernet", 3 "WiFi", 4 "Cellular", 5 "VPN", 6 "USB",
// 7 "Bluetooth". (Charging states are g_ChargingStateNames, storage states
// g_StorageFunctionalStateNames.)
extern const SEnumName g_ConnectionTypeNames[8];

// An input port that the device defined while running ("qvx:InputPort": "qvx:Name", "qvx:Value",
// "qvx:DefaultValue"). Read from an element without a value, a field keeps -1 (unknown).
struct SDynamicInputPort {
    int32_t Value = -1;
    int32_t DefaultValue = -1;
    std::u16string Name;

    bool operator==(const SDynamicInputPort& other) const = default;
};

// An output port that the device defined while running ("qvx:OutputPort": "qvx:Name", "qvx:Value").
struct SDynamicOutputPort {
    int32_t Value = -1;
    std::u16string Name;

    bool operator==(const SDynamicOutputPort& other) const = default;
};

// A temperature reading ("qvx:Temperature": "qvx:Name", "qvx:Value"); PreviousValue stays in memory.
struct STemperatureReading {
    std::u16string Name;
    int32_t Value = 0;
    int32_t PreviousValue = 0;

    bool operator==(const STemperatureReading& other) const = default;
};

// The often-changing run-time state of a capture device that its status does not carry (record type
// code 14, element "qvx:CaptureDeviceStatusExtension"): dynamic ports, temperatures, battery, global
// time, clock synchronisation, connection type and storage condition.
//
// The port and temperature lists are keyed by Name: an item is found by its index when the name at
// that index matches, else by name. Reading never resets the record (a missing child or attribute, or
// an unknown enumerated name, keeps the field), except that the lists are replaced by what the element
// holds and HasTimestampSync follows the presence of "qvx:TimestampSync".
// A plain value: copying copies every member. No lock of its own; one thread at a time.
class CCaptureDeviceStatusExtension final : public IXMLAble {
  public:
    int32_t DeviceID = 0;
    double BatteryPartialPower = -1.0;  // -1.0: unknown
    int32_t BatteryChargingState = 0;
    std::vector<SDynamicInputPort> DynamicInputPorts;
    std::vector<SDynamicOutputPort> DynamicOutputPorts;
    std::vector<STemperatureReading> Temperatures;
    bool m_bHasGlobalTime = false;  // the device supports global time
    bool HasTimestampSync = false;  // NTPTime and Timestamp hold a synchronisation pair
    int64_t NTPTime = 0;
    int64_t Timestamp = 0;
    int64_t Online = 0;  // value of the last "Limited Device Availability" event
    int32_t ConnectionType = 0;
    int64_t StorageSize = 0;
    int32_t StorageFunctionalState = 0;

    // Appends "qvx:CaptureDeviceStatusExtension" under `parent` and writes the record into it.
    void ToXML(CXMLElementRef parent) override;
    void FromXML(CXMLElementRef element) override;
    int32_t GetBinaryData(const uint8_t**& ppBinaryData) override;
    int32_t GetType() override { return 14; }
    // Writes (write = true) or reads the record as the content of `element`.
    void Serialize(CXMLElementRef element, bool write);

    void SetBatteryPartialPower(double value) { BatteryPartialPower = value; }
    double GetBatteryPartialPower() const { return BatteryPartialPower; }
    void SetBatteryChargingState(int32_t state) { BatteryChargingState = state; }
    int32_t GetBatteryChargingState() const { return BatteryChargingState; }
    bool HasGlobalTime() const { return m_bHasGlobalTime; }

    // Stores a synchronisation pair and marks it known.
    void SetTimestampSync(int64_t timestamp, int64_t ntpTime);
    // The pair; false (outputs untouched) while none is known.
    bool GetTimestampSync(int64_t& timestamp, int64_t& ntpTime) const;
    // Stores the availability value; true when it differs from the stored one.
    bool SetOnline(int64_t value);

    // Defines or updates the input port `name` (found at `index` or by name, else inserted) with its
    // value and default value. `changed` is set to whether the port is new or either value changed.
    // Returns the port's position, or -1 (nothing changed) for an empty name.
    int32_t DefineDynamicInputPort(int32_t index, const std::u16string& name, int32_t value,
                                   int32_t defaultValue, bool& changed);
    // Defines or updates the output port `name` with its value; its position, or -1 for an empty name.
    int32_t DefineDynamicOutputPort(int32_t index, const std::u16string& name, int32_t value);
    // Sets the reading `name`: `previous` receives its former value (0 for a new reading) and `changed`
    // whether the reading is new or its value changed. Its position, or -1 for an empty name (then the
    // outputs are only `changed` = false).
    int32_t SetTemperatureReading(int32_t index, const std::u16string& name, int32_t value, bool& changed,
                                  int32_t& previous);

    // Remove the item found at `index` or by `name`; its former position, or -1 when there is none.
    int32_t RemoveDynamicInputPort(int32_t index, const std::u16string& name);
    int32_t RemoveDynamicOutputPort(int32_t index, const std::u16string& name);
    int32_t RemoveTemperatureReading(int32_t index, const std::u16string& name);

    // Position of the first item with exactly that name, or -1.
    int32_t FindDynamicInputPort(const std::u16string& name) const;
    int32_t FindDynamicOutputPort(const std::u16string& name) const;
    int32_t FindTemperatureReading(const std::u16string& name) const;

    // The number of dynamic input ports whose Value differs from their DefaultValue.
    int32_t CountChangedDynamicInputPorts() const;
    // Reading i; false (outputs untouched) for an index outside the list.
    bool GetTemperatureReading(int32_t i, std::u16string& name, int32_t& value, int32_t& previous) const;

    // Applies "Limited Device Availability" (SetOnline's result) and "Global time support" (true when
    // the flag changed); every other event type gives false and changes nothing.
    bool ApplyDeviceEvent(const SCaptureDeviceEvent& event);
    // Applies the dynamic port, temperature, timestamp-sync and storage messages; true when the message
    // was one of those (for port definitions and temperature readings: when something changed).
    bool ApplyMonitorMessage(const SMonitorMessage& message);

    bool operator==(const CCaptureDeviceStatusExtension& other) const;
};
