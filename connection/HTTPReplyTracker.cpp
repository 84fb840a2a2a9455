/*
 * Finds the end of a reply in bytes that may arrive cut at any point. Start arms the header state,
 * Feed gathers the header up to its blank line, and HandleHeader then chooses between body,
 * complete and untracked. Body bytes are only counted down, by Feed or FeedLength, not kept.
 * Complete and untracked last until the next Start, and bytes given before the first Start are
 * ignored.
 */
#include "connection/HTTPReplyTracker.h"

#include <cstring>
#include <string_view>

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (Lower(text[i]) != Lower(prefix[i])) return false;
    }
    return true;
}

// The value of a field line after its name and colon, without surrounding blanks.
std::string_view FieldValue(std::string_view line, size_t nameLength) {
    // nameLength includes the colon: 15 for "content-length:".
    std::string_view value = line.substr(nameLength);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
}

// Digits only, at most 18 of them; -1 otherwise.
int64_t ParseLength(std::string_view value) {
    // Eighteen digits stay below 10^18, so the sum below cannot overflow int64_t.
    if (value.empty() || value.size() > 18) return -1;
    int64_t llValue = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return -1;
        llValue = llValue * 10 + (c - '0');
    }
    return llValue;
}

}  // namespace

void CHTTPReplyTracker::Start(bool bHeadRequest) {
    m_eState = stHeader;
    m_bHeadRequest = bHeadRequest;
    m_strHeader.clear();
    m_llBodyLeft = 0;
}

bool CHTTPReplyTracker::Feed(const void* pData, int32_t iLength) {
    const char* p = static_cast<const char*>(pData);
    size_t left = pData != nullptr && iLength > 0 ? static_cast<size_t>(iLength) : 0;
    while (left > 0 && (m_eState == stHeader || m_eState == stBody)) {
        if (m_eState == stBody) {
            // With 10 bytes left, an offer of 4 leaves 6; an offer of 25 takes 10 and completes
            // the reply, which ends the loop.
            const size_t take = static_cast<uint64_t>(m_llBodyLeft) < left ? static_cast<size_t>(m_llBodyLeft) : left;
            m_llBodyLeft -= static_cast<int64_t>(take);
            p += take;
            left -= take;
            if (m_llBodyLeft == 0) m_eState = stComplete;
            continue;
        }
        // Header: bytes up to and including the blank line.
        const size_t before = m_strHeader.size();
        // The limit leaves room for the four bytes of the blank line, so at most 16388 bytes are
        // buffered. The piece taken may already hold body bytes.
        const size_t take = left < kMaxHeaderLength + 4 - before ? left : kMaxHeaderLength + 4 - before;
        m_strHeader.append(p, take);
        // The blank line may be split between two calls, so the search steps back three bytes:
        // with 100 bytes held it starts at 97.
        const size_t from = before >= 3 ? before - 3 : 0;
        const size_t end = m_strHeader.find("\r\n\r\n", from);
        if (end == std::string::npos) {
            if (m_strHeader.size() >= kMaxHeaderLength + 4) m_eState = stUntracked;
            p += take;
            left -= take;
            continue;
        }
        // Only the bytes up to the blank line's end are used from this call: with 10 held and the
        // blank line found at 8, that is 2. The rest goes round the loop again as body, or as the
        // next header after an interim reply.
        const size_t used = end + 4 - before;
        p += used;
        left -= used;
        m_strHeader.resize(end);
        HandleHeader();
    }
    return m_eState == stComplete;
}

bool CHTTPReplyTracker::FeedLength(int64_t llLength) {
    if (llLength <= 0) return m_eState == stComplete;
    if (m_eState == stHeader) {
        m_eState = stUntracked;  // a header is never sent as a file range: nothing here can be read
    } else if (m_eState == stBody) {
        m_llBodyLeft -= llLength < m_llBodyLeft ? llLength : m_llBodyLeft;
        if (m_llBodyLeft == 0) m_eState = stComplete;
    }
    return m_eState == stComplete;
}

void CHTTPReplyTracker::HandleHeader() {
    const std::string_view header(m_strHeader);
    // "HTTP/1.1 200 OK": the status code follows the first blank.
    const size_t blank = header.find(' ');
    int32_t iStatus = -1;
    // "HTTP/1.1 200 OK" has its blank at 8, so the code is read from 9 to 11. A missing or
    // non-numeric code leaves -1 and ends in untracked.
    if (header.substr(0, 5) == "HTTP/" && blank != std::string_view::npos && blank + 4 <= header.size()) {
        const std::string_view code = header.substr(blank + 1, 3);
        if (ParseLength(code) >= 0) iStatus = static_cast<int32_t>(ParseLength(code));
    }
    if (iStatus < 100) {
        m_eState = stUntracked;
        return;
    }
    if (iStatus < 200) {
        // Start empties m_strHeader, which the header view points into, so nothing may read the
        // view afterwards.
        Start(m_bHeadRequest);  // an interim reply: the final one follows
        return;
    }
    int64_t llLength = -1;
    bool bChunked = false;
    // Each round starts at the line break before a field. The last field has no break after it,
    // because Feed cut the header there, and so runs to the end.
    size_t at = header.find("\r\n");
    while (at != std::string_view::npos) {
        const size_t next = header.find("\r\n", at + 2);
        const std::string_view line =
            header.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
        if (StartsWithNoCase(line, "content-length:")) {
            llLength = ParseLength(FieldValue(line, 15));
            // The flag also keeps a later, readable length from making the reply countable again.
            if (llLength < 0) bChunked = true;  // not a length this tracker can trust
        } else if (StartsWithNoCase(line, "transfer-encoding:")) {
            bChunked = true;
        }
        at = next;
    }
    m_strHeader.clear();
    // This comes before the length test: a reply to HEAD may announce 500 bytes that never follow,
    // and waiting for them would never complete.
    if (m_bHeadRequest || iStatus == 204 || iStatus == 304) {
        m_eState = stComplete;
    } else if (bChunked || llLength < 0) {
        m_eState = stUntracked;
    } else {
        m_llBodyLeft = llLength;
        // A zero length completes here, since the body branch of Feed runs only when more bytes
        // arrive.
        m_eState = llLength == 0 ? stComplete : stBody;
    }
}
