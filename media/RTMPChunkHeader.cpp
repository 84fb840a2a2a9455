/*
 * Turns the bytes of one RTMP conversation into whole messages, and writes the chunk headers for
 * outgoing ones. Reading is a resumable three-state machine: first byte, rest of the header, body
 * bytes. When the reader runs dry, Read returns and the counters kept in the header object let the
 * next call go on at the same byte. StartMessage fills the fields that a compressed header leaves
 * out from the chunk stream table, then stores the result there for the next header, so headers
 * must be taken strictly in wire order with the same table. Writing keeps no state outside the
 * header object: Write goes before the first chunk, WriteContinuation before each later one.
 */
#include "media/RTMPChunkHeader.h"

#include <algorithm>

#include "foundation/ByteOrder.h"
#include "foundation/TraceFrame.h"

namespace {

// Message header bytes after the basic header, by format.
constexpr int32_t kMessageHeaderLength[4] = {11, 7, 3, 0};
// Body blocks up to this size are kept between messages; a larger one is freed when the next
// message starts, so one large message does not pin its memory for the conversation's life.
constexpr uint32_t kRetainedBodySize = 64 * 1024;
// The first allocation of a body; it grows with the bytes that actually arrive, so a header that
// announces a large message costs nothing until its data comes.
constexpr uint32_t kInitialBodySize = 4096;

inline uint32_t ReadUInt24BE(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}

// Bits above the low 24 are dropped, so callers bound the value first: lengths through
// WritableFields, timestamps by writing the mark instead.
inline void WriteUInt24BE(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}

// Gives the shortest form: ids up to 63 fit the first byte, up to 319 (64 + 255) take one more
// byte, larger ones two. A peer may send 64..319 in the three-byte form as well, so the reading
// side goes by the first byte and not by this function.
int32_t BasicHeaderLengthOf(uint32_t chunkStreamID) {
    return chunkStreamID < 64 ? 1 : chunkStreamID < 320 ? 2 : 3;
}

// Must choose the same form as BasicHeaderLengthOf, or m_iHeaderLength would differ from what is
// written. The three-byte form stores the low byte first: id 1000 in format 0 leaves 936 = 0x3A8
// and gives 01 A8 03, read back as 64 + 168 + 256 * 3.
int32_t WriteBasicHeader(uint8_t* out, uint8_t format, uint32_t chunkStreamID) {
    const uint8_t high = static_cast<uint8_t>(format << 6);
    if (chunkStreamID < 64) {
        out[0] = static_cast<uint8_t>(high | chunkStreamID);
        return 1;
    }
    const uint32_t rest = chunkStreamID - 64;
    if (chunkStreamID < 320) {
        out[0] = high;
        out[1] = static_cast<uint8_t>(rest);
        return 2;
    }
    out[0] = static_cast<uint8_t>(high | 1);
    out[1] = static_cast<uint8_t>(rest);
    out[2] = static_cast<uint8_t>(rest >> 8);
    return 3;
}

// Ids 0 and 1 would be read back as the markers of the longer basic header forms. The timestamp
// needs no test, since 32 bits fit the extended field.
bool WritableFields(uint8_t format, uint32_t chunkStreamID, uint32_t messageLength) {
    return format <= 3 && chunkStreamID >= 2 && chunkStreamID <= kRTMPMaximumChunkStreamID &&
           messageLength <= kRTMPMaximumMessageLength;
}

}  // namespace

// Known ids are looked up before the limit is tested, so they keep working when the table is full.
// A returned entry may lie inside m_vExtra: it is valid until a later call adds an entry or Clear
// runs, so use it at once and do not keep it.
SRTMPChunkStreamEntry* SRTMPChunkStreamTable::Get(uint32_t dwChunkStreamID) {
    if (dwChunkStreamID < 64) return &m_aEntries[dwChunkStreamID];
    if (dwChunkStreamID > kRTMPMaximumChunkStreamID) return nullptr;
    for (auto& extra : m_vExtra) {
        if (extra.first == dwChunkStreamID) return &extra.second;
    }
    if (m_vExtra.size() >= kMaximumExtraStreams) return nullptr;
    m_vExtra.emplace_back(dwChunkStreamID, SRTMPChunkStreamEntry());
    return &m_vExtra.back().second;
}

void SRTMPChunkStreamTable::Clear() {
    for (SRTMPChunkStreamEntry& entry : m_aEntries) entry = SRTMPChunkStreamEntry();
    m_vExtra.clear();
}

SRTMPChunkHeader::SRTMPChunkHeader(uint32_t dwChunkStreamID, uint32_t dwTimestamp, uint32_t dwMessageLength,
                                   uint8_t bTypeID, uint32_t dwMessageStreamID)
    : m_bFormat(0),
      m_dwChunkStreamID(dwChunkStreamID),
      m_dwTimestamp(dwTimestamp),
      m_dwMessageLength(dwMessageLength),
      m_bTypeID(bTypeID),
      m_dwMessageStreamID(dwMessageStreamID),
      m_bNewMessage(true) {
    // Computed after the fields are set, because the length depends on the id, the format and the
    // timestamp: 12 for id 3 with a small timestamp, 16 once the timestamp reaches the mark.
    m_iHeaderLength = ComputeHeaderLength();
}

SRTMPChunkHeader::SRTMPChunkHeader(uint32_t dwChunkStreamID, uint32_t dwTimestampDelta,
                                   uint32_t dwMessageLength, uint8_t bTypeID)
    : m_bFormat(1),
      m_dwChunkStreamID(dwChunkStreamID),
      m_dwTimestamp(dwTimestampDelta),
      m_dwMessageLength(dwMessageLength),
      m_bTypeID(bTypeID) {
    m_iHeaderLength = ComputeHeaderLength();
}

SRTMPChunkHeader::SRTMPChunkHeader(uint32_t dwChunkStreamID, uint32_t dwTimestampDelta)
    : m_bFormat(2), m_dwChunkStreamID(dwChunkStreamID), m_dwTimestamp(dwTimestampDelta) {
    m_iHeaderLength = ComputeHeaderLength();
}

// m_dwTimestamp stays 0 and format 3 is never counted as extended here, so this header fits a
// chunk stream whose last timestamp field was below the mark. After an extended one,
// WriteContinuation of the header that carried the field adds the four bytes.
SRTMPChunkHeader::SRTMPChunkHeader(uint32_t dwChunkStreamID)
    : m_bFormat(3), m_dwChunkStreamID(dwChunkStreamID) {
    m_iHeaderLength = ComputeHeaderLength();
}

// Needs just the first byte of m_aHeader, so Read can call it before the other basic header bytes
// have arrived.
int32_t SRTMPChunkHeader::BasicHeaderLength() const {
    const uint8_t id = m_aHeader[0] & 63;
    return id == 0 ? 2 : id == 1 ? 3 : 1;
}

// Has to apply the same extended timestamp test as Write. The mask keeps the table index within
// 0..3.
int32_t SRTMPChunkHeader::ComputeHeaderLength() const {
    const int32_t format = m_bFormat & 3;
    const bool extended = format <= 2 && m_dwTimestamp >= kRTMPExtendedTimestampMark;
    return BasicHeaderLengthOf(m_dwChunkStreamID) + kMessageHeaderLength[format] + (extended ? 4 : 0);
}

int32_t SRTMPChunkHeader::Write(uint8_t* pOutput) const {
    TRACE_FRAME("RTMPCH::Wr");
    if (pOutput == nullptr || !WritableFields(m_bFormat, m_dwChunkStreamID, m_dwMessageLength)) return 0;
    int32_t n = WriteBasicHeader(pOutput, m_bFormat, m_dwChunkStreamID);
    const bool extended = m_bFormat <= 2 && m_dwTimestamp >= kRTMPExtendedTimestampMark;
    if (m_bFormat <= 2) {
        // A timestamp equal to the mark is extended too; written plainly, it would make the reader
        // expect four more bytes.
        WriteUInt24BE(pOutput + n, extended ? kRTMPExtendedTimestampMark : m_dwTimestamp);
        n += 3;
    }
    if (m_bFormat <= 1) {
        WriteUInt24BE(pOutput + n, m_dwMessageLength);
        pOutput[n + 3] = m_bTypeID;
        n += 4;
    }
    if (m_bFormat == 0) {
        WriteUInt32LE(pOutput + n, m_dwMessageStreamID);
        n += 4;
    }
    // The extended timestamp comes after all the other fields, where StartMessage looks for it.
    if (extended) {
        WriteUInt32BE(pOutput + n, m_dwTimestamp);
        n += 4;
    }
    return n;
}

// A 300-byte message at chunk size 128 goes out as 128, 128 and 44 bytes: Write once, then this
// twice. The repeated value is this header's own timestamp field, be it absolute or a delta.
int32_t SRTMPChunkHeader::WriteContinuation(uint8_t* pOutput) const {
    TRACE_FRAME("RTMPCH::WrC");
    if (pOutput == nullptr || !WritableFields(m_bFormat, m_dwChunkStreamID, m_dwMessageLength)) return 0;
    int32_t n = WriteBasicHeader(pOutput, 3, m_dwChunkStreamID);
    if (m_bFormat <= 2 && m_dwTimestamp >= kRTMPExtendedTimestampMark) {
        WriteUInt32BE(pOutput + n, m_dwTimestamp);
        n += 4;
    }
    return n;
}

// Takes the complete header in m_aHeader: continues the message in progress, or starts a new one from
// the header's fields and the chunk stream's last header.
ERTMPReadResult SRTMPChunkHeader::StartMessage(SRTMPChunkStreamTable& table) {
    const uint8_t format = m_aHeader[0] >> 6;
    const int32_t basic = BasicHeaderLength();
    uint32_t chunkStreamID = m_aHeader[0] & 63;
    if (basic == 2) chunkStreamID = 64 + m_aHeader[1];
    if (basic == 3) chunkStreamID = 64 + m_aHeader[1] + 256u * m_aHeader[2];

    if (m_bMessageInProgress) {
        // Only the next chunk of the same message may come now.
        if (format != 3 || chunkStreamID != m_dwChunkStreamID) return rtmprrMalformed;
        // The fields, m_dwBodyRead and the body stay as they are. An extended timestamp in this
        // header was read just to get past it; its value is not used.
        m_iReadState = 2;
        m_iChunkRead = 0;
        return rtmprrNeedMoreData;  // "go on reading": the caller's loop continues
    }
    SRTMPChunkStreamEntry* entry = table.Get(chunkStreamID);
    if (entry == nullptr) return rtmprrMalformed;

    const uint8_t* fields = m_aHeader + basic;
    // Format 3 starts from the stored values; the tests below replace what the other formats
    // carry.
    uint32_t field = entry->m_dwTimestampDelta;
    bool extended = entry->m_bExtendedTimestamp;
    if (format <= 2) {
        field = ReadUInt24BE(fields);
        extended = field == kRTMPExtendedTimestampMark;
        if (extended) field = ReadUInt32BE(fields + kMessageHeaderLength[format]);
    }
    uint32_t length = entry->m_dwMessageLength;
    uint8_t typeID = entry->m_bTypeID;
    uint32_t streamID = entry->m_dwMessageStreamID;
    if (format <= 1) {
        length = ReadUInt24BE(fields + 3);
        typeID = fields[6];
    }
    if (format == 0) streamID = ReadUInt32LE(fields + 7);
    // Format 0 carries the absolute time; the others a delta to the chunk stream's last message. A
    // format 3 header that starts a message repeats the last delta (after format 0, its timestamp).
    const uint32_t timestamp = format == 0 ? field : entry->m_dwTimestamp + field;

    // The absolute time and the raw field are stored apart so that deltas can add up: format 0
    // with 1000, format 1 with 20, then format 3 give 1000, 1020 and 1040. The sum wraps at 32
    // bits.
    entry->m_dwTimestamp = timestamp;
    entry->m_dwTimestampDelta = field;
    entry->m_bExtendedTimestamp = extended;
    entry->m_dwMessageLength = length;
    entry->m_bTypeID = typeID;
    entry->m_dwMessageStreamID = streamID;

    m_bFormat = format;
    m_iHeaderLength = m_iHeaderNeeded;
    m_dwChunkStreamID = chunkStreamID;
    // This is the field as sent, which may be a delta; the absolute time is in
    // m_dwMessageTimestamp.
    m_dwTimestamp = field;
    m_dwMessageLength = length;
    m_bTypeID = typeID;
    m_dwMessageStreamID = streamID;
    m_bNewMessage = format == 0;
    m_dwMessageTimestamp = timestamp;
    m_dwBodyRead = 0;
    m_iChunkRead = 0;

    // Tested before any body memory is requested for the message.
    if (length > m_dwMaximumMessageLength) return rtmprrBodyNotAllocated;
    // Must return before m_bMessageInProgress is set: no body chunk follows, and the next header
    // may belong to any chunk stream.
    if (length == 0) {
        m_iReadState = 0;
        return rtmprrMessageComplete;
    }
    if (m_mbBody.GetSize() > kRetainedBodySize) m_mbBody.Free();
    m_bMessageInProgress = true;
    m_iReadState = 2;
    return rtmprrNeedMoreData;
}

ERTMPReadResult SRTMPChunkHeader::Read(IBufferedReader& reader, SRTMPChunkStreamTable& table) {
    TRACE_FRAME("RTMPCH::Rd");
    TRACE_VARIABLE("iReadState", &m_iReadState, tvtInt32);
    for (;;) {
        if (m_iReadState == 0) {
            const int32_t got = reader.Read(m_aHeader, 1, false);
            if (got < 0) return rtmprrReadFailed;
            if (got == 0) return rtmprrNeedMoreData;
            m_iHeaderRead = 1;
            // The first byte alone settles the length so far: 0x43 is format 1 with id 3, so 1 + 7
            // = 8 bytes. An extended timestamp is added once the timestamp field is there.
            m_iHeaderNeeded = BasicHeaderLength() + kMessageHeaderLength[m_aHeader[0] >> 6];
            m_bExtendedChecked = false;
            m_bHasExtendedTimestamp = false;
            m_iReadState = 1;
        }

        if (m_iReadState == 1) {
            if (m_iHeaderRead < m_iHeaderNeeded) {
                const int32_t got =
                    reader.Read(m_aHeader + m_iHeaderRead, m_iHeaderNeeded - m_iHeaderRead, false);
                if (got < 0) return rtmprrReadFailed;
                m_iHeaderRead += got;
                if (m_iHeaderRead < m_iHeaderNeeded) return rtmprrNeedMoreData;
            }
            // The flag makes this run once per header. Without it, the pass after the continue
            // below would add another four bytes.
            if (!m_bExtendedChecked) {
                // The extended timestamp follows a field of FF FF FF, and every format 3 header of a
                // chunk stream whose last field was FF FF FF.
                m_bExtendedChecked = true;
                const uint8_t format = m_aHeader[0] >> 6;
                const int32_t basic = BasicHeaderLength();
                if (format <= 2) {
                    m_bHasExtendedTimestamp = ReadUInt24BE(m_aHeader + basic) == kRTMPExtendedTimestampMark;
                } else {
                    uint32_t chunkStreamID = m_aHeader[0] & 63;
                    if (basic == 2) chunkStreamID = 64 + m_aHeader[1];
                    if (basic == 3) chunkStreamID = 64 + m_aHeader[1] + 256u * m_aHeader[2];
                    const SRTMPChunkStreamEntry* entry = table.Get(chunkStreamID);
                    if (entry == nullptr) return rtmprrMalformed;
                    m_bHasExtendedTimestamp = entry->m_bExtendedTimestamp;
                }
                if (m_bHasExtendedTimestamp) {
                    m_iHeaderNeeded += 4;
                    continue;
                }
            }
            // Here rtmprrNeedMoreData means that the state is now 2, so control goes on to the
            // body instead of returning.
            const ERTMPReadResult started = StartMessage(table);
            if (started != rtmprrNeedMoreData) return started;
        }

        // State 2: the body bytes of the current chunk.
        const uint32_t remaining = m_dwMessageLength - m_dwBodyRead;
        // Stays above 0: m_iChunkRead restarts with every chunk, and the chunk size changes only
        // between messages.
        const int32_t chunkLeft = m_iIncomingChunkSize - m_iChunkRead;
        const int32_t wanted =
            static_cast<int32_t>(std::min<uint32_t>(remaining, static_cast<uint32_t>(chunkLeft)));
        const uint32_t needed = m_dwBodyRead + static_cast<uint32_t>(wanted);
        // The block doubles from 4096 up to the message length, but is at least what this read
        // needs. With exact block sizes, a 10000-byte message in 128-byte chunks asks for 4096,
        // 8192, then 10000. Bytes already read must survive EnsureSize, since reading goes on at
        // m_dwBodyRead.
        if (m_mbBody.GetSize() < needed) {
            const uint32_t grown = std::max(
                needed, std::min(m_dwMessageLength, std::max(kInitialBodySize, 2 * m_mbBody.GetSize())));
            if (m_mbBody.EnsureSize(grown) == nullptr) return rtmprrBodyNotAllocated;
        }
        const int32_t got = reader.Read(m_mbBody.GetData() + m_dwBodyRead, wanted, false);
        if (got < 0) return rtmprrReadFailed;
        m_dwBodyRead += static_cast<uint32_t>(got);
        m_iChunkRead += got;
        if (m_dwBodyRead == m_dwMessageLength) {
            m_bMessageInProgress = false;
            m_dwBodyRead = 0;
            m_iChunkRead = 0;
            m_iReadState = 0;
            // The new size holds from the next chunk on. The top bit is masked off, so 80 00 10 00
            // sets 4096, and sizes above the maximum are cut to it. A body under 4 bytes changes
            // nothing.
            if (m_bTypeID == kRTMPMessageSetChunkSize && m_dwMessageLength >= 4) {
                const uint32_t size = ReadUInt32BE(m_mbBody.GetData()) & 0x7FFFFFFFu;
                if (size == 0) return rtmprrMalformed;
                m_iIncomingChunkSize = static_cast<int32_t>(std::min(size, kRTMPMaximumChunkSize));
            }
            return rtmprrMessageComplete;
        }
        // The chunk is cut short: the state stays 2, so the next call reads the rest of it and not
        // a header.
        if (got < wanted) return rtmprrNeedMoreData;
        m_iReadState = 0;  // the chunk is complete: the next chunk's basic header follows
    }
}
