// Typed creators and readers of SBinaryPacketFields: the mapping between the info records and the
// packet members of each type.
#include "records/BinaryPacketFields.h"

#include <iterator>

namespace {

// Media type numbers (the enumeration of media types).
constexpr uint32_t kMediaVideo = 1;
constexpr uint32_t kMediaAudio = 2;
constexpr uint32_t kMediaPlaybackVideo = 3;
constexpr uint32_t kMediaPlaybackAudio = 4;
constexpr uint32_t kMediaVideoOut = 6;
constexpr uint32_t kMediaAudioOut = 7;
constexpr uint32_t kMediaEndOfStream = 8;
constexpr uint32_t kMediaECGStream = 9;
constexpr uint32_t kMediaDiagnosticStream = 10;
constexpr uint32_t kMediaTemperature = 12;
constexpr uint32_t kMediaSerialPort = 13;
constexpr uint32_t kMediaSerialPortOut = 14;

// Pairs a packet type with a media type; `playback` decides whether the way back from the media
// type goes through the playback or the live lookup.
struct SMediaMapping {
    uint32_t packetType;
    uint32_t mediaType;
    bool playback;
};

// Media types 5 and 11 have no row, so looking them up gives 0. A row with a media type above
// kMediaSerialPortOut also needs kLastMediaType raised, since that constant sizes the lookup
// arrays.
constexpr SMediaMapping kMediaMappings[] = {
    {bptVideo, kMediaVideo, false},
    {bptAudio, kMediaAudio, false},
    {bptAudioOut, kMediaAudioOut, false},
    {bptECGStream, kMediaECGStream, false},
    {bptDiagnosticStream, kMediaDiagnosticStream, false},
    {bptVideoOut, kMediaVideoOut, false},
    {bptTemperature, kMediaTemperature, false},
    {bptSerialPort, kMediaSerialPort, false},
    {bptSerialPortOut, kMediaSerialPortOut, false},
    {bptPlaybackVideo, kMediaPlaybackVideo, true},
    {bptPlaybackAudio, kMediaPlaybackAudio, true},
    {bptPlaybackEnd, kMediaEndOfStream, true},
};

// The mappings indexed by packet type and by media type, built from the list above at compile time:
// every media packet built or read looks its type up.
constexpr uint32_t kLastMediaType = kMediaSerialPortOut;

// The packet type array needs -1 for "none" because 0 is a real position, that of the bptVideo
// row. Positions are kept in an int8_t, which limits the list to 128 rows.
struct SMediaIndex {
    int8_t byPacketType[kBinaryPacketLastType + 1];  // index into kMediaMappings, -1 for none
    uint32_t liveOf[kLastMediaType + 1];             // packet type, 0 for none
    uint32_t playbackOf[kLastMediaType + 1];
};

// The empty braces zero the whole index, which already means "none" in the two media type arrays;
// only byPacketType has to be filled with its own marker.
constexpr SMediaIndex MakeMediaIndex() {
    SMediaIndex index{};
    for (int8_t& i : index.byPacketType) i = -1;
    // With 12 rows the test lowers i before the body runs, so the body sees 11 down to 0, and the
    // unsigned counter is not used after it wraps.
    for (size_t i = std::size(kMediaMappings); i-- > 0;) {  // backwards: the first mapping wins
        const SMediaMapping& m = kMediaMappings[i];
        index.byPacketType[m.packetType] = static_cast<int8_t>(i);
        (m.playback ? index.playbackOf : index.liveOf)[m.mediaType] = m.packetType;
    }
    return index;
}

// Being constexpr, the table is checked as it is built: a row whose packet or media type lies
// outside the arrays stops the build instead of writing out of bounds.
constexpr SMediaIndex kMediaIndex = MakeMediaIndex();

// Gives the row of a packet type, or null when the type is out of range or carries no media. The
// row is static, so the pointer never expires.
const SMediaMapping* FindByPacketType(uint32_t packetType) {
    if (packetType > kBinaryPacketLastType) return nullptr;
    const int8_t i = kMediaIndex.byPacketType[packetType];
    return i < 0 ? nullptr : &kMediaMappings[i];
}

// Media type 1 gives bptVideo when live and 0 when playback, because only 3, 4 and 8 have playback
// rows; for those three the live lookup gives 0.
uint32_t FindPacketType(uint32_t mediaType, bool playback) {
    if (mediaType > kLastMediaType) return 0;
    return playback ? kMediaIndex.playbackOf[mediaType] : kMediaIndex.liveOf[mediaType];
}

// bptPlaybackLocation is left out on purpose of GetLocationInfo's check: it also carries a monitor
// list and has its own reader.
bool IsLocationType(uint32_t type) {
    return type == bptLocation || type == bptLocationTimed || type == bptLocationExtended;
}

}  // namespace

uint32_t SBinaryPacketFields::MediaTypeOfPacketType(uint32_t packetType) {
    const SMediaMapping* m = FindByPacketType(packetType);
    return m ? m->mediaType : 0;
}

uint32_t SBinaryPacketFields::LivePacketTypeOfMediaType(uint32_t mediaType) { return FindPacketType(mediaType, false); }

uint32_t SBinaryPacketFields::PlaybackPacketTypeOfMediaType(uint32_t mediaType) {
    return FindPacketType(mediaType, true);
}

// ---- creators ----

bool SBinaryPacketFields::CreateMediaPacket(const SMediaPacketInfo& info) {
    // The type is settled before anything else is copied: for a media type without a live row, the
    // packet type is left at 0 and the other members stay untouched.
    m_bptPacketType = LivePacketTypeOfMediaType(info.m_dwMediaType);
    if (m_bptPacketType == 0) return false;
    DeviceID = info.m_dwDeviceID;
    Channel = info.m_dwChannel;
    Index = info.m_dwIndex;
    Flags = info.m_dwFlags;
    Timestamp = info.m_qwTimestamp;
    // Only the pointer is taken here, so the caller's bytes must stay valid while the packet is
    // being built.
    m_pPayloadPtr = info.m_pPayload;
    m_iPayloadLength = info.m_dwPayloadLength;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::CreatePlaybackPacket(const SPlaybackPacketInfo& info) {
    m_bptPacketType = PlaybackPacketTypeOfMediaType(info.m_dwMediaType);
    if (m_bptPacketType == 0) return false;
    // A null monitor pointer makes an empty range whatever the count says, and assign then clears
    // any earlier list. The source must not be this object's own m_vItems, which assign does not
    // allow.
    m_vItems.assign(info.m_pMonitors, info.m_pMonitors ? info.m_pMonitors + info.m_dwMonitorCount : info.m_pMonitors);
    PlaybackValue1 = info.m_dwPlaybackValue1;
    PlaybackValue2 = info.m_dwPlaybackValue2;
    // The third playback value travels in Size; GetPlaybackPacketInfo takes it back from there,
    // cut to 32 bits.
    Size = info.m_dwPlaybackValue3;
    PlaybackValue4 = info.m_dwPlaybackValue4;
    DeviceID = info.m_dwDeviceID;
    Channel = info.m_dwChannel;
    Index = info.m_dwIndex;
    Flags = info.m_dwFlags;
    Timestamp = info.m_qwTimestamp;
    m_pPayloadPtr = info.m_pPayload;
    m_iPayloadLength = info.m_dwPayloadLength;
    return CreatePacketFromInfo();
}

// The flags choose the packet type, and 0x10 is tested first: flags 0x12 give bptLocationExtended,
// 0x4 gives bptLocationTimed and 0x1 gives bptLocation.
bool SBinaryPacketFields::CreateLocationPacket(const SDeviceLocation& location) {
    if (location.m_dwFlags & 0x10)
        m_bptPacketType = bptLocationExtended;
    else if (location.m_dwFlags & (0x2 | 0x4))
        m_bptPacketType = bptLocationTimed;
    else
        m_bptPacketType = bptLocation;
    // All members are filled whichever type was chosen; the layout of that type decides which of
    // them are written.
    DeviceID = location.m_dwDeviceID;
    Flags = location.m_dwFlags;
    Latitude = location.m_dLatitude;
    Longitude = location.m_dLongitude;
    Altitude = location.m_dAltitude;
    Timestamp = location.m_qwTimestamp;
    AuxValue = location.m_dwAuxValue;
    AuxValue2 = location.m_dwAuxValue2;
    // The object may still hold the payload of an earlier packet, so a type without one has to
    // clear both pointer and length.
    m_pPayloadPtr = nullptr;
    m_iPayloadLength = 0;
    return CreatePacketFromInfo();
}

// Unlike CreateLocationPacket, this uses one packet type for all flags; the flags are only carried
// along.
bool SBinaryPacketFields::CreatePlaybackLocationPacket(const SPlaybackLocationInfo& info) {
    m_bptPacketType = bptPlaybackLocation;
    m_vItems.assign(info.m_pMonitors, info.m_pMonitors ? info.m_pMonitors + info.m_dwMonitorCount : info.m_pMonitors);
    DeviceID = info.m_dwDeviceID;
    Flags = info.m_dwFlags;
    Latitude = info.m_dLatitude;
    Longitude = info.m_dLongitude;
    Altitude = info.m_dAltitude;
    Timestamp = info.m_qwTimestamp;
    AuxValue = info.m_dwAuxValue;
    AuxValue2 = info.m_dwAuxValue2;
    Channel = info.m_dwChannel;
    PlaybackValue4 = info.m_dwPlaybackValue4;
    ByteE = info.m_dwByteE;
    m_pPayloadPtr = nullptr;
    m_iPayloadLength = 0;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::CreateBatteryPacket(const SBatteryInfo& info) {
    m_bptPacketType = bptBattery;
    DeviceID = info.m_dwDeviceID;
    Flags = info.m_dwFlags;
    // Both values are stored unscaled; the field writer encodes each into 32 bits, so a value read
    // back from a packet can differ by rounding.
    BatteryA = info.m_dValueA;
    BatteryB = info.m_dValueB;
    DeviceValue = info.m_dwValueC;
    m_pPayloadPtr = nullptr;
    m_iPayloadLength = 0;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::CreateResendRequestPacket(const SResendRequestInfo& info) {
    m_bptPacketType = bptResendRequest;
    DeviceID = info.m_dwDeviceID;
    MediaType = info.m_dwMediaType;
    Channel = info.m_dwChannel;
    Index = info.m_dwFirstIndex;
    // The number of packets wanted goes to Count2, because Count sets how many multi-ack numbers
    // or block offsets the field writer copies.
    Count2 = info.m_dwCount;
    m_pPayloadPtr = nullptr;
    m_iPayloadLength = 0;
    return CreatePacketFromInfo();
}

// Sets just the type, the token and an empty payload; other members, DeviceID among them, are not
// reset here.
bool SBinaryPacketFields::CreateConnectionTokenPacket(uint32_t token) {
    m_bptPacketType = bptConnectionToken;
    ConnectionToken = token;
    m_pPayloadPtr = nullptr;
    m_iPayloadLength = 0;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::CreateDeviceFlagPacket(uint32_t deviceID, uint8_t value) {
    m_bptPacketType = bptDeviceFlag;
    DeviceID = deviceID;
    ByteB = value;
    m_pPayloadPtr = nullptr;
    m_iPayloadLength = 0;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::CreateDeviceValuePacket(uint32_t deviceID, uint32_t value) {
    m_bptPacketType = bptDeviceValue;
    DeviceID = deviceID;
    AuxValue = value;
    m_pPayloadPtr = nullptr;
    m_iPayloadLength = 0;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::CreateDeviceMinutesPacket(uint32_t deviceID, uint32_t minutes) {
    m_bptPacketType = bptDeviceMinutes;
    DeviceID = deviceID;
    // The minutes share DeviceValue with the battery packet's third value, so only the packet type
    // tells which of the two it holds.
    DeviceValue = minutes;
    m_pPayloadPtr = nullptr;
    m_iPayloadLength = 0;
    return CreatePacketFromInfo();
}

// No device or channel is set: the packet is described by its type and the caller's bytes alone.
bool SBinaryPacketFields::CreatePayloadPacket(const uint8_t* pPayload, uint32_t length) {
    m_bptPacketType = bptMessage;
    m_pPayloadPtr = pPayload;
    m_iPayloadLength = length;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::CreateContextPacket(const uint8_t* pPayload, uint32_t length, uint32_t flags,
                                              uint32_t serial, uint32_t ackSerial) {
    m_bptPacketType = bptContextMessage;
    m_pPayloadPtr = pPayload;
    m_iPayloadLength = length;
    Flags = flags;
    // The serial uses the same member as a media packet's index, while the acknowledged serial has
    // one of its own.
    Index = serial;
    AckSerial = ackSerial;
    return CreatePacketFromInfo();
}

// ---- readers ----

bool SBinaryPacketFields::GetMediaPacketInfo(SMediaPacketInfo& info) const {
    const SMediaMapping* m = FindByPacketType(m_bptPacketType);
    // Playback types are refused here and live ones in GetPlaybackPacketInfo, so a media packet is
    // accepted by exactly one of the two. On refusal only the media type is written, as 0; the
    // rest of `info` keeps its old content.
    if (!m || m->playback) {
        info.m_dwMediaType = 0;
        return false;
    }
    info.m_dwMediaType = m->mediaType;
    info.m_dwDeviceID = DeviceID;
    info.m_dwChannel = Channel;
    info.m_dwIndex = Index;
    info.m_dwFlags = Flags;
    info.m_qwTimestamp = Timestamp;
    // The payload is not copied: `info` points at the same bytes as the packet and is good only as
    // long as they are.
    info.m_pPayload = m_pPayloadPtr;
    info.m_dwPayloadLength = m_iPayloadLength;
    info.m_dwReserved1 = 0;
    info.m_dwReserved2 = 0;
    return true;
}

bool SBinaryPacketFields::GetPlaybackPacketInfo(SPlaybackPacketInfo& info) const {
    const SMediaMapping* m = FindByPacketType(m_bptPacketType);
    if (!m || !m->playback) {
        info.m_dwMediaType = 0;
        return false;
    }
    info.m_dwMediaType = m->mediaType;
    info.m_dwDeviceID = DeviceID;
    info.m_dwChannel = Channel;
    info.m_dwIndex = Index;
    info.m_dwFlags = Flags;
    info.m_qwTimestamp = Timestamp;
    info.m_pPayload = m_pPayloadPtr;
    info.m_dwPayloadLength = m_iPayloadLength;
    info.m_dwReserved1 = 0;
    info.m_dwReserved2 = 0;
    info.m_dwMonitorCount = static_cast<uint32_t>(m_vItems.size());
    // The list stays owned by this object, so the pointer lasts only until m_vItems is changed or
    // destroyed; an empty list is given as null with count 0.
    info.m_pMonitors = m_vItems.empty() ? nullptr : m_vItems.data();
    info.m_dwPlaybackValue1 = PlaybackValue1;
    info.m_dwPlaybackValue2 = PlaybackValue2;
    info.m_dwPlaybackValue3 = static_cast<uint32_t>(Size);
    info.m_dwPlaybackValue4 = PlaybackValue4;
    return true;
}

bool SBinaryPacketFields::GetLocationInfo(SDeviceLocation& location) const {
    // On a refusal `location` is left wholly untouched, so the caller must look at the result
    // before using it.
    if (!IsLocationType(m_bptPacketType)) return false;
    location.m_dwDeviceID = DeviceID;
    location.m_dwFlags = Flags;
    location.m_dLatitude = Latitude;
    location.m_dLongitude = Longitude;
    location.m_dAltitude = Altitude;
    location.m_qwTimestamp = Timestamp;
    location.m_dwAuxValue = AuxValue;
    location.m_dwAuxValue2 = AuxValue2;
    // No packet member supplies this index, so it is set to -1 rather than left with whatever the
    // caller's record held.
    location.m_iIndex = -1;
    location.m_dwReserved = 0;
    return true;
}

bool SBinaryPacketFields::GetPlaybackLocationInfo(SPlaybackLocationInfo& info) const {
    if (m_bptPacketType != bptPlaybackLocation) return false;
    info.m_dwDeviceID = DeviceID;
    info.m_dwFlags = Flags;
    info.m_dLatitude = Latitude;
    info.m_dLongitude = Longitude;
    info.m_dAltitude = Altitude;
    info.m_qwTimestamp = Timestamp;
    info.m_dwAuxValue = AuxValue;
    info.m_dwAuxValue2 = AuxValue2;
    info.m_iIndex = -1;
    info.m_dwReserved = 0;
    info.m_dwMonitorCount = static_cast<uint32_t>(m_vItems.size());
    info.m_pMonitors = m_vItems.empty() ? nullptr : m_vItems.data();
    info.m_dwChannel = Channel;
    info.m_dwPlaybackValue4 = PlaybackValue4;
    info.m_dwByteE = ByteE;
    return true;
}

bool SBinaryPacketFields::GetBatteryInfo(SBatteryInfo& info) const {
    if (m_bptPacketType != bptBattery) return false;
    info.m_dwDeviceID = DeviceID;
    info.m_dwFlags = Flags;
    info.m_dValueA = BatteryA;
    info.m_dValueB = BatteryB;
    info.m_dwValueC = DeviceValue;
    return true;
}

bool SBinaryPacketFields::GetResendRequestInfo(SResendRequestInfo& info) const {
    if (m_bptPacketType != bptResendRequest) return false;
    info.m_dwDeviceID = DeviceID;
    info.m_dwMediaType = MediaType;
    info.m_dwChannel = Channel;
    // Reverses CreateResendRequestPacket: the first index comes from Index and the count from
    // Count2.
    info.m_dwFirstIndex = Index;
    info.m_dwCount = Count2;
    return true;
}

bool SBinaryPacketFields::GetType36Info(SType36Info& info) const {
    if (m_bptPacketType != bptDeviceShortData) return false;
    info.m_dwDeviceID = DeviceID;
    info.m_dwFlags = Flags;
    info.m_dwValue = Value36;
    info.m_byA = ByteA;
    info.m_byB = ByteB;
    info.m_byC = ByteC;
    info.m_byD = ByteD;
    info.m_pPayload = m_pPayloadPtr;
    info.m_dwPayloadLength = m_iPayloadLength;
    return true;
}

bool SBinaryPacketFields::GetType51Info(SType51Info& info) const {
    if (m_bptPacketType != bptDeviceChannelValue) return false;
    info.m_dwDeviceID = DeviceID;
    info.m_dwChannel = Channel;
    info.m_dwValue = Value51;
    // This value is a constant and does not depend on the packet.
    info.m_dwFourth = 1;
    return true;
}
