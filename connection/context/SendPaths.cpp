// The send paths above the raw send: the output stream buffer of guest streams, XML records, the small
// HTML pages, and the log records of sent and received messages.
#include <cstdio>
#include <cstring>
#include <string>

#include "connection/CredentialRedaction.h"
#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"
#include "records/XMLAble.h"

namespace {

// Markup characters of a text shown in a page or an attribute are shown, not interpreted: the texts
// of the error and redirect pages may carry parts of a request.
std::string EscapeHTML(const char* szText) {
    std::string out;
    // A null text is read as an empty one, so the pages can be built without a check by their
    // callers.
    for (const char* p = szText ? szText : ""; *p != '\0'; ++p) {
        switch (*p) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            // Text that is already escaped is escaped again: "&lt;" comes out as "&amp;lt;", so
            // the reader sees exactly the characters passed in.
            case '&':
                out += "&amp;";
                break;
            case '\'':
                // Both kinds of quote are replaced because the redirect page puts its URL inside
                // an attribute in single quotes; a bare quote would end that attribute early.
                out += "&#39;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += *p;
        }
    }
    return out;
}

// The value of the first qvx:Type="..." attribute of a message text; empty when none.
std::u16string FindMessageType(const std::string& text) {
    // The opening quote belongs to the searched text, so the value starts right behind the match.
    // In <item qvx:Type="abc"> the match is at 6, the value starts at 16 and the closing quote is
    // at 19, which gives abc.
    static constexpr const char* kAttribute = "qvx:Type=\"";
    const size_t start = text.find(kAttribute);
    if (start == std::string::npos) return std::u16string();
    const size_t valueStart = start + std::strlen(kAttribute);
    const size_t end = text.find('"', valueStart);
    // A value without its closing quote counts as no type at all.
    if (end == std::string::npos) return std::u16string();
    return UTF8ToWide(text.substr(valueStart, end - valueStart));
}

// The one %s takes text that has gone through EscapeHTML. It is passed as an argument and never as
// the format, so percent signs in it stay plain characters.
constexpr const char* kErrorPage =
    "<html><head><title>Error</title></head><body><p style='text-align:center;color:red;'><h1>Error: "
    "%s</h1></p></body></html>";
// The arguments must come in this order: the seconds as an int, then the escaped URL.
constexpr const char* kRedirectPage =
    "<html><head><title>Redirect</title><meta http-equiv='refresh' content='%d;url=%s'/></head><body>"
    "<p>Redirecting</p></body></html>";

}  // namespace

// Null ends the sharing. The old buffer's holder is declared before the lock and so destroyed
// after it: a final release never runs under m_mutexSend. The flag mirrors the pointer, which lets
// WriteSharedOutput skip the lock when nothing is shared.
void CMessagingConnectionContext::SetOutputStreamBuffer(CSafeStreamBuffer* pBuffer) {
    CStickyPtr<CSafeStreamBuffer> old;
    CMutualExclusionLock lock(m_mutexSend);
    old = std::move(m_pOutputBuffer);
    m_pOutputBuffer = pBuffer;
    m_bSharesOutput.store(pBuffer != nullptr, std::memory_order_release);
}

int32_t CMessagingConnectionContext::WriteSharedOutput(const void* pData, int32_t iLength) {
    if (pData == nullptr || iLength < 1 || !m_bSharesOutput.load(std::memory_order_acquire))
        return IMessagingProtocolManager::soNotShared;
    CStickyPtr<IMessagingProtocolManager> manager;
    {
        CMutualExclusionLock lock(m_mutexSend);
        // The flag was read without the lock and the buffer may have been taken away since, so the
        // pointer decides.
        if (!m_pOutputBuffer) return IMessagingProtocolManager::soNotShared;
        manager = m_pmpmProtocol;
    }
    // Outside the send lock: the manager takes the guest's locks, which come before it.
    return manager ? manager->WriteSharedOutput(this, pData, iLength) : IMessagingProtocolManager::soNotShared;
}

// Tries three routes in order: the output shared through the manager, this context's own buffer if
// it is open, and SendMessage. On the first two the handler is called before this method returns;
// on the last it is handed on.
bool CMessagingConnectionContext::SendOrBufferMessage(const void* pData, int32_t iLength,
                                                      IDataTransportHandler* pHandler) {
    TRACE_FRAME("MCC::SOBM");
    const int32_t iShared = WriteSharedOutput(pData, iLength);
    if (iShared != IMessagingProtocolManager::soNotShared) {
        // Once the manager has answered for the shared output, a failure is final. The other
        // routes are not tried, and the handler is not called.
        if (iShared != IMessagingProtocolManager::soWritten) return false;
        if (pHandler != nullptr) pHandler->HandleTransportData(pData, iLength, 0);
        return true;
    }
    CStickyPtr<CSafeStreamBuffer> buffer;
    {
        CMutualExclusionLock lock(m_mutexSend);
        buffer = m_pOutputBuffer;
    }
    if (!buffer || !buffer->IsOpen()) return SendMessage(pData, iLength, pHandler);
    if (pData == nullptr || iLength < 1) return false;
    // The local holder keeps the buffer alive although the send lock is no longer held. The data
    // is copied into the block, so the caller may reuse pData after the return.
    uint8_t* pBlock = buffer->AllocateBlock(iLength);
    if (pBlock == nullptr) return false;
    std::memcpy(pBlock, pData, static_cast<size_t>(iLength));
    if (!buffer->CommitWriteBlock(pBlock, iLength)) return false;
    if (pHandler != nullptr) pHandler->HandleTransportData(pData, iLength, 0);
    return true;
}

// Returns the number of bytes the sender took, or 0. A missing sender is also told to the handler,
// with length 0 and kNoPacketsSender; null or empty data only gives 0.
int32_t CMessagingConnectionContext::SendThroughPacketSender(const void* pData, int32_t iLength,
                                                             IDataTransportHandler* pHandler) {
    TRACE_FRAME("MCC::STPS");
    static constexpr int32_t kNoPacketsSender = -798;
    CStickyPtr<IPacketsSender> sender;
    if (!GetDatagramSender(sender)) {
        LogXMLTextIfLevel(m_pLogger.Get(), kLogLevelNormal,
                          u"Packet sending failed - missing packet sender object!");
        if (pHandler != nullptr) pHandler->HandleTransportData(pData, 0, kNoPacketsSender);
        return 0;
    }
    if (pData == nullptr || iLength < 1) return 0;
    if (pHandler == nullptr && (m_dwInterfaceOptionFlags & kOptionCopyPacketSends) != 0) {
        // There is one copy buffer, so the claim must succeed before it is touched. A second send
        // during an unfinished one is rejected instead of overwriting its bytes.
        if (!ClaimTransportSource(tsPacketSend)) {
            if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
                CXMLLogMessage message(u"Packet sending rejected - busy");
                message.AddParameter(u"Current-Source", GetTransportSource());
                message.Log(m_pLogger.Get(), kLogLevelNormal);
            }
            return 0;
        }
        uint8_t* pCopy = MessageBuffers()[1].mbCopy.EnsureSize(static_cast<uint32_t>(iLength));
        if (pCopy == nullptr) {
            // Nothing went to the sender, so no completion will come: the mark is given back here.
            m_iTransportSource.store(tsNone, std::memory_order_release);
            return 0;
        }
        std::memcpy(pCopy, pData, static_cast<size_t>(iLength));
        pData = pCopy;
        pHandler = this;
        AddRef();  // dropped by HandleTransportData: the sender tells its handler whatever the outcome
    }
    // The extra reference has to exist before this call, in case the completion arrives before
    // Send returns.
    const int32_t iSent = sender->Send(pData, iLength, pHandler, 0);
    // Only a complete send enters the counters. If 100 of 200 bytes go out, 100 is returned but
    // nothing is counted.
    if (iSent == iLength) {
        ++m_dwPacketsSentThroughSender;
        CMutualExclusionLock lock(m_mutexSend);
        m_tcSend.Add(iLength + kDatagramCountOverhead);
    }
    return iSent > 0 ? iSent : 0;
}

bool CMessagingConnectionContext::SendXMLMessage(IXMLAble& record, uint32_t dwFlags) {
    TRACE_FRAME("MCC::SXMLM");
    CStickyPtr<IMessagingProtocolManager> manager = m_pmpmProtocol;
    std::string text;
    // The length is passed on as an int32_t, so a longer text is refused before the cast.
    if (!manager || !manager->PrepareMessageText(record, &text) || text.empty() ||
        text.size() > static_cast<size_t>(INT32_MAX))
        return false;
    // Recorded before the send, so a message whose send fails has been recorded too.
    RecordSentMessage(text);
    const bool bSent = SendMessageByFormat(text.data(), static_cast<int32_t>(text.size()), nullptr, dwFlags);
    LogSentMessage(text, FindMessageType(text), bSent);
    return bSent;
}

bool CMessagingConnectionContext::SendHTTPErrorPage(const char* szText, bool bSendBody) {
    TRACE_FRAME("MCC::SHEP");
    const std::string text = EscapeHTML(szText);
    // The 20 spare bytes cover the terminator that snprintf writes; the two characters of %s are
    // replaced and add to the room.
    std::string page(std::strlen(kErrorPage) + text.size() + 20, '\0');
    const int iLength = std::snprintf(page.data(), page.size(), kErrorPage, text.c_str());
    if (iLength < 0 || static_cast<size_t>(iLength) >= page.size()) return false;
    // Cuts off the unused zero bytes, which would otherwise be sent as part of the page.
    page.resize(static_cast<size_t>(iLength));
    return SendHTTPContent("text/html", false, page.data(), static_cast<int64_t>(page.size()), bSendBody);
}

bool CMessagingConnectionContext::SendHTTPRedirectPage(int32_t iSeconds, const char* szURL, bool bSendBody) {
    TRACE_FRAME("MCC::SHRP");
    const std::string url = EscapeHTML(szURL);
    // The number needs at most 11 characters ("-2147483648") and the terminator one. The two
    // placeholders give back 4, so 8 of the 20 spare bytes are used at most.
    std::string page(std::strlen(kRedirectPage) + url.size() + 20, '\0');
    const int iLength = std::snprintf(page.data(), page.size(), kRedirectPage, iSeconds, url.c_str());
    if (iLength < 0 || static_cast<size_t>(iLength) >= page.size()) return false;
    page.resize(static_cast<size_t>(iLength));
    return SendHTTPContent("text/html", false, page.data(), static_cast<int64_t>(page.size()), bSendBody);
}

// The level is checked first, so no text is redacted or converted for a record nobody keeps. The
// type comes from the parsed element here, while sent messages have theirs searched in the text.
void CMessagingConnectionContext::LogReceivedMessage(const SMessageBuffer* pBuffer) {
    if (pBuffer == nullptr || !IsLogLevelEnabled(m_pLogger.Get(), kLogLevelChatter)) return;
    CXMLLogMessage message(u"Received: " + UTF8ToWide(RedactCredentials(pBuffer->strMessageText)));
    std::u16string type;
    if (pBuffer->xmlCurrentElement.IsValid() && pBuffer->xmlCurrentElement.GetAttribute(u"qvx:Type", type))
        message.AddParameter(u"Type", type);
    AddRemoteAddressParameter(message);
    message.Log(m_pLogger.Get(), kLogLevelChatter);
}

// A failed send is logged at the normal level and a successful one at the chatter level. The text
// must pass RedactCredentials before it enters the record, in both cases.
void CMessagingConnectionContext::LogSentMessage(const std::string& strText, const std::u16string& strType,
                                                 bool bSent) {
    const int32_t iLevel = bSent ? kLogLevelChatter : kLogLevelNormal;
    if (!IsLogLevelEnabled(m_pLogger.Get(), iLevel)) return;
    CXMLLogMessage message((bSent ? u"Sent: " : u"Failed to send: ") + UTF8ToWide(RedactCredentials(strText)));
    if (!strType.empty()) message.AddParameter(u"Type", strType);
    AddRemoteAddressParameter(message);
    message.Log(m_pLogger.Get(), iLevel);
}
