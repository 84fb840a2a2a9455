// The reader of tracker conversations (format 9): ASCII reports from "*" through "#", each parsed
// and handed to the manager; an "*HQ," tracker gets one acknowledgement per conversation.
//
// The text being collected lives in the first message buffer's data block; the first web-socket
// counter holds the bytes collected so far (the format has no web-socket use for them).
#include "connection/MessagingConnectionContext.h"
#include "connection/TrackerMessage.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"

namespace {

constexpr uint8_t kTrackerStart = '*';
constexpr char kTrackerEnd = '#';
// Room for the longest report the parser takes (terminator included) and one byte more.
constexpr uint32_t kTrackerBufferSize = STrackerMessage::kMaxTextLength + 1;
// Passes of the loop below are bounded: each one consumes input or ends the pass.
constexpr int32_t kMaxReportsPerPass = 1024;

void LogResult(IXMLLogger* pLogger, const char16_t* wszText, int32_t iResult) {
    if (!IsLogLevelEnabled(pLogger, kLogLevelDetail)) return;
    CXMLLogMessage message(wszText);
    message.AddParameter(u"Result", iResult);
    message.Log(pLogger, kLogLevelDetail);
}

}  // namespace

bool CMessagingConnectionContext::ReadTrackerConversation() {
    TRACE_FRAME("MCC::RTC");
    SMessageBuffer* pBuffer = &MessageBuffers()[0];
    int32_t& iCollected = m_aiWebSocketCounters[0];
    for (int32_t iReports = 0; m_pReader && iReports < kMaxReportsPerPass; ++iReports) {
        switch (m_emrsReadState) {
            case mrsIdle: {
                uint32_t dwSkipped = 0;
                const bool bFound = m_pReader->ReadUntilChar(kTrackerStart, false, &dwSkipped);
                if (dwSkipped > 0) CountReceivedBytes(static_cast<int32_t>(dwSkipped));
                if (!bFound) return true;  // no data: the pass ends
                m_emrsReadState = mrsReading;
                iCollected = 0;
                break;
            }
            case mrsReading: {
                if (pBuffer->mbData.GetSize() < kTrackerBufferSize &&
                    pBuffer->mbData.EnsureSize(kTrackerBufferSize) == nullptr) {
                    m_emrsReadState = mrsIdle;
                    return true;
                }
                // The text and its "#" must fit the parser's limit.
                const int32_t iRoom = STrackerMessage::kMaxTextLength - 1 - iCollected;
                int32_t iCopied = 0;
                const int32_t iResult = m_pReader->ReadBytesUntilText(
                    pBuffer->mbData.GetData() + iCollected, iRoom > 0 ? iRoom : 0, &kTrackerEnd, 1, &iCopied);
                if (iCopied > 0) {
                    iCollected += iCopied;
                    CountReceivedBytes(iCopied);
                }
                if (iResult == rsrNoMoreData) return true;  // what was copied stays
                if (iResult != rsrFound) {
                    // Over-long or unreadable: dropped; the search for the next "*" starts.
                    LogResult(m_pLogger.Get(), u"Tracker text read", iResult);
                    m_emrsReadState = mrsIdle;
                    break;
                }
                if (m_pReader->Read(pBuffer->mbData.GetData() + iCollected, 1, false) != 1) return true;
                ++iCollected;
                CountReceivedBytes(1);
                m_emrsReadState = mrsIdle;
                HandleTrackerText(reinterpret_cast<const char*>(pBuffer->mbData.GetData()), iCollected);
                iCollected = 0;
                if (TurnSpentAfterMessage()) return true;
                break;
            }
            default:
                if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
                    CXMLLogMessage message(u"Undefined tracker message read state!");
                    message.Log(m_pLogger.Get(), kLogLevelFailure);
                }
                return true;
        }
    }
    return true;
}

void CMessagingConnectionContext::HandleTrackerText(const char* pText, int32_t iLength) {
    TRACE_FRAME("MCC::HTT");
    STrackerMessage message;
    if (!message.Parse(pText, iLength)) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage log(u"Invalid tracker message received");
            log.AddParameter(u"Message", std::string(pText, static_cast<size_t>(iLength)));
            AddRemoteAddressParameter(log, true);
            log.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        if (m_pmpmProtocol) m_pmpmProtocol->CountRefusedTrackerText(this);
        return;
    }
    if (m_pmpmProtocol) m_pmpmProtocol->HandleTrackerMessage(this, message);
    LeaveNearDisconnectionTCP();
    if (message.iKind == STrackerMessage::tkHQ && !m_bTrackerAckSent) {
        std::string strReply;
        message.BuildReply(&strReply);
        // A failed write leaves the flag clear: the next report tries again.
        if (SendMessage(strReply.data(), static_cast<int32_t>(strReply.size()), nullptr))
            m_bTrackerAckSent = true;
    }
}
