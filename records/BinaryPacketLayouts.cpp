#include "records/BinaryPacketLayouts.h"

#include <cstddef>
#include <utility>

#include "records/BinaryPacketCodec.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketTypes.h"

namespace {

using K = EPacketFieldKind;

#define QVX_FIELD(kind, member) SPacketField{K::kind, static_cast<uint16_t>(offsetof(SBinaryPacketValues, member))}
#define QVX_PLAIN(kind) SPacketField{K::kind, 0}

constexpr uint32_t WireWidth(K kind) {
    switch (kind) {
        case K::MonitorList: return 4;
        case K::U8: case K::U8Of32: case K::S8Of32: case K::PayloadLength8: return 1;
        case K::U16Of32: case K::PayloadLength16: case K::MultiAckList: case K::BlockOffsetList: return 2;
        case K::U32: case K::U32Of64: case K::BatteryA: case K::BatteryB: case K::PayloadLength32: return 4;
        case K::U64: return 8;
        case K::Coordinates: return 12;
    }
    return 0;
}

// Straight-line writers and readers, one per layout: each field's kind and member are constants here.
// They work on a local copy of the cursor state: the fields are stored through byte pointers, which
// the compiler must assume may alias the caller's state, but never a local whose address stays here,
// so the cursor lives in registers across the whole layout.
template <const auto& kFields>
bool WriteAllFields(SPacketFieldWriter& w) {
    SPacketFieldWriter local = w;
    const bool ok = [&]<size_t... I>(std::index_sequence<I...>) {
        return (packet_codec::WriteField<kFields[I].kind, kFields[I].member>(local) && ...);
    }(std::make_index_sequence<std::size(kFields)>{});
    w.pos = local.pos;
    return ok;
}

template <const auto& kFields>
bool ReadAllFields(SPacketFieldReader& r) {
    SPacketFieldReader local = r;
    const bool ok = [&]<size_t... I>(std::index_sequence<I...>) {
        return (packet_codec::ReadField<kFields[I].kind, kFields[I].member>(local) && ...);
    }(std::make_index_sequence<std::size(kFields)>{});
    r.pos = local.pos;
    r.declaredPayload = local.declaredPayload;
    r.countedValuesFit = local.countedValuesFit;
    return ok;
}

bool WriteNoFields(SPacketFieldWriter&) { return true; }
bool ReadNoFields(SPacketFieldReader&) { return true; }

template <const auto& kFields>
constexpr SPacketLayout MakeLayout() {
    constexpr size_t N = std::size(kFields);
    const auto& fields = kFields;
    SPacketLayout layout{&WriteAllFields<kFields>, &ReadAllFields<kFields>, fields, static_cast<uint8_t>(N), 0, 0, false, 0};
    uint32_t length = kBinaryPacketHeaderLength;
    for (const SPacketField& f : fields) {
        length += WireWidth(f.kind);
        if (f.kind == K::MonitorList) layout.hasMonitorList = true;
        if (f.kind == K::PayloadLength8) layout.payloadWidth = 1;
        if (f.kind == K::PayloadLength16) layout.payloadWidth = 2;
        if (f.kind == K::PayloadLength32) layout.payloadWidth = 4;
        if (f.kind == K::MultiAckList) layout.countWidth = 4;
        if (f.kind == K::BlockOffsetList) layout.countWidth = 8;
    }
    layout.baseLength = static_cast<uint8_t>(length);
    return layout;
}

constexpr SPacketLayout kHeaderOnly{&WriteNoFields, &ReadNoFields, nullptr, 0, kBinaryPacketHeaderLength, 0, false, 0};

// Live media 1, 2, 21, 39, 42, 50, 52, 63, 64 (33):
// 5 device id, 9 channel, 13 index, 17 flags, 21 payload length, 25 timestamp, 33 payload.
constexpr SPacketField kMedia[] = {QVX_FIELD(U32, DeviceID), QVX_FIELD(U32, Channel), QVX_FIELD(U32, Index),
                                   QVX_FIELD(U32, Flags), QVX_PLAIN(PayloadLength32), QVX_FIELD(U64, Timestamp)};
// Recorded media 6, 7, 38 (53 + 4n): 5 monitor list; 9+4n playback values 1, 2, 3 (Size), 4; 25+4n device
// id; 29+4n channel; 33+4n index; 37+4n flags; 41+4n payload length; 45+4n timestamp; 53+4n payload.
constexpr SPacketField kPlayback[] = {
    QVX_PLAIN(MonitorList),        QVX_FIELD(U32, PlaybackValue1), QVX_FIELD(U32, PlaybackValue2),
    QVX_FIELD(U32Of64, Size),      QVX_FIELD(U32, PlaybackValue4), QVX_FIELD(U32, DeviceID),
    QVX_FIELD(U32, Channel),       QVX_FIELD(U32, Index),          QVX_FIELD(U32, Flags),
    QVX_PLAIN(PayloadLength32),    QVX_FIELD(U64, Timestamp)};
// 4, 5 (9): 5 value.
constexpr SPacketField kValue[] = {QVX_FIELD(U32, Value)};
// 8 (45): 5 flags, 9 Count, 13 Count2, 17 FrameSize, 21 Value64A, 29 Value64B, 37 Size.
constexpr SPacketField kValues8[] = {QVX_FIELD(U32, Flags),     QVX_FIELD(U32, Count),     QVX_FIELD(U32, Count2),
                                     QVX_FIELD(U32, FrameSize), QVX_FIELD(U64, Value64A), QVX_FIELD(U64, Value64B),
                                     QVX_FIELD(U64, Size)};
// 10 (9): 5 connection token.
constexpr SPacketField kConnectionToken[] = {QVX_FIELD(U32, ConnectionToken)};
// 13 (7): 5 payload length u16, 7 payload.
constexpr SPacketField kMessage[] = {QVX_PLAIN(PayloadLength16)};
// 14 (25): 5 file id, 9 offset, 17 CRC, 21 payload length, 25 payload.
constexpr SPacketField kNodeFileBlock[] = {QVX_FIELD(U32, FileID), QVX_FIELD(U64, Offset), QVX_FIELD(U32, CRC),
                                           QVX_PLAIN(PayloadLength32)};
// 15 (41 + 4n): 5 list, 9+4n file size, 17+4n device id, 21+4n file id, 25+4n offset, 33+4n CRC,
// 37+4n payload length, 41+4n payload.
constexpr SPacketField kDeviceFileBlock[] = {QVX_PLAIN(MonitorList), QVX_FIELD(U64, Size),   QVX_FIELD(U32, DeviceID),
                                             QVX_FIELD(U32, FileID), QVX_FIELD(U64, Offset), QVX_FIELD(U32, CRC),
                                             QVX_PLAIN(PayloadLength32)};
// 18 (19): 5 flags, 9 serial (Index), 13 acknowledged serial, 17 payload length u16, 19 payload.
constexpr SPacketField kContextMessage[] = {QVX_FIELD(U32, Flags), QVX_FIELD(U32, Index), QVX_FIELD(U32, AckSerial),
                                            QVX_PLAIN(PayloadLength16)};
// 19 (25): 5 flags, 9 device id, 13 coordinates.
constexpr SPacketField kLocation[] = {QVX_FIELD(U32, Flags), QVX_FIELD(U32, DeviceID), QVX_PLAIN(Coordinates)};
// 20 (10): 5 device id, 9 byte.
constexpr SPacketField kDeviceFlag[] = {QVX_FIELD(U32, DeviceID), QVX_FIELD(U8, ByteB)};
// 22, 23 (17 + 4n): 5 list, 9+4n file id, 13+4n device id.
constexpr SPacketField kDeviceFileStop[] = {QVX_PLAIN(MonitorList), QVX_FIELD(U32, FileID), QVX_FIELD(U32, DeviceID)};
// 24 (9): 5 file id.
constexpr SPacketField kNodeFileBlocksReady[] = {QVX_FIELD(U32, FileID)};
// 25, 26 (13): 5 token (FileID), 9 payload length, 13 payload.
constexpr SPacketField kPing[] = {QVX_FIELD(U32, FileID), QVX_PLAIN(PayloadLength32)};
// 27 (13): 5 device id, 9 value (AuxValue).
constexpr SPacketField kDeviceValue[] = {QVX_FIELD(U32, DeviceID), QVX_FIELD(U32, AuxValue)};
// 28 (25): 5 device id, 9 flags, 13 battery A x 100, 17 battery B x 10000, 21 value C (DeviceValue).
constexpr SPacketField kBattery[] = {QVX_FIELD(U32, DeviceID), QVX_FIELD(U32, Flags), QVX_PLAIN(BatteryA),
                                     QVX_PLAIN(BatteryB), QVX_FIELD(U32, DeviceValue)};
// 29 (37): 5 timestamp, 13 AuxValue, 17 flags, 21 device id, 25 coordinates.
constexpr SPacketField kLocationTimed[] = {QVX_FIELD(U64, Timestamp), QVX_FIELD(U32, AuxValue), QVX_FIELD(U32, Flags),
                                          QVX_FIELD(U32, DeviceID), QVX_PLAIN(Coordinates)};
// 31 (13): 5 device id, 9 minutes (DeviceValue).
constexpr SPacketField kDeviceMinutes[] = {QVX_FIELD(U32, DeviceID), QVX_FIELD(U32, DeviceValue)};
// 32 (46 + 4n): 5 list, 9+4n timestamp, 17+4n flags, 21+4n device id, 25+4n coordinates,
// 37+4n PlaybackValue4, 41+4n channel, 45+4n ByteE (signed byte).
constexpr SPacketField kPlaybackLocation[] = {QVX_PLAIN(MonitorList),  QVX_FIELD(U64, Timestamp),
                                              QVX_FIELD(U32, Flags),   QVX_FIELD(U32, DeviceID),
                                              QVX_PLAIN(Coordinates),  QVX_FIELD(U32, PlaybackValue4),
                                              QVX_FIELD(U32, Channel), QVX_FIELD(S8Of32, ByteE)};
// 33 (33 + 4n): 5 list, 9+4n device id, 13+4n file id, 17+4n chunk offset, 25+4n chunk size.
constexpr SPacketField kFileChunkRequest[] = {QVX_PLAIN(MonitorList), QVX_FIELD(U32, DeviceID), QVX_FIELD(U32, FileID),
                                              QVX_FIELD(U64, Offset), QVX_FIELD(U64, ChunkSize)};
// 34 (29): 5 device id, 9 channel, 13 ValueA, 17 ValueB, 21 ValueC, 25 flags.
constexpr SPacketField kDeviceChannelValues[] = {QVX_FIELD(U32, DeviceID), QVX_FIELD(U32, Channel),
                                                 QVX_FIELD(U32, ValueA),   QVX_FIELD(U32, ValueB),
                                                 QVX_FIELD(U32, ValueC),   QVX_FIELD(U32, Flags)};
// 35 (41): 5 AuxValue2, 9 timestamp, 17 AuxValue, 21 flags, 25 device id, 29 coordinates.
constexpr SPacketField kLocationExtended[] = {QVX_FIELD(U32, AuxValue2), QVX_FIELD(U64, Timestamp),
                                              QVX_FIELD(U32, AuxValue),  QVX_FIELD(U32, Flags),
                                              QVX_FIELD(U32, DeviceID),  QVX_PLAIN(Coordinates)};
// 36 (22): 5 device id, 9 flags, 13 Value36, 17 ByteA, 18 ByteB, 19 ByteC, 20 ByteD, 21 payload length
// u8, 22 payload.
constexpr SPacketField kDeviceShortData[] = {QVX_FIELD(U32, DeviceID), QVX_FIELD(U32, Flags), QVX_FIELD(U32, Value36),
                                             QVX_FIELD(U8, ByteA),     QVX_FIELD(U8, ByteB),  QVX_FIELD(U8, ByteC),
                                             QVX_FIELD(U8, ByteD),     QVX_PLAIN(PayloadLength8)};
// 37 (25 + 4n): 5 list, 9+4n device id, 13+4n file id, 17+4n block offset.
constexpr SPacketField kFileBlockRequest[] = {QVX_PLAIN(MonitorList), QVX_FIELD(U32, DeviceID), QVX_FIELD(U32, FileID),
                                              QVX_FIELD(U64, Offset)};
// 40 (23): 5 device id, 9 channel (signed byte), 10 media type (signed byte), 11 index, 15 timestamp.
constexpr SPacketField kStreamIndexTime[] = {QVX_FIELD(U32, DeviceID), QVX_FIELD(S8Of32, Channel),
                                             QVX_FIELD(S8Of32, MediaType), QVX_FIELD(U32, Index),
                                             QVX_FIELD(U64, Timestamp)};
// 41 (19): 5 device id, 9 channel (signed byte), 10 media type (signed byte), 11 first missing index,
// 15 number of missing packets (Count2).
constexpr SPacketField kResendRequest[] = {QVX_FIELD(U32, DeviceID), QVX_FIELD(S8Of32, Channel),
                                           QVX_FIELD(S8Of32, MediaType), QVX_FIELD(U32, Index),
                                           QVX_FIELD(U32, Count2)};
// 43 (9): 5 device id.
constexpr SPacketField kDeviceSignal[] = {QVX_FIELD(U32, DeviceID)};
// 44 (12): 5 session, 6 packet number (Index), 10 payload length u16, 12 payload.
constexpr SPacketField kStreamData[] = {QVX_FIELD(U8, Session), QVX_FIELD(U32, Index), QVX_PLAIN(PayloadLength16)};
// 45 (10): 5 session, 6 packet number acknowledged (Index).
constexpr SPacketField kStreamAck[] = {QVX_FIELD(U8, Session), QVX_FIELD(U32, Index)};
// 46, 49, 62 (6): 5 session.
constexpr SPacketField kStreamSession[] = {QVX_FIELD(U8, Session)};
// 47, 48 (10): 5 session, 6 window u16 (PlaybackValue2), 8 frame size u16.
constexpr SPacketField kStreamStart[] = {QVX_FIELD(U8, Session), QVX_FIELD(U16Of32, PlaybackValue2),
                                         QVX_FIELD(U16Of32, FrameSize)};
// 51 (13): 5 device id, 9 channel u16, 11 value u16 (Value51).
constexpr SPacketField kDeviceChannelValue[] = {QVX_FIELD(U32, DeviceID), QVX_FIELD(U16Of32, Channel),
                                                QVX_FIELD(U16Of32, Value51)};
// 53 (8 + 4m): 5 session, 6 count m u16, 8 m u32 packet numbers.
constexpr SPacketField kStreamMultiAck[] = {QVX_FIELD(U8, Session), QVX_PLAIN(MultiAckList)};
// 54 (10): 5 session, 6 feature bits (Flags).
constexpr SPacketField kStreamFeatures[] = {QVX_FIELD(U8, Session), QVX_FIELD(U32, Flags)};
// 55 (19 + 4n + 8m): 5 list, 9+4n device id, 13+4n file id, 17+4n count m u16, 19+4n m u64 offsets.
constexpr SPacketField kFileBlocksRequest[] = {QVX_PLAIN(MonitorList), QVX_FIELD(U32, DeviceID),
                                               QVX_FIELD(U32, FileID), QVX_PLAIN(BlockOffsetList)};
// 65, 66 (23 + 4n): 5 list, 9+4n device id, 13+4n port u16 (Channel), 15+4n address (FileID),
// 19+4n payload length, 23+4n payload (one forwarded datagram).
constexpr SPacketField kForwarded[] = {QVX_PLAIN(MonitorList), QVX_FIELD(U32, DeviceID), QVX_FIELD(U16Of32, Channel),
                                       QVX_FIELD(U32, FileID), QVX_PLAIN(PayloadLength32)};

#undef QVX_FIELD
#undef QVX_PLAIN

constexpr SPacketLayout kMediaLayout = MakeLayout<kMedia>();
constexpr SPacketLayout kPlaybackLayout = MakeLayout<kPlayback>();
constexpr SPacketLayout kValueLayout = MakeLayout<kValue>();
constexpr SPacketLayout kDeviceFileStopLayout = MakeLayout<kDeviceFileStop>();
constexpr SPacketLayout kPingLayout = MakeLayout<kPing>();
constexpr SPacketLayout kStreamSessionLayout = MakeLayout<kStreamSession>();
constexpr SPacketLayout kStreamStartLayout = MakeLayout<kStreamStart>();
constexpr SPacketLayout kForwardedLayout = MakeLayout<kForwarded>();
constexpr SPacketLayout kValues8Layout = MakeLayout<kValues8>();
constexpr SPacketLayout kConnectionTokenLayout = MakeLayout<kConnectionToken>();
constexpr SPacketLayout kMessageLayout = MakeLayout<kMessage>();
constexpr SPacketLayout kNodeFileBlockLayout = MakeLayout<kNodeFileBlock>();
constexpr SPacketLayout kDeviceFileBlockLayout = MakeLayout<kDeviceFileBlock>();
constexpr SPacketLayout kContextMessageLayout = MakeLayout<kContextMessage>();
constexpr SPacketLayout kLocationLayout = MakeLayout<kLocation>();
constexpr SPacketLayout kDeviceFlagLayout = MakeLayout<kDeviceFlag>();
constexpr SPacketLayout kNodeFileBlocksReadyLayout = MakeLayout<kNodeFileBlocksReady>();
constexpr SPacketLayout kDeviceValueLayout = MakeLayout<kDeviceValue>();
constexpr SPacketLayout kBatteryLayout = MakeLayout<kBattery>();
constexpr SPacketLayout kLocationTimedLayout = MakeLayout<kLocationTimed>();
constexpr SPacketLayout kDeviceMinutesLayout = MakeLayout<kDeviceMinutes>();
constexpr SPacketLayout kPlaybackLocationLayout = MakeLayout<kPlaybackLocation>();
constexpr SPacketLayout kFileChunkRequestLayout = MakeLayout<kFileChunkRequest>();
constexpr SPacketLayout kDeviceChannelValuesLayout = MakeLayout<kDeviceChannelValues>();
constexpr SPacketLayout kLocationExtendedLayout = MakeLayout<kLocationExtended>();
constexpr SPacketLayout kDeviceShortDataLayout = MakeLayout<kDeviceShortData>();
constexpr SPacketLayout kFileBlockRequestLayout = MakeLayout<kFileBlockRequest>();
constexpr SPacketLayout kStreamIndexTimeLayout = MakeLayout<kStreamIndexTime>();
constexpr SPacketLayout kResendRequestLayout = MakeLayout<kResendRequest>();
constexpr SPacketLayout kDeviceSignalLayout = MakeLayout<kDeviceSignal>();
constexpr SPacketLayout kStreamDataLayout = MakeLayout<kStreamData>();
constexpr SPacketLayout kStreamAckLayout = MakeLayout<kStreamAck>();
constexpr SPacketLayout kDeviceChannelValueLayout = MakeLayout<kDeviceChannelValue>();
constexpr SPacketLayout kStreamMultiAckLayout = MakeLayout<kStreamMultiAck>();
constexpr SPacketLayout kStreamFeaturesLayout = MakeLayout<kStreamFeatures>();
constexpr SPacketLayout kFileBlocksRequestLayout = MakeLayout<kFileBlocksRequest>();

// Indexed by type number 0..66; null where a number has no layout.
const SPacketLayout* const kLayouts[kBinaryPacketLastType + 1] = {
    /* 0 */ nullptr,
    /* 1 */ &kMediaLayout,
    /* 2 */ &kMediaLayout,
    /* 3 */ nullptr,
    /* 4 */ &kValueLayout,
    /* 5 */ &kValueLayout,
    /* 6 */ &kPlaybackLayout,
    /* 7 */ &kPlaybackLayout,
    /* 8 */ &kValues8Layout,
    /* 9 */ &kHeaderOnly,
    /* 10 */ &kConnectionTokenLayout,
    /* 11 */ &kHeaderOnly,
    /* 12 */ nullptr,
    /* 13 */ &kMessageLayout,
    /* 14 */ &kNodeFileBlockLayout,
    /* 15 */ &kDeviceFileBlockLayout,
    /* 16 */ &kHeaderOnly,
    /* 17 */ &kHeaderOnly,
    /* 18 */ &kContextMessageLayout,
    /* 19 */ &kLocationLayout,
    /* 20 */ &kDeviceFlagLayout,
    /* 21 */ &kMediaLayout,
    /* 22 */ &kDeviceFileStopLayout,
    /* 23 */ &kDeviceFileStopLayout,
    /* 24 */ &kNodeFileBlocksReadyLayout,
    /* 25 */ &kPingLayout,
    /* 26 */ &kPingLayout,
    /* 27 */ &kDeviceValueLayout,
    /* 28 */ &kBatteryLayout,
    /* 29 */ &kLocationTimedLayout,
    /* 30 */ nullptr,
    /* 31 */ &kDeviceMinutesLayout,
    /* 32 */ &kPlaybackLocationLayout,
    /* 33 */ &kFileChunkRequestLayout,
    /* 34 */ &kDeviceChannelValuesLayout,
    /* 35 */ &kLocationExtendedLayout,
    /* 36 */ &kDeviceShortDataLayout,
    /* 37 */ &kFileBlockRequestLayout,
    /* 38 */ &kPlaybackLayout,
    /* 39 */ &kMediaLayout,
    /* 40 */ &kStreamIndexTimeLayout,
    /* 41 */ &kResendRequestLayout,
    /* 42 */ &kMediaLayout,
    /* 43 */ &kDeviceSignalLayout,
    /* 44 */ &kStreamDataLayout,
    /* 45 */ &kStreamAckLayout,
    /* 46 */ &kStreamSessionLayout,
    /* 47 */ &kStreamStartLayout,
    /* 48 */ &kStreamStartLayout,
    /* 49 */ &kStreamSessionLayout,
    /* 50 */ &kMediaLayout,
    /* 51 */ &kDeviceChannelValueLayout,
    /* 52 */ &kMediaLayout,
    /* 53 */ &kStreamMultiAckLayout,
    /* 54 */ &kStreamFeaturesLayout,
    /* 55 */ &kFileBlocksRequestLayout,
    /* 56 */ nullptr,
    /* 57 */ nullptr,
    /* 58 */ nullptr,
    /* 59 */ nullptr,
    /* 60 */ nullptr,
    /* 61 */ nullptr,
    /* 62 */ &kStreamSessionLayout,
    /* 63 */ &kMediaLayout,
    /* 64 */ &kMediaLayout,
    /* 65 */ &kForwardedLayout,
    /* 66 */ &kForwardedLayout,
};

// The fixed lengths of the format, checked against the table at compile time.
static_assert(kMediaLayout.baseLength == 33);
static_assert(kPlaybackLayout.baseLength == 53);
static_assert(kDeviceFileStopLayout.baseLength == 17);
static_assert(kForwardedLayout.baseLength == 23);
static_assert(kDeviceShortDataLayout.baseLength == 22);
static_assert(kPlaybackLocationLayout.baseLength == 46);
static_assert(kFileBlocksRequestLayout.baseLength == 19);
static_assert(kStreamMultiAckLayout.baseLength == 8);

}  // namespace

const SPacketLayout* const* const kBinaryPacketLayouts = kLayouts;
const SPacketLayout* const kLiveMediaLayout = &kMediaLayout;
static_assert(std::size(kLayouts) == kBinaryPacketLastType + 1);
