/*
 * Layers an encrypted record session over a carrier connection and offers its user much the same
 * calls as the carrier. Send starts a client's handshake, holds data until the session is
 * established and then encrypts it; the receiving calls pull records through the reader and hand
 * out application bytes. A mutex guards the shared state, while the record being read belongs to
 * the reading thread. Closing or reconnecting after a fatal error is only noted under the lock,
 * and RunPendingAction carries it out on the carrier once the lock is released.
 */
#include "security/StdSecureSession.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/Stopwatch.h"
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

// The bytes are overwritten before clear, which by itself would leave them in the vector's buffer.
void WipeVector(std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) SecureZero(bytes.data(), bytes.size());
    bytes.clear();
}

}  // namespace

// The drain gets the static BatchLeft with this session as its argument, so it can call back until
// the destructor detaches it.
CStdSecureSession::CStdSecureSession()
    : m_pDrain(
          new AutoDeleteThreadObjectImpl<CSecureSessionOutputDrain>(&CStdSecureSession::BatchLeft, this)) {
    TRACE_FRAME("SSL::SSL");
    m_writeHMAC.SetHash(&sha1);
    m_readHMAC.SetHash(&sha1);
    Reset();
}

CStdSecureSession::~CStdSecureSession() {
    TRACE_FRAME("SSL::~SSL");
    // Batches still in the carrier's queue complete later without this session.
    m_pDrain->Detach();
    if (m_iCloseAction != paNone && m_pCarrier) m_pCarrier->Disconnect();  // no longer waits for the alert
    DropHeldOutput();
    m_pDrain->DeliverReady();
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
    // A new reader starts a new record (setup, before any reading): what the handed-over reader holds
    // already is the start of this session's input and is kept.
    m_pReader.reset();
    m_bReaderResetWanted = true;
    ApplyReaderReset();  // the record state only: there is no reader at this point
    // Without a reader from the caller, one is made straight over the carrier with no prefix.
    m_pReader = pReader ? std::move(pReader) : std::make_unique<CConnectionSessionReader>(pCarrier);
}

void CStdSecureSession::SetServerCredentials(std::shared_ptr<const CTLSServerCredentials> pCredentials) {
    CMutualExclusionLock lock(m_mutex);
    // Kept apart from m_pCredentials, which ResetSession drops, so the configured credentials
    // outlast a reset or reconnect.
    m_pConfiguredCredentials = std::move(pCredentials);
}

void CStdSecureSession::SetPinnedServerCertificate(std::vector<uint8_t> certificate) {
    CMutualExclusionLock lock(m_mutex);
    // ResetSession leaves this alone too, so the pin still holds for the next handshake on this
    // object.
    m_pinnedCertificate = std::move(certificate);
}

void CStdSecureSession::Reset() {
    ResetSession();
    // ResetSession has released its own lock by now. If the caller still holds the mutex, delivery
    // is skipped so that it does not run under the lock.
    if (!m_mutex.IsLockedByCurrentThread()) m_pDrain->DeliverReady();
}

void CStdSecureSession::ResetSession() {
    TRACE_FRAME("SSL::Reset");
    CMutualExclusionLock lock(m_mutex);
    // The record being read and the reader belong to the reading thread, which may be reading right
    // now without the lock: it starts them over itself before its next read.
    ++m_dwGeneration;
    m_bReaderResetWanted = true;
    m_iReceivedCount = 0;
    m_iReceivedOffset = 0;
    m_iKeyBlockLength = m_iKeySize = m_iBlockSize = m_iIVSize = 0;
    m_iSuiteIndex = -1;
    m_bNegotiatedMinor = 0;
    // Version 3.1 is how TLS 1.0 is written on the wire.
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
    m_iHandshakeState = hsIdle;
    m_iSuiteId = 0;
    m_iExpect = exClientHello;
    m_iPendingAction = paNone;
    m_iCloseAction = paNone;
    m_bAlertLeaving = false;
    // Both running hashes start over, because the hash over one handshake must not include
    // messages of an earlier one.
    MD5Init(&m_handshakeMD5);
    SHA1Init(&m_handshakeSHA1);
    SecureZero(m_abMasterSecret, sizeof(m_abMasterSecret));
    std::memset(m_abClientRandom, 0, sizeof(m_abClientRandom));
    std::memset(m_abServerRandom, 0, sizeof(m_abServerRandom));
    m_pClientWriteMACSecret = m_pServerWriteMACSecret = nullptr;
    WipeVector(m_preMasterSecret);
    WipeVector(m_keyBlock);
    m_received.clear();
    m_received.shrink_to_fit();
    DropHeldOutput();
    m_pending.shrink_to_fit();
    m_handshakeMessages.clear();
    m_serverCertificate.clear();
    m_pCredentials.reset();
    m_pEncoder.reset();
    m_pDecoder.reset();
    m_pCipher.reset();
    m_writeHMAC.SetHash(&sha1);  // drops the keys
    m_readHMAC.SetHash(&sha1);
}

// Carries out, on the reading side, the restart that ResetSession only requests. The flag is
// shared between threads, so call this with the lock held; clearing it makes further calls do
// nothing until the next reset.
void CStdSecureSession::ApplyReaderReset() {
    if (!m_bReaderResetWanted) return;
    m_bReaderResetWanted = false;
    m_bRecordType = 0;
    m_bRecordMajor = m_bRecordMinor = 0;
    m_iBytesRead = m_iRecordLength = 0;
    m_pRecordData = nullptr;
    std::memset(m_abHeader, 0, sizeof(m_abHeader));
    m_iReadState = rsHeader;
    if (m_pReader) m_pReader->Reset();
}

int32_t CStdSecureSession::GetHeldOutputLength() {
    CMutualExclusionLock lock(m_mutex);
    return HeldLength();
}

uint16_t CStdSecureSession::GetSuiteCode() const {
    // The index is -1 after a reset and must not reach the table; 0 then means that there is no
    // suite.
    return m_iSuiteIndex >= 0 ? kCipherSuites[m_iSuiteIndex].wCode : 0;
}

void CStdSecureSession::GetProtocolDescription(std::string& description) {
    TRACE_FRAME("SSL::GPD");
    if (!m_bHandshakeFinished) {
        description = "SSL Handshake";
        return;
    }
    char text[51];
    // The minor version on the wire is one ahead of the TLS name: minor 3 with suite id 2 gives
    // "TLS 1.2 with AES-128", while minor 0 gives "SSL 3.0".
    const int length =
        std::snprintf(text, sizeof(text), "%s.%d with %s", m_bNegotiatedMinor == 0 ? "SSL 3" : "TLS 1",
                      m_bNegotiatedMinor == 0 ? 0 : m_bNegotiatedMinor - 1, SuiteName(m_iSuiteId));
    // snprintf returns the length it wanted, so a text that was cut short or failed leaves the
    // description as it was.
    if (length > 0 && length < static_cast<int>(sizeof(text)))
        description.assign(text, static_cast<size_t>(length));
}

void CStdSecureSession::Disconnect() {
    DisconnectSession();
    if (!m_mutex.IsLockedByCurrentThread()) m_pDrain->DeliverReady();
}

void CStdSecureSession::DisconnectSession() {
    TRACE_FRAME("SSL::Disc");
    LogText(m_pLogger.Get(), kLogLevelNormal, u"Disconnecting secure session.");
    CStickyPtr<IInternetConnection> carrier;
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_iCloseAction != paNone) {
            // The fatal alert is still leaving: the carrier closes once it has left.
            m_iCloseAction = paDisconnect;
            return;
        }
        // An orderly end tells the peer that no data was cut off.
        if (m_bUsable && m_iHandshakeState == hsEstablished && m_bLocalCipherChanged) {
            const uint8_t alert[2] = {alWarning, adCloseNotify};
            SendEncrypted(ctAlert, alert, 2);
        }
        m_bUsable = false;
        DropHeldOutput();
        // The counted copy keeps the carrier alive for the call below, which is made after the
        // lock is released.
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
        // A client begins its handshake with its first Send, even one of length 0. A server stays
        // idle here, and what it sends is held until the handshake is over.
        if (m_iHandshakeState == hsIdle && !m_bServer && m_bUsable) {
            m_iHandshakeState = hsInProgress;
            if (!SendClientHello()) {
                // The carrier did not take it (not connected yet): the next Send tries again.
                m_iHandshakeState = hsIdle;
                return 0;
            }
        }
        if (m_iHandshakeState == hsIdle || m_iHandshakeState == hsInProgress) {
            // Added in 64 bits so that a large length cannot overflow. Data that does not fit is
            // refused whole with 0, never taken in part.
            if (static_cast<int64_t>(HeldLength()) + iLength > kMaxPendingOutput) return 0;
            HoldOutput(static_cast<const uint8_t*>(pData), iLength, pHandler);
            result = iLength;
        } else if (m_iHandshakeState == hsEstablished && m_bUsable) {
            if (iLength == 0) return 0;
            result = SendApplicationData(static_cast<const uint8_t*>(pData), iLength, pHandler) ? iLength : 0;
        }
    }
    // The locked block has to end first, because RunPendingAction returns at once while this
    // thread holds the mutex.
    RunPendingAction();
    return result;
}

int32_t CStdSecureSession::Receive(void* pBuffer, int32_t iLength) {
    TRACE_FRAME("SSL::Recv");
    if (iLength < 1 || pBuffer == nullptr) return 0;
    // Records are read only when no application bytes are left, and without taking the lock here,
    // so a slow reader does not block senders at this point.
    if (m_iReceivedCount == 0) ReadRecords();
    int32_t copied = 0;
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_iReceivedCount > 0) {
            copied = std::min(iLength, m_iReceivedCount.load());
            std::memcpy(pBuffer, m_received.data() + m_iReceivedOffset, static_cast<size_t>(copied));
            m_iReceivedOffset += copied;
            m_iReceivedCount -= copied;
            // With 100 bytes ready and a buffer of 60, the first call leaves offset 60 and count
            // 40; the second copies 40 and the offset returns to 0.
            if (m_iReceivedCount == 0) m_iReceivedOffset = 0;
        }
    }
    // Must follow the copy: a pending reconnect goes through ResetSession, which empties
    // m_received.
    RunPendingAction();
    return copied;
}

int32_t CStdSecureSession::GetConnectionState() {
    RunPendingAction();
    if (!m_pCarrier) return csDisconnected;
    if (!m_bUsable) {
        CMutualExclusionLock lock(m_mutex);
        // While a close is waiting for its alert to leave, the carrier's own state is reported
        // instead of a disconnect.
        if (m_iCloseAction == paNone) return csDisconnected;
    }
    return m_pCarrier->GetConnectionState();
}

int32_t CStdSecureSession::Reconnect() {
    TRACE_FRAME("SSL::Recon");
    // The old keys and sequence numbers must be gone before the carrier comes up again.
    // ResetSession is used instead of Reset so that delivery waits until the carrier has been
    // asked.
    ResetSession();
    const int32_t result = m_pCarrier ? m_pCarrier->Reconnect() : rrNotPossible;
    if (!m_mutex.IsLockedByCurrentThread()) m_pDrain->DeliverReady();
    return result;
}

int32_t CStdSecureSession::GetReadQueueState() {
    TRACE_FRAME("SSL::GRQS");
    // Bytes already decrypted count first, so they can still be fetched after the reader has
    // closed or stopped.
    if (m_iReceivedCount > 0) return rqsDataWaiting;
    if (!m_pReader) return rqsClosed;
    {
        CMutualExclusionLock lock(m_mutex);
        // A reset only raises a flag, so it is applied before m_iReadState is looked at; a reader
        // stopped in the last conversation would otherwise still be reported as closed.
        ApplyReaderReset();
    }
    int32_t state = rqsClosed;
    // Every round takes bytes from the reader, so the loop ends when the reader runs dry.
    for (;;) {
        if (m_iReadState == rsStopped) {
            state = rqsClosed;
            break;
        }
        state = m_pReader->GetReadQueueState();
        if (state != rqsDataWaiting) break;
        // No progress although the reader had data ends the loop instead of spinning; the state is
        // then closed unless application bytes are ready.
        if (ReadRecords() == 0) {
            state = m_iReceivedCount > 0 ? rqsDataWaiting : rqsClosed;
            break;
        }
        // Records that yield no application bytes, such as handshake messages, lead to another
        // round, so waiting data is reported only when Receive can return some.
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
    bool held;
    {
        CMutualExclusionLock lock(m_mutex);
        // Held output has to leave before anything newer, so it is tried first, and no room is
        // reported while some of it remains.
        FlushPendingOutput();
        held = HeldLength() > 0;
    }
    RunPendingAction();
    if (held) return 0;
    const int32_t available = m_pCarrier->GetAvailableWriteQueueLength();
    if (available <= 0) return available;
    // Part of the carrier's room is kept back: 100 bytes free are reported as 79, and 21 or fewer
    // as 0.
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
    // Returns the handshake state to idle, so that a client's first Send on the new connection
    // sends its hello again.
    ResetSession();
    const bool result = m_pCarrier ? m_pCarrier->Connect(szHost, bAllowNameLookup, dwPort, pManager) : false;
    if (!m_mutex.IsLockedByCurrentThread()) m_pDrain->DeliverReady();
    return result;
}

bool CStdSecureSession::HasElapsed(int64_t llMicroseconds) {
    // Polling the time also moves a waiting close along, even when the user neither sends nor
    // receives.
    RunPendingAction();
    // Without a carrier the time counts as elapsed, so a caller does not go on waiting for it.
    return m_pCarrier ? m_pCarrier->HasElapsed(llMicroseconds) : true;
}

void CStdSecureSession::RunPendingAction(bool bTellNotices) {
    // A fatal error found while the lock was held acts on the carrier only once it is released, so the
    // carrier's events reach their manager without this session's lock held.
    if (m_mutex.IsLockedByCurrentThread()) return;
    int32_t action;
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_pDrain->TakeCloseMarker()) m_bAlertLeaving = false;  // the alert left inside a Send
        // The close goes ahead when the alert has left or the deadline is reached, whichever comes
        // first, so a stalled carrier cannot put it off for good.
        if (m_iCloseAction != paNone && (!m_bAlertLeaving || GetClockTicks() >= m_llCloseDeadline)) {
            m_iPendingAction = m_iCloseAction;
            // Cleared before DisconnectSession runs, which would otherwise find it set and
            // postpone the close once more.
            m_iCloseAction = paNone;
        }
        action = m_iPendingAction;
        // Taken and cleared under one lock, so two threads cannot both carry out the same action.
        m_iPendingAction = paNone;
    }
    if (action == paDisconnect) {
        DisconnectSession();
    } else if (action == paReconnect) {
        ResetSession();
        if (m_pCarrier) m_pCarrier->Reconnect();
    }
    if (bTellNotices) m_pDrain->DeliverReady();
}

// A static function, so the drain can hold a plain pointer to it; pSession is the object passed
// along in the constructor.
void CStdSecureSession::BatchLeft(void* pSession, bool bSent, bool bCloseMarker) {
    static_cast<CStdSecureSession*>(pSession)->OnBatchLeft(bSent, bCloseMarker);
}

void CStdSecureSession::OnBatchLeft(bool bSent, bool bCloseMarker) {
    TRACE_FRAME("SSL::OBL");
    {
        CMutualExclusionLock lock(m_mutex);
        if (bCloseMarker) {
            // Only the mark is cleared here; the close that waited for it is carried out by
            // RunPendingAction below.
            m_bAlertLeaving = false;
        } else if (bSent && m_iHandshakeState == hsEstablished && m_bUsable) {
            // A batch that was sent may have made room in the carrier, so held output gets another
            // try; a failed batch does not trigger one.
            FlushPendingOutput();
        }
    }
    // Passing false leaves out the delivery of notices inside the drain's callback, while a
    // pending close or reconnect still runs.
    RunPendingAction(false);
}
