#include "recording/RawFileFormatWriter.h"

#include "foundation/TraceFrame.h"
#include "foundation/WaveHeader.h"

int32_t CRawFileFormatWriter::Write(const void* pData, int32_t iLength) {
    TRACE_FRAME("RFFW::W");
    if (iLength <= 0 || pData == nullptr || !IsOpen()) return 0;
    if (m_bFirstPacket) {
        m_iFirstPacketTime = m_iTime;
        m_bHasFirstPacketTime = true;
        m_bFirstPacket = false;
    }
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

void CWAVFileFormatWriter::Close() {
    TRACE_FRAME("WAVFFW::Cl");
    if (IsOpen()) {
        const int64_t end = GetDataPosition();
        const int64_t dataSize = end > kWaveHeaderSize ? end - kWaveHeaderSize : 0;
        uint8_t header[kWaveHeaderSize];
        WriteWaveHeader(header, static_cast<uint16_t>(m_audioInfo.NumberOfChannels),
                        static_cast<uint16_t>(m_audioInfo.ChannelSampleSize),
                        static_cast<uint32_t>(m_audioInfo.SampleRate),
                        dataSize > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(dataSize));
        if (SetDataPosition(0)) {
            WriteMediaFile(header, kWaveHeaderSize);
            if (end >= 0) SetDataPosition(end);
        }
    }
    CRawFileFormatWriter::Close();
}
