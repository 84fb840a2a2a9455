/*
 * Converts one general message record to and from XML, with the message type deciding which
 * members travel. Serialize handles the qvx:Type attribute first, uses the type as an index into
 * kFieldsByType, and passes each field of that row to SerializeField. The same row drives writing
 * and reading, so both directions agree on fields and order. Binary data stays outside the XML:
 * only its size is written, for the types whose row asks for it, and GetBinaryData hands out the
 * bytes.
 */
#include "records/MonitorMessage.h"

#include <iterator>
#include <tuple>

#include "foundation/TraceFrame.h"
#include "records/XMLFieldHelpers.h"

// Each entry holds its own number, and entry 7 stands between 11 and 12, so this array must not be
// indexed by type. A new type needs an entry here, a row in kFieldsByType and a higher kTypeCount.
const SEnumName g_MonitorMessageTypeNames[] = {
    {0, u"Undefined"},
    {1, u"Set Monitor ID"},
    {2, u"Device Disconnection"},
    {3, u"Device Text Message"},
    {4, u"Monitor Text Message"},
    {5, u"Set Stream Header"},
    {6, u"Set MP4 Stream Header"},
    {8, u"Media Files List"},
    {9, u"Playback Initialization"},
    {10, u"Node Connection"},
    {11, u"Node Disconnection"},
    {7, u"Packet"},
    {12, u"Device Access Level"},
    {13, u"Diagnostic Information"},
    {14, u"Channel Control Value Change"},
    {15, u"Channel Rates Change"},
    {16, u"Web Content"},
    {17, u"Dynamic Input Port Definition"},
    {18, u"Dynamic Output Port Definition"},
    {19, u"Dynamic Input Port Removed"},
    {20, u"Dynamic Output Port Removed"},
    {21, u"Dynamic Temperature Reading"},
    {22, u"Dynamic Temperature Reading Removed"},
    {23, u"Call Response"},
    {24, u"Device Timestamp Sync"},
    {25, u"Encoder Control Value Change"},
    {26, u"New Media Section"},
    {27, u"Media Section Not Found"},
    {28, u"Abstract Playback Not Found"},
    {29, u"Device Geo-fences"},
    {30, u"Device Command Rejected"},
    {31, u"Device Storage Conditions"},
    {32, u"Device Routing Statistics"},
    {33, u"Client Connected"},
    {34, u"Client Disconnected"},
    {35, u"Client Data"},
    {36, u"Control Connected"},
    {37, u"Control Disconnected"},
    {38, u"Control Data"},
    {39, u"Self Image Update"},
};

// Used for the qvx:FunctionalState child, which only message type 31 carries.
const SEnumName g_StorageFunctionalStateNames[] = {
    {0, u"Unknown"}, {1, u"OK"},     {2, u"Read Only"}, {3, u"Full"},
    {4, u"Limited"}, {5, u"Faulty"}, {6, u"Missing"},
};

// Used for the qvx:MediaStreamDestination child of message types 15 and 25.
const SEnumName g_MediaStreamDestinationNames[] = {
    {0, u"Broadcast"},
    {1, u"Recording"},
};

namespace {

const char16_t* const kUri = kQvxNamespaceURI;

// The fields of a message, each with the one place and form it travels in.
enum class F : uint8_t {
    // The zero value matters: array elements without an initializer become zero, so a row shorter
    // than kMaxFields is filled up with End.
    End,  // closes a row; zero, so the unused tail of a row reads as End
    MonitorID,
    DeviceID,
    Text,
    MonitorsChain,
    MediaType,
    Index,
    PlaybackIndex,  // Index as "qvx:PlaybackIndex"
    DataSize,       // BinaryDataSize as the child "qvx:DataSize"
    SizeAttribute,  // BinaryDataSize as the attribute "qvx:Size"
    Directory,
    FreeSpaceMBytes,
    ReceiveToken,
    StorageHostType,
    StorageSource,
    MediaFilesList,
    Name,
    Size,
    MediaFileExtension,
    StartingTime,
    Time,  // StartingTime as "qvx:Time"
    EndingTime,
    NumberOfSeconds,
    Channels,  // the audio, then the video descriptor
    DeviceAccessLevel,
    Control,
    // Travels as the child "qvx:Value", the same element name that Value uses for its integer. A
    // row may therefore hold one of the two, not both.
    ValueText,
    Value,
    MediaStreamDestination,
    Bitrate,
    FrameRate,
    DefaultValue,
    Enable,
    NTPTime,
    Timestamp,
    SourceDeviceID,
    FunctionalState,
    RouteStatistics,
};

// One more than the highest type. If it is raised without a new row in the table, the extra type
// compiles but has an all-End row and carries nothing besides its type.
constexpr int32_t kTypeCount = 40;
// The longest row, type 9, has 14 fields and its End, which makes 15 entries. A longer row than
// this limit does not compile.
constexpr int kMaxFields = 16;

// The fields of each type (0..39), in the order they are written and read.
constexpr F kFieldsByType[kTypeCount][kMaxFields] = {
    /* 0 */ {F::End},
    /* 1 */ {F::MonitorID, F::End},
    /* 2 */ {F::DeviceID, F::End},
    /* 3 */ {F::DeviceID, F::Text, F::End},
    /* 4 */ {F::DeviceID, F::MonitorsChain, F::Text, F::End},
    /* 5 */ {F::DeviceID, F::MediaType, F::Index, F::DataSize, F::End},
    /* 6 */ {F::DeviceID, F::MediaType, F::Index, F::DataSize, F::End},
    /* 7 */ {F::SizeAttribute, F::End},
    /* 8 */
    {F::DeviceID, F::MonitorsChain, F::Directory, F::FreeSpaceMBytes, F::ReceiveToken, F::StorageHostType,
     F::StorageSource, F::MediaFilesList, F::End},
    /* 9 */
    {F::DeviceID, F::MonitorsChain, F::PlaybackIndex, F::Directory, F::Name, F::Size, F::MediaFileExtension,
     F::DataSize, F::StartingTime, F::EndingTime, F::NumberOfSeconds, F::StorageHostType, F::StorageSource,
     F::Channels, F::End},
    /* 10 */ {F::End},
    /* 11 */ {F::End},
    /* 12 */ {F::DeviceID, F::DeviceAccessLevel, F::End},
    /* 13 */ {F::DeviceID, F::MonitorsChain, F::Index, F::DataSize, F::End},
    /* 14 */ {F::DeviceID, F::MediaType, F::Index, F::Control, F::ValueText, F::End},
    /* 15 */
    {F::DeviceID, F::MediaType, F::Index, F::MediaStreamDestination, F::Bitrate, F::FrameRate, F::End},
    /* 16 */ {F::DeviceID, F::MonitorsChain, F::ReceiveToken, F::Text, F::DataSize, F::End},
    /* 17 */ {F::DeviceID, F::Name, F::Index, F::Value, F::DefaultValue, F::End},
    /* 18 */ {F::DeviceID, F::Name, F::Index, F::Value, F::End},
    /* 19 */ {F::DeviceID, F::Name, F::Index, F::End},
    /* 20 */ {F::DeviceID, F::Name, F::Index, F::End},
    /* 21 */ {F::DeviceID, F::Name, F::Index, F::Value, F::End},
    /* 22 */ {F::DeviceID, F::Name, F::Index, F::End},
    /* 23 */ {F::DeviceID, F::MonitorsChain, F::Enable, F::End},
    /* 24 */ {F::DeviceID, F::NTPTime, F::Timestamp, F::End},
    /* 25 */
    {F::DeviceID, F::MediaType, F::MediaStreamDestination, F::Index, F::Control, F::ValueText, F::End},
    /* 26 */
    {F::MonitorsChain, F::StorageHostType, F::StorageSource, F::DeviceID, F::Index, F::Time, F::Directory,
     F::Name, F::MediaFileExtension, F::End},
    /* 27 */ {F::MonitorsChain, F::StorageHostType, F::StorageSource, F::DeviceID, F::Index, F::End},
    /* 28 */
    {F::MonitorsChain, F::StorageHostType, F::StorageSource, F::DeviceID, F::Index, F::StartingTime,
     F::NumberOfSeconds, F::SourceDeviceID, F::End},
    /* 29 */ {F::DeviceID, F::DataSize, F::End},
    /* 30 */ {F::MonitorsChain, F::ValueText, F::End},
    /* 31 */ {F::DeviceID, F::Size, F::FunctionalState, F::End},
    /* 32 */ {F::DeviceID, F::RouteStatistics, F::End},
    /* 33 */ {F::DeviceID, F::Index, F::MonitorsChain, F::ReceiveToken, F::End},
    /* 34 */ {F::DeviceID, F::Index, F::MonitorsChain, F::ReceiveToken, F::End},
    /* 35 */ {F::DeviceID, F::Index, F::MonitorsChain, F::ReceiveToken, F::DataSize, F::End},
    /* 36 */ {F::DeviceID, F::MonitorsChain, F::ReceiveToken, F::End},
    /* 37 */ {F::DeviceID, F::MonitorsChain, F::ReceiveToken, F::End},
    /* 38 */ {F::DeviceID, F::MonitorsChain, F::ReceiveToken, F::DataSize, F::End},
    /* 39 */ {F::DeviceID, F::DataSize, F::MediaFileExtension, F::MonitorsChain, F::End},
};

// File kinds whose time span, device and channels travel, and those whose end time and size travel.
bool IsMediaFileKind(int32_t kind) {
    // For these kinds SerializeMediaFile handles the start and end time, device, extension,
    // duration and channels.
    return kind == 1 || kind == 2 || kind == 3;
}
bool IsLogFileKind(int32_t kind) {
    // For these kinds only the end time and the size follow the name and kind. A kind in neither
    // group, such as 4, travels with just its name and kind.
    return kind == 5 || kind == 7 || kind == 8;
}
constexpr int32_t kAudioFileKind = 1;
constexpr int32_t kVideoFileKind = 2;

// Handles one entry of the media files list as attributes of its element, in the direction `write`
// gives. When reading, attributes that do not belong to the entry's kind are not looked at, so
// those members keep what they held.
void SerializeMediaFile(SMediaFileEntry& entry, CXMLElementRef item, bool write) {
    SerializeAttributeText(item, u"qvx:Name", kUri, write, entry.Name);
    // Must come before the branches below: when reading, this line supplies the kind that decides
    // which further attributes are read.
    SerializeEnumAttribute(item, u"qvx:MediaType", kUri, write, g_FileKindNames, entry.Kind);
    if (IsMediaFileKind(entry.Kind)) {
        SerializeAttributeText(item, u"qvx:StartingTime", kUri, write, entry.StartingTime);
        SerializeAttributeText(item, u"qvx:EndingTime", kUri, write, entry.EndingTime);
        SerializeAttributeInt(item, u"qvx:DeviceID", kUri, write, entry.DeviceID);
        SerializeAttributeText(item, u"qvx:MediaFileExtension", kUri, write, entry.MediaFileExtension);
        SerializeAttributeInt(item, u"qvx:Duration", kUri, write, entry.Duration);
        // Written as exclusions so that kind 3 gets both channels: kind 1 has only the audio
        // channel, kind 2 only the video channel.
        if (entry.Kind != kAudioFileKind) {
            SerializeAttributeInt(item, u"qvx:VideoChannel", kUri, write, entry.VideoChannel);
        }
        if (entry.Kind != kVideoFileKind) {
            SerializeAttributeInt(item, u"qvx:AudioChannel", kUri, write, entry.AudioChannel);
        }
    } else if (IsLogFileKind(entry.Kind)) {
        SerializeAttributeText(item, u"qvx:EndingTime", kUri, write, entry.EndingTime);
        SerializeAttributeInt64(item, u"qvx:Size", kUri, write, entry.Size);
    }
}

// Handles one entry of the route statistics as two attributes. The address is read through the
// UTF-8 getter, so it does not go through the text helper that the other records use.
void SerializeRoute(SRouteStatisticsEntry& entry, CXMLElementRef item, bool write) {
    if (write) {
        item.SetAttribute(u"qvx:Address", kUri, entry.Address);
    } else {
        item.GetAttributeUTF8(u"qvx:Address", entry.Address);
    }
    SerializeAttributeInt(item, u"qvx:Size", kUri, write, entry.Size);
}

// Moves one field between the message and element `e`: into the XML when `w` is true, into `m`
// otherwise, which is why `m` is not const. Text, SizeAttribute, NTPTime and Timestamp are
// attributes of the message element itself, and the other fields are children. A change of name or
// form here changes both directions at once, and with them what a peer has to understand.
void SerializeField(SMonitorMessage& m, F field, CXMLElementRef e, bool w) {
    switch (field) {
        case F::MonitorID:
            SerializeChildInt(e, u"qvx:MonitorID", kUri, w, m.MonitorID);
            break;
        case F::DeviceID:
            SerializeChildInt(e, u"qvx:DeviceID", kUri, w, m.DeviceID);
            break;
        case F::Text:
            SerializeAttributeText(e, u"qvx:Text", kUri, w, m.Text);
            break;
        case F::MonitorsChain:
            SerializeChildText(e, u"qvx:MonitorsChain", kUri, w, m.MonitorsChain);
            break;
        case F::MediaType:
            SerializeEnumChild(e, u"qvx:MediaType", kUri, w, g_MediaTypeNames, m.MediaType);
            break;
        case F::Index:
            SerializeChildInt(e, u"qvx:Index", kUri, w, m.Index);
            break;
        case F::PlaybackIndex:
            // Shares the Index member with F::Index under another element name, so code that uses
            // the message finds the number in one place whatever its type.
            SerializeChildInt(e, u"qvx:PlaybackIndex", kUri, w, m.Index);
            break;
        case F::DataSize:
            SerializeChildInt(e, u"qvx:DataSize", kUri, w, m.BinaryDataSize);
            break;
        case F::SizeAttribute:
            // Only type 7 sends the size this way; the other types with binary data use the
            // qvx:DataSize child. Both forms fill BinaryDataSize.
            SerializeAttributeInt(e, u"qvx:Size", kUri, w, m.BinaryDataSize);
            break;
        case F::Directory:
            SerializeChildText(e, u"qvx:Directory", kUri, w, m.Directory);
            break;
        case F::FreeSpaceMBytes:
            SerializeChildInt(e, u"qvx:FreeSpaceMBytes", kUri, w, m.FreeSpaceMBytes);
            break;
        case F::ReceiveToken:
            SerializeChildInt(e, u"qvx:ReceiveToken", kUri, w, m.ReceiveToken);
            break;
        case F::StorageHostType:
            SerializeEnumChild(e, u"qvx:StorageHostType", kUri, w, g_StorageHostTypeNames, m.StorageHostType);
            break;
        case F::StorageSource:
            SerializeEnumChild(e, u"qvx:StorageSource", kUri, w, g_StoragePurposeNames, m.StorageSource);
            break;
        case F::MediaFilesList:
            // The entries sit inside a qvx:MediaFilesList element, not directly under the message.
            // SerializeMediaFile is passed as the function that handles a single entry.
            SerializeRecordList(u"qvx:MediaFile", kUri, e.GetChild(u"qvx:MediaFilesList", kUri, w), w,
                                m.MediaFiles, SerializeMediaFile);
            break;
        case F::Name:
            SerializeChildText(e, u"qvx:Name", kUri, w, m.Name);
            break;
        case F::Size:
            SerializeChildInt64(e, u"qvx:Size", kUri, w, m.Size);
            break;
        case F::MediaFileExtension:
            SerializeChildText(e, u"qvx:MediaFileExtension", kUri, w, m.MediaFileExtension);
            break;
        case F::StartingTime:
            SerializeChildText(e, u"qvx:StartingTime", kUri, w, m.StartingTime);
            break;
        case F::Time:
            // Type 26 sends its one point in time as qvx:Time, yet it is kept in StartingTime like
            // the start of a time span in types 9 and 28.
            SerializeChildText(e, u"qvx:Time", kUri, w, m.StartingTime);
            break;
        case F::EndingTime:
            SerializeChildText(e, u"qvx:EndingTime", kUri, w, m.EndingTime);
            break;
        case F::NumberOfSeconds:
            SerializeChildInt(e, u"qvx:NumberOfSeconds", kUri, w, m.NumberOfSeconds);
            break;
        case F::Channels:
            // The descriptors are records with their own XML methods, so the direction is chosen
            // here instead of being passed on. Both calls get the message element, and the audio
            // descriptor comes first in either direction.
            if (w) {
                m.AudioChannel.ToXML(e);
                m.VideoChannel.ToXML(e);
            } else {
                m.AudioChannel.FromXML(e);
                m.VideoChannel.FromXML(e);
            }
            break;
        case F::DeviceAccessLevel:
            SerializeEnumChild(e, u"qvx:DeviceAccessLevel", kUri, w, g_AccessLevelNames, m.DeviceAccessLevel);
            break;
        case F::Control:
            SerializeChildInt(e, u"qvx:Control", kUri, w, m.Control);
            break;
        case F::ValueText:
            // Types 14, 25 and 30 carry the value as text, whereas types 17, 18 and 21 use the
            // same element name for an integer kept in the separate Value member.
            SerializeChildText(e, u"qvx:Value", kUri, w, m.ValueText);
            break;
        case F::Value:
            SerializeChildInt(e, u"qvx:Value", kUri, w, m.Value);
            break;
        case F::MediaStreamDestination:
            SerializeEnumChild(e, u"qvx:MediaStreamDestination", kUri, w, g_MediaStreamDestinationNames,
                               m.MediaStreamDestination);
            break;
        case F::Bitrate:
            SerializeChildInt(e, u"qvx:Bitrate", kUri, w, m.Bitrate);
            break;
        case F::FrameRate:
            SerializeChildInt(e, u"qvx:FrameRate", kUri, w, m.FrameRate);
            break;
        case F::DefaultValue:
            SerializeChildInt(e, u"qvx:DefaultValue", kUri, w, m.DefaultValue);
            break;
        case F::Enable:
            SerializeChildBool(e, u"qvx:Enable", kUri, w, m.Enable);
            break;
        case F::NTPTime:
            SerializeAttributeInt64(e, u"qvx:NTPTime", kUri, w, m.NTPTime);
            break;
        case F::Timestamp:
            SerializeAttributeInt64(e, u"qvx:Timestamp", kUri, w, m.Timestamp);
            break;
        case F::SourceDeviceID:
            SerializeChildInt(e, u"qvx:SourceDeviceID", kUri, w, m.SourceDeviceID);
            break;
        case F::FunctionalState:
            SerializeEnumChild(e, u"qvx:FunctionalState", kUri, w, g_StorageFunctionalStateNames,
                               m.FunctionalState);
            break;
        case F::RouteStatistics:
            // Built like the media files list: a qvx:RouteStatistics element holds one qvx:Entry
            // for each route, handled by SerializeRoute.
            SerializeRecordList(u"qvx:Entry", kUri, e.GetChild(u"qvx:RouteStatistics", kUri, w), w,
                                m.RouteStatistics, SerializeRoute);
            break;
        // Does nothing; Serialize stops at End before calling this method. The case lets the
        // switch name every field without a default branch, so compilers that warn about unhandled
        // enumerators can point out a new one.
        case F::End:
            break;
    }
}

}  // namespace

// Appends a new qvx:MonitorCommand element under `parent` and fills it. When the element cannot be
// added, nothing is written and the caller is not told.
void SMonitorMessage::ToXML(CXMLElementRef parent) {
    TRACE_FRAME("MM::ToXML");
    CXMLElementRef element = parent.AddChild(u"qvx:MonitorCommand", kUri);
    if (element.IsValid()) Serialize(element, true);
}

// Expects the message element itself, not its parent as ToXML does. Members outside the row of the
// type that was read are left alone, so a reused object should go through Clear first.
void SMonitorMessage::FromXML(CXMLElementRef element) {
    TRACE_FRAME("MM::FromXML");
    Serialize(element, false);
}

// Points the caller at the BinaryData member inside this object and not at a copy, so the result
// is usable only while the message exists, and it shows later changes of that member. The return
// value is BinaryDataSize, which the caller needs to know how many bytes there are.
int32_t SMonitorMessage::GetBinaryData(const uint8_t**& ppBinaryData) {
    TRACE_FRAME("MM::GBD");
    ppBinaryData = &BinaryData;
    return BinaryDataSize;
}

void SMonitorMessage::Serialize(CXMLElementRef element, bool write) {
    TRACE_FRAME("MM::Ser");
    if (!element.IsValid()) return;
    // The type goes first because, when reading, it selects the row of fields used below. Reading
    // any field before it would follow the row of whatever type the object held earlier.
    SerializeEnumAttribute(element, u"qvx:Type", kUri, write, g_MonitorMessageTypeNames, Type);
    // A type without a name wrote no attribute; it carries no field either.
    if (Type < 0 || Type >= kTypeCount) return;
    // For type 3 this handles DeviceID, then Text, and stops at End. Types 0, 10 and 11 start with
    // End, so they consist of the type attribute alone.
    for (F field : kFieldsByType[Type]) {
        if (field == F::End) break;
        SerializeField(*this, field, element, write);
    }
}

// Assigns a freshly constructed message, which resets every member to its default, including those
// the current type does not use.
void SMonitorMessage::Clear() {
    TRACE_FRAME("MM::Clear");
    *this = SMonitorMessage();
}

// Looks in the same table as Serialize, so the name shown for a message is the one its qvx:Type
// attribute is based on.
const char16_t* SMonitorMessage::GetTypeName() const {
    TRACE_FRAME("MM::GTN");
    return FindEnumName(g_MonitorMessageTypeNames, Type);
}

// Compares all listed members whatever the type, so two messages can differ in a member that their
// type never sends. A member added to the record must be added to this list to count.
bool SMonitorMessage::operator==(const SMonitorMessage& other) const {
    const auto fields = [](const SMonitorMessage& m) {
        // std::tie builds a tuple of references, so no string or list is copied for the
        // comparison. BinaryData is a pointer and is compared as an address: equal bytes held in
        // two different buffers make the messages unequal.
        return std::tie(m.Type, m.MonitorsChain, m.MediaType, m.MediaStreamDestination, m.StorageHostType,
                        m.StorageSource, m.FunctionalState, m.Index, m.DeviceID, m.MonitorID,
                        m.FreeSpaceMBytes, m.Control, m.Bitrate, m.FrameRate, m.ReceiveToken, m.Value,
                        m.DefaultValue, m.NumberOfSeconds, m.SourceDeviceID, m.Size, m.NTPTime, m.Timestamp,
                        m.Name, m.Text, m.Directory, m.MediaFileExtension, m.ValueText, m.StartingTime,
                        m.EndingTime, m.Enable, m.DeviceAccessLevel, m.AudioChannel, m.VideoChannel,
                        m.MediaFiles, m.RouteStatistics, m.BinaryData, m.BinaryDataSize);
    };
    return fields(*this) == fields(other);
}
