#pragma once
#include <cstdint>
#include <string>

#include "foundation/MemBlock.h"

// The ".partial" note beside a recording's data file (the data file's name + ".partial") while a writer
// has the recording open. Its presence says the recording is unfinished; it also keeps what completing
// the recording needs that neither the data file nor its index holds: the codec configurations, which
// an MP4 file states only in the "moov" written on close. The writer creates the note with the data
// file, appends each codec header as it learns it, and deletes the note once the recording is closed
// whole. A note left behind by a program that ended abruptly is how the next start finds the
// recordings to complete (recording/UnfinishedRecordings.h).
//
// Layout: records one after the other, each {u8 media type (1 video, 2 audio), u32 length
// (little-endian), the bytes}. A record cut by the end of the file is ignored; the note is read back
// from disk and every length in it is checked.

constexpr const char16_t* kPartialNoteSuffix = u".partial";
constexpr uint32_t kMaxPartialNoteRecordBytes = 64 * 1024;  // a codec header is a few dozen bytes

// What a note holds: the last codec header recorded for each media type (size 0: none).
struct SPartialRecordingNote {
    CMemBlockPtr m_videoHeader;
    uint32_t m_dwVideoHeaderSize = 0;
    CMemBlockPtr m_audioHeader;
    uint32_t m_dwAudioHeaderSize = 0;
};

// Creates the empty note at `path` (an existing one is truncated). False when it cannot be created.
bool CreatePartialRecordingNote(const std::u16string& path);
// Appends the codec header of `mediaType` (1 video, 2 audio) to the existing note at `path` in one
// write. False when the note is missing, the header is empty or larger than kMaxPartialNoteRecordBytes,
// or the write fails.
bool AppendPartialRecordingHeader(const std::u16string& path, int32_t mediaType, const uint8_t* data,
                                  uint32_t size);
// Reads the note at `path`. False when it cannot be read; records of other media types are skipped.
bool ReadPartialRecordingNote(const std::u16string& path, SPartialRecordingNote* pNote);
