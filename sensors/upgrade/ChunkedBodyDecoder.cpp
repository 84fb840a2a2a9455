/*
 * Decodes a chunked body with a state machine whose whole position lives in members, so a piece
 * may end between two bytes of a size, a CRLF or a trailer line and the next Read carries on
 * there. Framing is examined byte by byte, while chunk data is copied in runs. The states go round
 * from size line to data to its CRLF until a zero size leads to the trailer and then to the end.
 * Errors go through Fail, whose state has no way out.
 */
#include "sensors/upgrade/ChunkedBodyDecoder.h"

#include <algorithm>

namespace {

// The value of a hexadecimal digit, or -1.
int HexValue(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

}  // namespace

// Returns the kFailed count, not the state of the same name, so that Read can record the error and
// leave in one statement.
size_t CChunkedBodyDecoder::Fail(const char* szError) {
    m_eState = EState::kFailed;
    m_strError = szError;
    return kFailed;
}

size_t CChunkedBodyDecoder::Read(const char* pData, size_t length, std::string& body) {
    // Body bytes appended before the failure stay in `body`; the caller has to discard them.
    if (m_eState == EState::kFailed) return kFailed;
    size_t at = 0;
    while (at < length && m_eState != EState::kDone) {
        const char ch = pData[at];
        switch (m_eState) {
            case EState::kSize:
            case EState::kSizeExtension:
                // The CR counts towards the limit too, so byte 1025 of a line without its LF
                // fails.
                if (++m_lineBytes > kMaxSizeLineBytes) return Fail("Chunk size line too long");
                if (ch == '\r') {
                    if (m_iSizeDigits == 0) return Fail("Bad chunk size");
                    m_eState = EState::kSizeLineEnd;
                } else if (m_eState == EState::kSizeExtension) {
                    // The extension's text is dropped; a line end without its CR is not one.
                    if (ch == '\n') return Fail("Bad chunk size");
                } else if (const int digit = HexValue(ch); digit >= 0) {
                    // Tested before the shift, which would push a non-zero top digit out of the 64
                    // bits. For "1A" the value goes from 1 to 1 * 16 + 10 = 26.
                    if (m_qwChunkLeft > (UINT64_MAX >> 4)) return Fail("Bad chunk size");
                    m_qwChunkLeft = (m_qwChunkLeft << 4) | static_cast<uint64_t>(digit);
                    ++m_iSizeDigits;
                } else if (m_iSizeDigits > 0 && (ch == ';' || ch == ' ' || ch == '\t')) {
                    m_eState = EState::kSizeExtension;
                } else {
                    return Fail("Bad chunk size");
                }
                ++at;
                break;
            case EState::kSizeLineEnd:
                if (ch != '\n') return Fail("Bad chunk size");
                ++at;
                // The trailer counts in the same member, so it must start from zero here.
                m_lineBytes = 0;
                m_iSizeDigits = 0;
                if (m_qwChunkLeft == 0) {
                    m_eState = EState::kTrailer;
                    m_bTrailerLineEmpty = true;
                    m_bTrailerCR = false;
                } else if (m_qwChunkLeft > m_qwMaxBodyBytes - m_qwBodyBytes) {
                    return Fail("Reply too large");
                } else {
                    m_eState = EState::kData;
                }
                break;
            case EState::kData: {
                // The minimum is taken in 64 bits and is at most `length - at`, so the cast loses
                // nothing. A chunk of 10 with 4 bytes left in the piece takes 4 and leaves 6 for
                // the next call.
                const size_t take = static_cast<size_t>(std::min<uint64_t>(m_qwChunkLeft, length - at));
                body.append(pData + at, take);
                at += take;
                m_qwChunkLeft -= take;
                m_qwBodyBytes += take;
                if (m_qwChunkLeft == 0) m_eState = EState::kDataCR;
                break;
            }
            case EState::kDataCR:
                if (ch != '\r') return Fail("Bad chunk end");
                m_eState = EState::kDataLF;
                ++at;
                break;
            case EState::kDataLF:
                if (ch != '\n') return Fail("Bad chunk end");
                m_eState = EState::kSize;
                ++at;
                break;
            case EState::kTrailer:
                // Field lines, each ending in CRLF, up to an empty line; their content is not used.
                if (++m_lineBytes > kMaxTrailerBytes) return Fail("Trailer too long");
                // After "0" CRLF, an immediate CRLF finds the line still empty and ends the body.
                if (ch == '\n') {
                    if (!m_bTrailerCR) return Fail("Bad trailer");
                    m_bTrailerCR = false;
                    if (m_bTrailerLineEmpty) m_eState = EState::kDone;
                    m_bTrailerLineEmpty = true;
                } else if (m_bTrailerCR) {
                    return Fail("Bad trailer");
                } else if (ch == '\r') {
                    m_bTrailerCR = true;
                } else {
                    m_bTrailerLineEmpty = false;
                }
                ++at;
                break;
            case EState::kDone:
            case EState::kFailed:
                break;
        }
    }
    return at;
}
