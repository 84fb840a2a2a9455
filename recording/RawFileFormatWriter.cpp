/*
 * Appends media payloads to a data file with one index entry each and, in the WAV form, keeps a
 * 44-byte header in front of them. The WAV writer reserves that space with zeros at the start. Its
 * Close then goes back to fill in the header before handing on to the raw writer's Close. When an
 * existing file is examined, its first bytes show whether it begins with the placeholder or a
 * header.
 */
#include "recording/RawFileFormatWriter.h"

#include <algorithm>
#include <cstring>

#include "foundation/TraceFrame.h"
#include "foundation/WaveHeader.h"
#include "recording/PcmAudioLayout.h"

int32_t CRawFileFormatWriter::Write(const void* pData, int32_t iLength) {
    TRACE_FRAME("RFFW::W");
    if (iLength <= 0 || pData == nullptr || !IsOpen()) return 0;
    if (m_bFirstPacket) {
        m_iFirstPacketTime = m_iTime;
        m_bHasFirstPacketTime = true;
        m_bFirstPacket = false;
    }
    // The entry goes in before the bytes and carries the requested length, so only the returned
    // count tells how many bytes were written.
    WriteIndexRecord(m_iMediaType, m_dwFlags, 0, m_iTime, static_cast<uint32_t>(iLength));
    const int32_t written = WriteMediaFile(pData, iLength);
    ++m_dwFramesWritten;
    return written;
}

void CRawFileFormatWriter::Close() {
    CFileFormatStreamWriter::Close();
    m_bFirstPacket = true;
}

bool CWAVFileFormatWriter::WriteFileHeader() {
    TRACE_FRAME("WAVFFW::WFH");
    const uint8_t zeros[kWaveHeaderSize] = {};
    return WriteMediaFile(zeros, kWaveHeaderSize) == kWaveHeaderSize;
}

bool CWAVFileFormatWriter::ResumeContainer(uint64_t, int64_t iDataEnd, std::u16string* pReason) {
    uint8_t start[4] = {};
    // The length is tested before the read. On success the data position is left just behind these
    // four bytes, so it must be moved before anything is appended.
    if (iDataEnd < kWaveHeaderSize || !SetDataPosition(0) || ReadMediaFile(start, 4) != 4) {
        *pReason = u"the data file is shorter than a WAVE header";
        return false;
    }
    // The placeholder (zeros) while recording; "RIFF" when a close had begun.
    const bool placeholder = std::all_of(start, start + 4, [](uint8_t b) { return b == 0; });
    if (!placeholder && std::memcmp(start, "RIFF", 4) != 0) {
        *pReason = u"the data file does not begin with a WAVE header";
        return false;
    }
    return true;
}

int64_t CWAVFileFormatWriter::MeasureEmptyContainer(int64_t iDataSize) {
    uint8_t start[4] = {};
    // A file of fewer than 4 bytes is compared only as far as it goes: with 2 bytes, two zeros or
    // "RI" pass.
    const int32_t length = static_cast<int32_t>(std::min<int64_t>(iDataSize, 4));
    if (!SetDataPosition(0) || ReadMediaFile(start, length) != length) return -1;
    // The placeholder (zeros), or "RIFF" when a close had begun.
    const bool placeholder = std::all_of(start, start + length, [](uint8_t b) { return b == 0; });
    if (!placeholder && std::memcmp(start, "RIFF", static_cast<size_t>(length)) != 0) return -1;
    return kWaveHeaderSize;
}

void CWAVFileFormatWriter::Close() {
    TRACE_FRAME("WAVFFW::Cl");
    if (IsOpen()) {
        const int64_t end = GetDataPosition();
        // The current position counts as the end of the data: 1044 gives 1000 bytes of samples,
        // and a failed (negative) position gives 0.
        const int64_t dataSize = end > kWaveHeaderSize ? end - kWaveHeaderSize : 0;
        uint8_t header[kWaveHeaderSize];
        // The header's size field has 32 bits, so longer data is given as the largest value
        // instead of wrapping round.
        const uint32_t size = dataSize > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(dataSize);
        const SPcmAudioLayout layout = PcmAudioLayoutOf(m_audioInfo);
        if (layout.known) {
            WriteWaveHeader(header, layout.channels, layout.bytesPerSample,
                            static_cast<uint32_t>(m_audioInfo.SampleRate), size);
            // G.711 keeps the 16-byte format chunk with its own format tag (6 A-law, 7 mu-law).
            header[20] = static_cast<uint8_t>(layout.waveFormat);
            header[21] = static_cast<uint8_t>(layout.waveFormat >> 8);
        } else {
            // Other codings (AAC) have no WAVE form here: the header describes the description's
            // numbers as they are.
            WriteWaveHeader(header, static_cast<uint16_t>(m_audioInfo.NumberOfChannels),
                            static_cast<uint16_t>(m_audioInfo.ChannelSampleSize),
                            static_cast<uint32_t>(m_audioInfo.SampleRate), size);
        }
        if (SetDataPosition(0)) {
            WriteMediaFile(header, kWaveHeaderSize);
            // Back to the end of the data, so that the base close does not find the position just
            // behind the header.
            if (end >= 0) SetDataPosition(end);
        }
    }
    CRawFileFormatWriter::Close();
}
