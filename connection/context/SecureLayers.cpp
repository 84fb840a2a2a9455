// The secure layers put between a conversation and its connection: the TLS session (first byte 0x16,
// or an outgoing secure conversation) and the older secure packet wrapper (first byte 0xCE).
#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "network/SecureInternetConnection.h"
#include "security/SecureSession.h"
#include "security/SecureSessionReader.h"
#include "security/StdSecureSession.h"

namespace {

// Makes the TLS session over `pCarrier` and its reader; `pReader` (may be null) is the reader that
// already took bytes from the carrier.
CStickyPtr<CStdSecureSession> MakeTLSSession(IInternetConnection* pCarrier,
                                             std::unique_ptr<CBufferedConnectionReader> pReader,
                                             IXMLLogger* pLogger, bool bLogHandshakeData, bool bServer) {
    CStickyPtr<CStdSecureSession> session = MakeSticky<CStdSecureSession>();
    session->SetLogger(pLogger);
    session->m_bLogHandshakeData = bLogHandshakeData;
    session->SetConnection(pCarrier,
                           pReader ? std::make_unique<CBufferedSessionReader>(std::move(pReader)) : nullptr);
    session->m_bServer = bServer;
    return session;
}

}  // namespace

bool CMessagingConnectionContext::InsertTLSLayer() {
    TRACE_FRAME("MCC::ITLSL");
    const bool bLogHandshakeData = m_pmpmProtocol && m_pmpmProtocol->LogsTLSHandshakeData();
    CStickyPtr<IInternetConnection> previous;
    CMutualExclusionLock lock(m_mutexConnection);
    if (!m_pConnection) return false;
    previous = std::move(m_pSecureSession);  // released after the lock: a session replaces its own kind
    // The reader that peeked at the first byte goes with the session, so the bytes it holds (the
    // start of the first record) are not lost.
    CStickyPtr<CStdSecureSession> session = MakeTLSSession(m_pConnection.Get(), std::move(m_pReader),
                                                           m_pLogger.Get(), bLogHandshakeData, m_bServerSide);
    if (!m_pPlainConnection) m_pPlainConnection = m_pConnection;
    m_pTLSSession = session.Get();
    m_pSecureSession = session.Get();
    m_pConnection = session.Get();
    m_pReader = std::make_unique<CBufferedConnectionReader>(session.Get(), kReaderBufferSize);
    m_pReader->SetDisconnectOnDestroy(true);
    return true;
}

bool CMessagingConnectionContext::StartSecureClientSession() {
    TRACE_FRAME("MCC::SSCS");
    // The client side of the same session: its handshake starts with the conversation's first send.
    if (!InsertTLSLayer()) return false;
    m_pTLSSession->m_bServer = false;
    return true;
}

bool CMessagingConnectionContext::InsertOldSecureLayer() {
    TRACE_FRAME("MCC::IOSL");
    CStickyPtr<ISecureSession> session = MakeSticky<SecureSession>();
    CStickyPtr<CSecureInternetConnection> wrapper = MakeSticky<CSecureInternetConnection>(session.Get());
    wrapper->SetLogger(m_pLogger.Get());
    CStickyPtr<IInternetConnection> previous;
    std::unique_ptr<CBufferedConnectionReader> previousReader;
    {
        CMutualExclusionLock lock(m_mutexConnection);
        if (!m_pConnection) return false;
        if (m_pLegacyWrapper != nullptr) m_pLegacyWrapper->SetConnection(nullptr, nullptr);
        previous = std::move(m_pLegacySecureSession);
        previousReader = std::move(m_pLegacyReader);
        // The wrapper reads whole packets through the reader that peeked at the first byte; the
        // context keeps that reader alive for it.
        m_pLegacyReader = std::move(m_pReader);
        wrapper->SetConnection(m_pConnection.Get(), m_pLegacyReader.get());
        if (!m_pPlainConnection) m_pPlainConnection = m_pConnection;
        m_pLegacyWrapper = wrapper.Get();
        m_pLegacySecureSession = wrapper.Get();
        m_pConnection = wrapper.Get();
        m_pReader = std::make_unique<CBufferedConnectionReader>(wrapper.Get(), kReaderBufferSize);
        m_pReader->SetDisconnectOnDestroy(true);
    }
    return true;
}

void CMessagingConnectionContext::ResetSecureContext() {
    TRACE_FRAME("MCC::RSC");
    CStickyPtr<IInternetConnection> legacy;
    CStickyPtr<IInternetConnection> tls;
    {
        CMutualExclusionLock lock(m_mutexConnection);
        legacy = m_pLegacySecureSession;
        tls = m_pSecureSession;
    }
    if (legacy) m_pLegacyWrapper->ResetSecureSession();
    if (tls) m_pTLSSession->Reset();
}

int32_t CMessagingConnectionContext::CheckTLSHandshake() {
    TRACE_FRAME("MCC::CTLSH");
    CStdSecureSession* pSession = m_pTLSSession;
    if (pSession == nullptr || pSession->GetHandshakeState() == CStdSecureSession::hsEstablished) return 0;
    // Asking for the read-queue state makes the session read and handle the records that arrived.
    const int32_t iState = pSession->GetReadQueueState();
    if (pSession->GetHandshakeState() == CStdSecureSession::hsEstablished) return 0;
    const bool bOffered = iState == rqsDataWaiting || (m_pReader && m_pReader->GetBufferedLength() > 0);
    if (!bOffered) return 1;
    // Nothing may be read as the conversation's data before the peer has been through the handshake:
    // such bytes were never decrypted and authenticated.
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
        CXMLLogMessage message(u"Data before the end of the TLS handshake refused");
        AddRemoteAddressParameter(message, true);
        message.Log(m_pLogger.Get(), kLogLevelFailure);
    }
    CloseConnection();
    return -1;
}
