#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "records/EnumNameTables.h"
#include "records/XMLAble.h"

// Channel signal states: 0 "Unknown", 1 "Missing", 2 "Detected".
extern const SEnumName g_SignalStateNames[3];
// Battery charging states: 0 "Unknown", 1 "Not Charging", 2 "Charging", 3 "Full".
extern const SEnumName g_ChargingStateNames[4];

// One video or audio channel of a device ("qvx:VideoChannel" / "qvx:AudioChannel").
struct SChannelSummary {
    int32_t Index = 0;        // child "qvx:Index"
    std::u16string Name;      // child "qvx:Name"
    bool Streaming = false;   // child "qvx:Streaming"
    int32_t SignalState = 0;  // attribute "qvx:SignalState" as its name, written only when not 0

    void Serialize(CXMLElementRef element, bool write);
};

// One input port ("qvx:InputPort").
struct SInputPortSummary {
    int32_t Index = 0;
    int32_t Value = 0;
    int32_t DefaultValue = 0;
    std::u16string Name;

    void Serialize(CXMLElementRef element, bool write);
};

// One output port ("qvx:OutputPort").
struct SOutputPortSummary {
    int32_t Index = 0;
    int32_t Value = 0;
    std::u16string Name;

    void Serialize(CXMLElementRef element, bool write);
};

// One capture device of the summary ("qvx:CaptureDevice").
struct SCaptureDeviceSummary {
    int32_t DeviceID = 0;  // attribute "qvx:DeviceID"
    std::u16string Name;   // child "qvx:Name"
    std::vector<SChannelSummary> VideoChannels;
    std::vector<SChannelSummary> AudioChannels;
    std::vector<SInputPortSummary> InputPorts;
    std::vector<SOutputPortSummary> OutputPorts;
    double PartialPower = -1.0;  // battery charge ratio; negative (or NaN) means unknown and is not written
    int32_t ChargingState = 0;   // written as its name only when not 0

    void Serialize(CXMLElementRef element, bool write);
};

// The capture devices known to a server, for monitors that ask for an overview (record type code 12,
// element "qvx:DevicesSummary" holding "qvx:CaptureDevices"). A plain value; one thread at a time.
struct SDevicesSummaryMessage final : public IXMLAble {
    std::vector<SCaptureDeviceSummary> CaptureDevices;

    void ToXML(CXMLElementRef parent) override;
    // Reads the list from the child "qvx:CaptureDevices" of `element`; the list is replaced (emptied
    // when that child is missing).
    void FromXML(CXMLElementRef element) override;
    int32_t GetBinaryData(const uint8_t**& ppBinaryData) override;
    int32_t GetType() override { return 12; }
};
