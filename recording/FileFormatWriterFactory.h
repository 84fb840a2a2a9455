#pragma once
#include <cstdint>

#include "foundation/Sticky.h"
#include "recording/FileFormatStreamWriter.h"

// Recording file types (the names are the recorder configuration's file formats: "Any", "Raw", "FLV",
// "AVI", "MP4", "WAV").
enum ERecordingFileType : int32_t {
    rftAny = 0,
    rftRaw = 1,
    rftFLV = 2,
    rftAVI = 3,
    rftMP4 = 4,
    rftWAV = 5,
};

// A new writer of `fileType` inside AutoDeleteThreadObjectImpl, held by the returned reference (the
// only one); empty for "Any" and every unknown type. The writer has its file type set. Thread-safe.
CStickyPtr<CFileFormatStreamWriter> CreateFileFormatWriter(int32_t fileType);
