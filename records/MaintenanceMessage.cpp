/*
 * Converts a maintenance message to and from XML with one table-driven routine for both
 * directions. Serialize handles the type name first, uses the resulting type number to pick a row
 * of kFieldsByType, and passes each entry of that row to SerializeField, which knows the element
 * name, the form and the member. A write flag chooses the direction, so both use the same names
 * and order. Members outside the row of the current type are neither written nor changed by
 * reading. The binary attachment stays outside the XML; at most its size travels.
 */
#include "records/MaintenanceMessage.h"

#include <tuple>

#include "foundation/TraceFrame.h"
#include "records/XMLFieldHelpers.h"

// These names are what "qvx:Type" holds, so changing a spelling changes the format that other
// machines read. The numbers double as row indexes into kFieldsByType.
const SEnumName g_MaintenanceMessageTypeNames[] = {
    {1, u"Test Message"},
    {2, u"Test Message Received"},
    {3, u"Set UDP Port Number"},
    {4, u"Ready"},
    {5, u"Node Attributes"},
    {6, u"Set Connection Token"},
    {7, u"Alive"},
    {8, u"Upgrade Software"},
    {9, u"Send Features"},
    {10, u"Software Upgrade Available"},
    {11, u"Request File Content"},
    {12, u"File Request Error"},
    {13, u"Set Device Access Level"},
    {14, u"Change Server Address"},
    {15, u"Disconnect"},
    {16, u"Node Local Addresses"},
    {17, u"Start New Connections"},
    {18, u"Enable Media Messages"},
    {19, u"Device Allowed Features"},
    {20, u"Binary Packet"},
    {21, u"Media Recording Status"},
    {22, u"Publish File"},
    {23, u"File Published"},
    {24, u"Error"},
    {25, u"Find Devices"},
    {26, u"Device User"},
    {27, u"Device Image Address"},
};

namespace {

const char16_t* const kUri = kQvxNamespaceURI;

// The fields of a message, each with the one place and form it travels in.
enum class F : uint8_t {
    End,  // closes a row; zero, so the unused tail of a row reads as End
    ApplicationName,
    ProductName,
    Version,
    Time,
    Directory,
    FileName,
    Address,
    Error,
    Name,
    DeviceID,
    PortNumber,
    ConnectionToken,
    Size,
    Offset,
    ReceiveToken,
    VersionNumber,
    Index,
    Result,
    DisconnectionTime,
    TransportProtocol,
    DeviceAccessLevel,
    ApplicationType,
    Platform,
    FileTransferCategory,
    Recordings,
    Enable,
    CanUpgradeSoftware,
    UsesLocalAddresses,
    SplitMessagePackets,
    HasRecordableStorage,
    HasDownloadsFolder,
    DataSize,  // BinaryDataSize as the child "qvx:DataSize"
    NetworkAppAddresses,
    DeviceFeatures,
};

// One more than the highest type number, because row 0 exists too: a default-constructed message
// has Type 0 and gets an empty row. A new type needs a name, a row and a higher count together.
constexpr int32_t kTypeCount = 28;
// The longest row, type 5, has 12 fields, so every row keeps at least one End. A row that used all
// 13 places would still stop correctly, since the loop in Serialize is bounded by the array.
constexpr int kMaxFields = 13;

// The fields of each type (0..27), in the order they are written and read.
constexpr F kFieldsByType[kTypeCount][kMaxFields] = {
    /* 0 */ {F::End},
    /* 1 */ {F::End},
    /* 2 */ {F::End},
    /* 3 */ {F::PortNumber},
    /* 4 */ {F::HasRecordableStorage, F::HasDownloadsFolder},
    /* 5 */
    {F::ApplicationName, F::ProductName, F::Version, F::TransportProtocol, F::Time, F::ApplicationType,
     F::Platform, F::VersionNumber, F::CanUpgradeSoftware, F::UsesLocalAddresses, F::SplitMessagePackets,
     F::DisconnectionTime},
    /* 6 */ {F::ConnectionToken},
    /* 7 */ {F::End},
    /* 8 */ {F::DataSize},
    /* 9 */ {F::End},
    /* 10 */ {F::Directory, F::FileName, F::Size, F::VersionNumber},
    /* 11 */ {F::Directory, F::FileName, F::Offset, F::Size, F::ReceiveToken, F::FileTransferCategory},
    /* 12 */ {F::Directory, F::FileName, F::ReceiveToken},
    /* 13 */ {F::DeviceID, F::DeviceAccessLevel},
    /* 14 */ {F::Address},
    /* 15 */ {F::End},
    /* 16 */ {F::NetworkAppAddresses},
    /* 17 */ {F::NetworkAppAddresses, F::Index},
    /* 18 */ {F::Enable},
    /* 19 */ {F::DeviceID, F::DeviceFeatures},
    /* 20 */ {F::DataSize},
    /* 21 */ {F::Recordings},
    /* 22 */ {F::ReceiveToken, F::Address, F::FileName, F::DataSize, F::DeviceID},
    /* 23 */ {F::ReceiveToken, F::Address, F::Result},
    /* 24 */ {F::Error},
    /* 25 */ {F::Name},
    /* 26 */ {F::DeviceID, F::Name},
    /* 27 */ {F::DeviceID, F::Address},
};

// The lambda handles one entry in either direction, and SerializeRecordList applies it across the
// list. Both values are attributes of the entry's element, unlike the message's own Address and
// PortNumber, which travel as child elements.
void SerializeNetworkAppAddresses(CXMLElementRef element, bool write, std::vector<SNetworkAppAddress>& list) {
    SerializeRecordList(u"qvx:NetworkAppAddress", kUri,
                        element.GetChild(u"qvx:NetworkAppAddresses", kUri, write), write, list,
                        [](SNetworkAppAddress& entry, CXMLElementRef item, bool w) {
                            SerializeAttributeText(item, u"qvx:Address", kUri, w, entry.Address);
                            SerializeAttributeInt(item, u"qvx:PortNumber", kUri, w, entry.PortNumber);
                        });
}

// Each feature is a "qvx:DeviceFeature" child whose "qvx:Name" is the permission's name. Writing a
// value without a name writes the child without the attribute; reading skips a child whose name is
// missing or names no permission, so the list receives only values that were read.
void SerializeDeviceFeatures(CXMLElementRef element, bool write, std::vector<int32_t>& list) {
    constexpr char16_t kItem[] = u"qvx:DeviceFeature";
    CXMLElementRef container = element.GetChild(u"qvx:DeviceFeatures", kUri, write);
    if (write) {
        // Items from an earlier write are removed first, so writing twice into the same element
        // replaces the features instead of doubling them.
        container.RemoveChildren(kItem);
        if (!container.IsValid()) return;
        // The loop variable is a non-const reference because the helper's last argument is also
        // its output when reading.
        for (int32_t& value : list) {
            SerializeEnumAttribute(container.AddChild(kItem, kUri), u"qvx:Name", kUri, true,
                                   g_CommandPermissionNames, value);
        }
        return;
    }
    // Clearing before the loop makes reading replace the old features; if no child yields a
    // permission, the list ends up empty.
    list.clear();
    std::u16string childName;
    for (CXMLElementRef child = container.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        // Children with another name are passed over without ending the loop, so they may stand
        // between the features.
        if (!child.GetName(childName) || childName != kItem) continue;
        // A fresh variable for each child, appended only when the helper reports success;
        // otherwise the initial 0 could enter the list as if it had been read.
        int32_t value = 0;
        if (SerializeEnumAttribute(child, u"qvx:Name", kUri, false, g_CommandPermissionNames, value)) {
            list.push_back(value);
        }
    }
}

// Binds each F value to its element name, its form and its member, for both directions. A new
// field needs an enumerator, a case here, a place in the rows of its types, and an entry in
// operator==. There is deliberately no per-type logic: the caller has already chosen the fields.
// With no default label, compilers can warn about an enumerator that lacks a case.
void SerializeField(SMaintenanceMessage& m, F field, CXMLElementRef e, bool w) {
    switch (field) {
        case F::End:
            break;
        case F::ApplicationName:
            SerializeChildText(e, u"qvx:ApplicationName", kUri, w, m.ApplicationName);
            break;
        case F::ProductName:
            SerializeChildText(e, u"qvx:ProductName", kUri, w, m.ProductName);
            break;
        case F::Version:
            SerializeChildText(e, u"qvx:Version", kUri, w, m.Version);
            break;
        case F::Time:
            SerializeChildText(e, u"qvx:Time", kUri, w, m.Time);
            break;
        case F::Directory:
            SerializeChildText(e, u"qvx:Directory", kUri, w, m.Directory);
            break;
        case F::FileName:
            SerializeChildText(e, u"qvx:FileName", kUri, w, m.FileName);
            break;
        case F::Address:
            SerializeChildText(e, u"qvx:Address", kUri, w, m.Address);
            break;
        case F::Error:
            SerializeChildText(e, u"qvx:Error", kUri, w, m.Error);
            break;
        case F::Name:
            SerializeChildText(e, u"qvx:Name", kUri, w, m.Name);
            break;
        case F::DeviceID:
            SerializeChildInt(e, u"qvx:DeviceID", kUri, w, m.DeviceID);
            break;
        case F::PortNumber:
            SerializeChildInt(e, u"qvx:PortNumber", kUri, w, m.PortNumber);
            break;
        case F::ConnectionToken:
            SerializeChildInt(e, u"qvx:ConnectionToken", kUri, w, m.ConnectionToken);
            break;
        case F::Size:
            SerializeChildInt(e, u"qvx:Size", kUri, w, m.Size);
            break;
        case F::Offset:
            SerializeChildInt(e, u"qvx:Offset", kUri, w, m.Offset);
            break;
        case F::ReceiveToken:
            SerializeChildInt(e, u"qvx:ReceiveToken", kUri, w, m.ReceiveToken);
            break;
        case F::VersionNumber:
            SerializeChildInt(e, u"qvx:VersionNumber", kUri, w, m.VersionNumber);
            break;
        case F::Index:
            SerializeChildInt(e, u"qvx:Index", kUri, w, m.Index);
            break;
        case F::Result:
            SerializeChildInt(e, u"qvx:Result", kUri, w, m.Result);
            break;
        case F::DisconnectionTime:
            SerializeChildInt(e, u"qvx:DisconnectionTime", kUri, w, m.DisconnectionTime);
            break;
        // This and the other enum fields travel as names from a table, not as numbers, so both
        // ends must agree on the spelling.
        case F::TransportProtocol:
            SerializeEnumChild(e, u"qvx:TransportProtocol", kUri, w, g_TransportProtocolNames,
                               m.TransportProtocol);
            break;
        case F::DeviceAccessLevel:
            SerializeEnumChild(e, u"qvx:DeviceAccessLevel", kUri, w, g_AccessLevelNames, m.DeviceAccessLevel);
            break;
        case F::ApplicationType:
            SerializeEnumChild(e, u"qvx:ApplicationType", kUri, w, g_ApplicationKindNames, m.ApplicationType);
            break;
        case F::Platform:
            SerializeEnumChild(e, u"qvx:Platform", kUri, w, g_PlatformNames, m.Platform);
            break;
        case F::FileTransferCategory:
            SerializeEnumChild(e, u"qvx:FileTransferCategory", kUri, w, g_StoragePurposeNames,
                               m.FileTransferCategory);
            break;
        // The container element is looked up here, and the list helper works on its content.
        case F::Recordings:
            SerializeRecordingsList(e.GetChild(u"qvx:Recordings", kUri, w), w, m.Recordings);
            break;
        case F::Enable:
            SerializeChildBool(e, u"qvx:Enable", kUri, w, m.Enable);
            break;
        case F::CanUpgradeSoftware:
            SerializeChildBool(e, u"qvx:CanUpgradeSoftware", kUri, w, m.CanUpgradeSoftware);
            break;
        case F::UsesLocalAddresses:
            SerializeChildBool(e, u"qvx:UsesLocalAddresses", kUri, w, m.UsesLocalAddresses);
            break;
        case F::SplitMessagePackets:
            SerializeChildBool(e, u"qvx:SplitMessagePackets", kUri, w, m.SplitMessagePackets);
            break;
        case F::HasRecordableStorage:
            SerializeChildBool(e, u"qvx:HasRecordableStorage", kUri, w, m.HasRecordableStorage);
            break;
        case F::HasDownloadsFolder:
            SerializeChildBool(e, u"qvx:HasDownloadsFolder", kUri, w, m.HasDownloadsFolder);
            break;
        // Appears in the rows of types 8, 20 and 22 only. Reading any other type leaves
        // BinaryDataSize at its earlier value.
        case F::DataSize:
            SerializeChildInt(e, u"qvx:DataSize", kUri, w, m.BinaryDataSize);
            break;
        case F::NetworkAppAddresses:
            SerializeNetworkAppAddresses(e, w, m.NetworkAppAddresses);
            break;
        case F::DeviceFeatures:
            SerializeDeviceFeatures(e, w, m.DeviceFeatures);
            break;
    }
}

}  // namespace

// std::tie compares member by member, so the port matters only for equal addresses. Addresses
// compare as text and ports as numbers: "host10" sorts before "host2", but port 80 sorts before
// port 443.
bool SNetworkAppAddress::operator<(const SNetworkAppAddress& other) const {
    return std::tie(Address, PortNumber) < std::tie(other.Address, other.PortNumber);
}

// Takes the parent and creates the message element itself. If the element cannot be added, nothing
// is written and the caller is not told.
void SMaintenanceMessage::ToXML(CXMLElementRef parent) {
    TRACE_FRAME("MTM::ToXML");
    CXMLElementRef element = parent.AddChild(u"qvx:MaintenanceMessage", kUri);
    if (element.IsValid()) Serialize(element, true);
}

// Takes the message element itself, not its parent. Nothing is reset beforehand, so a caller that
// reuses a record must call Clear first if values from the previous message must not remain.
void SMaintenanceMessage::FromXML(CXMLElementRef element) {
    TRACE_FRAME("MTM::FromXML");
    Serialize(element, false);
}

// Hands out the address of the BinaryData member, not a copy of the pointer, so a caller can also
// set the attachment through it. That address is good only as long as this record exists. The size
// is returned by value; changing it means assigning BinaryDataSize.
int32_t SMaintenanceMessage::GetBinaryData(const uint8_t**& ppBinaryData) {
    ppBinaryData = &BinaryData;
    return BinaryDataSize;
}

// Reading "File Published", for example, sets Type to 23, then reads ReceiveToken, Address and
// Result from row 23 and stops at End.
void SMaintenanceMessage::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("MTM::Ser");
    if (!element.IsValid()) return;
    // This must come before the row is chosen: when reading, it sets the Type that selects the
    // fields below.
    SerializeEnumAttribute(element, u"qvx:Type", kUri, write, g_MaintenanceMessageTypeNames, Type);
    // Type is a public integer that can hold any number, so it is checked before it indexes the
    // table. Type 0 passes and finds an empty row; -1 and 28 stop here, with no fields handled.
    if (Type < 0 || Type >= kTypeCount) return;
    for (F field : kFieldsByType[Type]) {
        if (field == F::End) break;
        SerializeField(*this, field, element, write);
    }
}

// Assigning a fresh record applies the initialisers of the class, so DisconnectionTime returns to
// 60, not 0. BinaryData becomes null, and the bytes it pointed to are not freed.
void SMaintenanceMessage::Clear() {
    TRACE_FRAME("MTM::Clear");
    *this = SMaintenanceMessage();
}

// Compares members whatever the Type: two "Alive" messages with different Address values are
// unequal, although they write the same XML.
bool SMaintenanceMessage::operator==(const SMaintenanceMessage& other) const {
    // One lambda lists the members for both sides, so the two tuples cannot differ in order. A
    // member added to the class must be added here too, or differences in it go unnoticed. The
    // tuples hold references, so no strings or lists are copied.
    const auto fields = [](const SMaintenanceMessage& m) {
        return std::tie(
            m.Type, m.ApplicationName, m.ProductName, m.Version, m.Time, m.Directory, m.FileName, m.Address,
            m.Error, m.Name, m.DeviceID, m.PortNumber, m.ConnectionToken, m.Size, m.Offset, m.ReceiveToken,
            m.VersionNumber, m.Index, m.Result, m.DisconnectionTime, m.TransportProtocol, m.DeviceAccessLevel,
            m.ApplicationType, m.Platform, m.FileTransferCategory, m.Recordings, m.Enable,
            m.CanUpgradeSoftware, m.UsesLocalAddresses, m.SplitMessagePackets, m.HasRecordableStorage,
            m.HasDownloadsFolder, m.BinaryData, m.BinaryDataSize, m.NetworkAppAddresses, m.DeviceFeatures);
    };
    return fields(*this) == fields(other);
}
