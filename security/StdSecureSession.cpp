#include "security/StdSecureSession.h"

#include <cstdio>
#include <cstring>

#include "foundation/TraceFrame.h"
#include "security/SecureMemory.h"
#include "security/SecureSessionInternal.h"

using namespace secure_session;

namespace {

const char* SuiteName(int32_t suiteId) {
    switch (suiteId) {
        case 1:
            return "3DES";
        case 2:
            return "AES-128";
        case 3:
            return "AES-256";
        default:
            return "Undefined";
    }
}

void WipeVector(std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) SecureZero(bytes.data(), bytes.size());
    bytes.clear();
}

}  // namespace

CStdSecureSession::CStdSecureSession() {
    TRACE_FRAME("SSL::SSL");
    m_writeHMAC.SetHash(&sha1);
    m_readHMAC.SetHash(&sha1);
    Reset();
}

CStdSecureSession::~CStdSecureSession() {
    TRACE_FRAME("SSL::~SSL");
    SecureZero(m_abMasterSecret, sizeof(m_abMasterSecret));
    WipeVector(m_preMasterSecret);
    WipeVector(m_keyBlock);
}

void CStdSecureSession::SetLogger(IXMLLogger* pLogger) {
    TRACE_FRAME("SSL::SL");
    if (m_pLogger.Get() != pLogger) m_pLogger = pLogger;
}

void CStdSecureSession::SetConnection(IInternetConnection* pCarrier,
                                      std::unique_ptr<ISecureSessionReader> pReader) {
    TRACE_FRAME("SSL::SC");
    CMutualExclusionLock lock(m_mutex);
    if (m_pCarrier.Get() != pCarrier) m_pCarrier = pCarrier;
    m_pReader = pReader ? std::move(pReader) : std::make_unique<CConnectionSessionReader>(pCarrier);
}

void CStdSecureSession::SetServerCredentials(std::shared_ptr<const CTLSServerCredentials> pCredentials) {
    CMutualExclusionLock lock(m_mutex);
    m_pConfiguredCredentials = std::move(pCredentials);
}

void CStdSecureSession::SetPinnedServerCertificate(std::vector<uint8_t> certificate) {
    CMutualExclusionLock lock(m_mutex);
    m_pinnedCertificate = std::move(certificate);
}

void CStdSecureSession::Reset() {
    TRACE_FRAME("SSL::Reset");
    CMutualExclusionLock lock(m_mutex);
    m_bRecordType = 0;
    m_bRecordMajor = m_bRecordMinor = 0;
    m_iReceivedCount = m_iReceivedOffset = m_iBytesRead = m_iRecordLength = 0;
    m_pRecordData = nullptr;
    m_iKeyBlockLength = m_iKeySize = m_iBlockSize = m_iIVSize = 0;
    m_iSuiteIndex = -1;
    m_bNegotiatedMinor = 0;
    m_bClientMajor = 3;
    m_bClientMinor = 1;
    m_ullWriteSequence = m_ullReadSequence = 0;
    m_bSuiteChosen = false;
    m_bUsable = true;
    m_bPreMasterSecretHeld = m_bKeysReady = m_bLocalCipherChanged = m_bPeerCipherChanged = false;
    m_bHandshakeFinished = false;
    m_bSendFailureReportArmed = true;
    m_bCertificateRequested = false;
    m_bPeerOfferedSecureRenegotiation = false;
    m_iReadState = rsHeader;
    m_iHandshakeState = hsIdle;
    m_iSuiteId = 0;
    m_iExpect = exClientHello;
    m_iPendingAction = paNone;
    MD5Init(&m_handshakeMD5);
    SHA1Init(&m_handshakeSHA1);
    SecureZero(m_abMasterSecret, sizeof(m_abMasterSecret));
    std::memset(m_abHeader, 0, sizeof(m_abHeader));
    std::memset(m_abClientRandom, 0, sizeof(m_abClientRandom));
    std::memset(m_abServerRandom, 0, sizeof(m_abServerRandom));
    m_pClientWriteMACSecret = m_pServerWriteMACSecret = nullptr;
    WipeVector(m_preMasterSecret);
    WipeVector(m_keyBlock);
    m_received.clear();
    m_received.shrink_to_fit();
    m_pending.clear();
    m_pending.shrink_to_fit();
    m_handshakeMessages.clear();
    m_serverCertificate.clear();
    m_pCredentials.reset();
    if (m_pReader) m_pReader->Reset();
    m_pEncoder.reset();
    m_pDecoder.reset();
    m_pCipher.reset();
    m_writeHMAC.SetHash(&sha1);  // drops the keys
    m_readHMAC.SetHash(&sha1);
}

uint16_t CStdSecureSession::GetSuiteCode() const {
    return m_iSuiteIndex >= 0 ? kCipherSuites[m_iSuiteIndex].wCode : 0;
}

void CStdSecureSession::GetProtocolDescription(std::string& description) {
    TRACE_FRAME("SSL::GPD");
    if (!m_bHandshakeFinished) {
        description = "SSL Handshake";
        return;
    }
    char text[51];
    const int length =
        std::snprintf(text, sizeof(text), "%s.%d with %s", m_bNegotiatedMinor == 0 ? "SSL 3" : "TLS 1",
                      m_bNegotiatedMinor == 0 ? 0 : m_bNegotiatedMinor - 1, SuiteName(m_iSuiteId));
    if (length > 0 && length < static_cast<int>(sizeof(text)))
        description.assign(text, static_cast<size_t>(length));
}

void CStdSecureSession::Disconnect() {
    TRACE_FRAME("SSL::Disc");
    LogText(m_pLogger.Get(), kLogLevelNormal, u"Disconnecting secure session.");
    CStickyPtr<IInternetConnection> carrier;
    {
        CMutualExclusionLock lock(m_mutex);
        // An orderly end tells the peer that no data was cut off.
        if (m_bUsable && m_iHandshakeState == hsEstablished && m_bLocalCipherChanged) {
            const uint8_t alert[2] = {alWarning, adCloseNotify};
            SendEncrypted(ctAlert, alert, 2, nullptr);
        }
        m_bUsable = false;
        carrier = m_pCarrier;
    }
    if (carrier) carrier->Disconnect();
}

int32_t CStdSecureSession::GetCurrentWriteQueueLength() {
    return m_pCarrier ? m_pCarrier->GetCurrentWriteQueueLength() : 0;
}

int32_t CStdSecureSession::Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler) {
    TRACE_FRAME("SSL::Send");
    if (iLength < 0 || (iLength > 0 && pData == nullptr)) return 0;
    int32_t result = 0;
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_iHandshakeState == hsIdle && !m_bServer && m_bUsable) {
            m_iHandshakeState = hsInProgress;
            if (!SendClientHello()) {
                // The carrier did not take it (not connected yet): the next Send tries again.
                m_iHandshakeState = hsIdle;
                return 0;
            }
        }
        if (m_iHandshakeState == hsIdle || m_iHandshakeState == hsInProgress) {
            if (static_cast<int64_t>(m_pending.size()) + iLength > kMaxPendingOutput) return 0;
            const uint8_t* data = static_cast<const uint8_t*>(pData);
            if (iLength > 0) m_pending.insert(m_pending.end(), data, data + iLength);
            result = iLength;
        } else if (m_iHandshakeState == hsEstablished && m_bUsable) {
            if (iLength == 0) return 0;
            result = SendEncrypted(ctApplicationData, static_cast<const uint8_t*>(pData), iLength, pHandler)
                         ? iLength
                         : 0;
        }
    }
    RunPendingAction();
    return result;
}

int32_t CStdSecureSession::Receive(void* pBuffer, int32_t iLength) {
    TRACE_FRAME("SSL::Recv");
    if (iLength < 1 || pBuffer == nullptr) return 0;
    if (m_iReceivedCount == 0) ReadRecords();
    int32_t copied = 0;
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_iReceivedCount > 0) {
            copied = iLength < m_iReceivedCount ? iLength : m_iReceivedCount;
            std::memcpy(pBuffer, m_received.data() + m_iReceivedOffset, static_cast<size_t>(copied));
            m_iReceivedOffset += copied;
            m_iReceivedCount -= copied;
            if (m_iReceivedCount == 0) m_iReceivedOffset = 0;
        }
    }
    RunPendingAction();
    return copied;
}

int32_t CStdSecureSession::GetConnectionState() {
    if (!m_bUsable || !m_pCarrier) return csDisconnected;
    return m_pCarrier->GetConnectionState();
}

int32_t CStdSecureSession::Reconnect() {
    TRACE_FRAME("SSL::Recon");
    Reset();
    return m_pCarrier ? m_pCarrier->Reconnect() : rrNotPossible;
}

int32_t CStdSecureSession::GetReadQueueState() {
    TRACE_FRAME("SSL::GRQS");
    if (m_iReceivedCount > 0) return rqsDataWaiting;
    if (!m_pReader) return rqsClosed;
    int32_t state = rqsClosed;
    // Every round takes bytes from the reader, so the loop ends when the reader runs dry.
    for (;;) {
        if (m_iReadState == rsStopped) {
            state = rqsClosed;
            break;
        }
        state = m_pReader->GetReadQueueState();
        if (state != rqsDataWaiting) break;
        if (ReadRecords() == 0) {
            state = m_iReceivedCount > 0 ? rqsDataWaiting : rqsClosed;
            break;
        }
        if (m_iReceivedCount > 0) {
            state = rqsDataWaiting;
            break;
        }
    }
    RunPendingAction();
    return state;
}

int32_t CStdSecureSession::GetAvailableReadQueueLength() {
    if (m_iReceivedCount == 0) {
        ReadRecords();
        RunPendingAction();
    }
    return m_iReceivedCount;
}

int32_t CStdSecureSession::GetAvailableWriteQueueLength() {
    if (m_iHandshakeState != hsEstablished || !m_pCarrier) return 0;
    const int32_t available = m_pCarrier->GetAvailableWriteQueueLength();
    if (available <= 0) return available;
    return available > 21 ? available - 21 : 0;
}

int32_t CStdSecureSession::GetMaximalWriteQueueLength() {
    return m_pCarrier ? m_pCarrier->GetMaximalWriteQueueLength() : 0;
}

int64_t CStdSecureSession::GetOutputQueueDelayTime() {
    return m_pCarrier ? m_pCarrier->GetOutputQueueDelayTime() : 0;
}

const char* CStdSecureSession::GetLocalAddress() {
    return m_pCarrier ? m_pCarrier->GetLocalAddress() : "";
}

uint32_t CStdSecureSession::GetLocalPort() {
    return m_pCarrier ? m_pCarrier->GetLocalPort() : 0;
}

void CStdSecureSession::SetLocalAddress(const char* szAddress) {
    if (m_pCarrier) m_pCarrier->SetLocalAddress(szAddress);
}

void CStdSecureSession::SetLocalInterfaceName(const char16_t* wszName) {
    if (m_pCarrier) m_pCarrier->SetLocalInterfaceName(wszName);
}

bool CStdSecureSession::Connect(const char* szHost, bool bAllowNameLookup, uint32_t dwPort,
                                IConnectionProtocolManagement* pManager) {
    TRACE_FRAME("SSL::Conn");
    Reset();
    return m_pCarrier ? m_pCarrier->Connect(szHost, bAllowNameLookup, dwPort, pManager) : false;
}

bool CStdSecureSession::HasElapsed(int64_t llMicroseconds) {
    return m_pCarrier ? m_pCarrier->HasElapsed(llMicroseconds) : true;
}

void CStdSecureSession::RunPendingAction() {
    // A fatal error found while the lock was held acts on the carrier only once it is released, so the
    // carrier's events reach their manager without this session's lock held.
    if (m_mutex.IsLockedByCurrentThread()) return;
    int32_t action;
    {
        CMutualExclusionLock lock(m_mutex);
        action = m_iPendingAction;
        m_iPendingAction = paNone;
    }
    if (action == paDisconnect) {
        Disconnect();
    } else if (action == paReconnect) {
        Reconnect();
    }
}
