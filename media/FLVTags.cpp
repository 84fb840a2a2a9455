/*
 * Builds FLV byte sequences in memory: the file header, tags, HTTP chunk lines and the audio and
 * video bodies that tags carry. A caller first turns a frame or decoder configuration into a body,
 * then passes that body to AppendFLVTag, which frames it with header and trailing size. The Append
 * functions add to the caller's buffer, while the body builders clear theirs first, so a refused
 * input leaves it empty. No state is kept between calls.
 */
#include "media/FLVTags.h"

#include <cstdio>

#include "foundation/ByteOrder.h"
#include "foundation/TraceFrame.h"

namespace {

// Only the low 24 bits are written, so callers bound or mask the value first.
void AppendUInt24(FLVBytes& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value >> 16));
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void AppendUInt32(FLVBytes& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value >> 24));
    AppendUInt24(out, value);
}

// The start code at `i` (3 or 4 bytes long), or 0 when there is none.
uint32_t StartCodeAt(const uint8_t* p, uint32_t length, uint32_t i) {
    // The length test comes first, so no byte past the end is read. At the first zero of 00 00 00
    // 01 this test fails and the next one reports 4, so the extra zero counts as part of the start
    // code.
    if (i + 3 <= length && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return 3;
    if (i + 4 <= length && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 1) return 4;
    return 0;
}

}  // namespace

uint8_t FLVAudioFormatByte(int32_t iCodec, int32_t iSampleRate, int32_t iChannels) {
    constexpr int32_t kCodecPCMA = 1, kCodecPCMU = 2, kCodecAAC = 5;
    constexpr uint8_t kSoundFormatALaw = 7, kSoundFormatMuLaw = 8;
    if (iCodec == kCodecAAC) return kFLVAudioAAC;
    if (iCodec != kCodecPCMA && iCodec != kCodecPCMU) return 0;
    if (iSampleRate != 0 && iSampleRate != 8000) return 0;
    const uint8_t format = iCodec == kCodecPCMA ? kSoundFormatALaw : kSoundFormatMuLaw;
    // Rate field 0 (the format fixes 8 kHz), sample size flag 16-bit, mono or stereo.
    return static_cast<uint8_t>((format << 4) | 0x02 | (iChannels == 2 ? 0x01 : 0));
}

FLVBytes BuildFLVFileHeader(bool bVideo, bool bAudio) {
    FLVBytes header = {'F', 'L', 'V', 1, 0, 0, 0, 0, 9, 0, 0, 0, 0};
    header[4] = static_cast<uint8_t>((bVideo ? 0x01 : 0) | (bAudio ? 0x04 : 0));
    return header;
}

bool AppendFLVTag(FLVBytes& out, uint8_t bType, uint32_t dwTimestampMs, const uint8_t* pBody,
                  uint32_t dwLength) {
    if (dwLength > kFLVMaximumBodySize || (dwLength > 0 && pBody == nullptr)) return false;
    out.reserve(out.size() + kFLVTagHeaderLength + dwLength + kFLVPreviousTagSizeLength);
    out.push_back(bType);
    AppendUInt24(out, dwLength);
    // The low 24 bits go first and the top byte follows: 0x01234567 is written as 23 45 67 01.
    AppendUInt24(out, dwTimestampMs & 0xFFFFFF);
    out.push_back(static_cast<uint8_t>(dwTimestampMs >> 24));
    AppendUInt24(out, 0);
    out.insert(out.end(), pBody, pBody + dwLength);
    AppendUInt32(out, dwLength + kFLVTagHeaderLength);
    return true;
}

void AppendHTTPChunkLine(FLVBytes& out, uint32_t dwLength) {
    // Eight hex digits, four line-break characters and the terminator need 13 bytes, so the line
    // is never cut.
    char line[24];
    const int n = std::snprintf(line, sizeof(line), "\r\n%X\r\n", dwLength);
    out.insert(out.end(), line, line + n);
}

bool BuildFLVVideoConfigBody(const uint8_t* pRecord, uint32_t dwLength, FLVBytes* pBody) {
    pBody->clear();
    if (pRecord == nullptr || dwLength == 0 || dwLength > kFLVMaximumBodySize - 5) return false;
    *pBody = {0x17, 0x00, 0x00, 0x00, 0x00};
    pBody->insert(pBody->end(), pRecord, pRecord + dwLength);
    return true;
}

bool BuildFLVAudioConfigBody(const uint8_t* pConfig, uint32_t dwLength, FLVBytes* pBody) {
    pBody->clear();
    if (pConfig == nullptr || dwLength < 2) return false;
    *pBody = {0xAF, 0x00, pConfig[0], pConfig[1]};
    return true;
}

bool BuildFLVVideoFrameBody(const uint8_t* pFrame, uint32_t dwLength, bool bKeyFrame, FLVBytes* pBody,
                            bool* pbHasIDR) {
    TRACE_FRAME("FLV::VFB");
    pBody->clear();
    if (pbHasIDR) *pbHasIDR = false;
    if (pFrame == nullptr || dwLength == 0 || dwLength > kFLVMaximumBodySize - kFLVVideoBodyHeaderLength)
        return false;
    // A 3-byte start code becomes a 4-byte length, one byte more per unit; the 16 spare bytes
    // absorb that for ordinary frames.
    pBody->reserve(dwLength + kFLVVideoBodyHeaderLength + 16);
    *pBody = {static_cast<uint8_t>(bKeyFrame ? 0x17 : 0x27), 0x01, 0x00, 0x00, 0x00};
    // Units run from after one start code to the next one; a frame without any start code is one unit.
    uint32_t i = StartCodeAt(pFrame, dwLength, 0);
    bool bAny = false;
    while (i < dwLength) {
        uint32_t end = i;
        uint32_t next = 0;
        while (end < dwLength && (next = StartCodeAt(pFrame, dwLength, end)) == 0) ++end;
        // For 65 88 00 00 00 00 01 the search stops at index 3 with a 4-byte code, and the zero at
        // index 2 is trimmed, leaving a 2-byte unit. The last unit has no start code after it and
        // keeps its trailing zeros.
        uint32_t unitEnd = end;
        // Trailing zero bytes before a start code belong to neither unit.
        while (unitEnd > i && pFrame[unitEnd - 1] == 0 && end < dwLength) --unitEnd;
        if (unitEnd > i) {
            if ((pFrame[i] & 0x1F) == 5 && pbHasIDR) *pbHasIDR = true;
            AppendUInt32(*pBody, unitEnd - i);
            pBody->insert(pBody->end(), pFrame + i, pFrame + unitEnd);
            bAny = true;
        }
        // At the end of the frame `next` is 0 and `end` equals the length, which ends the loop;
        // otherwise this moves at least 3 bytes on, even past an empty unit.
        i = end + next;
    }
    // Checked again because length prefixes can make the body larger than the input that passed
    // the first check.
    if (!bAny || pBody->size() > kFLVMaximumBodySize) {
        pBody->clear();
        return false;
    }
    return true;
}

bool BuildFLVAudioFrameBody(const uint8_t* pFrame, uint32_t dwLength, FLVBytes* pBody) {
    pBody->clear();
    if (pFrame == nullptr || dwLength < static_cast<uint32_t>(kADTSHeaderLength) || pFrame[0] != 0xFF ||
        (pFrame[1] & 0xF0) != 0xF0)
        return false;
    // ADTS frame length: 13 bits over bytes 3 to 5, header included. A header with a CRC (protection
    // absent bit clear) is 9 bytes.
    const uint32_t frameLength =
        ((pFrame[3] & 0x03u) << 11) | (static_cast<uint32_t>(pFrame[4]) << 3) | (pFrame[5] >> 5);
    const uint32_t headerLength = (pFrame[1] & 0x01) ? kADTSHeaderLength : kADTSHeaderLength + 2;
    // Bytes 80 2F FC at 3 to 5 give 0 + 376 + 7 = 383, so a 7-byte header leaves 376 raw bytes. A
    // header with no data is refused, and bytes after the stated length are ignored.
    if (frameLength <= headerLength || frameLength > dwLength) return false;
    *pBody = {0xAF, 0x01};
    pBody->insert(pBody->end(), pFrame + headerLength, pFrame + frameLength);
    return true;
}
