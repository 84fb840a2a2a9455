#include "network/SecureInternetConnection.h"

#include <algorithm>
#include <cstring>

#include "foundation/ByteOrder.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"

namespace {

constexpr int32_t kPacketOverhead = static_cast<int32_t>(kSecurePacketOverhead);

// Room for data of one packet in `iRoom` bytes of a carrier's queue.
int32_t DataRoom(int32_t iRoom) {
    if (iRoom <= kPacketOverhead) return 0;
    return std::min(iRoom - kPacketOverhead, CSecureInternetConnection::kMaxSendLength);
}

}  // namespace

CSecureInternetConnection::CSecureInternetConnection(ISecureSession* pSession)
    : m_plaintext(kBufferSize), m_fetch(kBufferSize), m_pSession(pSession) {
    TRACE_FRAME("SIC::SIC");
    if (m_pSession) m_pSession->SetHandler(this);
}

CSecureInternetConnection::~CSecureInternetConnection() {
    TRACE_FRAME("SIC::~SIC");
    // Packets still in flight keep the session alive after this; it must not reach back here.
    if (m_pSession) {
        m_pSession->SetHandler(nullptr);
        m_pSession->SetLogger(nullptr);
    }
}

void CSecureInternetConnection::SetConnection(IInternetConnection* pConnection, CBufferedConnectionReader* pReader) {
    TRACE_FRAME("SIC::SC");
    CMutualExclusionLock lock(m_mutex);
    m_pConnection = pConnection;
    if (m_pReader != pReader) {
        m_pReader = pReader;
        m_bDiscardReaderInput = false;
        m_dwFetched = 0;
        m_dwExpected = kSecurePacketPrefixSize;
        ++m_dwGeneration;
    }
}

void CSecureInternetConnection::SetLogger(IXMLLogger* pLogger) {
    CMutualExclusionLock lock(m_mutex);
    m_pLogger = pLogger;
    if (m_pSession) m_pSession->SetLogger(pLogger);
}

void CSecureInternetConnection::ResetSecureSession() {
    TRACE_FRAME("SIC::RSS");
    CMutualExclusionLock lock(m_mutex);
    if (m_pSession) m_pSession->Reset();
    m_dwPlaintextLength = 0;
    m_dwPlaintextOffset = 0;
    m_dwFetched = 0;
    m_dwExpected = kSecurePacketPrefixSize;
    m_iLastSendResult = 0;
    m_bError = false;
    ++m_dwGeneration;
}

bool CSecureInternetConnection::HasFailed() {
    CMutualExclusionLock lock(m_mutex);
    return m_bError;
}

CStickyPtr<IInternetConnection> CSecureInternetConnection::Wrapped() {
    CMutualExclusionLock lock(m_mutex);
    return m_pConnection;
}

void CSecureInternetConnection::Fail(const char16_t* wszText) {
    CMutualExclusionLock lock(m_mutex);
    m_bError = true;
    LogXMLTextIfLevel(m_pLogger.Get(), kLogLevelFailure, wszText);
}

void CSecureInternetConnection::RestartTransport() {
    CMutualExclusionLock lock(m_mutex);
    ResetSecureSession();
    m_bDiscardReaderInput = true;
}

void CSecureInternetConnection::Disconnect() {
    TRACE_FRAME("SIC::Dis");
    // The transport is closed first: a data event already on its way then finds nothing more to read,
    // and the restart below clears whatever such an event made of the old connection's last bytes.
    if (CStickyPtr<IInternetConnection> connection = Wrapped()) connection->Disconnect();
    RestartTransport();
}

int32_t CSecureInternetConnection::GetCurrentWriteQueueLength() {
    CStickyPtr<IInternetConnection> connection = Wrapped();
    return connection ? connection->GetCurrentWriteQueueLength() : 0;
}

int32_t CSecureInternetConnection::Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler) {
    TRACE_FRAME("SIC::Send");
    TRACE_VARIABLE("iLength", &iLength, tvtInt32);
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_bError) return -1;
        if (!pData || iLength < 1 || iLength > kMaxSendLength || !m_pConnection || !m_pSession) return 0;
        if (m_pConnection->GetConnectionState() != csConnected) return 0;
        if (m_pSession->IsEstablished()) {
            // The session spends key stream on every packet it encodes: a packet the wrapped connection
            // then refused would leave the peer's key position behind, so room is checked first.
            if (m_pConnection->GetAvailableWriteQueueLength() < iLength + kPacketOverhead) return 0;
        } else if (m_pSession->IsConnectionRequestOutstanding() || m_pSession->IsPendingQueueFull()) {
            // The session would hold the data until the exchange completes and then send it all at
            // once, more than the wrapped connection may take; and one more held packet beyond its
            // limit would drop every packet held so far. The first send, which starts the exchange,
            // is taken; the rest wait (as GetAvailableWriteQueueLength says) for the exchange.
            return 0;
        }
        m_iLastSendResult = 0;
        m_pSession->SendSecurePacket(static_cast<const uint8_t*>(pData), static_cast<uint32_t>(iLength), nullptr);
        if (m_bError || m_iLastSendResult < 0) return -1;
    }
    if (pHandler) pHandler->HandleTransportData(pData, iLength, kTransportSent);
    return iLength;
}

bool CSecureInternetConnection::DecodeNextPacket() {
    TRACE_FRAME("SIC::DNP");
    CBufferedConnectionReader* reader = nullptr;
    uint32_t generation = 0;
    uint32_t fetched = 0;
    uint32_t expected = kSecurePacketPrefixSize;
    bool discard = false;
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_bError || !m_pReader || !m_pSession || m_dwPlaintextLength > 0) return false;
        if (!m_fetch.GetData() || !m_plaintext.GetData()) {
            Fail(u"Secure connection buffers missing");
            return false;
        }
        reader = m_pReader;
        generation = m_dwGeneration;
        fetched = m_dwFetched;
        if (fetched > 0) expected = m_dwExpected;
        discard = m_bDiscardReaderInput;
        m_bDiscardReaderInput = false;
    }
    // The reader belongs to this thread, so the bytes of a closed transport are dropped here.
    if (discard) reader->Reset();
    // Only this thread writes the fetch buffer; a reset from another thread changes the generation,
    // and the bytes read here are then dropped below.
    uint8_t* packet = m_fetch.GetData();
    const char16_t* error = nullptr;
    while (fetched < expected) {
        if (reader->GetReadQueueState() != rqsDataWaiting) break;
        const int32_t read = reader->Read(packet + fetched, static_cast<int32_t>(expected - fetched), false);
        if (read < 1) break;
        fetched += static_cast<uint32_t>(read);
        if (expected == kSecurePacketPrefixSize && fetched == kSecurePacketPrefixSize) {
            // The total length comes from the peer: it must fit the buffer and hold a whole header.
            const uint32_t total = ReadUInt32BE(packet + kSecurePacketLengthOffset);
            if (total > kBufferSize) {
                error = u"Fetch buffer overflow";
                break;
            }
            if (total < kSecurePacketOverhead) {
                error = u"Fetch packet too short";
                break;
            }
            expected = total;
        }
    }
    CMutualExclusionLock lock(m_mutex);
    if (generation != m_dwGeneration) return false;
    if (error) {
        m_dwFetched = 0;
        m_dwExpected = kSecurePacketPrefixSize;
        Fail(error);
        return false;
    }
    if (fetched < expected) {
        m_dwFetched = fetched;
        m_dwExpected = expected;
        return false;
    }
    m_dwFetched = 0;
    m_dwExpected = kSecurePacketPrefixSize;
    // Key packets are answered from inside (SendEncrypted), data comes back through DeliverPlaintext.
    m_pSession->ReceiveSecurePacket(packet, fetched);
    return true;
}

void CSecureInternetConnection::Decode() {
    TRACE_FRAME("SIC::Dec");
    // Key packets and dropped data packets carry no plaintext: the packets behind them in the reader's
    // buffer would otherwise wait for a data event that the wrapped connection never sends again.
    for (int i = 0; i < kMaxPacketsPerDecode; ++i) {
        if (!DecodeNextPacket()) return;
    }
}

int32_t CSecureInternetConnection::Receive(void* pBuffer, int32_t iLength) {
    TRACE_FRAME("SIC::Recv");
    if (!pBuffer || iLength < 1) return 0;
    Decode();
    CMutualExclusionLock lock(m_mutex);
    if (m_dwPlaintextLength == 0) return 0;
    const uint32_t copied = std::min(m_dwPlaintextLength - m_dwPlaintextOffset, static_cast<uint32_t>(iLength));
    std::memcpy(pBuffer, m_plaintext.GetData() + m_dwPlaintextOffset, copied);
    m_dwPlaintextOffset += copied;
    if (m_dwPlaintextOffset >= m_dwPlaintextLength) {
        m_dwPlaintextLength = 0;
        m_dwPlaintextOffset = 0;
    }
    return static_cast<int32_t>(copied);
}

int32_t CSecureInternetConnection::GetConnectionState() {
    CStickyPtr<IInternetConnection> connection = Wrapped();
    return connection ? connection->GetConnectionState() : csDisconnected;
}

int32_t CSecureInternetConnection::Reconnect() {
    TRACE_FRAME("SIC::Rec");
    RestartTransport();
    CStickyPtr<IInternetConnection> connection = Wrapped();
    return connection ? connection->Reconnect() : rrNotPossible;
}

int32_t CSecureInternetConnection::GetReadQueueState() {
    TRACE_FRAME("SIC::GRQS");
    if (HasFailed()) return rqsClosed;
    Decode();
    CBufferedConnectionReader* reader = nullptr;
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_bError) return rqsClosed;
        if (m_dwPlaintextLength > 0) return rqsDataWaiting;
        reader = m_pReader;
    }
    if (!reader) return rqsNotOpen;
    const int32_t state = reader->GetReadQueueState();
    // Bytes buffered under a packet that is not whole yet: nothing Receive could give.
    return state == rqsDataWaiting ? rqsEmpty : state;
}

int32_t CSecureInternetConnection::GetAvailableReadQueueLength() {
    TRACE_FRAME("SIC::GARQL");
    CBufferedConnectionReader* reader = nullptr;
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_bError) return 0;
        if (m_dwPlaintextLength > 0) return static_cast<int32_t>(m_dwPlaintextLength - m_dwPlaintextOffset);
        reader = m_pReader;
    }
    if (!reader || reader->GetAvailableReadQueueSize() < 1) return 0;
    Decode();
    CMutualExclusionLock lock(m_mutex);
    if (m_bError) return 0;
    return static_cast<int32_t>(m_dwPlaintextLength - m_dwPlaintextOffset);
}

int32_t CSecureInternetConnection::GetAvailableWriteQueueLength() {
    TRACE_FRAME("SIC::GAWQL");
    CStickyPtr<IInternetConnection> connection;
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_bError || !m_pSession) return 0;
        if (m_pSession->IsConnectionRequestOutstanding() || m_pSession->IsPendingQueueFull()) return 0;
        connection = m_pConnection;
    }
    return connection ? DataRoom(connection->GetAvailableWriteQueueLength()) : 0;
}

int32_t CSecureInternetConnection::GetMaximalWriteQueueLength() {
    CStickyPtr<IInternetConnection> connection = Wrapped();
    return connection ? DataRoom(connection->GetMaximalWriteQueueLength()) : 0;
}

int64_t CSecureInternetConnection::GetOutputQueueDelayTime() {
    CStickyPtr<IInternetConnection> connection = Wrapped();
    return connection ? connection->GetOutputQueueDelayTime() : 0;
}

const char* CSecureInternetConnection::GetLocalAddress() {
    // The text belongs to the wrapped connection, which this wrapper keeps alive.
    CStickyPtr<IInternetConnection> connection = Wrapped();
    return connection ? connection->GetLocalAddress() : "";
}

uint32_t CSecureInternetConnection::GetLocalPort() {
    CStickyPtr<IInternetConnection> connection = Wrapped();
    return connection ? connection->GetLocalPort() : 0;
}

void CSecureInternetConnection::SetLocalAddress(const char* szAddress) {
    if (CStickyPtr<IInternetConnection> connection = Wrapped()) connection->SetLocalAddress(szAddress);
}

void CSecureInternetConnection::SetLocalInterfaceName(const char16_t* wszName) {
    if (CStickyPtr<IInternetConnection> connection = Wrapped()) connection->SetLocalInterfaceName(wszName);
}

bool CSecureInternetConnection::Connect(const char* szHost, bool bAllowNameLookup, uint32_t dwPort,
                                        IConnectionProtocolManagement* pManager) {
    TRACE_FRAME("SIC::Con");
    RestartTransport();
    CStickyPtr<IInternetConnection> connection = Wrapped();
    return connection ? connection->Connect(szHost, bAllowNameLookup, dwPort, pManager) : false;
}

bool CSecureInternetConnection::HasElapsed(int64_t llMicroseconds) {
    CStickyPtr<IInternetConnection> connection = Wrapped();
    return connection ? connection->HasElapsed(llMicroseconds) : true;
}

int32_t CSecureInternetConnection::SendEncrypted(const uint8_t* pData, uint32_t dwLength,
                                                 IDataTransportHandler* pTransportHandler, int32_t /*iFlag*/) {
    TRACE_FRAME("SIC::SE");
    CMutualExclusionLock lock(m_mutex);  // already held by the caller of the session; recursive
    int32_t sent = 0;
    if (m_pConnection && pData && dwLength <= static_cast<uint32_t>(kMaxSendLength + kPacketOverhead)) {
        sent = m_pConnection->Send(pData, static_cast<int32_t>(dwLength), pTransportHandler);
    }
    if (sent != static_cast<int32_t>(dwLength)) {
        // A lost key packet stalls the exchange and a lost data packet desynchronises the peer's key
        // position: the wrapper cannot go on.
        m_iLastSendResult = -1;
        Fail(u"Secure packet refused by the connection");
    } else {
        m_iLastSendResult = sent;
    }
    return sent;
}

void CSecureInternetConnection::DeliverPlaintext(const uint8_t* pData, uint32_t dwLength) {
    TRACE_FRAME("SIC::DP");
    CMutualExclusionLock lock(m_mutex);
    if (dwLength > kBufferSize || (dwLength > 0 && (!pData || !m_plaintext.GetData()))) {
        Fail(u"Secure plaintext overflow");
        return;
    }
    if (dwLength > 0) std::memcpy(m_plaintext.GetData(), pData, dwLength);
    m_dwPlaintextLength = dwLength;
    m_dwPlaintextOffset = 0;
}

void CSecureInternetConnection::OnSessionInfo(const char16_t* wszText) {
    CMutualExclusionLock lock(m_mutex);
    LogXMLTextIfLevel(m_pLogger.Get(), kLogLevelDetail, wszText);
}

void CSecureInternetConnection::OnSessionError(const char16_t* wszText) {
    Fail(wszText);
}
