// The record layer of CStdSecureSession: reading, decrypting and dispatching records; encrypting and
// sending them; alerts.
//
// Record layout (SSL 3.0 / TLS 1.0):
//   0  type (20 ChangeCipherSpec, 21 Alert, 22 Handshake, 23 Application data)
//   1  version major, minor
//   3  body length, 16-bit big-endian
//   5  body: plaintext, or once the cipher has changed
//      CBC(plaintext || MAC (20) || padding (p bytes) || p)

#include <algorithm>
#include <cstring>

#include "foundation/TraceFrame.h"
#include "security/SecureMemory.h"
#include "security/SecureSessionInternal.h"
#include "security/StdSecureSession.h"

using namespace secure_session;

namespace {

constexpr uint8_t kSSL3Pad1 = 0x36;
constexpr uint8_t kSSL3Pad2 = 0x5C;
constexpr int32_t kSSL3MACPadLength = 40;  // bytes of each SSL 3.0 MAC pad for SHA-1

// 0xFF when a == b, else 0, without branching on the values (both below 2^16).
uint8_t EqualMask(uint32_t a, uint32_t b) {
    const uint32_t x = a ^ b;
    return static_cast<uint8_t>(((x | (0u - x)) >> 31) - 1u);
}

// 0xFF when a <= b, else 0 (both below 2^16).
uint8_t LessOrEqualMask(uint32_t a, uint32_t b) {
    return static_cast<uint8_t>(((b - a) >> 31) - 1u);
}

}  // namespace

int32_t CStdSecureSession::ReadRecords() {
    TRACE_FRAME("SSL::RR");
    if (!m_pReader) return 0;
    int32_t taken = 0;
    bool goOn = true;
    while (goOn && m_iReadState != rsStopped && m_iReceivedCount < kMaxWaitingPlaintext) {
        if (m_iReadState == rsHeader) {
            const int32_t n = m_pReader->Read(m_abHeader + m_iBytesRead, kRecordHeaderSize - m_iBytesRead);
            if (n <= 0) break;
            taken += n;
            m_iBytesRead += n;
            if (m_iBytesRead < kRecordHeaderSize) {
                LogWith(m_pLogger.Get(), kLogLevelDetail, u"Secure static record partial read", u"Read-Size",
                        m_iBytesRead);
                continue;
            }
            m_bRecordType = m_abHeader[0];
            m_bRecordMajor = m_abHeader[1];
            m_bRecordMinor = m_abHeader[2];
            m_iRecordLength = static_cast<int32_t>(ReadUInt16BE(m_abHeader + 3));
            m_iBytesRead = 0;
            if (m_iRecordLength > kMaxRecordBody) {
                CMutualExclusionLock lock(m_mutex);
                LogWith(m_pLogger.Get(), kLogLevelFailure, u"Record too long", u"Length", m_iRecordLength);
                SendAlert(alFatal, adRecordOverflow);
                m_iReadState = rsStopped;
                m_iHandshakeState = hsFailed;
                break;
            }
            if (m_body.size() < static_cast<size_t>(m_iRecordLength))
                m_body.resize(static_cast<size_t>(m_iRecordLength));
            m_iReadState = rsBody;
        }
        if (m_iReadState == rsBody) {
            if (m_iBytesRead < m_iRecordLength) {
                const int32_t n =
                    m_pReader->Read(m_body.data() + m_iBytesRead, m_iRecordLength - m_iBytesRead);
                if (n <= 0) break;
                taken += n;
                m_iBytesRead += n;
                if (m_iBytesRead < m_iRecordLength) continue;
            }
            CMutualExclusionLock lock(m_mutex);
            goOn = ProcessRecord() == rrContinue;
        }
    }
    return taken;
}

CStdSecureSession::ERecordResult CStdSecureSession::ProcessRecord() {
    TRACE_FRAME("SSL::PR");
    m_pRecordData = m_body.data();
    if (m_bPeerCipherChanged && !DecryptRecord()) {
        LogText(m_pLogger.Get(), kLogLevelFailure, u"Failed to decrypt TLS record");
        m_iHandshakeState = hsFailed;
        m_iReadState = rsStopped;
        return rrFailed;
    }
    const ERecordResult result = m_bUsable ? HandleRecord() : rrFailed;
    m_iBytesRead = 0;
    if (result == rrFailed) {
        m_iReadState = rsStopped;
        m_iHandshakeState = hsFailed;
    } else if (result == rrStop) {
        m_iReadState = rsStopped;
    } else {
        m_iReadState = rsHeader;
    }
    return result;
}

bool CStdSecureSession::DecryptRecord() {
    TRACE_FRAME("SSL::DR");
    const int32_t length = m_iRecordLength;
    const int32_t blockSize = m_iBlockSize;
    // The smallest body: the MAC and the padding-length byte, rounded up to whole blocks.
    const int32_t minimum = (kMACSize + 1 + blockSize - 1) / blockSize * blockSize;
    if (blockSize <= 0 || length % blockSize != 0 || length < minimum) {
        LogWith(m_pLogger.Get(), kLogLevelFailure, u"Invalid encryption data length", u"Data-Length", length,
                u"Cipher-Block-Size", blockSize);
        SendAlert(alFatal, adDecryptionFailed);
        return false;
    }
    if (m_decrypted.size() < static_cast<size_t>(length)) m_decrypted.resize(static_cast<size_t>(length));
    uint8_t* plain = m_decrypted.data();
    m_pDecoder->Process(m_body.data(), plain, static_cast<uint32_t>(length));

    // Padding check in constant time. TLS: every padding byte equals the length byte p, and p + 21 fits
    // the body. SSL 3.0: the padding bytes are arbitrary, but p must be below the block size.
    const uint32_t p = plain[length - 1];
    const uint32_t room = static_cast<uint32_t>(length - kMACSize - 1);
    uint8_t good = LessOrEqualMask(p, room);
    if (m_bNegotiatedMinor == 0) {
        good &= LessOrEqualMask(p + 1, static_cast<uint32_t>(blockSize));
    } else {
        // Look at the last 256 bytes (or the whole room) whatever p says, so the time is the same.
        const uint32_t window = std::min<uint32_t>(255, room);
        for (uint32_t i = 1; i <= window; ++i) {
            const uint8_t inPadding = LessOrEqualMask(i, p);
            good &= static_cast<uint8_t>(~inPadding | EqualMask(plain[length - 1 - i], p));
        }
    }
    // With bad padding the MAC is still computed, as if there were none, so both failures take alike.
    const uint32_t padding = p & good;
    const int32_t dataLength = static_cast<int32_t>(room - padding);
    uint8_t expected[kMACSize];
    ComputeRecordMAC(false, m_ullReadSequence, m_bRecordType, plain, dataLength, expected);
    {
        // Hash the bytes the padding took as well, so the hashing work does not depend on p either.
        SSHA1Context dummy;
        SHA1Init(&dummy);
        SHA1Update(&dummy, padding + 1, plain + dataLength + kMACSize);
        uint8_t discard[kSHA1DigestSize];
        SHA1Final(&dummy, kSHA1DigestSize, discard);
    }
    const bool macGood = ConstantTimeEqual(expected, plain + dataLength, kMACSize);
    if (!(macGood && good == 0xFF)) {
        LogWith(m_pLogger.Get(), kLogLevelFailure, u"Invalid record hash value", u"Seq-Num",
                static_cast<int64_t>(m_ullReadSequence));
        SendAlert(alFatal, adBadRecordMAC);
        return false;
    }
    if (dataLength > kMaxFragment) {
        SendAlert(alFatal, adRecordOverflow);
        return false;
    }
    ++m_ullReadSequence;
    m_iRecordLength = dataLength;
    m_pRecordData = plain;
    return true;
}

void CStdSecureSession::ComputeRecordMAC(bool bWrite, uint64_t ullSequence, uint8_t bType,
                                         const uint8_t* pData, int32_t iLength, uint8_t* pMAC) {
    uint8_t header[13];
    WriteUInt64BE(header, ullSequence);
    header[8] = bType;
    if (m_bNegotiatedMinor == 0) {
        // SSL 3.0: SHA-1(secret, pad2, SHA-1(secret, pad1, sequence, type, length, data)).
        const uint8_t* secret = (bWrite == m_bServer) ? m_pServerWriteMACSecret : m_pClientWriteMACSecret;
        WriteUInt16BE(header + 9, static_cast<uint32_t>(iLength));
        uint8_t pad[kSSL3MACPadLength];
        std::memset(pad, kSSL3Pad1, sizeof(pad));
        SSHA1Context context;
        SHA1Init(&context);
        SHA1Update(&context, kMACSize, secret);
        SHA1Update(&context, sizeof(pad), pad);
        SHA1Update(&context, 11, header);
        SHA1Update(&context, static_cast<uint32_t>(iLength), pData);
        uint8_t inner[kSHA1DigestSize];
        SHA1Final(&context, kSHA1DigestSize, inner);
        std::memset(pad, kSSL3Pad2, sizeof(pad));
        SHA1Update(&context, kMACSize, secret);
        SHA1Update(&context, sizeof(pad), pad);
        SHA1Update(&context, kSHA1DigestSize, inner);
        SHA1Final(&context, kMACSize, pMAC);
        return;
    }
    // TLS: HMAC-SHA1(secret, sequence, type, version, length, data), keyed once per direction.
    header[9] = 3;
    header[10] = m_bNegotiatedMinor;
    WriteUInt16BE(header + 11, static_cast<uint32_t>(iLength));
    CHMACContext& hmac = bWrite ? m_writeHMAC : m_readHMAC;
    hmac.Restart();
    hmac.Update(sizeof(header), header);
    hmac.Update(static_cast<uint32_t>(iLength), pData);
    hmac.Final(kMACSize, pMAC);
}

void CStdSecureSession::AppendReceivedData(const uint8_t* pData, int32_t iLength) {
    if (m_iReceivedCount == 0) m_iReceivedOffset = 0;
    if (m_iReceivedOffset > 0 && static_cast<size_t>(m_iReceivedOffset) >= m_received.size() / 2) {
        // Move the waiting bytes to the front rather than growing behind consumed ones.
        std::memmove(m_received.data(), m_received.data() + m_iReceivedOffset,
                     static_cast<size_t>(m_iReceivedCount));
        m_iReceivedOffset = 0;
    }
    const size_t end = static_cast<size_t>(m_iReceivedOffset + m_iReceivedCount);
    if (m_received.size() < end + static_cast<size_t>(iLength))
        m_received.resize(end + static_cast<size_t>(iLength));
    std::memcpy(m_received.data() + end, pData, static_cast<size_t>(iLength));
    m_iReceivedCount += iLength;
}

CStdSecureSession::ERecordResult CStdSecureSession::HandleRecord() {
    TRACE_FRAME("SSL::HR");
    const uint8_t* data = m_pRecordData;
    const int32_t length = m_iRecordLength;
    if (!m_bPeerCipherChanged && length > kMaxFragment) {
        SendAlert(alFatal, adRecordOverflow);
        return rrFailed;
    }
    switch (m_bRecordType) {
        case ctChangeCipherSpec:
            // Only where the handshake expects it, with its keys in place: an early ChangeCipherSpec
            // would otherwise switch to keys derived from nothing.
            if (m_iExpect != exChangeCipherSpec || !m_bPreMasterSecretHeld || !m_bKeysReady ||
                m_bPeerCipherChanged || !m_handshakeMessages.empty() || length != 1 || data[0] != 1) {
                LogText(m_pLogger.Get(), kLogLevelFailure, u"Peer changing cipher without pre-master-secret");
                SendAlert(alFatal, adUnexpectedMessage);
                return rrFailed;
            }
            m_bPeerCipherChanged = true;
            m_ullReadSequence = 0;
            m_iExpect = exFinished;
            LogText(m_pLogger.Get(), kLogLevelDetail, u"Peer Changing Cipher");
            return rrContinue;
        case ctAlert:
            return HandleAlertRecord();
        case ctHandshake:
            return HandleHandshakeRecord(data, length);
        case ctApplicationData:
            // Data counts only once the peer's Finished has proven the keys: plaintext before that could
            // come from anyone on the path.
            if (m_iHandshakeState != hsEstablished || !m_bPeerCipherChanged) {
                LogText(m_pLogger.Get(), kLogLevelFailure, u"Application data before the handshake ended");
                SendAlert(alFatal, adUnexpectedMessage);
                return rrFailed;
            }
            if (length > 0) AppendReceivedData(data, length);
            return rrContinue;
        default:
            LogWith(m_pLogger.Get(), kLogLevelNormal, u"Unknown TLS content type", u"Type", m_bRecordType);
            SendAlert(alFatal, adUnexpectedMessage);
            return rrFailed;
    }
}

CStdSecureSession::ERecordResult CStdSecureSession::HandleAlertRecord() {
    TRACE_FRAME("SSL::HAR");
    if (m_iRecordLength != 2) {
        SendAlert(alFatal, adDecodeError);
        return rrFailed;
    }
    const uint8_t level = m_pRecordData[0];
    const uint8_t description = m_pRecordData[1];
    m_iLastAlertReceived = level << 8 | description;
    LogWith(m_pLogger.Get(), kLogLevelFailure, u"Received alert", u"Type", level, u"Description",
            description);
    if (level == alFatal) {
        // No alert answers a fatal one.
        HandleFatalError();
        return rrFailed;
    }
    if (description == adCloseNotify) return rrStop;  // the peer sends nothing more
    return rrContinue;
}

bool CStdSecureSession::SendEncrypted(uint8_t bType, const uint8_t* pData, int32_t iLength,
                                      IDataTransportHandler* pHandler) {
    TRACE_FRAME("SSL::SE");
    if (!m_bLocalCipherChanged || !m_pEncoder || !m_pCarrier) return false;
    // The records of one call go to the carrier in as few Sends as possible. When the carrier refuses
    // one, the sequence number and chaining vector go back to where that Send started, so the stream
    // stays as the peer knows it.
    m_outgoing.clear();
    uint64_t batchSequence = m_ullWriteSequence;
    std::memcpy(m_savedChainingVector.data(), m_pEncoder->GetChainingVector(), m_savedChainingVector.size());
    int32_t offset = 0;
    bool first = true;
    while (offset < iLength || (iLength == 0 && first)) {
        int32_t piece = std::min(kMaxFragment, iLength - offset);
        // TLS 1.0 chains the IV from the previous record, so the first record of application data
        // carries one byte: the rest then starts with an IV the sender could not foresee (1/n-1 split).
        if (first && bType == ctApplicationData && iLength > 1) piece = 1;
        first = false;
        const size_t recordSize =
            static_cast<size_t>(kRecordHeaderSize + piece + kMACSize + 1 + m_iBlockSize);
        if (!m_outgoing.empty() && m_outgoing.size() + recordSize > static_cast<size_t>(kCarrierBatch)) {
            if (!CarrierSendAll(m_outgoing.data(), static_cast<int32_t>(m_outgoing.size()), nullptr)) {
                m_ullWriteSequence = batchSequence;
                std::memcpy(m_pEncoder->GetChainingVector(), m_savedChainingVector.data(),
                            m_savedChainingVector.size());
                return false;
            }
            m_outgoing.clear();
            batchSequence = m_ullWriteSequence;
            std::memcpy(m_savedChainingVector.data(), m_pEncoder->GetChainingVector(),
                        m_savedChainingVector.size());
        }
        AppendEncryptedRecord(m_outgoing, bType, pData + offset, piece);
        offset += piece;
    }
    if (!CarrierSendAll(m_outgoing.data(), static_cast<int32_t>(m_outgoing.size()), pHandler)) {
        m_ullWriteSequence = batchSequence;
        std::memcpy(m_pEncoder->GetChainingVector(), m_savedChainingVector.data(),
                    m_savedChainingVector.size());
        return false;
    }
    return true;
}

void CStdSecureSession::AppendEncryptedRecord(std::vector<uint8_t>& out, uint8_t bType, const uint8_t* pData,
                                              int32_t iLength) {
    const int32_t bodyLength = (iLength + kMACSize + 1 + m_iBlockSize - 1) / m_iBlockSize * m_iBlockSize;
    const int32_t padding = bodyLength - iLength - kMACSize - 1;
    const size_t start = out.size();
    out.resize(start + kRecordHeaderSize + static_cast<size_t>(bodyLength));
    uint8_t* record = out.data() + start;
    record[0] = bType;
    record[1] = 3;
    record[2] = m_bNegotiatedMinor;
    WriteUInt16BE(record + 3, static_cast<uint32_t>(bodyLength));
    uint8_t* body = record + kRecordHeaderSize;
    if (iLength > 0) std::memcpy(body, pData, static_cast<size_t>(iLength));
    ComputeRecordMAC(true, m_ullWriteSequence, bType, body, iLength, body + iLength);
    std::memset(body + iLength + kMACSize, padding, static_cast<size_t>(padding + 1));
    m_pEncoder->Process(body, body, static_cast<uint32_t>(bodyLength));
    ++m_ullWriteSequence;
}

bool CStdSecureSession::CarrierSendAll(const uint8_t* pData, int32_t iLength,
                                       IDataTransportHandler* pHandler) {
    if (!m_pCarrier) return false;
    if (m_pCarrier->Send(pData, iLength, pHandler) == iLength) {
        m_bSendFailureReportArmed = true;
        return true;
    }
    if (m_bSendFailureReportArmed && IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        LogWith(m_pLogger.Get(), kLogLevelNormal, u"Failed to send encrypted record", u"Size", iLength,
                u"Sequence", static_cast<int64_t>(m_ullWriteSequence));
        m_bSendFailureReportArmed = false;
    }
    return false;
}

bool CStdSecureSession::SendPlain(uint8_t bType, const uint8_t* pData, int32_t iLength, uint8_t bMinor) {
    m_outgoing.clear();
    int32_t offset = 0;
    do {
        const int32_t piece = std::min(kMaxFragment, iLength - offset);
        const size_t start = m_outgoing.size();
        m_outgoing.resize(start + kRecordHeaderSize + static_cast<size_t>(piece));
        uint8_t* record = m_outgoing.data() + start;
        record[0] = bType;
        record[1] = 3;
        record[2] = bMinor;
        WriteUInt16BE(record + 3, static_cast<uint32_t>(piece));
        if (piece > 0) std::memcpy(record + kRecordHeaderSize, pData + offset, static_cast<size_t>(piece));
        offset += piece;
    } while (offset < iLength);
    return CarrierSendAll(m_outgoing.data(), static_cast<int32_t>(m_outgoing.size()), nullptr);
}

void CStdSecureSession::SendAlert(uint8_t bLevel, uint8_t bDescription) {
    TRACE_FRAME("SSL::SA");
    const uint8_t alert[2] = {bLevel, bDescription};
    if (m_bLocalCipherChanged) {
        SendEncrypted(ctAlert, alert, 2, nullptr);
    } else {
        SendPlain(ctAlert, alert, 2, m_bNegotiatedMinor);
    }
    m_iLastAlertSent = bLevel << 8 | bDescription;
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(u"Sent Alert");
        message.AddParameter(u"Level", static_cast<int32_t>(bLevel));
        message.AddParameter(u"Description", static_cast<int32_t>(bDescription));
        message.AddParameter(u"Local-cipher-changed", m_bLocalCipherChanged);
        message.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    if (bLevel == alFatal) HandleFatalError();
}

void CStdSecureSession::HandleFatalError() {
    TRACE_FRAME("SSL::HFE");
    m_bUsable = false;
    m_iHandshakeState = hsFailed;
    m_iExpect = exNothing;
    // The server ends the conversation; the client starts over on a new carrier connection.
    m_iPendingAction = m_bServer ? paDisconnect : paReconnect;
}

void CStdSecureSession::SendChangeCipherSpec() {
    TRACE_FRAME("SSL::SCCS");
    if (m_bLocalCipherChanged) return;
    const uint8_t message = 1;
    SendPlain(ctChangeCipherSpec, &message, 1, m_bNegotiatedMinor);
    m_bLocalCipherChanged = true;
    m_ullWriteSequence = 0;
    LogText(m_pLogger.Get(), kLogLevelDetail, u"Sent Change Cipher Message");
}

void CStdSecureSession::FlushPendingOutput() {
    if (m_pending.empty()) return;
    std::vector<uint8_t> pending;
    pending.swap(m_pending);
    SendEncrypted(ctApplicationData, pending.data(), static_cast<int32_t>(pending.size()), nullptr);
}
