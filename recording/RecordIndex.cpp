/*
 * Converts index entries between memory and the little-endian layouts of the three versions. The
 * header and entry sizes looked up here are what the entry count, the offsets and the entry's own
 * Read and Write go by. An entry's m_iVersion selects the layout, so it must be set, by ReadHeader
 * or by the caller, before Read or Write. Each entry passes through a stack buffer and is moved in
 * full or reported as failed.
 */
#include "recording/RecordIndex.h"

#include <cstdint>
#include <limits>

#include "foundation/ByteOrder.h"
#include "foundation/TraceFrame.h"

namespace {

// Reads until `length` bytes are in or the reader gives nothing more.
bool ReadFully(IFileReader& reader, uint8_t* buffer, int32_t length) {
    // One Read may give less than asked, for example 10 of 25 bytes; the loop then asks for the
    // other 15.
    int32_t done = 0;
    while (done < length) {
        const int32_t got = reader.Read(buffer + done, length - done);
        // Zero counts as failure too, otherwise the loop would never end at the end of the file.
        if (got <= 0) return false;
        done += got;
    }
    return true;
}

bool WriteFully(IFileWriter& writer, const uint8_t* data, int32_t length) {
    int32_t done = 0;
    while (done < length) {
        const int32_t put = writer.Write(data + done, length - done);
        // Bytes put before the failure stay written, so a failed entry can leave a partial one at
        // the end of the file.
        if (put <= 0) return false;
        done += put;
    }
    return true;
}

}  // namespace

int32_t GetRecordIndexHeaderSize(int32_t iVersion) {
    // Version 0 and unknown versions both give 0; only the entry size tells them apart.
    return iVersion == kRecordIndexVersion1 || iVersion == kRecordIndexVersionCurrent ? 4 : 0;
}

int32_t GetRecordIndexEntrySize(int32_t iVersion) {
    switch (iVersion) {
        case kRecordIndexVersionLegacy:
            return 5;
        case kRecordIndexVersion1:
            return 21;
        case kRecordIndexVersionCurrent:
            return 25;
        default:
            return 0;
    }
}

uint64_t GetRecordIndexEntryCount(int32_t iVersion, uint64_t qwFileSize) {
    const int32_t entrySize = GetRecordIndexEntrySize(iVersion);
    const uint64_t header = static_cast<uint64_t>(GetRecordIndexHeaderSize(iVersion));
    // Guards the division by zero and the unsigned subtraction, which would wrap for a file
    // shorter than its header.
    if (entrySize == 0 || qwFileSize < header) return 0;
    // The division drops a partial entry: 110 bytes of version 2 give (110 - 4) / 25 = 4 entries.
    return (qwFileSize - header) / static_cast<uint64_t>(entrySize);
}

int64_t GetRecordIndexEntryOffset(int32_t iVersion, uint64_t qwEntry) {
    const int32_t entrySize = GetRecordIndexEntrySize(iVersion);
    if (entrySize == 0) return -1;
    const uint64_t header = static_cast<uint64_t>(GetRecordIndexHeaderSize(iVersion));
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // Comparing against the divided limit avoids the multiplication that could itself overflow.
    // Below it, entry 3 of version 2 lies at 4 + 3 * 25 = 79.
    if (qwEntry > (limit - header) / static_cast<uint64_t>(entrySize)) return -1;
    return static_cast<int64_t>(header + qwEntry * static_cast<uint64_t>(entrySize));
}

void SRecordIndexEntry::Clear() {
    *this = SRecordIndexEntry();
}

bool SRecordIndexEntry::ReadHeader(IFileReader& reader) {
    TRACE_FRAME("RIE::RdH");
    uint8_t header[4];
    if (!ReadFully(reader, header, 4)) return false;
    const uint32_t version = ReadUInt32LE(header);
    if (version != kRecordIndexVersion1 && version != kRecordIndexVersionCurrent) return false;
    m_iVersion = static_cast<int32_t>(version);
    return true;
}

bool SRecordIndexEntry::WriteHeader(IFileWriter& writer) const {
    TRACE_FRAME("RIE::WrH");
    // Must come before the size test: version 0 also has header size 0 but is a valid version with
    // nothing to write.
    if (m_iVersion == kRecordIndexVersionLegacy) return true;
    if (GetRecordIndexHeaderSize(m_iVersion) == 0) return false;
    uint8_t header[4];
    WriteUInt32LE(header, static_cast<uint32_t>(m_iVersion));
    return WriteFully(writer, header, 4);
}

bool SRecordIndexEntry::Read(IFileReader& reader) {
    TRACE_FRAME("RIE::Rd");
    const int32_t size = GetRecordIndexEntrySize(m_iVersion);
    if (size == 0) return false;
    uint8_t bytes[kRecordIndexMaximumEntrySize];
    // The fields are filled only once the whole entry is in, which keeps them unchanged on a short
    // read.
    if (!ReadFully(reader, bytes, size)) return false;
    if (m_iVersion == kRecordIndexVersionLegacy) {
        m_bMediaType = bytes[0];
        m_qwPosition = ReadUInt32LE(bytes + 1);
        m_iTime = 0;
        m_dwValue = 0;
        m_dwFlags = 0;
        return true;
    }
    m_iTime = static_cast<int64_t>(ReadUInt64LE(bytes));
    m_qwPosition = ReadUInt64LE(bytes + 8);
    m_dwValue = ReadUInt32LE(bytes + 16);
    // Versions 1 and 2 share the first 20 bytes. Byte 20 is the media type in version 1 but the
    // start of the flags in version 2.
    if (m_iVersion == kRecordIndexVersion1) {
        m_dwFlags = 0;
        m_bMediaType = bytes[20];
    } else {
        m_dwFlags = ReadUInt32LE(bytes + 20);
        m_bMediaType = bytes[24];
    }
    return true;
}

bool SRecordIndexEntry::Write(IFileWriter& writer) const {
    TRACE_FRAME("RIE::Wr");
    const int32_t size = GetRecordIndexEntrySize(m_iVersion);
    if (size == 0) return false;
    uint8_t bytes[kRecordIndexMaximumEntrySize];
    if (m_iVersion == kRecordIndexVersionLegacy) {
        bytes[0] = m_bMediaType;
        // A position of 0x100000010 is stored as 0x10, and reading it back cannot restore the
        // upper half.
        WriteUInt32LE(bytes + 1, static_cast<uint32_t>(m_qwPosition));
    } else {
        WriteUInt64LE(bytes, static_cast<uint64_t>(m_iTime));
        WriteUInt64LE(bytes + 8, m_qwPosition);
        WriteUInt32LE(bytes + 16, m_dwValue);
        if (m_iVersion == kRecordIndexVersion1) {
            bytes[20] = m_bMediaType;
        } else {
            WriteUInt32LE(bytes + 20, m_dwFlags);
            bytes[24] = m_bMediaType;
        }
    }
    // Only the bytes filled for this version go out; the rest of the buffer is uninitialised.
    return WriteFully(writer, bytes, size);
}
