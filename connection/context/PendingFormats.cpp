// The keep-alive of HTTP, RTSP, web-request and WebSocket conversations, which this program does not
// send yet (the README's shortfalls say so), and the refusal it shares with any other unavailable
// operation: it logs "Operation not available" with the operation's name (once per operation and
// conversation) and returns its failure value. A refused reader also closes the connection, so that a
// peer speaking a protocol this program cannot serve is ended by the next periodic pass.
#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"

namespace {

// One bit of m_dwUnavailableReported per hook.
enum EPendingOperation : int32_t {
    poInsertTLSLayer = 0,  // bits 0 to 2 kept: the secure layers have their own code now
    poInsertOldSecureLayer,
    poStartSecureClientSession,
    poStartRTMPHandshake,  // bits kept: RTMP has its own reader now
    poReadBinaryConversation,  // bit kept: binary frames have their own reader now
    poReadRTMPConversation,
    poReadTrackerConversation,  // bit kept: tracker text has its own reader now
    poReadWebSocketConversation,  // bit kept: WebSocket has its own reader now
    poReadHTTP,  // bit kept: HTTP has its own reader now
    poMaintainMessagingConversation,  // bits kept: datagram messages have their own code now
    poSendFormatKeepAlive,
    poSendEndOfConversationPacket,
    poStartClientConversationByFormat,  // bit kept: the client start has its own code now
    poSendCompressedMessage,  // bits kept: the frame writer has its own code now
    poSendCompressedFrame,
    poSendWebSocketFrame,  // bit kept
};

}  // namespace

bool CMessagingConnectionContext::RefuseUnavailable(int32_t iOperation, const char16_t* wszOperation,
                                                    int32_t iLevel) {
    TRACE_FRAME("MCC::RU");
    const uint32_t dwBit = 1u << (iOperation & 31);
    if ((m_dwUnavailableReported & dwBit) != 0) return false;
    m_dwUnavailableReported |= dwBit;
    if (IsLogLevelEnabled(m_pLogger.Get(), iLevel)) {
        CXMLLogMessage message(u"Operation not available");
        message.AddParameter(u"Operation", wszOperation);
        AddRemoteAddressParameter(message, true);
        message.Log(m_pLogger.Get(), iLevel);
    }
    return false;
}

bool CMessagingConnectionContext::RefuseUnavailableReader(int32_t iOperation, const char16_t* wszOperation) {
    RefuseUnavailable(iOperation, wszOperation, kLogLevelFailure);
    CloseConnection();
    return false;
}

bool CMessagingConnectionContext::SendFormatKeepAlive() {
    return RefuseUnavailable(poSendFormatKeepAlive, u"SendFormatKeepAlive", kLogLevelDetail);
}
