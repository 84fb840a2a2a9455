// The key schedule of CStdSecureSession: master secret, key block, keys and Finished values.
//
// Key block: client write MAC secret (20), server write MAC secret (20), client write key, server
// write key (key size each), client write IV, server write IV (IV size each).

#include <cstring>

#include "foundation/TraceFrame.h"
#include "security/SecureMemory.h"
#include "security/SecureSessionInternal.h"
#include "security/StdSecureSession.h"
#include "security/TLSKeyDerivation.h"

using namespace secure_session;

namespace {

constexpr int32_t kTLSFinishedSize = 12;
constexpr int32_t kSSL3FinishedSize = 36;

}  // namespace

// Leaves the master secret untouched unless the pre-master secret is exactly 48 bytes. Must run
// before ComputeKeyBlock, which reads m_abMasterSecret, and once per pre-master secret, because
// the closing wipe overwrites the bytes but keeps the vector's size.
void CStdSecureSession::ComputeMasterSecret() {
    TRACE_FRAME("SSL::CMS");
    // Secret keying material is never logged, whatever the handshake-data logging flag says.
    if (m_preMasterSecret.size() != 48) return;
    if (m_bNegotiatedMinor == 0) {
        SSL3DeriveBytes(m_preMasterSecret.data(), 48, m_abClientRandom, m_abServerRandom, m_abMasterSecret,
                        48);
    } else {
        uint8_t seed[64];
        std::memcpy(seed, m_abClientRandom, 32);
        std::memcpy(seed + 32, m_abServerRandom, 32);
        TLS10PRF(m_preMasterSecret.data(), 48, "master secret", seed, 64, m_abMasterSecret, 48);
    }
    // The pre-master secret has served its purpose.
    SecureZero(m_preMasterSecret.data(), m_preMasterSecret.size());
}

void CStdSecureSession::ComputeKeyBlock() {
    TRACE_FRAME("SSL::CKB");
    // With a 16-byte key and a 16-byte IV this gives 2 * 32 + 2 * 20 = 104 bytes.
    m_iKeyBlockLength = 2 * (m_iKeySize + m_iIVSize) + 2 * kMACSize;
    m_keyBlock.assign(static_cast<size_t>(m_iKeyBlockLength), 0);
    if (m_bNegotiatedMinor == 0) {
        SSL3DeriveBytes(m_abMasterSecret, 48, m_abServerRandom, m_abClientRandom, m_keyBlock.data(),
                        static_cast<uint32_t>(m_iKeyBlockLength));
    } else {
        // The server random comes first here, the reverse of the master secret seed. Both peers
        // must use the same order or their keys will differ.
        uint8_t seed[64];
        std::memcpy(seed, m_abServerRandom, 32);
        std::memcpy(seed + 32, m_abClientRandom, 32);
        TLS10PRF(m_abMasterSecret, 48, "key expansion", seed, 64, m_keyBlock.data(),
                 static_cast<uint32_t>(m_iKeyBlockLength));
    }
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelChatter)) {
        LogWith(m_pLogger.Get(), kLogLevelChatter, u"Key Block", u"Length", m_iKeyBlockLength);
    }
}

bool CStdSecureSession::SetKeysFromKeyBlock() {
    TRACE_FRAME("SSL::SKFKB");
    // Fails before any key is set if a cipher object is absent or the block doesn't match the
    // computed length.
    if (!m_pEncoder || !m_pDecoder || m_keyBlock.size() != static_cast<size_t>(m_iKeyBlockLength))
        return false;
    const uint8_t* block = m_keyBlock.data();
    // The MAC secret members point into m_keyBlock and own nothing, so another ComputeKeyBlock run
    // can leave them dangling until this method runs again.
    m_pClientWriteMACSecret = block;
    m_pServerWriteMACSecret = block + kMACSize;
    // For 16-byte keys and IVs the offsets are: client key 40, server key 56, client IV 72, server
    // IV 88, ending at 104.
    const uint8_t* clientKey = block + 2 * kMACSize;
    const uint8_t* serverKey = clientKey + m_iKeySize;
    const uint8_t* clientIV = serverKey + m_iKeySize;
    const uint8_t* serverIV = clientIV + m_iIVSize;
    // Each side writes with its own keys and reads with the peer's, so the two branches mirror
    // each other.
    if (m_bServer) {
        m_pEncoder->SetKey(serverKey, serverIV);
        m_pDecoder->SetKey(clientKey, clientIV);
        m_writeHMAC.Init(kMACSize, m_pServerWriteMACSecret);
        m_readHMAC.Init(kMACSize, m_pClientWriteMACSecret);
    } else {
        m_pEncoder->SetKey(clientKey, clientIV);
        m_pDecoder->SetKey(serverKey, serverIV);
        m_writeHMAC.Init(kMACSize, m_pClientWriteMACSecret);
        m_readHMAC.Init(kMACSize, m_pServerWriteMACSecret);
    }
    m_bKeysReady = true;
    return true;
}

// Covers the messages hashed up to the moment of the call, so its place among the hash updates
// matters. pValue needs room for 36 bytes under SSL 3.0 and 12 otherwise; the return value is the
// length written.
int32_t CStdSecureSession::ComputeFinished(bool bLocal, uint8_t* pValue) {
    TRACE_FRAME("SSL::CF");
    // A server checking its peer has bLocal false and m_bServer true, which gives true: the
    // client's value.
    const bool client = bLocal != m_bServer;  // whose Finished value
    // Copies of the running hashes: the handshake goes on hashing after this.
    SMD5Context md = m_handshakeMD5;
    SSHA1Context sha = m_handshakeSHA1;
    if (m_bNegotiatedMinor == 0) {
        // SSL 3.0: MD5(master, pad2, MD5(messages, sender, master, pad1)) and the same with SHA-1.
        const uint8_t* sender = reinterpret_cast<const uint8_t*>(client ? "CLNT" : "SRVR");
        uint8_t pad[48];
        uint8_t inner[kSHA1DigestSize];
        std::memset(pad, 0x36, sizeof(pad));
        MD5Update(&md, 4, sender);
        MD5Update(&md, 48, m_abMasterSecret);
        MD5Update(&md, 48, pad);
        MD5Final(&md, kMD5DigestSize, inner);
        std::memset(pad, 0x5C, sizeof(pad));
        // The outer hash reuses md with no visible re-initialisation, so it depends on MD5Final
        // leaving the context ready for a new message.
        MD5Update(&md, 48, m_abMasterSecret);
        MD5Update(&md, 48, pad);
        MD5Update(&md, kMD5DigestSize, inner);
        MD5Final(&md, kMD5DigestSize, pValue);
        std::memset(pad, 0x36, sizeof(pad));
        SHA1Update(&sha, 4, sender);
        SHA1Update(&sha, 48, m_abMasterSecret);
        // SSL 3.0 pads SHA-1 with 40 bytes and MD5 with 48, so only part of the array is used
        // here.
        SHA1Update(&sha, 40, pad);
        SHA1Final(&sha, kSHA1DigestSize, inner);
        std::memset(pad, 0x5C, sizeof(pad));
        SHA1Update(&sha, 48, m_abMasterSecret);
        SHA1Update(&sha, 40, pad);
        SHA1Update(&sha, kSHA1DigestSize, inner);
        // The SHA-1 half follows the MD5 half: 16 + 20 = 36 bytes.
        SHA1Final(&sha, kSHA1DigestSize, pValue + kMD5DigestSize);
        return kSSL3FinishedSize;
    }
    uint8_t hashes[kMD5DigestSize + kSHA1DigestSize];
    MD5Final(&md, kMD5DigestSize, hashes);
    SHA1Final(&sha, kSHA1DigestSize, hashes + kMD5DigestSize);
    TLS10PRF(m_abMasterSecret, 48, client ? "client finished" : "server finished", hashes, sizeof(hashes),
             pValue, kTLSFinishedSize);
    return kTLSFinishedSize;
}

bool CStdSecureSession::SendFinished() {
    TRACE_FRAME("SSL::SF");
    uint8_t message[4 + kSSL3FinishedSize];
    // Computed before this message enters the running hashes, since a Finished value doesn't cover
    // its own message.
    const int32_t length = ComputeFinished(true, message + 4);
    // Handshake header: the Finished type, then a 24-bit body length. A 12-byte TLS value gives 14
    // 00 00 0C in hex.
    message[0] = 20;
    WriteUInt24BE(message + 1, static_cast<uint32_t>(length));
    // The local Finished is part of the transcript the peer's Finished covers.
    UpdateHandshakeHashes(message, 4 + length);
    const bool sent = SendEncrypted(ctHandshake, message, 4 + length);
    LogText(m_pLogger.Get(), kLogLevelDetail, u"Sent Handshake Finish Message");
    return sent;
}
