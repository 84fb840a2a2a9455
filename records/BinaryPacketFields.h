#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "foundation/DataTransportHandler.h"
#include "foundation/MutualExclusion.h"
#include "records/BinaryPacketInfo.h"
#include "records/BinaryPacketInterfaces.h"
#include "records/BinaryPacketTypes.h"
#include "foundation/MemBlock.h"

struct SPacketLayout;

// The typed field values of a binary packet. Each member holds the wire field of that name in the
// layouts of the packet types (see BinaryPacketLayouts.cpp); the wire width may be narrower than the
// member (noted). Kept as a standard-layout base so the layout table can address members by offset.
struct SBinaryPacketValues {
    uint32_t DeviceID;
    uint32_t Value;
    uint32_t Index;
    uint32_t Channel;  // sent as u32, u16 or u8 by type
    uint32_t Flags;
    uint32_t PlaybackValue1;
    uint32_t PlaybackValue4;
    uint32_t ConnectionToken;
    uint32_t CRC;     // zlib crc32 (initial value 0) of a file block's payload
    uint32_t FileID;  // also the ping token and the forwarded address
    uint32_t AckSerial;
    uint32_t AuxValue;
    uint32_t PlaybackValue2;  // sent as u16 as the stream window
    uint32_t Count;           // u16 on the wire (multi-ack numbers, block offsets)
    uint32_t Count2;
    uint32_t FrameSize;  // sent as u16 in the stream start packets
    uint32_t DeviceValue;
    uint32_t ValueB;
    uint32_t ValueC;
    uint32_t AuxValue2;
    uint32_t Value36;
    uint32_t Value51;  // sent as u16
    // `Count` little-endian u32 packet numbers (type 53). Not owned: the writer reads them, the parser
    // points it into the received buffer. Read them with GetMultiAckNumber.
    const uint8_t* MultiAckNumbers;
    uint8_t ByteB;
    uint8_t ByteA;
    uint8_t ByteC;
    uint8_t ByteD;
    uint8_t Session;
    uint64_t Size;
    uint64_t Offset;
    uint64_t Timestamp;
    uint64_t Value64A;
    uint64_t Value64B;
    uint64_t ChunkSize;
    // `Count` little-endian u64 block offsets (type 55); not owned, as MultiAckNumbers. Read them with
    // GetBlockOffset.
    const uint8_t* BlockOffsets;
    double Latitude;   // degrees
    double Longitude;  // degrees
    double Altitude;   // metres
    double BatteryA;
    double BatteryB;
    uint32_t ValueA;
    uint32_t ByteE;      // sent as u8
    uint32_t MediaType;  // sent as u8
};

// One binary packet: the record callers fill or read field by field, the writer that builds its wire
// form into the packet's own memory, and the parser that checks a received buffer and spreads it over
// the fields. Wire form: "QVX", type byte, version 2, the type's little-endian fixed fields (a monitor
// list first where the type has one), then the payload.
//
// Thread-safety: a packet is used by one thread at a time (handed over with the pool's lock or through
// the scheduler). Only HandleTransportData may run on a transport's thread; it takes `m_mutex` for the
// pending-send count and the status change at the end of sending.
struct SBinaryPacketFields : public IDataTransportHandler,
                             public ITrailingBuffersProvider,
                             public IReturnablePacket,
                             public SBinaryPacketValues {
    SBinaryPacketFields();
    ~SBinaryPacketFields() override;
    SBinaryPacketFields(const SBinaryPacketFields&) = delete;
    SBinaryPacketFields& operator=(const SBinaryPacketFields&) = delete;

    // Control members.
    uint32_t m_bptPacketType;      // EBinaryPacketType; a received type byte of 128-255 is sign-extended
    uint8_t m_byVersion;           // 2 after every reset; on receipt the version byte read
    const uint8_t* m_pBuffer;      // the wire form: own memory, or a received buffer not owned
    // The members a pool resets when a packet comes back (status to m_pSentHandler) sit together in
    // one aligned 32-byte block, so giving a packet back writes one cache line, not three.
    // EBinaryPacketStatus. Atomic: the pool's status reports read every packet's status while
    // other threads move their own packets through the statuses.
    alignas(32) std::atomic<uint32_t> m_ebpsPacketStatus;
    bool m_bValid;                 // the wire form at m_pBuffer is complete and matches the members
    bool m_bInlinePayload;         // payload behind the fixed fields; false: offered as trailing buffer 1
    bool m_bSending;               // set by senders; cleared when the last pending send completes
    bool m_bNotifyOnTransmit;      // sender's handler is to be told when the bytes really went out
    uint32_t m_iPayloadLength;     // payload bytes
    IDataTransportHandler* m_pSentHandler; // not owned; told when the last pending send completes
    std::vector<uint32_t> m_vItems;        // the monitor list
    CMutualExclusion m_mutex;              // guards the pending count and the end-of-send status change
    uint32_t m_iPacketLength;      // bytes of the wire form
    const uint8_t* m_pPayloadPtr;  // first payload byte (not owned)
    CMemBlockPtr m_mbMemory;       // the packet's memory; a pool packet borrows its pool region first
    int32_t m_iPendingSends;       // sends handed to transports and not completed yet
    uint32_t m_dwLastSendResult;   // the last result reported by a completing transport
    IBinaryPacketsPool* m_pPool;   // not owned; null for a free-standing packet

    // Every member to zero/null/0.0, version 2, payload inline, monitor list emptied, own memory freed,
    // no pool.
    void ResetFields();
    // The light reset when a pool packet is taken: not valid, no transmit notification, payload inline
    // and empty, no sent handler. Everything else keeps its value.
    void Reset();
    // Makes the packet borrow `size` bytes at `pRegion` (a pool's slot region) as its memory; frees
    // memory it owned. The region must outlive the packet's use of it.
    void AttachMemory(uint8_t* pRegion, uint32_t size) { m_mbMemory.Attach(pRegion, size); }

    // The fixed length of the current type with the current monitor count and `Count` (5 for type
    // numbers without a layout); saturates at INT32_MAX.
    int32_t GetFixedLength() const;
    // Stores in m_iPacketLength and returns fixed length + payload length (payload only when inline);
    // saturates at INT32_MAX.
    int32_t ComputePacketLength();

    // Builds the wire form of the members into the packet's memory and sets m_pBuffer to it. Returns
    // and stores in m_bValid whether it was built. Fails (nothing valid) when memory cannot be had or
    // the members cannot be encoded so that a receiver accepts them: a payload that does not fit the
    // type's payload-length field (more than 255 bytes for bptDeviceShortData, more than 65,535 for the
    // 16-bit fields), a payload on a type that has no payload field, a count above 65,535, more than 50
    // monitors, a payload length without payload bytes, or a total length above 4 GiB.
    bool CreatePacketFromInfo();
    // Writes header, fields, lists and (when inline) the payload into the packet's own memory, which
    // must hold m_iPacketLength bytes and be where m_pBuffer points. With `bCopyPayload` false the
    // payload bytes are skipped, not copied (the caller put them in place). Returns whether exactly
    // m_iPacketLength bytes were laid out. Does not check encodability: CreatePacketFromInfo does.
    bool PutInfoIntoPacket(bool bCopyPayload);
    // Checks `pBuffer` of `length` bytes and spreads it over the members (result EBinaryPacketParseResult).
    // The buffer is not copied: m_pBuffer and m_pPayloadPtr point into it, so it must outlive the
    // packet's use of them (see MakeBufferOwned). Never reads outside the buffer.
    int32_t Parse(const uint8_t* pBuffer, uint32_t length);
    // Copies a wire form that the packet does not own into its memory and moves m_pBuffer to the copy,
    // and m_pPayloadPtr, MultiAckNumbers and BlockOffsets where they pointed into the copied bytes (end
    // included). False (nothing changed) when memory cannot be had.
    bool MakeBufferOwned();

    // The i-th received or given multi-ack number / block offset (i < Count; no bound check beyond
    // that, the parser guarantees the bytes of a valid packet).
    uint32_t GetMultiAckNumber(uint32_t i) const;
    uint64_t GetBlockOffset(uint32_t i) const;

    // Typed creators: set the type and its members from the arguments, then CreatePacketFromInfo;
    // return its result. The payload is held by reference until the packet is built (copied when
    // inline). CreateMediaPacket / CreatePlaybackPacket set the type to 0 and return false for a media
    // type without a packet type of that kind.
    bool CreateMediaPacket(const SMediaPacketInfo& info);
    bool CreatePlaybackPacket(const SPlaybackPacketInfo& info);
    bool CreateLocationPacket(const SDeviceLocation& location);
    bool CreatePlaybackLocationPacket(const SPlaybackLocationInfo& info);
    bool CreateBatteryPacket(const SBatteryInfo& info);
    bool CreateResendRequestPacket(const SResendRequestInfo& info);
    bool CreateConnectionTokenPacket(uint32_t token);
    bool CreateDeviceFlagPacket(uint32_t deviceID, uint8_t value);
    bool CreateDeviceValuePacket(uint32_t deviceID, uint32_t value);
    bool CreateDeviceMinutesPacket(uint32_t deviceID, uint32_t minutes);
    bool CreatePayloadPacket(const uint8_t* pPayload, uint32_t length);
    bool CreateContextPacket(const uint8_t* pPayload, uint32_t length, uint32_t flags, uint32_t serial,
                             uint32_t ackSerial);

    // Typed readers: for a packet of the right type copy the members into `info` and return true; for
    // another type return false (the media readers also set the media type to 0; the others leave
    // `info` alone). Pointers set point into the packet.
    bool GetMediaPacketInfo(SMediaPacketInfo& info) const;
    bool GetPlaybackPacketInfo(SPlaybackPacketInfo& info) const;
    bool GetLocationInfo(SDeviceLocation& location) const;
    bool GetPlaybackLocationInfo(SPlaybackLocationInfo& info) const;
    bool GetBatteryInfo(SBatteryInfo& info) const;
    bool GetResendRequestInfo(SResendRequestInfo& info) const;
    bool GetType36Info(SType36Info& info) const;
    bool GetType51Info(SType51Info& info) const;

    // One send of the packet completed (called by the transport, any thread). Returns false while other
    // sends are pending. On the last: clears m_bSending, tells m_pSentHandler, then moves Send Res. to
    // Reserved, or gives a Send Once packet back to its pool (after releasing m_mutex).
    bool HandleTransportData(const void* pData, int32_t iLength, int32_t iResult) override;
    // Trailing buffer 1 is the payload when it is not inline; nothing else.
    uint32_t GetTrailingBuffer(uint32_t index, const uint8_t** ppData, uint32_t* pLength) override;
    // Hands the packet to its pool's ReturnPacket; a free-standing packet is left as it is.
    void ReturnToPool() override;

    // The media type carried by a live or recorded media packet type, 0 for other types; and the
    // reverse maps (0 when the media type has no packet type of that kind).
    static uint32_t MediaTypeOfPacketType(uint32_t packetType);
    static uint32_t LivePacketTypeOfMediaType(uint32_t mediaType);
    static uint32_t PlaybackPacketTypeOfMediaType(uint32_t mediaType);

private:
    // The table-driven writer and parser behind CreatePacketFromInfo and Parse for every type but live
    // media, which those two serve inline. Kept out of line so the live media path stays short.
    [[gnu::noinline]] bool CreateByLayout(const SPacketLayout* layout);
    [[gnu::noinline]] int32_t ParseByLayout(const SPacketLayout* layout, int32_t type, const uint8_t* pBuffer,
                                            uint32_t length);
};
