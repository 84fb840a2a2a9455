#pragma once
#include <cstdint>

#include "foundation/MemBlock.h"

// The record index of a recording: one entry per media unit written to the data file. New files carry
// the suffix ".mif" and version 2; ".index" files are the older, headerless version 0. All numbers are
// little-endian:
//
//   version  header            entry size  entry layout (byte offset: field)
//   0        none              5           0: media type (u8); 1: position (u32, low 32 bits)
//   1        u32 version at 0  21          0: time (u64, us); 8: position (u64); 16: value (u32); 20: media
//   type (u8) 2        u32 version at 0  25          0: time (u64, us); 8: position (u64); 16: value (u32);
//   20: flags (u32);
//                                          24: media type (u8)
//
// Entry n lies at header size + n * entry size; a trailing partial entry is not an entry. Time is the
// unit's time from the first packet of the recording, in microseconds.

constexpr int32_t kRecordIndexVersionLegacy = 0;  // ".index"
constexpr int32_t kRecordIndexVersion1 = 1;
constexpr int32_t kRecordIndexVersionCurrent = 2;  // ".mif"
constexpr int32_t kRecordIndexMaximumEntrySize = 25;

// Media types of index entries (those of the media packet).
constexpr uint8_t kRecordIndexMediaVideo = 1;
constexpr uint8_t kRecordIndexMediaAudio = 2;
constexpr uint8_t kRecordIndexMediaEndOfStream = 8;  // the entry that closes a recording

// Entry flags (version 2).
constexpr uint32_t kRecordIndexFlagKeyFrame = 0x01;      // the packet carried flag 0x08
constexpr uint32_t kRecordIndexFlagParameterSet = 0x02;  // the packet carried flag 0x10

// 4 for versions 1 and 2, 0 for version 0 and every unknown version.
int32_t GetRecordIndexHeaderSize(int32_t iVersion);
// Entry size of a version: 5, 21 or 25; 0 for an unknown version.
int32_t GetRecordIndexEntrySize(int32_t iVersion);
// The number of whole entries in a file of `qwFileSize` bytes: (size - header) / entry size; 0 when the
// file is shorter than its header or the version is unknown.
uint64_t GetRecordIndexEntryCount(int32_t iVersion, uint64_t qwFileSize);
// The file offset of entry `qwEntry`; -1 for an unknown version or an entry number whose offset does
// not fit a signed 64-bit value.
int64_t GetRecordIndexEntryOffset(int32_t iVersion, uint64_t qwEntry);

// One entry in memory. Plain data.
struct SRecordIndexEntry {
    uint8_t m_bMediaType = 0;
    uint64_t m_qwPosition = 0;  // where the unit starts in the data file
    int64_t m_iTime = 0;        // microseconds from the recording's first packet
    int32_t m_iVersion = 0;     // the layout Read and Write use: 0, 1 or 2
    uint32_t m_dwValue = 0;     // the unit's size in the data file, as the writer counts it
    uint32_t m_dwFlags = 0;

    // All fields 0, version 0.
    void Clear();
    // Reads the u32 version header into m_iVersion. False (version kept) when fewer than 4 bytes could be
    // read, or the header names a version other than 1 or 2 (version 0 files have no header).
    bool ReadHeader(IFileReader& reader);
    // Writes m_iVersion as the u32 header; writes nothing for version 0. False on a short write or an
    // unknown version.
    bool WriteHeader(IFileWriter& writer) const;
    // Reads one entry of m_iVersion and fills the fields (version 0 leaves time, value and flags 0;
    // version 1 leaves flags 0). False on a short read (the fields are then unchanged) or an unknown
    // version.
    bool Read(IFileReader& reader);
    // Writes one entry of m_iVersion (version 0 keeps the low 32 bits of the position). False on a short
    // write or an unknown version.
    bool Write(IFileWriter& writer) const;
};
