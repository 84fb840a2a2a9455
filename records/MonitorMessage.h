#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "records/ChannelDescriptors.h"
#include "records/EnumNameTables.h"
#include "records/XMLAble.h"

// Monitor message types {value, name}, 40 rows in table order (7 "Packet" stands after 11).
extern const SEnumName g_MonitorMessageTypeNames[40];
// Storage functional states: 0 "Unknown", 1 "OK", 2 "Read Only", 3 "Full", 4 "Limited", 5 "Faulty",
// 6 "Missing".
extern const SEnumName g_StorageFunctionalStateNames[7];
// Media stream destinations: 0 "Broadcast" (the live encoder), 1 "Recording".
extern const SEnumName g_MediaStreamDestinationNames[2];

// Monitor message type numbers that code tests for.
enum EMonitorMessageType : int32_t {
    kMonitorMessageUndefined = 0,
    kMonitorMessageSetStreamHeader = 5,
    kMonitorMessageSetMP4StreamHeader = 6,
    kMonitorMessagePacket = 7,
    kMonitorMessageMediaFilesList = 8,
    kMonitorMessagePlaybackInitialization = 9,
    kMonitorMessageChannelControlValueChange = 14,
    kMonitorMessageChannelRatesChange = 15,
    kMonitorMessageDynamicInputPortDefinition = 17,
    kMonitorMessageDynamicOutputPortDefinition = 18,
    kMonitorMessageDynamicInputPortRemoved = 19,
    kMonitorMessageDynamicOutputPortRemoved = 20,
    kMonitorMessageDynamicTemperatureReading = 21,
    kMonitorMessageDynamicTemperatureReadingRemoved = 22,
    kMonitorMessageDeviceTimestampSync = 24,
    kMonitorMessageEncoderControlValueChange = 25,
    kMonitorMessageNewMediaSection = 26,
    kMonitorMessageDeviceStorageConditions = 31,
    kMonitorMessageDeviceRoutingStatistics = 32,
};

// One file of a files list ("qvx:MediaFile"). Which attributes travel depends on Kind (a file kind
// number, written as "qvx:MediaType" by its name).
struct SMediaFileEntry {
    int32_t Kind = 0;
    std::u16string Name;
    std::u16string MediaFileExtension;
    int32_t DeviceID = 0;
    int32_t VideoChannel = -1;
    int32_t AudioChannel = -1;
    int32_t Duration = 0;
    int64_t Size = 0;
    std::u16string StartingTime;
    std::u16string EndingTime;

    bool operator==(const SMediaFileEntry& other) const = default;
};

// One route of the routing statistics ("qvx:Entry": attributes "qvx:Address" and "qvx:Size").
struct SRouteStatisticsEntry {
    std::string Address;  // UTF-8
    int32_t Size = 0;

    bool operator==(const SRouteStatisticsEntry& other) const = default;
};

// Every message that the relay server and devices send to monitors (record type code 10, element
// "qvx:MonitorCommand"). One class carries all 40 types; Type decides which fields travel and, for a
// few, under which name (the index of type 9 is "qvx:PlaybackIndex", the starting time of type 26 is
// "qvx:Time", the value of types 14, 25 and 30 is the text ValueText).
//
// The attachment (BinaryData, BinaryDataSize) is borrowed: the record never allocates, copies or frees
// it. Its size travels as "qvx:DataSize" (or the attribute "qvx:Size" for type 7); reading a message
// stores that size as the sender claims it and leaves BinaryData alone, so a receiver must check the
// size against the bytes that actually followed the text before it points BinaryData at them.
// A plain value: copying copies every member (the attachment as a pointer). One thread at a time.
struct SMonitorMessage final : public IXMLAble {
    int32_t Type = 0;
    std::u16string MonitorsChain;  // monitor ids separated by commas
    int32_t MediaType = 0;
    int32_t MediaStreamDestination = 0;
    int32_t StorageHostType = 1;
    int32_t StorageSource = 1;
    int32_t FunctionalState = 0;
    int32_t Index = 0;
    int32_t DeviceID = 0;
    int32_t MonitorID = 0;
    int32_t FreeSpaceMBytes = 0;
    int32_t Control = 0;
    int32_t Bitrate = 0;
    int32_t FrameRate = 0;
    int32_t ReceiveToken = 0;
    int32_t Value = 0;
    int32_t DefaultValue = 0;
    int32_t NumberOfSeconds = 0;
    int32_t SourceDeviceID = 0;
    int64_t Size = 0;
    int64_t NTPTime = 0;
    int64_t Timestamp = 0;
    std::u16string Name;
    std::u16string Text;
    std::u16string Directory;
    std::u16string MediaFileExtension;
    std::u16string ValueText;
    std::u16string StartingTime;
    std::u16string EndingTime;
    bool Enable = false;
    int32_t DeviceAccessLevel = 0;
    SAudioChannelInfo AudioChannel;
    SVideoChannelInfo VideoChannel;
    std::vector<SMediaFileEntry> MediaFiles;
    std::vector<SRouteStatisticsEntry> RouteStatistics;
    const uint8_t* BinaryData = nullptr;
    int32_t BinaryDataSize = 0;
    // Run-time only (never written, read or compared): set on a "Set Stream Header" or "Set MP4 Stream
    // Header" that a peer sent, which is forwarded; the server's own stream headers go to monitors
    // through their streams instead.
    bool StreamHeader = false;

    // Appends "qvx:MonitorCommand" under `parent` and writes the message: the "qvx:Type" attribute
    // (left out for a type without a name) and the fields of its type.
    void ToXML(CXMLElementRef parent) override;
    // Reads the message from `element`. An unknown or missing type name keeps Type; the fields read
    // are those of the Type the record has after that step. Missing fields keep their values; the
    // files list and the routing statistics are replaced.
    void FromXML(CXMLElementRef element) override;
    int32_t GetBinaryData(const uint8_t**& ppBinaryData) override;
    int32_t GetType() override { return 10; }

    // Writes (write = true) or reads the message as the content of `element`.
    void Serialize(CXMLElementRef element, bool write);
    // Every member back to its default.
    void Clear();
    // The type's name; null for a type without one.
    const char16_t* GetTypeName() const;

    // Every member equal (the attachment compared as pointer and size), StreamHeader aside.
    bool operator==(const SMonitorMessage& other) const;
};
