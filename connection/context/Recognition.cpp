// The reading pass: first-byte recognition of an accepted conversation, then the reader of its format.
#include <algorithm>
#include <cstring>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "records/MonitorIdentification.h"

namespace {

// A pass inserts at most the two secure layers before the first plain byte decides.
constexpr int32_t kMaxRecognitionSteps = 3;

}  // namespace

bool CMessagingConnectionContext::Converse() {
    TRACE_FRAME("MCC::Conv");
    bool bGoOn = true;
    for (;;) {
        m_iTurnMessagesLeft = kMessagesPerTurn;
        bGoOn = ReadTurn();
        if (!bGoOn || m_iTurnMessagesLeft > 0) break;
        // The pass used up its turn: the rest is read at the next one, unless the connection cannot
        // give one (then the pass goes on now, as nothing else would bring it back). A connection
        // closed meanwhile is read no more.
        if (RequestInputTurn()) break;
        CStickyPtr<IInternetConnection> connection;
        if (!GetConnection(connection) || connection->GetConnectionState() == csDisconnected) break;
    }
    // A conversation this side closed reads nothing more: what it held goes back now, not when the
    // periodic pass ends it.
    if (m_bClosedHere.load(std::memory_order_acquire)) GiveBackInput();
    return bGoOn;
}

bool CMessagingConnectionContext::RequestInputTurn() {
    CStickyPtr<IInternetConnection> plain;
    {
        CMutualExclusionLock lock(m_mutexConnection);
        plain = m_pPlainConnection ? m_pPlainConnection : m_pConnection;
    }
    return plain && plain->RequestInputTurn();
}

bool CMessagingConnectionContext::ReadTurn() {
    TRACE_FRAME("MCC::RT");
    uint8_t uchFirstChar = 0;
    TRACE_VARIABLE("uchFirstChar", &uchFirstChar, tvtByte);
    TRACE_VARIABLE("m_cfConnectionFormat", &m_cfConnectionFormat, tvtInt32);
    TRACE_VARIABLE("m_emrsReadState", &m_emrsReadState, tvtInt32);

    CStickyPtr<IInternetConnection> connection;
    if (!GetConnection(connection) || !m_pmpmProtocol || !m_pReader) return false;
    const bool bAllowInsecure = m_pmpmProtocol->AllowsInsecureConversations();
    const bool bAllowSSL = m_pmpmProtocol->AllowsSSL();

    // A live connection simply waits for more bytes. A secure layer that failed on the peer's bytes
    // reads as closed: its conversation ends instead of waiting for its timeout.
    const auto waitForMore = [this]() {
        CStickyPtr<IInternetConnection> current;
        if (!GetConnection(current) || current->GetConnectionState() == csDisconnected) return false;
        if ((m_pSecureSession || m_pLegacySecureSession) && current->GetReadQueueState() == rqsClosed) {
            CloseConnection();
            return false;
        }
        return true;
    };
    for (int32_t iStep = 0; m_cfConnectionFormat == cfUnknown; ++iStep) {
        if (iStep == kMaxRecognitionSteps || !m_pReader) return false;
        const int32_t iHandshake = CheckTLSHandshake();
        if (iHandshake != 0) return iHandshake > 0 && waitForMore();
        uint8_t uch = 0;
        if (m_pReader->ReadWithoutAdvance(&uch, 1) < 1) return waitForMore();
        uchFirstChar = uch;
        if (RecognizeFirstByte(uch, bAllowInsecure, bAllowSSL) < 0) return false;
    }

    if (!m_pReader) return true;
    const int32_t iHandshake = CheckTLSHandshake();
    if (iHandshake != 0) return iHandshake > 0 && waitForMore();
    switch (m_cfConnectionFormat) {
        case cfXML:
            return ReadXMLConversation();
        case cfBinary:
            return ReadBinaryConversation();
        case cfRTMP:
            if (ReadRTMPConversation()) return true;
            // A failed RTMP conversation ends: nothing it sends after the failure can be read.
            CloseConnection();
            return false;
        case cfTrackerTCP:
            return ReadTrackerConversation();
        case cfWebSocket:
            return ReadWebSocketConversation();
        default:
            return ReadHTTP();
    }
}

int32_t CMessagingConnectionContext::RecognizeFirstByte(uint8_t uchFirst, bool bAllowInsecure,
                                                        bool bAllowSSL) {
    TRACE_FRAME("MCC::RFB");
    // "Insecure": plain conversations are refused and no SSL/TLS session decodes this one (the older
    // secure packet session does not count).
    const bool bInsecure = !bAllowInsecure && !m_pSecureSession;
    switch (uchFirst) {
        case 0xCE:
            if (!m_pLegacySecureSession) {
                if (!bAllowSSL) {
                    RefuseConversation(u"Legacy secure reliable connection ignored");
                    return -1;
                }
                LogRecognition(u"New QVX Binary Secure TCP Connection");
                if (!InsertOldSecureLayer()) {
                    CloseConnection();
                    return -1;
                }
                return 0;
            }
            [[fallthrough]];  // inside the older secure session 0xCE reads as binary
        case 0x01:
            if (bInsecure) {
                RefuseConversation(u"Insecure QVX connection ignored");
                return -1;
            }
            m_cfConnectionFormat = cfBinary;
            m_emrsReadState = mrsIdle;
            LogRecognition(u"New QVX Binary TCP Connection");
            return 1;
        case 0x03:
            if (bInsecure) {
                RefuseConversation(u"Insecure RTMP connection ignored");
                return -1;
            }
            m_cfConnectionFormat = cfRTMP;
            LogRecognition(u"New RTMP Connection");
            if (!StartRTMPHandshake()) {
                CloseConnection();
                return -1;
            }
            return 1;
        case 0x2A:
            if (!bAllowInsecure) {  // refused even inside TLS
                RefuseConversation(u"Insecure tracker connection ignored");
                return -1;
            }
            m_cfConnectionFormat = cfTrackerTCP;
            m_emrsReadState = mrsIdle;
            LogConnectionEvent(u"Tracker TCP Session Beginning");
            ReportConnectionState(true);
            return 1;
        case 0x3C:
            if (bInsecure) {
                RefuseConversation(u"Insecure XML connection ignored");
                return -1;
            }
            m_cfConnectionFormat = cfXML;
            m_emrsReadState = mrsIdle;
            LogRecognition(u"New QVX XML Connection");
            return 1;
        case 0x16:
            if (!m_pSecureSession) {
                if (!bAllowSSL) {
                    RefuseConversation(u"SSL connection ignored");
                    return -1;
                }
                LogRecognition(u"New SSL Connection");
                if (!InsertTLSLayer()) {
                    CloseConnection();
                    return -1;
                }
                return 0;
            }
            [[fallthrough]];  // inside an established TLS session 0x16 is an ordinary byte
        default:
            if (bInsecure) {
                RefuseConversation(u"Insecure default HTTP connection ignored");
                return -1;
            }
            LogRecognition(u"New Default HTTP Connection");
            m_cfConnectionFormat = cfHTTP;
            m_iLinkMode = lmTCP;
            return 1;
    }
}

void CMessagingConnectionContext::RefuseConversation(const char16_t* wszText) {
    TRACE_FRAME("MCC::RefC");
    // Logged once: a peer that keeps sending must not flood the log. The connection is closed, so its
    // unread bytes cannot keep the polling thread busy; the periodic pass then ends the conversation.
    if (!m_bRefusalLogged) {
        m_bRefusalLogged = true;
        LogRecognition(wszText);
    }
    CloseConnection();
}

void CMessagingConnectionContext::SetLoginNotBefore(int64_t llUs) { m_login.Get().m_llLoginNotBeforeUs = llUs; }

std::unique_ptr<CMonitorIdentification>& CMessagingConnectionContext::HeldIdentification() {
    return m_login.Get().m_pHeldIdentification;
}

void CMessagingConnectionContext::SetLoginDecisionScheduled(bool bScheduled) {
    if (bScheduled || m_login.Peek() != nullptr) m_login.Get().m_bLoginDecisionScheduled = bScheduled;
}

bool CMessagingConnectionContext::CountUncheckedLoginRefusal(int64_t llNowUs, int64_t llWindowUs,
                                                             int32_t iMaxPerWindow) {
    TRACE_FRAME("MCC::CULR");
    SLoginFields& login = m_login.Get();
    if (login.m_iUncheckedRefusals == 0 || llNowUs - login.m_llUncheckedRefusalsSinceUs > llWindowUs) {
        login.m_iUncheckedRefusals = 0;
        login.m_llUncheckedRefusalsSinceUs = llNowUs;
    }
    if (++login.m_iUncheckedRefusals <= iMaxPerWindow) return false;
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelDetail)) {
        CXMLLogMessage message(u"Logins sent faster than they are decided: connection closed");
        AddRemoteAddressParameter(message, true);
        message.Log(m_pLogger.Get(), kLogLevelDetail);
    }
    CloseConnection();
    return true;
}

void CMessagingConnectionContext::LogRecognition(const char16_t* wszText) {
    if (!IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) return;
    CXMLLogMessage message(wszText);
    AddRemoteAddressParameter(message, true);
    message.Log(m_pLogger.Get(), kLogLevelNormal);
}

void CMessagingConnectionContext::CloseConnection() {
    TRACE_FRAME("MCC::CloC");
    m_bClosedHere.store(true, std::memory_order_release);
    CStickyPtr<IInternetConnection> connection;
    if (GetConnection(connection)) connection->Disconnect();
}

int32_t CMessagingConnectionContext::WaitForReadableData() {
    TRACE_FRAME("MCC::WFRD");
    if (!m_pReader) return rrStop;
    int32_t iState = m_pReader->GetReadQueueState();
    if (iState == rqsDataWaiting) return rrReadable;  // bytes at hand are read even while stopping
    if (!m_pmpmProtocol || m_pmpmProtocol->IsStopping()) return rrStop;
    if (!m_bWaitForReadiness) return rrNotYet;
    // A readiness-polled conversation looks again for a bounded while, so that a silent peer cannot
    // hold the reading thread.
    for (int32_t i = 0; iState == rqsEmpty && i < kReadinessPollLimit; ++i) {
        Sleep(kReadinessPollMs);
        if (m_pmpmProtocol->IsStopping()) return rrStop;
        iState = m_pReader->GetReadQueueState();
    }
    if (iState == rqsClosed) return rrStop;
    if (iState == rqsEmpty) return rrNotYet;
    return rrReadable;
}

int32_t CMessagingConnectionContext::ReadData(SMessageBuffer* pSource, void* pBuffer, int32_t iCount) {
    TRACE_FRAME("MCC::RD");
    if (pBuffer == nullptr || iCount < 1) return 0;
    switch (m_cfConnectionFormat) {
        case cfXML: {
            if (m_bXMLAttachmentReady) {
                // The attachment arrived whole before its document was handed over (ReadXMLConversation):
                // each handler takes its part in order.
                const size_t have = m_vecXMLAttachment.size() - m_dwXMLAttachmentServed;
                const size_t take = std::min(have, static_cast<size_t>(iCount));
                if (take > 0) std::memcpy(pBuffer, m_vecXMLAttachment.data() + m_dwXMLAttachmentServed, take);
                m_dwXMLAttachmentServed += static_cast<uint32_t>(take);
                return static_cast<int32_t>(take);
            }
            // No attachment was announced: only what has already arrived is read. The polling thread
            // never waits for a peer here.
            if (!m_pReader) return 0;
            uint8_t uch = 0;
            if (m_pReader->ReadWithoutAdvance(&uch, 1) < 1) return 0;
            if (uch == 0 && m_pReader->Read(&uch, 1, false) < 1) return 0;
            return std::max(m_pReader->Read(pBuffer, iCount, true), 0);
        }
        case cfBinary:
        case cfFCM:
        case cfExternalMessaging: {
            if (pSource == nullptr || pSource->mbData.GetData() == nullptr) return 0;
            // The attachment follows the first zero byte of the data block; the block is not consumed.
            const uint32_t dwLength = std::min(pSource->dwDataLength, pSource->mbData.GetSize());
            const uint32_t dwZero = FindByte(pSource, pSource->dwReadPosition, 0);
            if (dwZero >= dwLength) return 0;
            const uint32_t dwAvailable = dwLength - dwZero - 1;
            const uint32_t dwCopy = std::min(dwAvailable, static_cast<uint32_t>(iCount));
            if (dwCopy > 0) std::memcpy(pBuffer, pSource->mbData.GetData() + dwZero + 1, dwCopy);
            return static_cast<int32_t>(dwCopy);
        }
        default:
            return 0;
    }
}

uint32_t CMessagingConnectionContext::FindByte(const SMessageBuffer* pBuffer, uint32_t dwFrom, uint8_t uch) {
    const uint32_t dwLength = std::min(pBuffer->dwDataLength, pBuffer->mbData.GetSize());
    if (dwFrom >= dwLength || pBuffer->mbData.GetData() == nullptr) return dwLength;
    const uint8_t* pStart = pBuffer->mbData.GetData() + dwFrom;
    const void* pFound = std::memchr(pStart, uch, dwLength - dwFrom);
    return pFound ? static_cast<uint32_t>(static_cast<const uint8_t*>(pFound) - pBuffer->mbData.GetData())
                  : dwLength;
}
