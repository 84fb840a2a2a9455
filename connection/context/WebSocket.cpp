// WebSocket conversations (RFC 6455, subprotocol "qvx"): the upgrade of an HTTP request, the frame
// reader, the JSON messages of the web pages and the frame writer.
//
// Frame header: byte 0 FIN (0x80) and opcode (low 4 bits); byte 1 MASK (0x80) and a length code
// (0-125 the length, 126: a 16-bit length follows, 127: a 64-bit length follows, big-endian); then
// the 4-byte masking key when MASK is set. Byte i of a masked payload is XORed with key byte i mod 4.
#include <cstring>
#include <string_view>

#include "connection/HTTPRequestFields.h"
#include "connection/MessagingConnectionContext.h"
#include "connection/MessagingProtocolManager.h"
#include "foundation/Encodings.h"
#include "foundation/JSONObject.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "security/SHA1.h"

namespace {

constexpr int32_t kReadingHeader = 1;
constexpr int32_t kReadingPayload = 2;

constexpr uint8_t kOpContinuation = 0x0;
constexpr uint8_t kOpText = 0x1;
constexpr uint8_t kOpBinary = 0x2;
constexpr uint8_t kOpClose = 0x8;
constexpr uint8_t kOpPing = 0x9;
constexpr uint8_t kOpPong = 0xA;
constexpr uint8_t kFin = 0x80;
constexpr uint8_t kMasked = 0x80;
constexpr int32_t kMaxControlPayload = 125;

constexpr char kAcceptGUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The header length that the first two bytes announce (2 to 14).
int32_t HeaderLength(const uint8_t* pHeader) {
    const uint8_t bCode = pHeader[1] & 0x7F;
    const int32_t iLength = bCode == 126 ? 4 : (bCode == 127 ? 10 : 2);
    return iLength + ((pHeader[1] & kMasked) != 0 ? 4 : 0);
}

// The payload length of a complete header; UINT64_MAX when the 64-bit form has its top bit set.
uint64_t PayloadLength(const uint8_t* pHeader) {
    const uint8_t bCode = pHeader[1] & 0x7F;
    if (bCode < 126) return bCode;
    if (bCode == 126) return (static_cast<uint64_t>(pHeader[2]) << 8) | pHeader[3];
    uint64_t ullLength = 0;
    for (int i = 2; i < 10; ++i) ullLength = (ullLength << 8) | pHeader[i];
    return ullLength;
}

// Close status codes (RFC 6455 section 7.4).
constexpr uint16_t kCloseProtocolError = 1002;
constexpr uint16_t kCloseInvalidData = 1007;
constexpr uint16_t kCloseMessageTooBig = 1009;

// Whether `bOpcode` is one RFC 6455 defines (0-2 data, 8-10 control); the others are reserved.
bool IsKnownOpcode(uint8_t bOpcode) {
    return bOpcode <= kOpBinary || (bOpcode >= kOpClose && bOpcode <= kOpPong);
}

// A status code a peer may send in a close frame (RFC 6455 section 7.4): the defined codes that are
// not reserved for local use, and the registered and private ranges 3000-4999.
bool IsValidCloseCode(uint16_t wCode) {
    return (wCode >= 1000 && wCode <= 1003) || (wCode >= 1007 && wCode <= 1014) || (wCode >= 3000 && wCode <= 4999);
}

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequence.
bool IsValidUTF8(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        const uint8_t b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t extra;
        uint32_t value;
        uint32_t minimum;
        if (b >= 0xC2 && b <= 0xDF) {
            extra = 1, value = b & 0x1F, minimum = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2, value = b & 0x0F, minimum = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3, value = b & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        if (n - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            value = (value << 6) | (p[i + k] & 0x3F);
        }
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

bool ContainsText(const std::string& strValue, std::string_view text) {
    return strValue.find(text) != std::string::npos;
}

// "host[:port]" of an Origin value ("scheme://host[:port]"), lower case; empty when it has none.
std::string OriginAuthority(const std::string& strOrigin) {
    const size_t scheme = strOrigin.find("://");
    if (scheme == std::string::npos) return std::string();
    std::string authority = strOrigin.substr(scheme + 3);
    const size_t slash = authority.find('/');
    if (slash != std::string::npos) authority.resize(slash);
    for (char& c : authority) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return authority;
}

std::string LowerASCII(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

}  // namespace

bool CMessagingConnectionContext::UpgradeToWebSocket(bool bCheckOrigin) {
    TRACE_FRAME("MCC::UTWS");
    SWebFields& web = Web();
    if (!m_pHTTPRequest) return false;
    const SHTTPRequestFields& request = *m_pHTTPRequest;
    if (!ContainsText(request.strConnection, "Upgrade") || request.strUpgrade != "websocket" ||
        request.strWebSocketProtocol != "qvx" || request.strWebSocketKey.empty()) {
        return false;
    }
    if (bCheckOrigin && !request.strOrigin.empty() &&
        OriginAuthority(request.strOrigin) != LowerASCII(request.strHost)) {
        // A page of another site may not ride on the user's session cookie.
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
            CXMLLogMessage message(u"WebSocket upgrade refused: the origin is not this server");
            message.AddParameter(u"Origin", request.strOrigin);
            AddRemoteAddressParameter(message, true);
            message.Log(m_pLogger.Get(), kLogLevelFailure);
        }
        return false;
    }
    LogConnectionEvent(u"HTTP Protocol Upgrade to WebSocket");

    const std::string strKey = request.strWebSocketKey + kAcceptGUID;
    uint8_t abDigest[kSHA1DigestSize];
    SHA1Digest(reinterpret_cast<const uint8_t*>(strKey.data()), static_cast<uint32_t>(strKey.size()), abDigest);
    char szAccept[32] = {};
    const size_t nAccept = Base64Encode(abDigest, sizeof(abDigest), szAccept, sizeof(szAccept));

    std::string reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
    reply.append(szAccept, nAccept);
    reply += "\r\nSec-WebSocket-Protocol: qvx\r\n\r\n";
    const bool bSent = SendMessage(reply.data(), static_cast<int32_t>(reply.size()), nullptr);
    if (bSent) {
        DropHTTPRequest();
        EnterWebSocketFormat();
        web.m_bWebSocketOpcode = 0;
        web.m_strWebSocketMessage.clear();
    }
    return bSent;
}

bool CMessagingConnectionContext::ReadWebSocketConversation() {
    TRACE_FRAME("MCC::RWSC");
    SWebFields& web = Web();
    SMessageBuffer* pBuffer = &MessageBuffers()[0];
    while (m_pReader && !web.m_bWebSocketCloseSent) {
        // A frame just begun is left for the next turn once this one has handled its share.
        if (web.m_ewsfsState != kReadingPayload && m_aiWebSocketCounters[0] == 0 && m_iTurnMessagesLeft <= 0)
            return true;
        if (web.m_ewsfsState != kReadingPayload) {
            web.m_ewsfsState = kReadingHeader;
            int32_t& iHave = m_aiWebSocketCounters[0];
            const int32_t iNeed = iHave < 2 ? 2 : HeaderLength(web.m_abWebSocketHeader);
            if (iHave < iNeed) {
                const int32_t iRead = m_pReader->Read(web.m_abWebSocketHeader + iHave, iNeed - iHave, false);
                if (iRead < 1) return true;
                CountReceivedBytes(iRead);
                iHave += iRead;
                if (iHave < 2 || iHave < HeaderLength(web.m_abWebSocketHeader)) continue;
            }
            const uint64_t ullLength = PayloadLength(web.m_abWebSocketHeader);
            const uint8_t bOpcode = web.m_abWebSocketHeader[0] & 0x0F;
            const bool bControl = (bOpcode & 0x8) != 0;
            // The length is checked alone first: a 64-bit length could wrap the joined sum.
            const uint64_t ullJoined =
                bControl || ullLength > kMaxWebSocketMessageLength ? ullLength : ullLength + web.m_strWebSocketMessage.size();
            if ((bControl && ullLength > kMaxControlPayload) || ullJoined > kMaxWebSocketMessageLength) {
                if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
                    CXMLLogMessage message(u"Web Socket message too long");
                    message.AddParameter(u"Size", static_cast<int64_t>(ullJoined > INT64_MAX ? INT64_MAX : ullJoined));
                    AddRemoteAddressParameter(message, true);
                    message.Log(m_pLogger.Get(), kLogLevelFailure);
                }
                // A control frame may carry 125 bytes at most: a longer one breaks the framing rules.
                return FailWebSocket(bControl ? kCloseProtocolError : kCloseMessageTooBig, nullptr);
            }
            // Without a login (the public "/websocket") a message stays within the free allowance; with
            // one, what it holds beyond that comes from the input budget.
            if (!bControl && !ReserveInput(static_cast<int64_t>(ullJoined))) {
                const bool bBudget = IsInputTrusted();
                if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
                    CXMLLogMessage message(bBudget ? u"Input budget exhausted" : u"Web Socket message too long");
                    message.AddParameter(u"Size", static_cast<int64_t>(ullJoined));
                    message.AddParameter(u"Maximum", kFreeInputAllowance + m_llInputReserved);
                    AddRemoteAddressParameter(message, true);
                    message.Log(m_pLogger.Get(), kLogLevelFailure);
                }
                ReleaseInput();
                return FailWebSocket(kCloseMessageTooBig, nullptr);
            }
            if (const char16_t* wszBroken = CheckWebSocketFrameHeader()) return FailWebSocket(kCloseProtocolError, wszBroken);
            if ((web.m_abWebSocketHeader[1] & kMasked) != 0) {
                std::memcpy(web.m_abWebSocketMask, web.m_abWebSocketHeader + iHave - 4, 4);
            } else {
                std::memset(web.m_abWebSocketMask, 0, 4);
            }
            m_aiWebSocketCounters[1] = static_cast<int32_t>(ullLength);
            m_aiWebSocketCounters[0] = 0;
            web.m_ewsfsState = kReadingPayload;
            LeaveNearDisconnectionTCP();
            if (pBuffer->mbRaw.EnsureSize(ullLength > 14 ? static_cast<uint32_t>(ullLength) : 14) == nullptr) {
                CloseConnection();
                return false;
            }
        }
        int32_t& iHave = m_aiWebSocketCounters[0];
        const int32_t iLength = m_aiWebSocketCounters[1];
        if (iHave < iLength) {
            const int32_t iRead = m_pReader->Read(pBuffer->mbRaw.GetData() + iHave, iLength - iHave, false);
            if (iRead < 1) return true;
            CountReceivedBytes(iRead);
            iHave += iRead;
            if (iHave < iLength) continue;
        }
        uint8_t* pPayload = pBuffer->mbRaw.GetData();
        for (int32_t i = 0; i < iLength; ++i) pPayload[i] ^= web.m_abWebSocketMask[i & 3];
        web.m_ewsfsState = kReadingHeader;
        m_aiWebSocketCounters[0] = 0;
        LeaveNearDisconnectionTCP();
        --m_iTurnMessagesLeft;

        const uint8_t bOpcode = web.m_abWebSocketHeader[0] & 0x0F;
        const bool bFinal = (web.m_abWebSocketHeader[0] & kFin) != 0;
        switch (bOpcode) {
            case kOpPing:
                SendWebSocketFrame(kOpPong, pPayload, iLength);
                break;
            case kOpPong:
                break;
            case kOpClose: {
                // A status code, when present, is two bytes, one a peer may send, followed by UTF-8.
                const uint16_t wCode = iLength >= 2 ? static_cast<uint16_t>(pPayload[0] << 8 | pPayload[1]) : 0;
                if (iLength == 1 || (iLength >= 2 && !IsValidCloseCode(wCode)))
                    return FailWebSocket(kCloseProtocolError, u"invalid close status");
                if (iLength > 2 && !IsValidUTF8(pPayload + 2, static_cast<size_t>(iLength - 2)))
                    return FailWebSocket(kCloseInvalidData, u"close reason is not UTF-8");
                LogConnectionEvent(u"WebSocket closed by the peer");
                // Echo the status code (none when the peer sent none) and end the conversation.
                return EndWebSocket(pPayload, iLength >= 2 ? 2 : 0);
            }
            case kOpText:
            case kOpBinary:
            case kOpContinuation: {
                if (bFinal) ReleaseInput();  // the message is whole: handled below, then dropped
                if (bOpcode != kOpContinuation) {
                    web.m_bWebSocketOpcode = bOpcode;
                    web.m_strWebSocketMessage.clear();
                }
                if (bFinal && web.m_strWebSocketMessage.empty()) {
                    const bool bText = web.m_bWebSocketOpcode == kOpText;
                    web.m_bWebSocketOpcode = 0;
                    if (bText && !IsValidUTF8(pPayload, static_cast<size_t>(iLength)))
                        return FailWebSocket(kCloseInvalidData, u"text message is not UTF-8");
                    if (bText) HandleWebSocketMessage(pPayload, iLength);
                    break;
                }
                web.m_strWebSocketMessage.append(reinterpret_cast<const char*>(pPayload), static_cast<size_t>(iLength));
                if (bFinal) {
                    std::string message;
                    message.swap(web.m_strWebSocketMessage);
                    const bool bText = web.m_bWebSocketOpcode == kOpText;
                    web.m_bWebSocketOpcode = 0;
                    const uint8_t* pMessage = reinterpret_cast<const uint8_t*>(message.data());
                    if (bText && !IsValidUTF8(pMessage, message.size()))
                        return FailWebSocket(kCloseInvalidData, u"text message is not UTF-8");
                    if (bText) HandleWebSocketMessage(pMessage, static_cast<int32_t>(message.size()));
                }
                break;
            }
            default:
                break;  // refused with the header (CheckWebSocketFrameHeader)
        }
        if (iLength > 65536) pBuffer->mbRaw.EnsureSize(14);  // large payloads do not keep their block
    }
    return false;
}

const char16_t* CMessagingConnectionContext::CheckWebSocketFrameHeader() const {
    // The reader that read the header made these fields; without them no header was read.
    const SWebFields* pWeb = m_web.Peek();
    if (pWeb == nullptr) return u"no frame header";
    const SWebFields& web = *pWeb;
    const uint8_t b0 = web.m_abWebSocketHeader[0];
    const uint8_t bOpcode = b0 & 0x0F;
    if ((b0 & 0x70) != 0) return u"reserved bits set";  // no extension was agreed
    if ((web.m_abWebSocketHeader[1] & kMasked) == 0) return u"unmasked client frame";
    if (!IsKnownOpcode(bOpcode)) return u"reserved opcode";
    if ((bOpcode & 0x8) != 0 && (b0 & kFin) == 0) return u"fragmented control frame";
    if (bOpcode == kOpContinuation && web.m_bWebSocketOpcode == 0) return u"continuation without a message";
    if ((bOpcode == kOpText || bOpcode == kOpBinary) && web.m_bWebSocketOpcode != 0)
        return u"new message inside a fragmented one";
    return nullptr;
}

bool CMessagingConnectionContext::FailWebSocket(uint16_t wCode, const char16_t* wszReason) {
    TRACE_FRAME("MCC::FWS");
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
        CXMLLogMessage message(u"WebSocket closed for a protocol error");
        message.AddParameter(u"Code", static_cast<int32_t>(wCode));
        if (wszReason != nullptr) message.AddParameter(u"Reason", wszReason);
        AddRemoteAddressParameter(message, true);
        message.Log(m_pLogger.Get(), kLogLevelFailure);
    }
    const uint8_t abStatus[2] = {static_cast<uint8_t>(wCode >> 8), static_cast<uint8_t>(wCode)};
    return EndWebSocket(abStatus, 2);
}

bool CMessagingConnectionContext::EndWebSocket(const uint8_t* pStatus, int32_t iStatusLength) {
    TRACE_FRAME("MCC::EWS");
    SWebFields& web = Web();
    SendWebSocketFrame(kOpClose, pStatus, iStatusLength);
    web.m_bWebSocketCloseSent = true;
    web.m_bWebSocketOpcode = 0;
    web.m_strWebSocketMessage.clear();
    // The close frame may wait in the queue behind other frames, and closing the connection drops what
    // is queued: it closes once its output is out (the refused-input mark does exactly that), or now
    // when nothing waits.
    web.m_bHTTPRefused = true;
    if (GetCurrentWriteQueueLength() == 0) CloseConnection();
    return false;
}

bool CMessagingConnectionContext::HandleWebSocketMessage(const uint8_t* pData, int32_t iLength) {
    TRACE_FRAME("MCC::HWSM");
    SWebFields& web = Web();
    CJSONObjectPtr message;
    if (pData == nullptr || iLength < 0 ||
        !message.ParseUTF8(std::string_view(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength)))) {
        return false;
    }
    std::string strType;
    if (!message.GetMemberUTF8(u"MessageType", strType)) return true;

    if (strType == "qvx:CookieMonitorIdentification") {
        std::string strCookie;
        if (!message.GetMemberUTF8(u"CookieValue", strCookie)) return false;
        CStickyPtr<IMessagingProtocolManager> manager = m_pmpmProtocol;
        const bool bAccepted = manager && !strCookie.empty() && manager->IdentifyMonitorByCookie(this, strCookie);
        std::u16string wstrUser;
        CStickyPtr<IConversationMonitorChannel> channel;
        if (bAccepted && GetMonitorChannel(channel) != nullptr && channel->GetActiveUserName(wstrUser) &&
            !wstrUser.empty()) {
            CJSONObjectPtr welcome = CJSONObjectPtr::Create();
            welcome.SetMemberString(u"MessageType", u"Welcome");
            welcome.SetMemberString(u"User", wstrUser);
            SendWebSocketJSON(welcome);
            if (!web.m_bWebSocketWelcomed) {
                web.m_bWebSocketWelcomed = true;
                std::vector<std::string> texts;
                if (manager->BuildConnectionMessages(this, &texts)) {
                    for (const std::string& text : texts) {
                        SendMessageByFormat(text.data(), static_cast<int32_t>(text.size()), nullptr, 0);
                    }
                }
            }
            return true;
        }
        CJSONObjectPtr rejected = CJSONObjectPtr::Create();
        rejected.SetMemberString(u"MessageType", u"Cookie-Rejected");
        SendWebSocketJSON(rejected);
        return false;
    }
    if (strType == "qvx:Alive") {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelDetail)) {
            CXMLLogMessage log(u"WebSocket Client is alive!");
            AddRemoteAddressParameter(log, true);
            log.Log(m_pLogger.Get(), kLogLevelDetail);
        }
    }
    return true;
}

bool CMessagingConnectionContext::SendWebSocketAliveMessage() {
    TRACE_FRAME("MCC::SWSAM");
    CJSONObjectPtr alive = CJSONObjectPtr::Create();
    alive.SetMemberString(u"MessageType", u"qvx:Alive");
    return SendWebSocketJSON(alive);
}

bool CMessagingConnectionContext::SendWebSocketJSON(const CJSONObjectPtr& value) {
    if (m_cfConnectionFormat != cfWebSocket || !value) return false;
    std::string text;
    value.ToUTF8(text);
    return SendWebSocketFrame(kOpText, text.data(), static_cast<int32_t>(text.size()));
}

bool CMessagingConnectionContext::SendWebSocketFrame(int32_t iOpcode, const void* pData, int32_t iLength) {
    TRACE_FRAME("MCC::SWSF");
    if (iLength < 0 || (iLength > 0 && pData == nullptr)) return false;
    std::string frame;
    frame.reserve(static_cast<size_t>(iLength) + 10);
    frame.push_back(static_cast<char>(kFin | (iOpcode & 0x0F)));
    if (iLength < 126) {
        frame.push_back(static_cast<char>(iLength));
    } else if (iLength < 65536) {
        frame.push_back(static_cast<char>(126));
        frame.push_back(static_cast<char>(iLength >> 8));
        frame.push_back(static_cast<char>(iLength));
    } else {
        frame.push_back(static_cast<char>(127));
        const uint64_t ullLength = static_cast<uint64_t>(iLength);
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(ullLength >> shift));
    }
    if (iLength > 0) frame.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    return SendMessage(frame.data(), static_cast<int32_t>(frame.size()), nullptr);
}
