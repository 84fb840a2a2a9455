#pragma once
#include <cstdint>

#include "recording/FileFormatStreamWriter.h"

// The raw writer: the payloads back to back, exactly as received (an H.264 channel keeps its start
// codes), one index entry per payload so that a reader can cut the stream back into packets from the
// index alone. No container bytes. One thread at a time (see CFileFormatStreamWriter).
class CRawFileFormatWriter : public CFileFormatStreamWriter {
  public:
    // Appends the bytes as one unit of the current packet: index entry (value = size), then the bytes.
    // The first call after creation or close takes the current packet time as the first-packet time
    // (0 when it is the recorder's codec header block, which comes before any packet: the index times
    // of that recording are then the packets' own timestamps). Returns the bytes written.
    int32_t Write(const void* pData, int32_t iLength) override;
    // Writes nothing; true.
    bool WriteFileHeader() override { return true; }
    void Close() override;

  protected:
    bool m_bFirstPacket = true;
};

// The WAV writer: the raw writer's payloads behind the canonical 44-byte WAVE header, which is
// written as zeros at the start and filled in on close from the audio description: format 1 for PCM
// (little-endian samples, as they came), 6 for G.711 A-law and 7 for mu-law (one byte a sample). AAC
// has no WAVE form: its frames would sit behind a header that does not describe them.
class CWAVFileFormatWriter : public CRawFileFormatWriter {
  public:
    // Writes the 44 placeholder bytes. True when all were written.
    bool WriteFileHeader() override;
    // With the data file open: rewrites the header for the data written, then the base close.
    void Close() override;

  protected:
    // The data file must begin with the placeholder or a WAVE header.
    bool ResumeContainer(uint64_t qwUnits, int64_t iDataEnd, std::u16string* pReason) override;
    int64_t MeasureEmptyContainer(int64_t iDataSize) override;
};
