// The HTTP and RTSP reply and client-request builders, and the request accessors the web-server
// extensions read. Each builder formats its text in a private buffer and makes one SendMessage call.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"

namespace {

// Builds HTTP and RTSP messages as text and hands them to SendMessage, both for answers on the
// server side and for requests on the client side. The text comes from Format, whose empty result
// means failure, so a sender then returns false with nothing sent. The RTSP senders share one
// sequence number in the web fields: requests advance it and answers repeat it. The HTTP client
// requests record in m_pHTTPRequest what kind of answer is due before they send. The accessors at
// the end read the web fields and m_pHTTPRequest, and cope with a connection that has no request
// yet.
constexpr const char* kNoCacheHeaders =
    "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n";
// Both limits count the terminating zero, so a request may have at most 299 characters. The HEAD
// request has 27 fixed ones, which leaves 272 for the host.
constexpr size_t kClientRequestBufferSize = 300;
constexpr size_t kStatusPageBufferSize = 500;
// Bodies up to this size leave in the same write as their header (one copy of the body).
constexpr int64_t kMaxGatheredBody = 64 * 1024;

// `text` as HTML text: markup characters are shown, not interpreted.
std::string EscapeStatusText(const std::u16string& text) {
    // Working byte by byte is right for UTF-8: the five escaped characters are ASCII, and no byte
    // of a multi-byte character has such a value. The single pass also keeps the & of an entity
    // just written from being escaped again.
    std::string escaped;
    for (char c : WideToUTF8(text)) {
        switch (c) {
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '&': escaped += "&amp;"; break;
            case '\'': escaped += "&#39;"; break;
            case '"': escaped += "&quot;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}
constexpr const char* kServerVersion = "6.6.0.0";

// printf-style formatting into a string; empty when the text would not fit `capacity` bytes (0: any).
template <class... Args>
std::string Format(size_t capacity, const char* szFormat, Args... args) {
    // The first pass only measures. Arguments for %s must not be null, which is why the callers
    // put an empty string in place of a null pointer.
    const int iLength = std::snprintf(nullptr, 0, szFormat, args...);
    if (iLength < 0 || (capacity != 0 && static_cast<size_t>(iLength) >= capacity)) return std::string();
    // snprintf also writes a terminating zero, so the string is made one longer for the second
    // pass and that zero is removed afterwards; otherwise it would be sent with the message.
    std::string text(static_cast<size_t>(iLength) + 1, '\0');
    std::snprintf(text.data(), text.size(), szFormat, args...);
    text.pop_back();
    return text;
}

}  // namespace

bool CMessagingConnectionContext::SendHTTPTextReply(int32_t iCode, const char* szText) {
    TRACE_FRAME("MCC::SHTR");
    if (szText == nullptr) szText = "";
    const int32_t iTextLength = static_cast<int32_t>(std::strlen(szText));
    // The body is the text plus a closing line break, so the announced length is two more than the
    // text: "OK" gives 4. Changing the end of the format means changing this sum too.
    const std::string text =
        Format(0, "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s\r\n", iCode, szText,
               iTextLength + 2, szText);
    return !text.empty() && SendMessage(text.data(), static_cast<int32_t>(text.size()), nullptr);
}

// The text goes into the status line only; the answer has no body and says so with a zero length.
bool CMessagingConnectionContext::SendRTSPReply(int32_t iCode, const char* szText) {
    TRACE_FRAME("MCC::SRR");
    // The request's CSeq: players match an answer to its request by it (GStreamer cannot read an
    // answer without one).
    const std::string text = Format(0, "RTSP/1.0 %d %s\r\nCSeq: %d\r\nContent-Length: 0\r\n\r\n", iCode,
                                    szText ? szText : "", Web().m_iRTSPSequence);
    return !text.empty() && SendMessage(text.data(), static_cast<int32_t>(text.size()), nullptr);
}

namespace {

std::string ContentHeader(const char* szContentType, bool bCacheable, int64_t llLength) {
    // kNoCacheHeaders ends with its own line break, so the last one in the format makes the blank
    // line that ends the header, whether or not those lines are present.
    return Format(0, "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %lld\r\n%s\r\n",
                  szContentType ? szContentType : "", static_cast<long long>(llLength), bCacheable ? "" : kNoCacheHeaders);
}

}  // namespace

bool CMessagingConnectionContext::SendHTTPContentHeader(const char* szContentType, bool bCacheable, int64_t llLength) {
    TRACE_FRAME("MCC::SHCH");
    const std::string text = ContentHeader(szContentType, bCacheable, llLength);
    return !text.empty() && SendMessage(text.data(), static_cast<int32_t>(text.size()), nullptr);
}

// When bSendBody is false, as an answer to HEAD needs, the header still announces the full
// llLength but no body follows. The same happens for a null body.
bool CMessagingConnectionContext::SendHTTPContent(const char* szContentType, bool bCacheable, const void* pBody,
                                                  int64_t llLength, bool bSendBody) {
    TRACE_FRAME("MCC::SHC");
    if (pBody == nullptr || !bSendBody || llLength <= 0)
        return SendHTTPContentHeader(szContentType, bCacheable, llLength);
    // The header and the body leave in one write (one segment for a small reply), as one block of the
    // connection's queue; a body too large for one block goes after the header on its own.
    std::string text = ContentHeader(szContentType, bCacheable, llLength);
    if (text.empty()) return false;
    if (llLength > kMaxGatheredBody) {
        // SendMessage takes a 32-bit length, so a longer body is refused before the header leaves;
        // a header sent first would promise a body that never comes. If the second call fails, the
        // header has already been handed over.
        if (llLength > INT32_MAX || !SendMessage(text.data(), static_cast<int32_t>(text.size()), nullptr)) return false;
        return SendMessage(pBody, static_cast<int32_t>(llLength), nullptr);
    }
    text.append(static_cast<const char*>(pBody), static_cast<size_t>(llLength));
    return SendMessage(text.data(), static_cast<int32_t>(text.size()), nullptr);
}

// szExtraHeaders holds complete header lines, each with its line break, because the format adds
// only the blank line after them. The Session line is left out while the session number is 0.
bool CMessagingConnectionContext::SendRTSPResponse(const char* szExtraHeaders) {
    TRACE_FRAME("MCC::SRRs");
    SWebFields& web = Web();
    const std::string session = web.m_iRTSPSession != 0 ? Format(0, "Session: %d\r\n", web.m_iRTSPSession) : std::string();
    const std::string text = Format(0, "RTSP/1.0 200 OK\r\nCSeq: %d\r\n%s%s\r\n", web.m_iRTSPSequence, session.c_str(),
                                    szExtraHeaders ? szExtraHeaders : "");
    return !text.empty() && SendMessage(text.data(), static_cast<int32_t>(text.size()), nullptr);
}

bool CMessagingConnectionContext::SendRTSPContent(const char* szFirstLine, const char* szContentType,
                                                  const void* pContent, int32_t iLength) {
    TRACE_FRAME("MCC::SRC");
    SWebFields& web = Web();
    // Checked before the sequence number moves, so a refused call does not use one up. A null
    // pContent is accepted only with length 0.
    if (iLength < 0 || (iLength > 0 && pContent == nullptr)) return false;
    // A client is sending a new request, which needs a fresh number; a server is answering and
    // must repeat the number stored from the request. With 4 stored, a client sends 5 and a server
    // sends 4.
    if (!m_bServerSide) ++web.m_iRTSPSequence;
    std::string text = Format(0, "%s\r\nCSeq: %d\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n",
                              szFirstLine ? szFirstLine : "", web.m_iRTSPSequence, szContentType ? szContentType : "",
                              iLength);
    if (text.empty()) return false;
    text.append(static_cast<const char*>(pContent), static_cast<size_t>(iLength));
    return SendMessage(text.data(), static_cast<int32_t>(text.size()), nullptr);
}

bool CMessagingConnectionContext::SendRTSPOptionsRequest() {
    TRACE_FRAME("MCC::SROR");
    SWebFields& web = Web();
    // Advanced without looking at the side, unlike in SendRTSPContent, because this message is
    // always a request.
    ++web.m_iRTSPSequence;
    const std::string text = Format(0, "OPTIONS * RTSP/1.0\r\nCSeq: %d\r\n\r\n", web.m_iRTSPSequence);
    return !text.empty() && SendMessage(text.data(), static_cast<int32_t>(text.size()), nullptr);
}

bool CMessagingConnectionContext::SendHTTPHeadRequest() {
    TRACE_FRAME("MCC::SHHR");
    const std::string text =
        Format(kClientRequestBufferSize, "HEAD / HTTP/1.1\r\nHost: %s\r\n\r\n", Web().m_strTargetHost.c_str());
    if (text.empty()) return false;
    if (!m_pHTTPRequest) m_pHTTPRequest = std::make_unique<SHTTPRequestFields>();
    // An answer to HEAD may state a Content-Length though no body follows. The flag is set before
    // sending, so it is in place by the time an answer can arrive; a request too long to format
    // leaves it untouched.
    m_pHTTPRequest->bReadBody = false;
    return SendMessage(text.data(), static_cast<int32_t>(text.size()), nullptr);
}

bool CMessagingConnectionContext::SendCheckStateRequest() {
    TRACE_FRAME("MCC::SCSR");
    const std::string text = Format(kClientRequestBufferSize,
                                    "GET /commonapi/checkstate HTTP/1.1\r\nHost: %s\r\nAccept: text/plain\r\n\r\n",
                                    Web().m_strTargetHost.c_str());
    if (text.empty()) return false;
    if (!m_pHTTPRequest) m_pHTTPRequest = std::make_unique<SHTTPRequestFields>();
    // Marks the request as the state check before it is sent, so the mark is there when the answer
    // comes.
    m_pHTTPRequest->eClientRequest = SHTTPRequestFields::crCheckState;
    return SendMessage(text.data(), static_cast<int32_t>(text.size()), nullptr);
}

bool CMessagingConnectionContext::SendStatusPage(bool bSendBody) {
    TRACE_FRAME("MCC::SSP");
    IHTTPRequestRouter* pRouter = GetHTTPRouter();
    if (pRouter == nullptr) return false;
    // The name is configured text: markup characters in it are shown, not interpreted.
    const std::string strName = EscapeStatusText(pRouter->GetServerName());
    // Parts of the server that do not work, one row each (texts of the program, escaped all the same).
    std::string strNotices;
    for (const std::u16string& notice : pRouter->GetStatusNotices(this))
        strNotices += "<tr><th>Not working</th><td>" + EscapeStatusText(notice) + "</td></tr>";
    const int64_t llSeconds = pRouter->GetClockSeconds();
    // Clamped to 0 through INT32_MAX so that the value fits the %d conversions below. 59 gives "59
    // seconds" and 125 gives "2 minutes and 5 seconds"; there is no unit above minutes.
    const int32_t iSeconds = llSeconds < 0 ? 0 : llSeconds > INT32_MAX ? INT32_MAX : static_cast<int32_t>(llSeconds);
    const std::string strUpTime = iSeconds >= 60 ? Format(0, "%d minutes and %d seconds", iSeconds / 60, iSeconds % 60)
                                                 : Format(0, "%d seconds", iSeconds);
    std::string strAddress;
    GetRemoteAddressText(strAddress);
    // The size limit covers the page without its notices, and the name counts twice because it is
    // both title and heading. A page over the limit is not cut: the call returns false.
    std::string page = Format(
        kStatusPageBufferSize,
        "<html><head><title>%s</title><meta http-equiv='refresh' content='50'/></head><body><h1><u>%s</u></h1><br/>"
        "<table border='1'><tr><th>Version</th><td>%s</td></tr><tr><th>Up time</th><td>%s</td></tr><tr><th>Your "
        "address</th><td>%s</td></tr></table></body></html>",
        strName.c_str(), strName.c_str(), kServerVersion, strUpTime.c_str(), strAddress.c_str());
    if (page.empty()) return false;
    // The notice rows go in after formatting, so their length does not count against the page
    // limit. They land just before the end of the table, as its last rows.
    const size_t tableEnd = page.rfind("</table>");
    if (!strNotices.empty() && tableEnd != std::string::npos) page.insert(tableEnd, strNotices);
    return SendHTTPContent("text/html", true, page.data(), static_cast<int64_t>(page.size()), bSendBody);
}

bool CMessagingConnectionContext::SendRawData(const void* pData, int32_t iLength) {
    return SendMessage(pData, iLength, nullptr);
}

// With bCreate false nothing is created, and null means no entry for pKey. With it true a missing
// entry starts at 0. The result points at the stored value itself, so the caller changes it by
// writing through the pointer, and a stored 0 differs from a null result.
uintptr_t* CMessagingConnectionContext::GetConnectionData(const void* pKey, bool bCreate) {
    TRACE_FRAME("MCC::GCD");
    SWebFields* pWeb = bCreate ? &Web() : m_web.Peek();
    if (pWeb == nullptr) return nullptr;
    auto found = pWeb->m_mapConnectionData.find(pKey);
    if (found != pWeb->m_mapConnectionData.end()) return &found->second;
    if (!bCreate) return nullptr;
    return &pWeb->m_mapConnectionData.emplace(pKey, 0).first->second;
}

const std::string& CMessagingConnectionContext::GetRequestURL() const {
    return m_web.PeekField(&SWebFields::m_strRequestURL);
}

const std::u16string& CMessagingConnectionContext::GetClientSoftwareName() const {
    return m_web.PeekField(&SWebFields::m_wstrClientSoftwareName);
}

const std::u16string& CMessagingConnectionContext::GetClientSoftwareVersion() const {
    return m_web.PeekField(&SWebFields::m_wstrClientSoftwareVersion);
}

// Null means there are no request fields at all; an empty string means the field is empty. The
// pointer leads into the stored string, so it must not be kept once that string changes or the
// request fields go. The authorization and cookie accessors work the same way.
const char* CMessagingConnectionContext::GetRequestHost() {
    return m_pHTTPRequest ? m_pHTTPRequest->strHost.c_str() : nullptr;
}

const char* CMessagingConnectionContext::GetRequestAuthorization() {
    return m_pHTTPRequest ? m_pHTTPRequest->strAuthorization.c_str() : nullptr;
}

const char* CMessagingConnectionContext::GetRequestCookie() {
    return m_pHTTPRequest ? m_pHTTPRequest->strCookie.c_str() : nullptr;
}

const char* CMessagingConnectionContext::GetRequestContentType() {
    return m_pHTTPRequest ? m_pHTTPRequest->strBoundary.c_str() : nullptr;
}

SHTTPByteRange CMessagingConnectionContext::GetRequestByteRange() {
    TRACE_FRAME("MCC::GRBR");
    // Without a Range field the caller gets a default-constructed range.
    if (!m_pHTTPRequest || m_pHTTPRequest->strRange.empty()) return SHTTPByteRange();
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelDetail)) {
        CXMLLogMessage message(u"HTTP range request");
        message.AddParameter(u"Range", m_pHTTPRequest->strRange);
        message.Log(m_pLogger.Get(), kLogLevelDetail);
    }
    SHTTPByteRange range = ParseByteRangeField(m_pHTTPRequest->strRange);
    // Set after parsing, since the flag is kept apart from the range text and the parse result
    // fills the whole structure.
    range.bIfRange = m_pHTTPRequest->bIfRange;
    return range;
}

bool CMessagingConnectionContext::GetRequestRange(int64_t* pllFirst, int64_t* pllLength) {
    TRACE_FRAME("MCC::GRR");
    int64_t llFirst = 0, llLength = 0;
    const bool bRange = m_pHTTPRequest && ParseRequestRange(m_pHTTPRequest->strRange, &llFirst, &llLength);
    if (bRange && IsLogLevelEnabled(m_pLogger.Get(), kLogLevelDetail)) {
        CXMLLogMessage message(u"HTTP range request");
        // Logs the text without its first six characters. substr throws if the string is shorter
        // than that, so this must stay behind the check that the range was parsed.
        message.AddParameter(u"Range", m_pHTTPRequest->strRange.substr(6));
        message.Log(m_pLogger.Get(), kLogLevelDetail);
    }
    // Either output pointer may be null. Both values are written even when the result is false,
    // and are 0 when there is no request, so the caller must go by the return value.
    if (pllFirst) *pllFirst = llFirst;
    if (pllLength) *pllLength = llLength;
    return bRange;
}
