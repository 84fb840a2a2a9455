#include "records/BinaryPacketFields.h"

#include <climits>
#include <cstring>

#include "foundation/ByteOrder.h"
#include "foundation/TraceFrame.h"
#include "records/BinaryPacketCodec.h"
#include "records/BinaryPacketLayouts.h"

namespace {

bool IsInside(const void* p, const void* begin, uint64_t length, bool endIncluded) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    const uintptr_t b = reinterpret_cast<uintptr_t>(begin);
    if (!p || !begin || a < b) return false;
    return endIncluded ? a - b <= length : a - b < length;
}

uint64_t FixedLengthOf(const SPacketLayout* layout, uint64_t monitors, uint64_t count) {
    if (!layout) return kBinaryPacketHeaderLength;
    return layout->baseLength + (layout->hasMonitorList ? 4 * monitors : 0) + layout->countWidth * count;
}

// The types whose layout begins with a monitor list and whose least length the parser checks as 9.
bool IsPlainListType(int32_t type) {
    switch (type) {
        case 6: case 7: case 15: case 22: case 23: case 32: case 33: case 37: case 38: case 65: case 66:
            return true;
        default:
            return false;
    }
}

// The live media layout's fixed length and field offsets (see BinaryPacketLayouts.cpp).
constexpr uint32_t kLiveMediaFixedLength = 33;

// Writes the header and fixed fields of a live media packet to `out` (33 bytes), each field as one move.
inline void WriteLiveMediaFields(uint8_t* out, const SBinaryPacketFields& pk) {
    using namespace packet_codec;
    out[0] = 'Q';
    out[1] = 'V';
    out[2] = 'X';
    out[3] = static_cast<uint8_t>(pk.m_bptPacketType);
    out[4] = pk.m_byVersion;
    StoreLE32(out + 5, pk.DeviceID);
    StoreLE32(out + 9, pk.Channel);
    StoreLE32(out + 13, pk.Index);
    StoreLE32(out + 17, pk.Flags);
    StoreLE32(out + 21, pk.m_iPayloadLength);
    StoreLE64(out + 25, pk.Timestamp);
}

constexpr uint32_t kMultiAckLeastLength = 12;       // 8 + one packet number
constexpr uint32_t kBlocksRequestLeastLength = 27;  // 19 + one block offset (before the monitor ids)
constexpr uint32_t kListLeastLength = 9;            // header + monitor count

}  // namespace

SBinaryPacketFields::SBinaryPacketFields() { ResetFields(); }

SBinaryPacketFields::~SBinaryPacketFields() = default;

void SBinaryPacketFields::ResetFields() {
    static_cast<SBinaryPacketValues&>(*this) = SBinaryPacketValues{};
    m_bptPacketType = 0;
    m_ebpsPacketStatus = ebpsAvail;
    m_bValid = false;
    m_bInlinePayload = true;
    m_bSending = false;
    m_bNotifyOnTransmit = false;
    m_vItems.clear();
    m_pSentHandler = nullptr;
    m_byVersion = kBinaryPacketVersion;
    m_pBuffer = nullptr;
    m_iPacketLength = 0;
    m_pPayloadPtr = nullptr;
    m_iPayloadLength = 0;
    m_mbMemory.Free();
    m_iPendingSends = 0;
    m_dwLastSendResult = 0;
    m_pPool = nullptr;
}

void SBinaryPacketFields::Reset() {
    m_bValid = false;
    m_bNotifyOnTransmit = false;
    m_bInlinePayload = true;
    m_iPayloadLength = 0;
    m_pSentHandler = nullptr;
}

int32_t SBinaryPacketFields::GetFixedLength() const {
    const uint64_t length = FixedLengthOf(GetBinaryPacketLayout(m_bptPacketType), m_vItems.size(), Count);
    return length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
}

int32_t SBinaryPacketFields::ComputePacketLength() {
    const uint64_t length = static_cast<uint64_t>(GetFixedLength()) + (m_bInlinePayload ? m_iPayloadLength : 0);
    const int32_t result = length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
    m_iPacketLength = static_cast<uint32_t>(result);
    return result;
}

bool SBinaryPacketFields::CreatePacketFromInfo() {
    TRACE_FRAME("BPF::CPFI");
    m_bValid = false;
    const SPacketLayout* layout = GetBinaryPacketLayout(m_bptPacketType);

    // Live media, the bulk of the traffic, is written directly when its payload comes from outside the
    // packet's memory (the usual case): the same checks and bytes as the table-driven writer below,
    // with the layout looked up once and the length checked once for the whole packet. Its payload
    // length field is 32 bits wide, so only the payload pointer and the total length can refuse it.
    if (layout == kLiveMediaLayout) {
        const uint32_t payload = m_iPayloadLength;
        if (payload != 0 && !m_pPayloadPtr) return false;
        const uint64_t length = kLiveMediaFixedLength + (m_bInlinePayload ? static_cast<uint64_t>(payload) : 0);
        if (length > UINT32_MAX) return false;
        if (payload == 0 || !IsInside(m_pPayloadPtr, m_mbMemory.GetData(), m_mbMemory.GetSize(), false)) {
            uint8_t* const memory = m_mbMemory.GetSize() >= length ? m_mbMemory.GetData()
                                                                   : m_mbMemory.EnsureSize(static_cast<uint32_t>(length));
            if (!memory) return false;
            WriteLiveMediaFields(memory, *this);
            if (m_bInlinePayload && payload != 0) std::memcpy(memory + kLiveMediaFixedLength, m_pPayloadPtr, payload);
            m_pBuffer = memory;
            m_iPacketLength = static_cast<uint32_t>(length);
            m_bValid = true;
            return true;
        }
    }

    return CreateByLayout(layout);
}

bool SBinaryPacketFields::CreateByLayout(const SPacketLayout* layout) {
    // Refuse what a receiver would reject: the writer reports success only for a consistent packet.
    const uint32_t payloadWidth = layout ? layout->payloadWidth : 0;
    if (payloadWidth == 0 && m_iPayloadLength != 0) return false;
    if (payloadWidth == 1 && m_iPayloadLength > 0xFFu) return false;
    if (payloadWidth == 2 && m_iPayloadLength > 0xFFFFu) return false;
    if (m_iPayloadLength != 0 && !m_pPayloadPtr) return false;
    if (layout && layout->hasMonitorList && m_vItems.size() > kBinaryPacketMaxMonitors) return false;
    if (layout && layout->countWidth != 0) {
        if (Count > 0xFFFFu) return false;
        const uint8_t* values = layout->countWidth == 4 ? MultiAckNumbers : BlockOffsets;
        if (Count != 0 && !values) return false;
    }
    const uint64_t length = FixedLengthOf(layout, m_vItems.size(), Count) + (m_bInlinePayload ? m_iPayloadLength : 0);
    if (length > UINT32_MAX) return false;

    // The payload and the counted lists may lie in the packet's own memory (a packet received into
    // its own memory, or parsed and made owned, then rebuilt). Keep them reachable when the memory
    // grows: owned memory keeps its contents when it grows, a borrowed region stays valid for its owner.
    uint8_t* const oldMemory = m_mbMemory.GetData();
    const uint32_t oldSize = m_mbMemory.GetSize();
    const bool memoryOwned = !m_mbMemory.IsAttached();
    uint8_t* memory = m_mbMemory.EnsureSize(static_cast<uint32_t>(length));
    if (!memory) return false;
    if (memoryOwned && memory != oldMemory) {
        auto rebase = [&](const uint8_t*& p) {
            if (IsInside(p, oldMemory, oldSize, false)) p = memory + (p - oldMemory);
        };
        rebase(m_pPayloadPtr);
        rebase(MultiAckNumbers);
        rebase(BlockOffsets);
    }
    m_pBuffer = memory;
    m_iPacketLength = static_cast<uint32_t>(length);
    m_bValid = PutInfoIntoPacket(true);
    return m_bValid;
}

bool SBinaryPacketFields::PutInfoIntoPacket(bool bCopyPayload) {
    uint8_t* const out = m_mbMemory.GetData();
    if (!out || m_pBuffer != out || m_mbMemory.GetSize() < m_iPacketLength ||
        m_iPacketLength < kBinaryPacketHeaderLength)
        return false;

    const uint32_t memorySize = m_mbMemory.GetSize();
    const bool inlinePayload = m_bInlinePayload && m_iPayloadLength != 0;
    if (inlinePayload && m_iPayloadLength > m_iPacketLength - kBinaryPacketHeaderLength) return false;
    // A payload that already lies in this buffer goes to its place first, so that writing the fixed
    // fields in front of it cannot overwrite bytes not yet moved. Fields never come from the payload.
    if (inlinePayload && bCopyPayload && IsInside(m_pPayloadPtr, out, memorySize, false)) {
        uint8_t* const place = out + (m_iPacketLength - m_iPayloadLength);
        std::memmove(place, m_pPayloadPtr, m_iPayloadLength);
        m_pPayloadPtr = place;
    }

    const SPacketLayout* layout = GetBinaryPacketLayout(m_bptPacketType);
    // Counted values that lie in this buffer (a received packet rebuilt) are taken aside before
    // anything is written: the fields in front of them may grow over them.
    std::vector<uint8_t> aside;
    if (layout && layout->countWidth != 0) {
        const uint8_t* src = layout->countWidth == 4 ? MultiAckNumbers : BlockOffsets;
        const uint64_t bytes = static_cast<uint64_t>(Count) * layout->countWidth;
        if (bytes != 0 && IsInside(src, out, memorySize, false)) {
            if (bytes > memorySize - static_cast<uint64_t>(src - out)) return false;
            aside.assign(src, src + bytes);
        }
    }

    out[0] = 'Q';
    out[1] = 'V';
    out[2] = 'X';
    out[3] = static_cast<uint8_t>(m_bptPacketType);
    out[4] = m_byVersion;
    // Every field is checked against the length before it is written, so a length computed from other
    // member values than the fields carry can never lead the writer outside the buffer.
    SPacketFieldWriter writer{*this, out, kBinaryPacketHeaderLength, m_iPacketLength, nullptr};
    if (layout && layout->countWidth != 0)
        writer.countedValues = !aside.empty() ? aside.data() : layout->countWidth == 4 ? MultiAckNumbers : BlockOffsets;
    if (layout && !layout->writeFields(writer)) return false;
    if (!aside.empty()) (layout->countWidth == 4 ? MultiAckNumbers : BlockOffsets) = out + writer.pos - aside.size();
    uint64_t pos = writer.pos;
    auto room = [&](uint64_t n) { return pos + n <= m_iPacketLength; };

    if (inlinePayload) {
        if (!room(m_iPayloadLength)) return false;
        if (bCopyPayload && m_pPayloadPtr != out + pos) std::memcpy(out + pos, m_pPayloadPtr, m_iPayloadLength);
        pos += m_iPayloadLength;
    }
    return pos == m_iPacketLength;
}

int32_t SBinaryPacketFields::Parse(const uint8_t* pBuffer, uint32_t length) {
    TRACE_FRAME("BPF::Parse");
    m_bValid = false;
    if (!pBuffer || length < kBinaryPacketHeaderLength) return bpprTooShort;
    m_pBuffer = pBuffer;
    m_iPacketLength = length;
    if (pBuffer[0] != 'Q' || pBuffer[1] != 'V' || pBuffer[2] != 'X') return bpprBadMagic;
    // The type byte is signed on the wire: 128-255 become negative numbers, which have no layout.
    const int32_t type = static_cast<int8_t>(pBuffer[3]);
    m_bptPacketType = static_cast<uint32_t>(type);
    m_byVersion = pBuffer[4];
    if (m_byVersion != kBinaryPacketVersion) return bpprBadVersion;

    const SPacketLayout* const layout = GetBinaryPacketLayout(m_bptPacketType);
    if (layout == kLiveMediaLayout) {
        // Live media read directly: the same members and checks as the table-driven path below.
        if (length < kLiveMediaFixedLength) return bpprShorterThanFixed;
        using namespace packet_codec;
        DeviceID = LoadLE32(pBuffer + 5);
        Channel = LoadLE32(pBuffer + 9);
        Index = LoadLE32(pBuffer + 13);
        Flags = LoadLE32(pBuffer + 17);
        const uint32_t declaredPayload = LoadLE32(pBuffer + 21);
        Timestamp = LoadLE64(pBuffer + 25);
        m_bInlinePayload = true;
        m_pPayloadPtr = pBuffer + kLiveMediaFixedLength;
        m_iPayloadLength = length - kLiveMediaFixedLength;
        m_bValid = declaredPayload == m_iPayloadLength;
        return m_bValid ? bpprValid : bpprPayloadMismatch;
    }
    return ParseByLayout(layout, type, pBuffer, length);
}

int32_t SBinaryPacketFields::ParseByLayout(const SPacketLayout* layout, int32_t type, const uint8_t* pBuffer,
                                           uint32_t length) {
    // Reads the monitor list at offset 5 into m_vItems: at most 50 ids, all inside the buffer.
    auto readMonitorList = [&]() -> int32_t {
        const uint32_t n = ReadUInt32LE(pBuffer + 5);
        if (n > kBinaryPacketMaxMonitors || length < kListLeastLength + 4ull * n) return bpprBadMonitorList;
        m_vItems.resize(n);
        for (uint32_t k = 0; k < n; ++k) m_vItems[k] = ReadUInt32LE(pBuffer + 9 + 4 * k);
        return bpprValid;
    };

    if (IsPlainListType(type)) {
        if (length < kListLeastLength) return bpprTooShort;
        if (const int32_t r = readMonitorList(); r != bpprValid) return r;
        if (length < FixedLengthOf(layout, m_vItems.size(), 0)) return bpprShorterThanCounts;
    } else if (type == bptStreamMultiAck) {
        if (length < kMultiAckLeastLength) return bpprTooShort;
    } else if (type == bptFileBlocksRequest) {
        if (length < kBlocksRequestLeastLength) return bpprTooShort;
        if (const int32_t r = readMonitorList(); r != bpprValid) return r;
        if (length < kBlocksRequestLeastLength + 4ull * m_vItems.size()) return bpprShorterThanCounts;
    } else if (length < FixedLengthOf(layout, 0, 0)) {
        return bpprShorterThanFixed;
    }
    if (!layout) return bpprUnknownType;

    // Spread the fields. The checks above guarantee every fixed field lies in the buffer; the cursor is
    // still checked per field so that no table entry can lead the parser outside it. The values of the
    // two counted lists are not read, only pointed at, and only after their extent was checked.
    SPacketFieldReader reader{*this, pBuffer, kBinaryPacketHeaderLength, length, 0, true};
    if (!layout->readFields(reader)) return bpprShorterThanFixed;
    const uint64_t pos = reader.pos;
    const uint64_t declaredPayload = reader.declaredPayload;
    const bool listsFit = reader.countedValuesFit;
    if (type == bptLocation) Flags |= 0x8;  // a received plain location always carries bit 0x8

    m_bInlinePayload = true;
    if (!listsFit || pos > length) {
        // The counted values reach beyond the buffer: nothing of them may be read. Point the lists at
        // nothing so a caller that ignores the result cannot read outside the buffer either.
        MultiAckNumbers = nullptr;
        BlockOffsets = nullptr;
        Count = 0;
        m_pPayloadPtr = pBuffer + length;
        m_iPayloadLength = 0;
        return bpprPayloadMismatch;
    }
    m_pPayloadPtr = pBuffer + pos;
    m_iPayloadLength = static_cast<uint32_t>(length - pos);
    m_bValid = declaredPayload == m_iPayloadLength;
    return m_bValid ? bpprValid : bpprPayloadMismatch;
}

bool SBinaryPacketFields::MakeBufferOwned() {
    TRACE_FRAME("BPF::MBO");
    const uint8_t* const old = m_pBuffer;
    uint8_t* const oldMemory = m_mbMemory.GetData();
    if (!old || old == oldMemory) return true;
    const uint32_t length = m_iPacketLength;
    // The wire form may lie inside the packet's own memory at an offset; growing owned memory keeps its
    // contents, so find the bytes again after it.
    const bool inMemory = IsInside(old, oldMemory, m_mbMemory.GetSize(), false);
    const bool memoryOwned = !m_mbMemory.IsAttached();
    const uint64_t offset = inMemory ? static_cast<uint64_t>(old - oldMemory) : 0;
    uint8_t* copy = m_mbMemory.EnsureSize(length);
    if (!copy) return false;
    const uint8_t* src = (inMemory && memoryOwned && copy != oldMemory) ? copy + offset : old;
    if (length != 0) std::memmove(copy, src, length);

    // Pointers into the copied bytes follow them: the payload and the two counted lists. The end is
    // included so an empty payload right behind the fixed fields moves too.
    auto follow = [&](const uint8_t*& p) {
        if (IsInside(p, old, length, true)) p = copy + (p - old);
    };
    follow(m_pPayloadPtr);
    follow(MultiAckNumbers);
    follow(BlockOffsets);
    m_pBuffer = copy;
    return true;
}

uint32_t SBinaryPacketFields::GetMultiAckNumber(uint32_t i) const {
    return ReadUInt32LE(MultiAckNumbers + 4ull * i);
}

uint64_t SBinaryPacketFields::GetBlockOffset(uint32_t i) const {
    return ReadUInt64LE(BlockOffsets + 8ull * i);
}

bool SBinaryPacketFields::HandleTransportData(const void* pData, int32_t iLength, int32_t iResult) {
    TRACE_FRAME("BPF::HTD");
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_iPendingSends > 0) --m_iPendingSends;
        m_dwLastSendResult = static_cast<uint32_t>(iResult);
        if (m_iPendingSends > 0) return false;
    }
    m_bSending = false;
    if (m_pSentHandler) m_pSentHandler->HandleTransportData(pData, iLength, iResult);
    bool giveBack = false;
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_ebpsPacketStatus == ebpsSendReserved)
            m_ebpsPacketStatus = ebpsReserved;
        else if (m_ebpsPacketStatus == ebpsSendOnce)
            giveBack = true;
    }
    // Outside the lock: the pool may take the packet and even re-create it in place, which would
    // destroy a mutex held here.
    if (giveBack) ReturnToPool();
    return true;
}

uint32_t SBinaryPacketFields::GetTrailingBuffer(uint32_t index, const uint8_t** ppData, uint32_t* pLength) {
    if (index != 1 || m_bInlinePayload) return 0;
    if (ppData) *ppData = m_pPayloadPtr;
    if (pLength) *pLength = m_iPayloadLength;
    return 1;
}

void SBinaryPacketFields::ReturnToPool() {
    if (m_pPool) m_pPool->ReturnPacket(this);
}
