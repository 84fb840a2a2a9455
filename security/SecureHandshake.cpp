// The handshake of CStdSecureSession: full RSA handshakes of SSL 3.0 and TLS 1.0, client and server.
//
// Handshake message: type (1), body length (24-bit big-endian), body. Messages may share a record or
// span several; they are collected (at most kMaxHandshakeMessage bytes each) and handled in order,
// each only where the handshake expects it:
//   client: ServerHello, Certificate, [CertificateRequest], ServerHelloDone, (ChangeCipherSpec) Finished
//   server: ClientHello, ClientKeyExchange, (ChangeCipherSpec) Finished
// Every message is fed to the MD5 and SHA-1 handshake hashes in wire order; a Finished is checked
// against the hashes of the messages before it.

#include <algorithm>
#include <cstring>

#include "foundation/Randomizer.h"
#include "foundation/TraceFrame.h"
#include "platform/SecureRandom.h"
#include "security/AESCipher.h"
#include "security/ByteRSA.h"
#include "security/CertificateKey.h"
#include "security/MPNumber.h"
#include "security/PKCS1.h"
#include "security/SecureMemory.h"
#include "security/SecureSessionInternal.h"
#include "security/StdSecureSession.h"
#include "security/TripleDESCipher.h"

using namespace secure_session;

namespace {

enum : uint8_t {
    htHelloRequest = 0,
    htClientHello = 1,
    htServerHello = 2,
    htCertificate = 11,
    htServerKeyExchange = 12,
    htCertificateRequest = 13,
    htServerHelloDone = 14,
    htCertificateVerify = 15,
    htClientKeyExchange = 16,
    htFinished = 20,
};

constexpr uint16_t kRenegotiationInfoSCSV = 0x00FF;  // RFC 5746 signalling suite
constexpr uint16_t kRenegotiationInfoExtension = 0xFF01;
constexpr int32_t kPreMasterSecretSize = 48;
constexpr int32_t kSessionIdSize = 4;

// Gives 0xFF for x = 0 and 0x00 for any other value, without a branch whose timing could tell them
// apart. For x = 5, 5 | 0xFFFFFFFB has its top bit set, giving 1 - 1 = 0; for x = 0 the shift
// gives 0, and 0 - 1 wraps to all ones.
uint8_t ZeroMask(uint32_t x) {
    return static_cast<uint8_t>(((x | (0u - x)) >> 31) - 1u);
}

}  // namespace

// pData must hold whole messages with their four header bytes, passed once and in wire order, this
// end's messages as well as the peer's. Both ends derive Finished from these hashes, so one
// message left out, repeated or swapped makes the final check fail.
void CStdSecureSession::UpdateHandshakeHashes(const uint8_t* pData, int32_t iLength) {
    if (m_bLogHandshakeData && IsLogLevelEnabled(m_pLogger.Get(), kLogLevelChatter)) {
        CXMLLogMessage message(u"Update-Handshake");
        message.AddParameter(u"Data", HexText(pData, iLength));
        message.Log(m_pLogger.Get(), kLogLevelChatter);
    }
    MD5Update(&m_handshakeMD5, static_cast<uint32_t>(iLength), pData);
    SHA1Update(&m_handshakeSHA1, static_cast<uint32_t>(iLength), pData);
}

bool CStdSecureSession::MakeRandom(uint8_t* pRandom) {
    // Unix time, then 28 bytes the peer cannot predict.
    const uint32_t now = static_cast<uint32_t>(GetActiveRandomizer()->GetTime());
    pRandom[0] = static_cast<uint8_t>(now >> 24);
    pRandom[1] = static_cast<uint8_t>(now >> 16);
    pRandom[2] = static_cast<uint8_t>(now >> 8);
    pRandom[3] = static_cast<uint8_t>(now);
    return platform::FillSecureRandom(pRandom + 4, 28);
}

// Replaces the session's cipher with the one for a suite id from kCipherSuites. An unknown id
// returns false with all three pointers empty.
bool CStdSecureSession::CreateCipher(int32_t iSuiteId) {
    TRACE_FRAME("SSL::CC");
    // The coders go before the cipher that created them, so neither outlives it.
    m_pEncoder.reset();
    m_pDecoder.reset();
    m_pCipher.reset();
    switch (iSuiteId) {
        case 1:
            m_pCipher = std::make_unique<C3DESCipher>();
            break;
        case 2:
            m_pCipher = std::make_unique<CAESCipher>(16);
            break;
        case 3:
            m_pCipher = std::make_unique<CAESCipher>(32);
            break;
        default:
            return false;
    }
    m_iBlockSize = m_pCipher->GetBlockSize();
    m_iKeySize = m_pCipher->GetKeySize();
    m_iIVSize = m_pCipher->GetIVSize();
    m_pEncoder = m_pCipher->CreateEncoder();
    m_pDecoder = m_pCipher->CreateDecoder();
    m_savedChainingVector.assign(static_cast<size_t>(m_iIVSize), 0);
    return m_pEncoder && m_pDecoder;
}

void CStdSecureSession::LogUnexpectedMessage(uint8_t bType, int32_t iLength) {
    LogWith(m_pLogger.Get(), kLogLevelChatter, u"Handshake Message Arrived", u"Type", bType, u"Size",
            iLength);
}

// Appends the record's bytes to what is left of earlier records and handles the messages that are
// complete. Record boundaries mean nothing here: 60 bytes holding a 36-byte message and the start
// of a 104-byte one lead to one call of HandleHandshakeMessage, and 24 bytes stay for the next
// record.
CStdSecureSession::ERecordResult CStdSecureSession::HandleHandshakeRecord(const uint8_t* pData,
                                                                          int32_t iLength) {
    TRACE_FRAME("SSL::HHR");
    // Room for one message of the largest size plus its four-byte header. The test comes before
    // the insert, so a peer cannot make the buffer grow past this bound.
    if (m_handshakeMessages.size() + static_cast<size_t>(iLength) >
        static_cast<size_t>(kMaxHandshakeMessage + 4)) {
        SendAlert(alFatal, adDecodeError);
        return rrFailed;
    }
    m_handshakeMessages.insert(m_handshakeMessages.end(), pData, pData + iLength);
    size_t position = 0;
    ERecordResult result = rrContinue;
    while (m_handshakeMessages.size() - position >= 4) {
        // Points into m_handshakeMessages, so the vector must not change until the message has
        // been handled; consumed bytes are therefore counted in position and erased after the
        // loop.
        const uint8_t* message = m_handshakeMessages.data() + position;
        const uint32_t length = ReadUInt24BE(message + 1);
        // Checked as soon as the header is there. The 24-bit field can announce up to 16777215
        // bytes, and waiting for such a body would only fill the buffer to its bound.
        if (length > static_cast<uint32_t>(kMaxHandshakeMessage)) {
            SendAlert(alFatal, adDecodeError);
            result = rrFailed;
            break;
        }
        if (m_handshakeMessages.size() - position < 4 + length) break;  // the rest comes in later records
        result = HandleHandshakeMessage(message[0], message, static_cast<int32_t>(4 + length));
        position += 4 + length;
        if (result != rrContinue) break;
    }
    if (result == rrContinue) {
        m_handshakeMessages.erase(m_handshakeMessages.begin(),
                                  m_handshakeMessages.begin() + static_cast<ptrdiff_t>(position));
    } else {
        m_handshakeMessages.clear();
    }
    return result;
}

// The state machine of the handshake: a message is accepted only where m_iExpect names it for this
// side. The usual branch hashes the message, lets its handler work and moves m_iExpect on only
// after success; on failure it sends one fatal alert, chosen by the handler where that gets
// &alert. What no branch takes falls through to the unexpected-message alert at the end.
CStdSecureSession::ERecordResult CStdSecureSession::HandleHandshakeMessage(uint8_t bType,
                                                                           const uint8_t* pMessage,
                                                                           int32_t iMessageLength) {
    TRACE_FRAME("SSL::HHM");
    const uint8_t* body = pMessage + 4;
    const int32_t length = iMessageLength - 4;
    uint8_t alert = adUnexpectedMessage;

    if (m_iHandshakeState == hsEstablished) {
        // A new handshake on an established session (renegotiation) is refused politely; the session
        // goes on as it was.
        if ((m_bServer && bType == htClientHello) || (!m_bServer && bType == htHelloRequest)) {
            LogText(m_pLogger.Get(), kLogLevelNormal, u"Renegotiation refused");
            SendAlert(alWarning, adNoRenegotiation);
            return rrContinue;
        }
        LogUnexpectedMessage(bType, length);
        SendAlert(alFatal, adUnexpectedMessage);
        return rrFailed;
    }
    // Not hashed, since the protocol keeps HelloRequest out of the Finished computation; hashing
    // it would make the two ends disagree. One with a body falls through and is refused as
    // unexpected.
    if (!m_bServer && bType == htHelloRequest && length == 0) return rrContinue;  // ignored while negotiating

    if (m_bServer) {
        if (m_iExpect == exClientHello && bType == htClientHello) {
            // Hashed before SendServerFlight adds the server's own messages, which keeps the
            // hashes in wire order.
            UpdateHandshakeHashes(pMessage, iMessageLength);
            m_iHandshakeState = hsInProgress;
            if (!HandleClientHello(body, length, &alert)) {
                SendAlert(alFatal, alert);
                return rrFailed;
            }
            if (!SendServerFlight()) {
                SendAlert(alFatal, adHandshakeFailure);
                return rrFailed;
            }
            m_iExpect = exClientKeyExchange;
            return rrContinue;
        }
        if (m_iExpect == exClientKeyExchange && bType == htClientKeyExchange) {
            UpdateHandshakeHashes(pMessage, iMessageLength);
            if (!HandleClientKeyExchange(body, length) || !m_bPreMasterSecretHeld) {
                SendAlert(alFatal, adDecryptError);
                return rrFailed;
            }
            // The order is fixed: the pre-master secret gives the master secret, that gives the
            // key block, and the key block gives the keys.
            ComputeMasterSecret();
            ComputeKeyBlock();
            if (!SetKeysFromKeyBlock()) {
                SendAlert(alFatal, adHandshakeFailure);
                return rrFailed;
            }
            // ChangeCipherSpec is a record type of its own and not a handshake message, so a
            // Finished arriving while this is expected is refused below.
            m_iExpect = exChangeCipherSpec;
            return rrContinue;
        }
    } else {
        if (m_iExpect == exServerHello && bType == htServerHello) {
            UpdateHandshakeHashes(pMessage, iMessageLength);
            if (!HandleServerHello(body, length, &alert)) {
                SendAlert(alFatal, alert);
                return rrFailed;
            }
            m_iExpect = exCertificate;
            return rrContinue;
        }
        if (m_iExpect == exCertificate && bType == htCertificate) {
            UpdateHandshakeHashes(pMessage, iMessageLength);
            if (!HandleCertificate(body, length, &alert)) {
                SendAlert(alFatal, alert);
                return rrFailed;
            }
            m_iExpect = exServerHelloDone;
            return rrContinue;
        }
        if (m_iExpect == exCertificate && bType == htServerHelloDone) {
            LogText(m_pLogger.Get(), kLogLevelFailure, u"No server certificate");
            SendAlert(alFatal, adNoCertificate);
            return rrFailed;
        }
        // m_iExpect stays as it is, because ServerHelloDone still has to follow; the flag makes a
        // second request fall through as unexpected. The contents are not read, as this client has
        // no certificate to choose, but they are hashed like the rest.
        if (m_iExpect == exServerHelloDone && bType == htCertificateRequest && !m_bCertificateRequested) {
            UpdateHandshakeHashes(pMessage, iMessageLength);
            m_bCertificateRequested = true;
            return rrContinue;
        }
        if (m_iExpect == exServerHelloDone && bType == htServerHelloDone && length == 0) {
            UpdateHandshakeHashes(pMessage, iMessageLength);
            LogText(m_pLogger.Get(), kLogLevelDetail, u"Received Server Hello Done");
            if (!SendClientFlight(&alert)) {
                SendAlert(alFatal, alert);
                return rrFailed;
            }
            m_iExpect = exChangeCipherSpec;
            return rrContinue;
        }
    }
    // Shared by both sides. Requiring m_bPeerCipherChanged makes a Finished count only after the
    // peer's ChangeCipherSpec. The hashes are not updated here, since HandleFinished must first
    // compare against the messages before this one.
    if (m_iExpect == exFinished && bType == htFinished && m_bPeerCipherChanged) {
        return HandleFinished(pMessage, iMessageLength);
    }
    LogUnexpectedMessage(bType, length);
    SendAlert(alFatal, adUnexpectedMessage);
    return rrFailed;
}

bool CStdSecureSession::SendClientHello() {
    TRACE_FRAME("SSL::SCH");
    // 1, length | 3, highest minor | client random (32) | 4, session id (4) | suites length, the suites
    // of the table in order | 1, 0. With every suite: 53 bytes, length 49.
    uint8_t message[53];
    // The suites are written at offset 45 before their number is known, and the fields around them
    // follow. With mask binary 101, rows 0 and 2 go to offsets 45 and 47, so the message is 45 + 4
    // + 2 = 51 bytes and its length field says 47.
    int32_t suites = 0;
    for (int32_t row = 0; row < 3; ++row) {
        if (m_dwSuiteMask & (1u << row)) WriteUInt16BE(message + 45 + 2 * suites++, kCipherSuites[row].wCode);
    }
    if (suites == 0) return false;
    const int32_t length = 45 + 2 * suites + 2;
    message[0] = htClientHello;
    WriteUInt24BE(message + 1, static_cast<uint32_t>(length - 4));
    message[4] = 3;
    // SendClientFlight repeats this offered version in the pre-master secret, so m_bHighestMinor
    // must stay the same until then.
    message[5] = m_bHighestMinor;
    if (!MakeRandom(m_abClientRandom)) return false;
    std::memcpy(message + 6, m_abClientRandom, 32);
    message[38] = kSessionIdSize;
    if (!platform::FillSecureRandom(message + 39, kSessionIdSize)) return false;
    WriteUInt16BE(message + 43, static_cast<uint32_t>(2 * suites));
    message[length - 2] = 1;
    message[length - 1] = 0;
    // Started here because the ClientHello is the first message that Finished covers; bytes hashed
    // earlier must not count.
    MD5Init(&m_handshakeMD5);
    SHA1Init(&m_handshakeSHA1);
    if (!SendPlain(ctHandshake, message, length, m_bHighestMinor)) return false;
    UpdateHandshakeHashes(message, length);
    m_iExpect = exServerHello;
    LogText(m_pLogger.Get(), kLogLevelChatter, u"Sent Client Hello Message");
    return true;
}

// Reads the hello, settles version and suite, picks the credentials and creates the cipher. The
// alert starts as a decode error, so a failed bounds check just returns false, while refusals of
// another kind set their own alert first. Lengths are checked against the body before the bytes
// behind them are read.
bool CStdSecureSession::HandleClientHello(const uint8_t* pBody, int32_t iLength, uint8_t* pbAlert) {
    TRACE_FRAME("SSL::HCH");
    // version (2) | random (32) | session id (1 + n ≤ 32) | suites (2 + 2k) | compressions (1 + m)
    // | [extensions (2 + …): type (2), length (2), data]
    *pbAlert = adDecodeError;
    const uint32_t length = static_cast<uint32_t>(iLength);
    if (length < 35) return false;
    m_bClientMajor = pBody[0];
    m_bClientMinor = pBody[1];
    if (m_bClientMajor < 3) {
        LogWith(m_pLogger.Get(), kLogLevelFailure, u"Client hello incompatible version", u"Client-Major",
                m_bClientMajor, u"Client-Minor", m_bClientMinor);
        *pbAlert = adHandshakeFailure;
        return false;
    }
    // The lower of the two highest versions. A client offering 3.3 to a server whose highest minor
    // is 1 gets min(3, 1) = 1, TLS 1.0. For a major above 3 the client's minor belongs to another
    // numbering, so this end's highest is taken.
    m_bNegotiatedMinor =
        m_bClientMajor > 3 ? m_bHighestMinor : std::min<uint8_t>(m_bClientMinor, m_bHighestMinor);
    if (m_bNegotiatedMinor < m_bLowestMinor) {
        LogWith(m_pLogger.Get(), kLogLevelFailure, u"Client hello incompatible version", u"Client-Major",
                m_bClientMajor, u"Client-Minor", m_bClientMinor);
        *pbAlert = adProtocolVersion;
        return false;
    }
    std::memcpy(m_abClientRandom, pBody + 2, 32);
    uint32_t position = 34;
    const uint32_t sessionIdLength = pBody[position++];
    if (sessionIdLength > 32 || position + sessionIdLength + 2 > length) return false;
    position += sessionIdLength;
    const uint32_t suitesLength = ReadUInt16BE(pBody + position);
    position += 2;
    if (suitesLength % 2 != 0 || position + suitesLength + 1 > length) return false;
    int32_t best = -1;
    for (uint32_t i = 0; i < suitesLength; i += 2) {
        const uint16_t code = static_cast<uint16_t>(ReadUInt16BE(pBody + position + i));
        // A signal in the place of a suite; it has the same effect as the empty renegotiation_info
        // extension read below.
        if (code == kRenegotiationInfoSCSV) m_bPeerOfferedSecureRenegotiation = true;
        // The server's table order decides, not the client's: a client listing row 2 and then row
        // 0 gets row 0. Rows switched off in m_dwSuiteMask do not count.
        for (int32_t row = 0; row < 3; ++row) {
            if (kCipherSuites[row].wCode == code && (m_dwSuiteMask & (1u << row)) && (best < 0 || row < best))
                best = row;
        }
    }
    position += suitesLength;
    const uint32_t compressionsLength = pBody[position++];
    if (position + compressionsLength > length) return false;
    bool nullCompression = false;
    for (uint32_t i = 0; i < compressionsLength; ++i) nullCompression |= pBody[position + i] == 0;
    position += compressionsLength;
    // A hello may end here, as extensions are optional. If there is a block, it must fill the rest
    // of the body exactly.
    if (position < length) {
        if (position + 2 > length) return false;
        const uint32_t extensionsLength = ReadUInt16BE(pBody + position);
        position += 2;
        if (position + extensionsLength != length) return false;
        while (position < length) {
            if (position + 4 > length) return false;
            const uint32_t type = ReadUInt16BE(pBody + position);
            const uint32_t size = ReadUInt16BE(pBody + position + 2);
            position += 4;
            if (position + size > length) return false;
            if (type == kRenegotiationInfoExtension) {
                // On a first handshake the renegotiated connection it names must be empty.
                if (size != 1 || pBody[position] != 0) {
                    *pbAlert = adHandshakeFailure;
                    return false;
                }
                m_bPeerOfferedSecureRenegotiation = true;
            }
            position += size;
        }
    }
    if (best < 0 || !nullCompression) {
        LogText(m_pLogger.Get(), kLogLevelFailure, u"Client Hello: Failed to find cipher");
        *pbAlert = adHandshakeFailure;
        return false;
    }
    // Credentials configured on this session win over those of GetTLSServerCredentials. They are
    // kept in m_pCredentials because SendServerFlight sends their certificate and
    // HandleClientKeyExchange decrypts with their key.
    m_pCredentials = m_pConfiguredCredentials ? m_pConfiguredCredentials : GetTLSServerCredentials();
    if (!m_pCredentials) {
        *pbAlert = adHandshakeFailure;
        return false;
    }
    m_bSuiteChosen = true;
    m_iSuiteIndex = best;
    m_iSuiteId = kCipherSuites[best].iSuiteId;
    if (!CreateCipher(m_iSuiteId)) {
        *pbAlert = adHandshakeFailure;
        return false;
    }
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelDetail)) {
        LogWith(m_pLogger.Get(), kLogLevelDetail, u"Received Client Hello", u"Client-Minor", m_bClientMinor,
                u"Protocol-Minor", m_bNegotiatedMinor, u"Selected-Suite", kCipherSuites[best].wCode);
    }
    return true;
}

// Puts ServerHello, Certificate and ServerHelloDone into one buffer and sends them with a single
// SendPlain call. HandleClientHello must have chosen the suite, version and credentials before.
bool CStdSecureSession::SendServerFlight() {
    TRACE_FRAME("SSL::SSF");
    const std::vector<uint8_t>& certificate = m_pCredentials->GetCertificate();
    const uint32_t certificateLength = static_cast<uint32_t>(certificate.size());
    const bool renegotiationInfo = m_bPeerOfferedSecureRenegotiation;
    // ServerHello: 2, length | 3, minor | server random (32) | 4, session id (4) | suite (2) | 0
    //              [| extensions: 0, 5 | FF 01, 0, 1, 0 (an empty renegotiation_info)]
    const uint32_t helloLength = 2 + 32 + 1 + kSessionIdSize + 2 + 1 + (renegotiationInfo ? 7 : 0);
    // Hello header and body, certificate header with two inner lengths, certificate, done header.
    // Without the extension the hello body is 42 bytes, so the buffer has 60 + L; with it they are
    // 49 and 67 + L.
    std::vector<uint8_t> flight(4 + helloLength + 4 + 6 + certificateLength + 4);
    uint8_t* p = flight.data();
    p[0] = htServerHello;
    WriteUInt24BE(p + 1, helloLength);
    p[4] = 3;
    p[5] = m_bNegotiatedMinor;
    if (!MakeRandom(m_abServerRandom)) return false;
    std::memcpy(p + 6, m_abServerRandom, 32);
    p[38] = kSessionIdSize;
    if (!platform::FillSecureRandom(p + 39, kSessionIdSize)) return false;
    WriteUInt16BE(p + 39 + kSessionIdSize, kCipherSuites[m_iSuiteIndex].wCode);
    p[41 + kSessionIdSize] = 0;
    if (renegotiationInfo) {
        static const uint8_t kExtensions[7] = {0, 5, 0xFF, 0x01, 0, 1, 0};
        std::memcpy(p + 42 + kSessionIdSize, kExtensions, sizeof(kExtensions));
    }
    p += 4 + helloLength;
    // Certificate: 11, length (L + 6) | list length (L + 3) | L | certificate
    p[0] = htCertificate;
    // Three nested lengths: for L = 500 the body is 506, the list 503 and the one certificate in
    // it 500.
    WriteUInt24BE(p + 1, certificateLength + 6);
    WriteUInt24BE(p + 4, certificateLength + 3);
    WriteUInt24BE(p + 7, certificateLength);
    std::memcpy(p + 10, certificate.data(), certificateLength);
    p += 10 + certificateLength;
    // ServerHelloDone: 14, 0, 0, 0
    p[0] = htServerHelloDone;
    WriteUInt24BE(p + 1, 0);
    // One call over all three messages gives the same hashes as one call for each, because the
    // hashes see only a run of bytes.
    UpdateHandshakeHashes(flight.data(), static_cast<int32_t>(flight.size()));
    if (!SendPlain(ctHandshake, flight.data(), static_cast<int32_t>(flight.size()), m_bNegotiatedMinor))
        return false;
    LogText(m_pLogger.Get(), kLogLevelChatter, u"Sent Server Hello Message");
    LogText(m_pLogger.Get(), kLogLevelDetail, u"Sent Certificate Message");
    LogText(m_pLogger.Get(), kLogLevelChatter, u"Sent Server Hello Done Message");
    return true;
}

bool CStdSecureSession::HandleServerHello(const uint8_t* pBody, int32_t iLength, uint8_t* pbAlert) {
    TRACE_FRAME("SSL::HSH");
    // version (2) | random (32) | session id (1 + n ≤ 32) | suite (2) | compression (1) | [extensions]
    *pbAlert = adDecodeError;
    const uint32_t length = static_cast<uint32_t>(iLength);
    if (length < 35) return false;
    if (pBody[0] != 3 || pBody[1] > m_bHighestMinor || pBody[1] < m_bLowestMinor) {
        // Only what the ClientHello offered: SSL 3.0 or TLS 1.0.
        LogWith(m_pLogger.Get(), kLogLevelFailure, u"Invalid server version", u"Major", pBody[0], u"Minor",
                pBody[1]);
        *pbAlert = adProtocolVersion;
        return false;
    }
    m_bNegotiatedMinor = pBody[1];
    std::memcpy(m_abServerRandom, pBody + 2, 32);
    uint32_t position = 34;
    const uint32_t sessionIdLength = pBody[position++];
    if (sessionIdLength > 32 || position + sessionIdLength + 3 > length) return false;
    position += sessionIdLength;
    const uint16_t code = static_cast<uint16_t>(ReadUInt16BE(pBody + position));
    const uint8_t compression = pBody[position + 2];
    position += 3;
    if (position < length) {
        // Extensions are not offered, so none is used; the block must still be well formed.
        if (position + 2 > length || position + 2 + ReadUInt16BE(pBody + position) != length) return false;
    }
    int32_t row = -1;
    for (int32_t i = 0; i < 3; ++i) {
        // The mask is tested as well as the code, so a server cannot choose a suite that the hello
        // left out.
        if (kCipherSuites[i].wCode == code && (m_dwSuiteMask & (1u << i))) row = i;
    }
    if (row < 0 || compression != 0) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
            LogWith(m_pLogger.Get(), kLogLevelFailure, u"Invalid server cipher and/or compression method",
                    u"Cipher0", code >> 8, u"Cipher1", code & 0xFF, u"Compression-Method", compression);
        }
        *pbAlert = adIllegalParameter;
        return false;
    }
    m_bSuiteChosen = true;
    m_iSuiteIndex = row;
    m_iSuiteId = kCipherSuites[row].iSuiteId;
    if (!CreateCipher(m_iSuiteId)) {
        *pbAlert = adHandshakeFailure;
        return false;
    }
    LogWith(m_pLogger.Get(), kLogLevelDetail, u"Received Server Hello", u"Client-Minor", pBody[1],
            u"Protocol-Minor", m_bNegotiatedMinor, u"Suite-Code", code);
    return true;
}

// Walks the whole list to check its structure but keeps only the first certificate, which by the
// protocol is the server's own; SendClientKeyExchange takes the public key from it.
bool CStdSecureSession::HandleCertificate(const uint8_t* pBody, int32_t iLength, uint8_t* pbAlert) {
    TRACE_FRAME("SSL::HC");
    // list length (3) | { certificate length (3) | DER } …
    *pbAlert = adDecodeError;
    const uint32_t length = static_cast<uint32_t>(iLength);
    if (length < 3 || ReadUInt24BE(pBody) != length - 3) return false;
    uint32_t position = 3;
    int32_t count = 0;
    while (position < length) {
        if (position + 3 > length) return false;
        const uint32_t size = ReadUInt24BE(pBody + position);
        position += 3;
        if (size == 0 || position + size > length) return false;
        if (count == 0) m_serverCertificate.assign(pBody + position, pBody + position + size);
        position += size;
        ++count;
    }
    if (count == 0) {
        *pbAlert = adBadCertificate;
        return false;
    }
    // With a pinned certificate the comparison is byte for byte over the whole encoding, so a
    // reissued certificate fails even if it holds the same key. An empty pin skips the comparison.
    if (!m_pinnedCertificate.empty() && m_pinnedCertificate != m_serverCertificate) {
        LogText(m_pLogger.Get(), kLogLevelFailure, u"Server certificate differs from the expected one");
        *pbAlert = adBadCertificate;
        return false;
    }
    LogWith(m_pLogger.Get(), kLogLevelDetail, u"Received Certificates", u"count", count, u"total-size",
            static_cast<int64_t>(length - 3));
    return true;
}

// Sends the client's second flight in wire order: the answer to a certificate request,
// ClientKeyExchange, ChangeCipherSpec, Finished. The keys are set between the key exchange and
// ChangeCipherSpec, since Finished already goes out encrypted with them.
bool CStdSecureSession::SendClientFlight(uint8_t* pbAlert) {
    TRACE_FRAME("SSL::SCF");
    *pbAlert = adBadCertificate;
    if (m_bCertificateRequested) {
        // This end has no client certificate: TLS answers with an empty list, SSL 3.0 with a warning.
        if (m_bNegotiatedMinor == 0) {
            // An alert is not a handshake message, so it does not enter the hashes; the empty list
            // below does, through SendHandshakeMessage.
            SendAlert(alWarning, adNoCertificate);
        } else {
            const uint8_t empty[7] = {htCertificate, 0, 0, 3, 0, 0, 0};
            if (!SendHandshakeMessage(empty, sizeof(empty))) return false;
        }
    }
    // Pre-master secret: the offered version, then 46 random bytes.
    m_preMasterSecret.assign(kPreMasterSecretSize, 0);
    // The version offered in the ClientHello, not the negotiated one: the server compares it with
    // the hello it received, which exposes a version lowered on the way. HandleClientKeyExchange
    // makes this comparison on the other side.
    m_preMasterSecret[0] = 3;
    m_preMasterSecret[1] = m_bHighestMinor;
    if (!platform::FillSecureRandom(m_preMasterSecret.data() + 2, kPreMasterSecretSize - 2)) return false;
    m_bPreMasterSecretHeld = true;
    if (!SendClientKeyExchange()) return false;
    ComputeMasterSecret();
    ComputeKeyBlock();
    *pbAlert = adHandshakeFailure;
    if (!SetKeysFromKeyBlock()) return false;
    SendChangeCipherSpec();
    return SendFinished();
}

bool CStdSecureSession::SendHandshakeMessage(const uint8_t* pMessage, int32_t iLength) {
    UpdateHandshakeHashes(pMessage, iLength);
    if (m_bLocalCipherChanged) return SendEncrypted(ctHandshake, pMessage, iLength);
    return SendPlain(ctHandshake, pMessage, iLength, m_bNegotiatedMinor);
}

// Encrypts m_preMasterSecret with the public key of the server's certificate. The secret is padded
// to the length k of the modulus, turned into a number, encrypted and written back as exactly k
// bytes.
bool CStdSecureSession::SendClientKeyExchange() {
    TRACE_FRAME("SSL::SCKE");
    RSAPublicKeyData key;
    if (!FindCertificatePublicKey(m_serverCertificate.data(),
                                  static_cast<uint32_t>(m_serverCertificate.size()), kMaxPeerKeyBits, key)) {
        LogText(m_pLogger.Get(), kLogLevelNormal, u"Failed to find server public key in certificate");
        return false;
    }
    const uint32_t k = key.m_dwByteLength;
    if (k < kPreMasterSecretSize + kPKCS1Overhead) return false;
    std::vector<uint8_t> block(k);
    if (!PKCS1EncodeType2(block.data(), k, m_preMasterSecret.data(), kPreMasterSecretSize)) return false;
    MPNumber input, output;
    MPFromBytes(input, block.data(), k);
    // The block and the number made from it both hold the secret. Each is cleared as soon as it
    // has been used, before the result is tested, so a failed operation clears them too.
    SecureZero(block.data(), block.size());
    const bool encrypted = RSAPublicOperation(output, input, key);
    SecureZero(input.m_adwDigits.data(), input.m_adwDigits.size() * sizeof(uint32_t));
    if (!encrypted) return false;
    // TLS: 16, length | ciphertext length (2) | ciphertext (k bytes, leading zeros kept); SSL 3.0 without
    // the ciphertext length.
    const uint32_t prefix = m_bNegotiatedMinor == 0 ? 0 : 2;
    // With k = 128, TLS gives a length field of 130 and 134 bytes in all, SSL 3.0 gives 128 and
    // 132.
    std::vector<uint8_t> message(4 + prefix + k);
    message[0] = htClientKeyExchange;
    WriteUInt24BE(message.data() + 1, prefix + k);
    if (prefix != 0) WriteUInt16BE(message.data() + 4, k);
    MPToBytes(message.data() + 4 + prefix, k, output);
    const bool sent = SendHandshakeMessage(message.data(), static_cast<int32_t>(message.size()));
    LogText(m_pLogger.Get(), kLogLevelChatter, u"Sent Client Key Exchange Message");
    return sent;
}

// Recovers the pre-master secret with the server's private key. False is returned for lengths
// visible on the wire or a failed random source; a block that decrypts badly still returns true,
// with a random secret in place of the real one.
bool CStdSecureSession::HandleClientKeyExchange(const uint8_t* pBody, int32_t iLength) {
    TRACE_FRAME("SSL::HCKE");
    const RSAPublicKeyData& publicKey = m_pCredentials->GetPublicKey();
    const uint32_t k = publicKey.m_dwByteLength;
    const uint8_t* ciphertext = pBody;
    uint32_t c = static_cast<uint32_t>(iLength);
    if (m_bNegotiatedMinor != 0) {
        if (iLength < 2 || ReadUInt16BE(pBody) != static_cast<uint32_t>(iLength - 2)) {
            LogWith(m_pLogger.Get(), kLogLevelNormal, u"Invalid cipher length", u"Cipher-length",
                    iLength < 2 ? 0 : ReadUInt16BE(pBody), u"Total-length", iLength);
            return false;
        }
        ciphertext = pBody + 2;
        c = static_cast<uint32_t>(iLength - 2);
    }
    // c <= k keeps the copy to offset k - c inside the block, and the bound on k does the same for
    // the start of the last 48 bytes.
    if (c == 0 || c > k || k < kPreMasterSecretSize + kPKCS1Overhead) {
        LogWith(m_pLogger.Get(), kLogLevelNormal, u"Invalid cipher length", u"Cipher-length", c,
                u"Key-length", k);
        return false;
    }
    // A substitute the handshake goes on with when the block is not a proper 48-byte secret for the
    // offered version: a failure then shows only at the Finished check, alike for every cause.
    uint8_t substitute[kPreMasterSecretSize];
    // Drawn before the decryption and for good blocks as well, so this work does not depend on the
    // outcome.
    if (!platform::FillSecureRandom(substitute, sizeof(substitute))) return false;
    substitute[0] = m_bClientMajor;
    substitute[1] = m_bClientMinor;

    std::vector<uint8_t> block(k, 0);
    // With k = 128 and c = 127 the bytes go to offsets 1 to 127 and offset 0 stays 0.
    std::memcpy(block.data() + (k - c), ciphertext, c);  // a short ciphertext lost its leading zeros
    MPNumber input, output;
    MPFromBytes(input, block.data(), k);
    const bool decrypted =
        RSAPrivateOperation(output, input, publicKey, m_pCredentials->GetPrivateKey()) && MPSign(output) >= 0;
    MPToBytes(block.data(), k, output);
    SecureZero(output.m_adwDigits.data(), output.m_adwDigits.size() * sizeof(uint32_t));
    const uint8_t* secret = block.data() + (k - kPreMasterSecretSize);
    // A byte mask that the checks below can only clear. None of them returns early, so which one
    // failed cannot be told from the path taken.
    uint8_t good = decrypted ? 0xFF : 0x00;
    good &= PKCS1CheckType2FixedLength(block.data(), k, kPreMasterSecretSize);
    good &= ZeroMask(static_cast<uint32_t>(secret[0] ^ m_bClientMajor));
    good &= ZeroMask(static_cast<uint32_t>(secret[1] ^ m_bClientMinor));
    m_preMasterSecret.assign(kPreMasterSecretSize, 0);
    for (int32_t i = 0; i < kPreMasterSecretSize; ++i) {
        // With good = 0xFF the byte comes from secret, with 0x00 from substitute; both are read
        // each time.
        m_preMasterSecret[i] = static_cast<uint8_t>((secret[i] & good) | (substitute[i] & ~good));
    }
    SecureZero(block.data(), block.size());
    SecureZero(substitute, sizeof(substitute));
    m_bPreMasterSecretHeld = true;
    LogText(m_pLogger.Get(), kLogLevelDetail, u"Client Key Exchange Accepted");
    return true;
}

// Ends the handshake on either side. The client has already sent its own Finished in
// SendClientFlight; the server sends its own here, after checking the client's.
CStdSecureSession::ERecordResult CStdSecureSession::HandleFinished(const uint8_t* pMessage,
                                                                   int32_t iMessageLength) {
    TRACE_FRAME("SSL::HF");
    uint8_t expected[36];
    // Computed before pMessage is hashed, because the peer's value covers only the messages before
    // its Finished. The buffer fits the longest form: 36 bytes in SSL 3.0 (16 of MD5 and 20 of
    // SHA-1); TLS 1.0 uses 12.
    const int32_t expectedLength = ComputeFinished(false, expected);
    const int32_t length = iMessageLength - 4;
    // The length is tested first, so the comparison of expectedLength bytes stays inside the
    // message.
    if (length != expectedLength ||
        !ConstantTimeEqual(expected, pMessage + 4, static_cast<size_t>(expectedLength))) {
        LogText(m_pLogger.Get(), kLogLevelFailure, u"Failed to verify finished message");
        SendAlert(alFatal, adDecryptError);
        return rrFailed;
    }
    // The server's Finished, sent next, covers the client's, so this must come before
    // SendFinished.
    UpdateHandshakeHashes(pMessage, iMessageLength);
    LogText(m_pLogger.Get(), kLogLevelDetail, u"Finished Handshake Verified");
    if (m_bServer) {
        SendChangeCipherSpec();
        if (!SendFinished()) {
            HandleFatalError();
            return rrFailed;
        }
    }
    // Set after the server's Finished has been sent, so that queued output cannot overtake it;
    // FlushPendingOutput runs when the state already says established.
    m_bHandshakeFinished = true;
    m_iHandshakeState = hsEstablished;
    m_iExpect = exNothing;
    // Output queued during the handshake goes out now that both Finished messages are on their way.
    FlushPendingOutput();
    return rrContinue;
}
