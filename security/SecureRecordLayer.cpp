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

#include "foundation/Stopwatch.h"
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
    uint32_t generation;
    {
        CMutualExclusionLock lock(m_mutex);
        ApplyReaderReset();
        generation = m_dwGeneration;
    }
    int32_t taken = 0;
    bool goOn = true;
    while (goOn && m_iReadState != rsStopped && m_iReceivedCount < kMaxWaitingPlaintext) {
        if (generation != m_dwGeneration) {
            // Reset from another thread: the record read so far belongs to the transport before.
            CMutualExclusionLock lock(m_mutex);
            ApplyReaderReset();
            generation = m_dwGeneration;
            continue;
        }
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
                if (generation != m_dwGeneration) {
                    ApplyReaderReset();
                    generation = m_dwGeneration;
                    continue;
                }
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
            if (generation != m_dwGeneration) {
                // Reset while this record was read: its bytes belong to the transport before.
                ApplyReaderReset();
                generation = m_dwGeneration;
                continue;
            }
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
                                      bool bCloseMarker) {
    TRACE_FRAME("SSL::SE");
    if (!m_bLocalCipherChanged || !m_pEncoder || !m_pCarrier) return false;
    // When the carrier refuses the records, the sequence number and chaining vector go back to where
    // they were, so the stream stays as the peer knows it.
    m_outgoing.clear();
    const uint64_t sequence = m_ullWriteSequence;
    std::memcpy(m_savedChainingVector.data(), m_pEncoder->GetChainingVector(), m_savedChainingVector.size());
    int32_t offset = 0;
    do {
        const int32_t piece = std::min(kMaxFragment, iLength - offset);
        AppendEncryptedRecord(m_outgoing, bType, pData + offset, piece);
        offset += piece;
    } while (offset < iLength);
    const int32_t size = static_cast<int32_t>(m_outgoing.size());
    const bool sent = bCloseMarker ? SendThroughDrain(m_outgoing.data(), size, {}, true)
                                   : CarrierSendAll(m_outgoing.data(), size, nullptr);
    if (!sent) {
        m_ullWriteSequence = sequence;
        std::memcpy(m_pEncoder->GetChainingVector(), m_savedChainingVector.data(),
                    m_savedChainingVector.size());
    }
    return sent;
}

bool CStdSecureSession::SendThroughDrain(const uint8_t* pData, int32_t iLength,
                                         std::vector<CSecureSessionOutputDrain::SNotice> notices,
                                         bool bCloseMarker) {
    // Registered first: the carrier may complete the batch inside its Send.
    m_pDrain->AddBatch(std::move(notices), bCloseMarker);
    bool sent;
    {
        CSecureSessionOutputDrain::CSendScope scope(m_pDrain.Get());
        sent = CarrierSendAll(pData, iLength, m_pDrain.Get());
    }
    if (!sent) m_pDrain->CancelLastBatch();  // its notices are still held by the caller
    return sent;
}

int32_t CStdSecureSession::SendApplicationRecords(const uint8_t* pData, int32_t iLength) {
    TRACE_FRAME("SSL::SAR");
    if (!m_bLocalCipherChanged || !m_pEncoder || !m_pCarrier || m_iBlockSize <= 0) return 0;
    const auto recordSize = [this](int32_t piece) {
        return kRecordHeaderSize + (piece + kMACSize + 1 + m_iBlockSize - 1) / m_iBlockSize * m_iBlockSize;
    };
    int32_t offset = 0;
    const uint32_t dwDrops = m_dwHeldDrops;
    while (offset < iLength) {
        // One batch: as many records as the carrier's queue has room for now.
        const int32_t room = std::min(m_pCarrier->GetAvailableWriteQueueLength(), kCarrierBatch);
        m_outgoing.clear();
        const uint64_t sequence = m_ullWriteSequence;
        std::memcpy(m_savedChainingVector.data(), m_pEncoder->GetChainingVector(),
                    m_savedChainingVector.size());
        int32_t taken = 0;
        while (offset + taken < iLength) {
            const int32_t remaining = iLength - offset - taken;
            int32_t piece = std::min(kMaxFragment, remaining);
            // TLS 1.0 chains the IV from the previous record, so the first record of a batch carries
            // one byte: the rest then starts with an IV the sender could not foresee (1/n-1 split).
            if (taken == 0 && remaining > 1) piece = 1;
            const int32_t left = room - static_cast<int32_t>(m_outgoing.size());
            if (recordSize(piece) > left) {
                // The largest record that still fits.
                piece = std::min(remaining,
                                 (left - kRecordHeaderSize) / m_iBlockSize * m_iBlockSize - kMACSize - 1);
                if (piece < 1) break;
            }
            AppendEncryptedRecord(m_outgoing, ctApplicationData, pData + offset + taken, piece);
            taken += piece;
        }
        if (taken == 0) break;
        // The notices whose data ends in this batch go with it; while data remains after it, the
        // batch goes through the drain in any case, so its leaving brings the rest.
        const uint64_t end = m_ullStreamSent + static_cast<uint64_t>(taken);
        std::vector<CSecureSessionOutputDrain::SNotice> notices;
        size_t noticeCount = 0;
        while (noticeCount < m_heldNotices.size() && m_heldNotices[noticeCount].ullEnd <= end) {
            notices.push_back(m_heldNotices[noticeCount++].notice);
        }
        const int32_t size = static_cast<int32_t>(m_outgoing.size());
        const bool more = offset + taken < iLength;
        const bool sent = (more || !notices.empty())
                              ? SendThroughDrain(m_outgoing.data(), size, std::move(notices), false)
                              : CarrierSendAll(m_outgoing.data(), size, nullptr);
        // The carrier's send may have closed or reset the session on this thread: its keys, held
        // output and notices are gone, and nothing more of this data may follow.
        if (dwDrops != m_dwHeldDrops) return sent ? offset + taken : offset;
        if (sent) {
            m_heldNotices.erase(m_heldNotices.begin(),
                                m_heldNotices.begin() + static_cast<ptrdiff_t>(noticeCount));
        } else {
            m_ullWriteSequence = sequence;
            std::memcpy(m_pEncoder->GetChainingVector(), m_savedChainingVector.data(),
                        m_savedChainingVector.size());
            break;
        }
        m_ullStreamSent = end;
        offset += taken;
    }
    return offset;
}

bool CStdSecureSession::SendApplicationData(const uint8_t* pData, int32_t iLength,
                                            IDataTransportHandler* pHandler) {
    FlushPendingOutput();
    if (HeldLength() > 0) {
        // Behind what is held, in order.
        if (static_cast<int64_t>(HeldLength()) + iLength > kMaxPendingOutput) return false;
        HoldOutput(pData, iLength, pHandler);
        return true;
    }
    // Whatever the carrier cannot take now must fit the held output, or nothing is taken.
    if (iLength > kMaxPendingOutput) return false;
    m_ullStreamTaken += static_cast<uint64_t>(iLength);
    if (pHandler) m_heldNotices.push_back(SHeldNotice{m_ullStreamTaken, {pData, iLength, pHandler, 0}});
    const int32_t sent = SendApplicationRecords(pData, iLength);
    if (sent == 0) {
        // Refused whole: the carrier took nothing.
        m_ullStreamTaken -= static_cast<uint64_t>(iLength);
        if (pHandler) m_heldNotices.pop_back();
        return false;
    }
    if (sent < iLength) m_pending.insert(m_pending.end(), pData + sent, pData + iLength);
    return true;
}

void CStdSecureSession::HoldOutput(const uint8_t* pData, int32_t iLength, IDataTransportHandler* pHandler) {
    if (iLength <= 0) return;
    m_pending.insert(m_pending.end(), pData, pData + iLength);
    m_ullStreamTaken += static_cast<uint64_t>(iLength);
    if (pHandler) m_heldNotices.push_back(SHeldNotice{m_ullStreamTaken, {pData, iLength, pHandler, 0}});
}

void CStdSecureSession::DropHeldOutput() {
    std::vector<CSecureSessionOutputDrain::SNotice> dropped;
    for (SHeldNotice& held : m_heldNotices) {
        held.notice.iResult = kTransportDroppedOnClose;
        dropped.push_back(held.notice);
    }
    m_heldNotices.clear();
    m_pDrain->AddReady(std::move(dropped));
    m_pending.clear();
    m_pendingOffset = 0;
    ++m_dwHeldDrops;
    m_ullStreamTaken = m_ullStreamSent = 0;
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

bool CStdSecureSession::SendPlain(uint8_t bType, const uint8_t* pData, int32_t iLength, uint8_t bMinor,
                                  bool bCloseMarker) {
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
    const int32_t size = static_cast<int32_t>(m_outgoing.size());
    return bCloseMarker ? SendThroughDrain(m_outgoing.data(), size, {}, true)
                        : CarrierSendAll(m_outgoing.data(), size, nullptr);
}

void CStdSecureSession::SendAlert(uint8_t bLevel, uint8_t bDescription) {
    TRACE_FRAME("SSL::SA");
    const uint8_t alert[2] = {bLevel, bDescription};
    // A fatal alert goes through the drain, so the close that follows waits until it has left.
    const bool fatal = bLevel == alFatal;
    const bool sent = m_bLocalCipherChanged ? SendEncrypted(ctAlert, alert, 2, fatal)
                                            : SendPlain(ctAlert, alert, 2, m_bNegotiatedMinor, fatal);
    if (fatal) m_bAlertLeaving = sent;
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
    DropHeldOutput();
    // The server ends the conversation; the client starts over on a new carrier connection. Closing
    // the carrier drops what its queue still holds, so with an alert on its way the close waits until
    // the alert has left (bounded).
    const int32_t action = m_bServer ? paDisconnect : paReconnect;
    if (m_bAlertLeaving) {
        m_iCloseAction = action;
        m_llCloseDeadline = GetClockTicks() + MicrosecondsToClockTicks(kFatalCloseDelayUs);
    } else {
        m_iPendingAction = action;
    }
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
    // A flush entered again from inside its own carrier send (a completion or an event the carrier
    // reports on this thread) would send the same held bytes twice: the outer flush goes on by itself.
    if (m_bFlushing || HeldLength() == 0 || m_iHandshakeState != hsEstablished || !m_bUsable) return;
    const uint32_t dwDrops = m_dwHeldDrops;
    m_bFlushing = true;
    const int32_t sent = SendApplicationRecords(m_pending.data() + m_pendingOffset, HeldLength());
    m_bFlushing = false;
    // The carrier's send may have closed the session, and the held output was dropped with it.
    if (dwDrops != m_dwHeldDrops || sent <= 0) return;
    m_pendingOffset = std::min(m_pending.size(), m_pendingOffset + static_cast<size_t>(sent));
    if (m_pendingOffset == m_pending.size()) {
        m_pending.clear();
        m_pendingOffset = 0;
    } else if (m_pendingOffset >= m_pending.size() / 2) {
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<ptrdiff_t>(m_pendingOffset));
        m_pendingOffset = 0;
    }
}
