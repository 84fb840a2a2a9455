/*
 * Parses an HTTP reply piece by piece. Read gathers bytes in m_strHeader until the blank line,
 * TakeHeader then checks the status and picks how the body is delimited, and ReadBody takes the
 * rest of that piece and every later one. The choice is held in m_chunked and m_llContentLength;
 * when neither is set, only ReadEnd can complete the body. Completion and failure are final: Read
 * and ReadEnd answer from those flags before looking at new input.
 */
#include "sensors/upgrade/UpgradeReplyReader.h"

#include <algorithm>
#include <cstring>

namespace {

char LowerASCII(char ch) {
    return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
}

bool EqualsNoCase(const std::string& text, size_t at, const char* szName, size_t length) {
    if (text.size() < at + length) return false;
    for (size_t i = 0; i < length; ++i) {
        if (LowerASCII(text[at + i]) != LowerASCII(szName[i])) return false;
    }
    return true;
}

// The value of field `szName` (case-insensitive) in the header block (lines ending in CRLF after the
// status line), without blanks around it; empty when the header has no such field.
std::string HeaderValue(const std::string& strHeader, const char* szName) {
    const size_t nameLength = std::strlen(szName);
    size_t lineStart = strHeader.find("\r\n");
    while (lineStart != std::string::npos) {
        lineStart += 2;
        const size_t lineEnd = strHeader.find("\r\n", lineStart);
        if (lineEnd == std::string::npos || lineEnd == lineStart) break;
        // The length test keeps the colon's index inside this line, and requiring the colon right
        // behind the name stops a longer field name from matching. The first matching line wins.
        if (lineEnd - lineStart > nameLength && strHeader[lineStart + nameLength] == ':' &&
            EqualsNoCase(strHeader, lineStart, szName, nameLength)) {
            size_t value = lineStart + nameLength + 1;
            while (value < lineEnd && (strHeader[value] == ' ' || strHeader[value] == '\t')) ++value;
            size_t end = lineEnd;
            while (end > value && (strHeader[end - 1] == ' ' || strHeader[end - 1] == '\t')) --end;
            return strHeader.substr(value, end - value);
        }
        // Points at this line's CRLF, which the next round steps over.
        lineStart = lineEnd;
    }
    return std::string();
}

// A Content-Length value: decimal digits only, at most 18 of them (so it fits a signed 64-bit number).
bool ParseLength(const std::string& text, int64_t& llValue) {
    // With digits only, a sign, an inner blank or a list such as "5, 5" is refused.
    if (text.empty() || text.size() > 18) return false;
    llValue = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9') return false;
        llValue = llValue * 10 + (ch - '0');
    }
    return true;
}

}  // namespace

// Makes the failure permanent. Later calls return before reaching here, so the first reason is the
// one kept.
CUpgradeReplyReader::EResult CUpgradeReplyReader::Fail(std::string strError) {
    m_bFailed = true;
    m_strError = std::move(strError);
    return EResult::kFailed;
}

// The chunked decoder keeps its own count; m_qwBodyBytes stays 0 for such a reply.
uint64_t CUpgradeReplyReader::GetBodyBytes() const {
    return m_chunked ? m_chunked->GetBodyBytes() : m_qwBodyBytes;
}

CUpgradeReplyReader::EResult CUpgradeReplyReader::Read(const char* pData, size_t length, std::string& body) {
    if (m_bFailed) return EResult::kFailed;
    if (m_bComplete) return EResult::kComplete;
    if (m_bHeaderDone) return ReadBody(pData, length, body);
    // The header's end may straddle two pieces: look again from a little before the new bytes.
    const size_t before = m_strHeader.size();  // at most kMaxHeaderBytes, or Read failed before
    // The 4 extra bytes leave room for the blank line behind a header of exactly kMaxHeaderBytes.
    // As `before` never exceeds that limit, the subtraction cannot wrap.
    const size_t take = std::min(length, kMaxHeaderBytes + 4 - before);
    m_strHeader.append(pData, take);
    const size_t end = m_strHeader.find("\r\n\r\n", before < 3 ? 0 : before - 3);
    if (end == std::string::npos) {
        if (m_strHeader.size() > kMaxHeaderBytes) return Fail("Bad reply header");
        return EResult::kMore;
    }
    // The bytes of this piece behind the header's end belong to the body.
    const size_t used = end + 4 - before;
    // Keeps the last field's own CRLF, which HeaderValue needs to find that line's end. `used`
    // counts only this piece's share: with 10 bytes held and the end found at 8, it is 8 + 4 - 10
    // = 2.
    m_strHeader.resize(end + 2);
    const EResult eResult = TakeHeader();
    if (eResult != EResult::kMore) return eResult;
    return ReadBody(pData + used, length - used, body);
}

CUpgradeReplyReader::EResult CUpgradeReplyReader::TakeHeader() {
    // Set before the checks, so HasHeader is also true for a reply refused below.
    m_bHeaderDone = true;
    // "HTTP/1.x NNN ..."
    const std::string& header = m_strHeader;
    // "HTTP/1.1" fills indexes 0 to 7, so the blank is at 8, the status digits at 9 to 11 and
    // their delimiter at 12; 13 bytes is the least that holds them.
    if (header.compare(0, 5, "HTTP/") != 0 || header.size() < 13 || header[8] != ' ')
        return Fail("Bad status line");
    int32_t iStatus = 0;
    for (size_t i = 9; i < 12; ++i) {
        if (header[i] < '0' || header[i] > '9') return Fail("Bad status line");
        iStatus = iStatus * 10 + (header[i] - '0');
    }
    if (header[12] != ' ' && header[12] != '\r') return Fail("Bad status line");
    // Stored before the 200 test so that GetStatus can report, say, 404 for a refused reply.
    m_iStatus = iStatus;
    if (m_iStatus != 200) return Fail("Reply status " + std::to_string(m_iStatus));
    const std::string strCoding = HeaderValue(header, "Transfer-Encoding");
    if (!strCoding.empty()) {
        // Only the plain chunked coding is read; its chunks give the length, whatever Content-Length says.
        if (strCoding.size() != 7 || !EqualsNoCase(strCoding, 0, "chunked", 7))
            return Fail("Transfer-Encoding " + strCoding + " is not supported");
        // m_llContentLength stays -1 here, so GetContentLength reports no length for a chunked
        // reply.
        m_chunked.emplace(m_qwMaxBodyBytes);
        return EResult::kMore;
    }
    const std::string strLength = HeaderValue(header, "Content-Length");
    if (!strLength.empty()) {
        if (!ParseLength(strLength, m_llContentLength)) return Fail("Bad Content-Length");
        if (static_cast<uint64_t>(m_llContentLength) > m_qwMaxBodyBytes) return Fail("Reply too large");
        // An empty body has no bytes to wait for, so the reply must complete here; Read then
        // returns without calling ReadBody.
        if (m_llContentLength == 0) m_bComplete = true;
    }
    return m_bComplete ? EResult::kComplete : EResult::kMore;
}

CUpgradeReplyReader::EResult CUpgradeReplyReader::ReadBody(const char* pData, size_t length,
                                                           std::string& body) {
    if (m_bComplete) return EResult::kComplete;
    if (m_chunked) {
        if (m_chunked->Read(pData, length, body) == CChunkedBodyDecoder::kFailed)
            return Fail(m_chunked->GetError());
        m_bComplete = m_chunked->IsDone();
        return m_bComplete ? EResult::kComplete : EResult::kMore;
    }
    uint64_t qwTake = length;
    if (m_llContentLength >= 0) {
        // Bytes beyond the announced length are dropped: with length 10 and 8 already read, a
        // piece of 5 gives 2 and completes the body.
        qwTake = std::min<uint64_t>(qwTake, static_cast<uint64_t>(m_llContentLength) - m_qwBodyBytes);
    } else if (qwTake > m_qwMaxBodyBytes - m_qwBodyBytes) {
        // The whole piece is refused before anything is appended, so the count never passes the
        // limit and the subtraction above cannot wrap.
        return Fail("Reply too large");
    }
    body.append(pData, static_cast<size_t>(qwTake));
    m_qwBodyBytes += qwTake;
    m_bComplete = m_llContentLength >= 0 && m_qwBodyBytes == static_cast<uint64_t>(m_llContentLength);
    return m_bComplete ? EResult::kComplete : EResult::kMore;
}

CUpgradeReplyReader::EResult CUpgradeReplyReader::ReadEnd() {
    if (m_bFailed) return EResult::kFailed;
    if (m_bComplete) return EResult::kComplete;
    if (!m_bHeaderDone) return Fail("Bad reply header");
    // A finished chunked or counted body has already returned above, so reaching this point means
    // bytes are missing.
    if (m_chunked || m_llContentLength >= 0) return Fail("Reply cut short");
    m_bComplete = true;
    return EResult::kComplete;
}
