#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "records/CaptureDeviceStatusEntries.h"
#include "records/EnumNameTables.h"
#include "records/XMLAble.h"

// Maintenance message types {value, name}, 27 rows from 1 "Test Message" to 27 "Device Image Address";
// there is no row for 0.
extern const SEnumName g_MaintenanceMessageTypeNames[27];

// Maintenance message type numbers.
enum EMaintenanceMessageType : int32_t {
    kMaintenanceTestMessage = 1,
    kMaintenanceTestMessageReceived = 2,
    kMaintenanceSetUDPPortNumber = 3,
    kMaintenanceReady = 4,
    kMaintenanceNodeAttributes = 5,
    kMaintenanceSetConnectionToken = 6,
    kMaintenanceAlive = 7,
    kMaintenanceUpgradeSoftware = 8,
    kMaintenanceSendFeatures = 9,
    kMaintenanceSoftwareUpgradeAvailable = 10,
    kMaintenanceRequestFileContent = 11,
    kMaintenanceFileRequestError = 12,
    kMaintenanceSetDeviceAccessLevel = 13,
    kMaintenanceChangeServerAddress = 14,
    kMaintenanceDisconnect = 15,
    kMaintenanceNodeLocalAddresses = 16,
    kMaintenanceStartNewConnections = 17,
    kMaintenanceEnableMediaMessages = 18,
    kMaintenanceDeviceAllowedFeatures = 19,
    kMaintenanceBinaryPacket = 20,
    kMaintenanceMediaRecordingStatus = 21,
    kMaintenancePublishFile = 22,
    kMaintenanceFilePublished = 23,
    kMaintenanceError = 24,
    kMaintenanceFindDevices = 25,
    kMaintenanceDeviceUser = 26,
    kMaintenanceDeviceImageAddress = 27,
};

// One network address at which a node's application can be reached ("qvx:NetworkAppAddress":
// attributes "qvx:Address" and "qvx:PortNumber").
struct SNetworkAppAddress {
    std::u16string Address;
    int32_t PortNumber = 0;

    // Ordered by Address (16-bit code units), then by PortNumber.
    bool operator<(const SNetworkAppAddress& other) const;
    bool operator==(const SNetworkAppAddress& other) const = default;
};

// The messages that keep a connection between two machines working (record type code 7, element
// "qvx:MaintenanceMessage"): connection tests and tokens, node attributes, port and address changes,
// software upgrade offers, file requests and publication, access levels and permissions, switches,
// errors and device searches. One class carries all 27 types; Type decides which fields travel.
//
// The attachment (BinaryData, BinaryDataSize) is borrowed: the record never allocates, copies or frees
// it. Its size travels as "qvx:DataSize"; reading stores the size the sender claims and leaves
// BinaryData alone, so a receiver must check it against the bytes that actually followed the text.
// A plain value: copying copies every member (the attachment as a pointer). One thread at a time.
struct SMaintenanceMessage final : public IXMLAble {
    int32_t Type = 0;  // attribute "qvx:Type", as its name
    std::u16string ApplicationName;
    std::u16string ProductName;
    std::u16string Version;
    std::u16string Time;
    std::u16string Directory;
    std::u16string FileName;
    std::u16string Address;
    std::u16string Error;
    std::u16string Name;
    int32_t DeviceID = 0;
    int32_t PortNumber = 0;
    int32_t ConnectionToken = 0;
    int32_t Size = 0;
    int32_t Offset = 0;
    int32_t ReceiveToken = 0;
    int32_t VersionNumber = 0;
    int32_t Index = 0;
    int32_t Result = 0;
    int32_t DisconnectionTime = 60;
    int32_t TransportProtocol = 0;     // 0 "Any", 1 "TCP", 2 "UDP"
    int32_t DeviceAccessLevel = 0;     // access level, as its name
    int32_t ApplicationType = 0;       // application kind, as its name
    int32_t Platform = 0;              // platform, as its name
    int32_t FileTransferCategory = 0;  // storage purpose, as its name
    RecordingsList Recordings;
    bool Enable = false;
    bool CanUpgradeSoftware = false;
    bool UsesLocalAddresses = false;
    bool SplitMessagePackets = false;
    bool HasRecordableStorage = false;
    bool HasDownloadsFolder = false;
    const uint8_t* BinaryData = nullptr;
    int32_t BinaryDataSize = 0;  // "qvx:DataSize"
    std::vector<SNetworkAppAddress> NetworkAppAddresses;
    std::vector<int32_t> DeviceFeatures;  // command permissions, as their names

    SMaintenanceMessage() = default;

    // Appends "qvx:MaintenanceMessage" under `parent` and writes the message: the "qvx:Type" attribute
    // (left out for a type without a name) and the fields of its type.
    void ToXML(CXMLElementRef parent) override;
    // Reads the message from `element`. An unknown or missing type name keeps Type; the fields read are
    // those of the Type the record has after that step. Missing fields keep their values; the lists
    // (recordings, addresses, features) of the type read are replaced.
    void FromXML(CXMLElementRef element) override;
    int32_t GetBinaryData(const uint8_t**& ppBinaryData) override;
    int32_t GetType() override { return 7; }

    // Writes (write = true) or reads the message as the content of `element`.
    void Serialize(CXMLElementRef element, bool write);
    // Every member back to its default.
    void Clear();

    // Every member equal (the attachment compared as pointer and size).
    bool operator==(const SMaintenanceMessage& other) const;
};
