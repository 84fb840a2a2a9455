/*
 * Carries application data in packets XORed with a repeating key stream that two peers agree on
 * through an RSA exchange. The side that sends first issues a connection request, the other
 * answers with its public key, the first returns an encrypted stream length and two seeds, and a
 * connection confirm ends the exchange. m_iExpectedContentType drives this: ReceiveSecurePacket
 * acts only on the type it names, and the handlers move it on. Data given during the exchange is
 * held, and FlushPending sends it once the key stream is built. Outgoing packets share m_packet,
 * so one must be sent before the next is built.
 */
#include "security/SecureSession.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/ByteOrder.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "platform/SecureRandom.h"

namespace {

// Header offsets.
constexpr uint32_t kOffsetVersion = 2;
// Multi-byte header fields are big-endian: the length takes bytes 3 to 6, the checksum 7 and 8,
// the flags 9 and 10, the content type 14 and 15. Bytes 11 to 13 stay zero.
constexpr uint32_t kOffsetTotalLength = 3;
constexpr uint32_t kOffsetChecksum = 7;
constexpr uint32_t kOffsetFlags = 9;
constexpr uint32_t kOffsetContentType = 14;

constexpr uint8_t kMagic0 = 0xCE;
constexpr uint8_t kMagic1 = 0xED;
constexpr uint8_t kVersion = 1;
// Tells the receiver to put its key position back to 0 before it decodes this packet.
constexpr uint16_t kFlagKeyRestart = 0x0001;

// The largest application data of one packet: the packet buffer holds header, data and final byte.
constexpr uint64_t kMaxSendLength = kSecurePacketBufferSize - kSecurePacketOverhead;

// The client's key length, and the longest key confirm plaintext a server decrypts. A genuine
// confirm is "1024 A B" with A below 6144 and B below 135168 (16 bytes); the bound keeps a peer from
// making the server run hundreds of private-key operations for one packet.
constexpr int32_t kClientKeyLength = 1024;
constexpr uint32_t kMaxKeyConfirmPlaintext = 256;

// Every data packet whose counter (before it) is a multiple of this restarts the key position after it.
constexpr uint32_t kKeyRestartInterval = 8;

// Widens an ASCII text.
std::u16string Widen(const char* text) {
    std::u16string wide;
    // Going through uint8_t keeps a byte above 0x7F from being sign-extended into a wrong 16-bit
    // value.
    for (; *text; ++text) wide += static_cast<char16_t>(static_cast<uint8_t>(*text));
    return wide;
}

// The text of `pData` up to its first zero byte or its end.
std::string TextUpToZero(const uint8_t* pData, uint32_t dwLength) {
    // Peer text may lack its terminating zero, so the search is bounded by the payload length;
    // without a zero the whole payload is the text.
    const void* zero = std::memchr(pData, 0, dwLength);
    const uint32_t length =
        zero ? static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - pData) : dwLength;
    return std::string(reinterpret_cast<const char*>(pData), length);
}

// A non-negative decimal number from peer text; false for anything else.
bool ParseNonNegative(const std::string& text, BigInt& value) {
    if (BigInt::FromText(text.data(), text.size(), value) != BigInt::kParsed) return false;
    return !value.IsNegative();
}

// A small value (below 2^32) of a BigInt; false when it is larger.
bool SmallValue(const BigInt& value, uint64_t& result) {
    // 4294967295 has ten digits, so a longer number cannot fit, and ten digits at most
    // (9999999999) cannot overflow the 64-bit sum below before the range test.
    if (value.IsNegative() || value.Length() > 10) return false;
    uint64_t v = 0;
    for (uint32_t i = value.Length(); i-- > 0;) v = v * 10 + static_cast<uint64_t>(value.GetDigit(i));
    if (v > 0xFFFFFFFFull) return false;
    result = v;
    return true;
}

}  // namespace

// A failed buffer allocation is not reported here; SendSecurePacket and ReceiveSecurePacket test
// the three blocks before they use them.
SecureSession::SecureSession()
    : m_packet(kSecurePacketBufferSize), m_decoded(kSecurePacketBufferSize), m_key(kSecureKeyStreamSize) {
    TRACE_FRAME("SS::SS");
    if (m_key.GetData()) std::memset(m_key.GetData(), 0, kSecureKeyStreamSize);
}

SecureSession::~SecureSession() = default;

void SecureSession::Info(const char16_t* wszText) {
    if (m_pHandler) m_pHandler->OnSessionInfo(wszText);
}

void SecureSession::Error(const char16_t* wszText) {
    if (m_pHandler) m_pHandler->OnSessionError(wszText);
}

// Puts the session back to where either side may start an exchange. A key length of 0 is what
// disables the old stream, and a pending count of 0 is what discards held data; the blocks
// themselves stay for reuse.
void SecureSession::Reset() {
    TRACE_FRAME("SS::Reset");
    m_iKeyLength = 0;
    m_iEncodePosition = 0;
    m_iDecodePosition = 0;
    m_dwPacketLength = 0;
    m_dwDecodedLength = 0;
    m_dwPacketCounter = 0;
    m_dwPendingCount = 0;
    m_iExpectedContentType = sctConnectionRequest;
}

// The carrier's report that it is done with a packet: gives back the reference SendCurrentPacket
// took. That may be the last one, so no member may be touched after Release.
bool SecureSession::HandleTransportData(const void* /*pData*/, int32_t /*iLength*/, int32_t /*iResult*/) {
    Release();
    return true;
}

// Clears the header and the final byte, which together make a complete packet without payload.
// Control packets can go out as they are; the checksum and flags stay zero unless EncodeDataPacket
// fills them in.
void SecureSession::StartPacket(int32_t iContentType) {
    uint8_t* packet = m_packet.GetData();
    std::memset(packet, 0, kSecurePacketOverhead);
    packet[0] = kMagic0;
    packet[1] = kMagic1;
    packet[kOffsetVersion] = kVersion;
    WriteUInt16BE(packet + kOffsetContentType, static_cast<uint16_t>(iContentType));
    WriteUInt32BE(packet + kOffsetTotalLength, kSecurePacketOverhead);
    m_dwPacketLength = kSecurePacketOverhead;
}

// Must follow StartPacket, as it only adds the payload, the final zero byte and the new total
// length to a header already in place. Too long a payload is refused before anything is written.
bool SecureSession::SetPayload(const uint8_t* pData, uint32_t dwLength) {
    if (dwLength > kMaxSendLength) return false;
    uint8_t* packet = m_packet.GetData();
    if (dwLength > 0) std::memcpy(packet + kSecurePacketHeaderSize, pData, dwLength);
    packet[kSecurePacketHeaderSize + dwLength] = 0;
    m_dwPacketLength = dwLength + kSecurePacketOverhead;
    WriteUInt32BE(packet + kOffsetTotalLength, m_dwPacketLength);
    return true;
}

void SecureSession::MakeControlPacket(int32_t iContentType) {
    TRACE_FRAME("SS::MCP");
    StartPacket(iContentType);
}

// Sends whatever was built last, which also makes it the way to resend. Callers pass 1 for
// exchange packets and flushed data and 0 for data encoded straight away; the flag goes to the
// handler unchanged. After Reset the length is 0 and nothing is sent until a new packet is built.
void SecureSession::SendCurrentPacket(int32_t iFlag) {
    TRACE_FRAME("SS::SCP");
    if (!m_pHandler || m_dwPacketLength == 0) return;
    // The reference keeps the session (and its packet buffer) alive until the carrier has taken the
    // packet over; a carrier that refuses the packet never reports back, so it is given back here.
    // A carrier may deliver to a peer on this thread inside the call, and the peer's answers may come
    // back into this session and build new packets: the length is taken before the call.
    const uint32_t length = m_dwPacketLength;
    AddRef();
    const int32_t sent = m_pHandler->SendEncrypted(m_packet.GetData(), length, this, iFlag);
    // Any count other than the full length is taken as a refusal. On success HandleTransportData
    // releases the reference instead.
    if (sent != static_cast<int32_t>(length)) Release();
}

// The payload is the modulus and the exponent in decimal with one space between, the form
// MakeKeyConfirmPacket splits at the first space.
bool SecureSession::MakeKeyRequestPacket() {
    TRACE_FRAME("SS::MKRP");
    const std::string text =
        m_keyPair.publicKey.modulus.ToString() + " " + m_keyPair.publicKey.exponent.ToString();
    StartPacket(sctKeyRequest);
    // The text and its terminating zero byte.
    return SetPayload(reinterpret_cast<const uint8_t*>(text.c_str()), static_cast<uint32_t>(text.size() + 1));
}

bool SecureSession::ChooseStreamSeeds() {
    TRACE_FRAME("SS::CSS");
    // The seeds keep the ranges every peer expects (A 4096-6143, B 131072-135167), drawn from the
    // kernel's random source rather than the clock so that they cannot be guessed from the time.
    uint32_t v = 0;
    if (!platform::FillSecureRandom(&v, sizeof(v))) return false;
    // The OR sets the base of the range and the mask limits what is added: v = 0 gives A = 0x17FF
    // (6143) and B = 0x20000 (131072), while v = 0xFFFFFFFF gives A = 4096 and B = 0x20FFF
    // (135167).
    m_biSeedA = BigInt((~v & 0x7FFu) | 0x1000u);
    m_biSeedB = BigInt((v & 0xFFFu) | 0x20000u);
    // At this point only the length to be announced: the stream itself is built when the
    // connection confirm arrives, and HandleConnectionConfirm takes the length from here.
    m_iKeyLength = kClientKeyLength;
    return true;
}

// The client's answer to a key request: reads the peer's public key, draws the seeds and encrypts
// them with that key. On false no confirm packet has been built and the caller sends nothing.
bool SecureSession::MakeKeyConfirmPacket(const uint8_t* pText, uint32_t dwLength) {
    TRACE_FRAME("SS::MKCP");
    const std::string keyText = TextUpToZero(pText, dwLength);
    const size_t space = keyText.find(' ');
    if (space == std::string::npos) return false;
    RSAKey peerKey;
    if (!ParseNonNegative(keyText.substr(0, space), peerKey.modulus) ||
        !ParseNonNegative(keyText.substr(space + 1), peerKey.exponent)) {
        return false;
    }
    // An exponent of 0 or 1 would carry the seeds in the clear.
    if (peerKey.exponent < BigInt(3u)) return false;
    if (!ChooseStreamSeeds()) return false;
    // For example "1024 6143 131072": stream length, A and B, which HandleKeyConfirm splits at the
    // two spaces.
    const std::string plaintext =
        std::to_string(m_iKeyLength) + " " + m_biSeedA.ToString() + " " + m_biSeedB.ToString();
    std::string ciphertext;
    if (RSAEncryptText(ciphertext, plaintext, peerKey) != kRSATextOk) return false;
    StartPacket(sctKeyConfirm);
    return SetPayload(reinterpret_cast<const uint8_t*>(ciphertext.c_str()),
                      static_cast<uint32_t>(ciphertext.size() + 1));
}

// Fills the key stream by repeated squaring: x starts at A, each step takes x² mod B, and the low
// byte of x mod 1000 is the key byte. With A = 5000 and B = 131101, 25000000 mod B is 90810, the
// last three digits are 810, and the byte is 42. Both peers must compute exactly this or their
// streams differ.
bool SecureSession::BuildKeyStream(int32_t iLength, const BigInt& a, const BigInt& b) {
    TRACE_FRAME("SS::BKS");
    m_biSeedA = a;
    m_biSeedB = b;
    // Stays 0 until the whole stream is written, so a failure on any path below leaves a session
    // that refuses data rather than one with half a key.
    m_iKeyLength = 0;
    // The length bounds the writes into m_key, and a B of zero would be a division by zero in the
    // reduction.
    if (iLength < 1 || iLength > static_cast<int32_t>(kSecureKeyStreamSize) || a.IsNegative() ||
        b.IsNegative() || b.IsZero()) {
        return false;
    }
    uint8_t* key = m_key.GetData();
    uint64_t smallA = 0, smallB = 0;
    if (SmallValue(a, smallA) && SmallValue(b, smallB)) {
        // Every genuine peer's seeds fit here: x < B < 2^32, so x² fits 64 bits.
        uint64_t x = smallA;
        for (int32_t i = 0; i < iLength; ++i) {
            x = (x * x) % smallB;
            key[i] = static_cast<uint8_t>(x % 1000);
        }
    } else {
        // Seeds of 2^32 or more take the same steps in big-number arithmetic; the bytes must
        // follow the same rule as the fast path.
        BigInt x = a;
        const BigInt thousand(1000u);
        for (int32_t i = 0; i < iLength; ++i) {
            BigInt square;
            if (!SquareMod(x, b, square)) return false;
            x = square;
            uint64_t low = 0;
            SmallValue(x % thousand, low);
            key[i] = static_cast<uint8_t>(low);
        }
    }
    m_iKeyLength = iLength;
    return true;
}

// XORs `dwLength` bytes with the stream from `position` on and leaves `position` where the next
// call goes on, so several buffers can be coded as one run. The key length must be at least 1 and
// the position below it: with a length of 0 the loop would make no progress.
void SecureSession::ApplyKeyStream(const uint8_t* pIn, uint8_t* pOut, uint32_t dwLength, int32_t& position,
                                   uint32_t& sum, bool bEncode) const {
    const uint8_t* key = m_key.GetData();
    const uint32_t keyLength = static_cast<uint32_t>(m_iKeyLength);
    uint32_t pos = static_cast<uint32_t>(position);
    uint32_t localSum = 0;
    while (dwLength > 0) {
        // Works in runs up to the end of the key, so the inner loops need no wrap test. With a
        // 1024-byte key, position 1000 and 100 bytes, the runs are 24 and 76 and the position ends
        // at 76.
        const uint32_t run = std::min(dwLength, keyLength - pos);
        const uint8_t* k = key + pos;
        // The sum is over plaintext in both directions, before the XOR here and after it when
        // decoding, so the two ends can compare their values.
        if (bEncode) {
            for (uint32_t i = 0; i < run; ++i) {
                localSum += pIn[i];
                pOut[i] = static_cast<uint8_t>(pIn[i] ^ k[i]);
            }
        } else {
            for (uint32_t i = 0; i < run; ++i) {
                pOut[i] = static_cast<uint8_t>(pIn[i] ^ k[i]);
                localSum += pOut[i];
            }
        }
        pIn += run;
        pOut += run;
        dwLength -= run;
        pos += run;
        if (pos == keyLength) pos = 0;
    }
    position = static_cast<int32_t>(pos);
    sum += localSum;
}

void SecureSession::EncodeDataPacket(const uint8_t* pData, uint32_t dwLength,
                                     ITrailingBuffersProvider* pProvider) {
    TRACE_FRAME("SS::EDP");
    StartPacket(sctData);
    uint8_t* packet = m_packet.GetData();
    // A packet that starts at position 0 says so, which lets a receiver that missed earlier
    // packets line up again.
    if (m_iEncodePosition == 0) WriteUInt16BE(packet + kOffsetFlags, kFlagKeyRestart);
    if (IsLogLevelEnabled(m_pLogger, kLogLevelChatter)) {
        CXMLLogMessage message(u"Encoding secure message");
        message.AddParameter(u"key-pos", m_iEncodePosition);
        message.AddParameter(u"length", dwLength);
        message.Log(m_pLogger, kLogLevelChatter);
    }
    // The caller has checked that the data and the trailing buffers fit the packet buffer.
    uint32_t sum = 0;
    uint32_t encoded = 0;
    ApplyKeyStream(pData, packet + kSecurePacketHeaderSize, dwLength, m_iEncodePosition, sum, true);
    encoded += dwLength;
    if (pProvider) {
        const uint8_t* trailing = nullptr;
        uint32_t trailingLength = 0;
        // Trailing buffers are numbered from 1 and end at the first zero return. Each is coded
        // straight behind the one before, with position and sum carried on, so the receiver sees
        // one continuous payload.
        for (uint32_t index = 1; pProvider->GetTrailingBuffer(index, &trailing, &trailingLength) != 0;
             ++index) {
            ApplyKeyStream(trailing, packet + kSecurePacketHeaderSize + encoded, trailingLength,
                           m_iEncodePosition, sum, true);
            encoded += trailingLength;
        }
    }
    WriteUInt16BE(packet + kOffsetChecksum, static_cast<uint16_t>(sum & 0xFFFF));
    packet[kSecurePacketHeaderSize + encoded] = 0;
    m_dwPacketLength = encoded + kSecurePacketOverhead;
    WriteUInt32BE(packet + kOffsetTotalLength, m_dwPacketLength);
    // Counters 0, 8, 16 and so on restart the position after their packet, so the packets with
    // counters 1, 9 and 17 carry the restart flag, as does the very first one.
    if (m_dwPacketCounter % kKeyRestartInterval == 0) m_iEncodePosition = 0;
    ++m_dwPacketCounter;
}

// The length must be at least the packet overhead, which ReceiveSecurePacket has checked; a
// smaller one would wrap the payload length below.
void SecureSession::DecodeDataPacket(const uint8_t* pPacket, uint32_t dwLength) {
    TRACE_FRAME("SS::DDP");
    if (ReadUInt16BE(pPacket + kOffsetFlags) & kFlagKeyRestart) m_iDecodePosition = 0;
    const uint32_t payloadLength = dwLength - kSecurePacketOverhead;
    if (IsLogLevelEnabled(m_pLogger, kLogLevelChatter)) {
        CXMLLogMessage message(u"Decoding secure message");
        message.AddParameter(u"key-pos", m_iDecodePosition);
        message.AddParameter(u"decode-len", payloadLength);
        message.Log(m_pLogger, kLogLevelChatter);
    }
    uint32_t sum = 0;
    // The decode position moves on even if the checksum then fails, which keeps it in step with
    // the sender, whose position has moved by the same amount.
    ApplyKeyStream(pPacket + kSecurePacketHeaderSize, m_decoded.GetData(), payloadLength, m_iDecodePosition,
                   sum, false);
    // The decoded length is set only when the checksum is accepted, so none of a damaged packet's
    // bytes reach the handler.
    m_dwDecodedLength = 0;
    const uint16_t checksum = ReadUInt16BE(pPacket + kOffsetChecksum);
    if (checksum == 0 || checksum == static_cast<uint16_t>(sum & 0xFFFF)) {
        m_dwDecodedLength = payloadLength;
    } else {
        Info(u"Checksum failed - droping packet");
    }
}

void SecureSession::DeliverDecoded() {
    // The pointer leads into m_decoded, which the next data packet overwrites.
    if (m_pHandler) m_pHandler->DeliverPlaintext(m_decoded.GetData(), m_dwDecodedLength);
}

// Holds a copy of the data and its trailing buffers, joined into one block, until FlushPending.
// True means a new entry was added; false means nothing was, because the data repeats the last
// entry, memory is short or the provider's buffers changed between the two passes.
bool SecureSession::StorePendingData(const uint8_t* pData, uint32_t dwLength,
                                     ITrailingBuffersProvider* pProvider) {
    TRACE_FRAME("SS::SPD");
    // The first pass over the provider only measures, so the block can be sized once; the second
    // pass copies.
    uint64_t total = dwLength;
    if (pProvider) {
        const uint8_t* trailing = nullptr;
        uint32_t trailingLength = 0;
        for (uint32_t index = 1; pProvider->GetTrailingBuffer(index, &trailing, &trailingLength) != 0;
             ++index)
            total += trailingLength;
    }
    // With every entry taken, the count starts again at 0 and the new data takes the first place;
    // what was held before is no longer sent.
    if (m_dwPendingCount == kSecurePendingEntries) m_dwPendingCount = 0;
    if (m_dwPendingCount > 0) {
        const uint32_t last = m_dwPendingCount - 1;
        if (m_adwPendingLength[last] == total &&
            (dwLength == 0 || std::memcmp(m_pending[last].GetData(), pData, dwLength) == 0)) {
            return false;  // the application repeats its last packet
        }
    }
    CMemBlockPtr& entry = m_pending[m_dwPendingCount];
    // Empty data needs no block: the entry is kept with length 0 and later goes out as a packet
    // without payload.
    uint8_t* target = total > 0 ? entry.EnsureSize(static_cast<uint32_t>(total)) : nullptr;
    if (total > 0 && !target) return false;
    if (dwLength > 0) std::memcpy(target, pData, dwLength);
    if (pProvider) {
        uint32_t offset = dwLength;
        const uint8_t* trailing = nullptr;
        uint32_t trailingLength = 0;
        for (uint32_t index = 1; pProvider->GetTrailingBuffer(index, &trailing, &trailingLength) != 0;
             ++index) {
            if (offset + static_cast<uint64_t>(trailingLength) > total) return false;  // the provider changed
            if (trailingLength > 0) std::memcpy(target + offset, trailing, trailingLength);
            offset += trailingLength;
        }
    }
    // The entry counts only from here on, so the early returns above leave the list as it was. The
    // narrowing is exact because SendSecurePacket has limited the total to one packet.
    m_adwPendingLength[m_dwPendingCount] = static_cast<uint32_t>(total);
    ++m_dwPendingCount;
    return true;
}

// Needs a finished key stream, so it is called only after BuildKeyStream has succeeded. Entries
// are encoded in the order they were held, each sent before the next overwrites m_packet.
void SecureSession::FlushPending() {
    TRACE_FRAME("SS::Flush");
    for (uint32_t i = 0; i < m_dwPendingCount; ++i) {
        EncodeDataPacket(m_pending[i].GetData(), m_adwPendingLength[i], nullptr);
        SendCurrentPacket(1);
    }
    m_dwPendingCount = 0;
}

// What happens to the data depends on the state: it is encoded at once when the exchange is over,
// held while one is under way, or held and made the reason to start one.
void SecureSession::SendSecurePacket(const uint8_t* pData, uint32_t dwLength,
                                     ITrailingBuffersProvider* pProvider) {
    TRACE_FRAME("SS::SSP");
    uint64_t total = dwLength;
    if (pProvider) {
        const uint8_t* trailing = nullptr;
        uint32_t trailingLength = 0;
        // Stops asking for buffers as soon as the limit is passed; the 64-bit total cannot wrap on
        // the way there.
        for (uint32_t index = 1;
             total <= kMaxSendLength && pProvider->GetTrailingBuffer(index, &trailing, &trailingLength) != 0;
             ++index)
            total += trailingLength;
    }
    if (total > kMaxSendLength) {
        Error(u"SendSecurePacket - buffer overflow");
        return;
    }
    if (!m_packet.GetData() || !m_decoded.GetData() || !m_key.GetData()) {
        Error(u"Secure session buffers missing");
        return;
    }
    if (m_iExpectedContentType == sctData) {
        if (m_iKeyLength < 1) {
            // The exchange ended without a key stream (a refused key confirm): nothing can be encoded.
            Error(u"Secure session has no key stream");
            return;
        }
        EncodeDataPacket(pData, dwLength, pProvider);
        SendCurrentPacket(0);
        return;
    }
    if (m_iExpectedContentType == sctKeyConfirm) {
        // A server in the middle of the exchange holds the data until the exchange completes; starting
        // an exchange of its own would break the one under way.
        StorePendingData(pData, dwLength, pProvider);
        return;
    }
    // The data is held before the request goes out: a carrier that delivers inside the send may
    // complete the whole exchange, and the flush at its end must find the data.
    const bool startExchange = m_dwPendingCount == 0;
    if (startExchange) {
        MakeControlPacket(sctConnectionRequest);
        // Set before the request is sent, because the key request may come back inside the send
        // and would be dropped as unexpected.
        m_iExpectedContentType = sctKeyRequest;
    }
    const bool stored = StorePendingData(pData, dwLength, pProvider);
    if (startExchange) {
        SendCurrentPacket(1);
        Info(u"Secure session connection request was sent");
    }
    // Nothing new was held, so the packet built last, such as the connection request or the key
    // confirm, goes out again from m_packet.
    if (!stored) {
        SendCurrentPacket(1);
        Info(u"Resending last secure request packet");
    }
}

// The server's first step. The next state is set before sending, as the client's key confirm may
// arrive inside the send.
void SecureSession::HandleConnectionRequest() {
    TRACE_FRAME("SS::HCR");
    Info(u"Secure session connection request was recieved");
    m_iExpectedContentType = sctKeyConfirm;
    // Kept for the rest of the exchange: HandleKeyConfirm must decrypt with the partner of the
    // public key announced here.
    m_keyPair = GetProcessKeyPair();
    if (!MakeKeyRequestPacket()) {
        Error(u"Secure session key request cannot be built");
        return;
    }
    SendCurrentPacket(1);
}

void SecureSession::HandleKeyRequest(const uint8_t* pPayload, uint32_t dwLength) {
    TRACE_FRAME("SS::HKR");
    m_iExpectedContentType = sctConnectionConfirm;
    if (!MakeKeyConfirmPacket(pPayload, dwLength)) {
        Error(u"Invalid secure session key request");
        return;
    }
    SendCurrentPacket(1);
}

// The server's second step: decrypts the length and seeds, builds the stream, confirms and
// releases held data. State and key length are set first, so each failure below leaves a session
// that expects data but refuses it for want of a key stream, until Reset.
void SecureSession::HandleKeyConfirm(const uint8_t* pPayload, uint32_t dwLength) {
    TRACE_FRAME("SS::HKC");
    m_iExpectedContentType = sctData;
    m_iKeyLength = 0;
    const std::string ciphertext = TextUpToZero(pPayload, dwLength);
    // Each ciphertext chunk ends with a space and carries (modulus digits - 2) / 3 plaintext bytes.
    const uint32_t chunkBytes =
        m_keyPair.privateKey.modulus.Length() >= 8 ? (m_keyPair.privateKey.modulus.Length() - 2) / 3 : 1;
    // Counting the spaces bounds the plaintext before any decryption. A 155-digit modulus gives 51
    // bytes a chunk and a limit of 256 + 51 = 307, so 6 chunks (306) pass and 7 (357) are refused.
    uint32_t chunks = 0;
    for (const char c : ciphertext) chunks += c == ' ';
    if (static_cast<uint64_t>(chunks) * chunkBytes > kMaxKeyConfirmPlaintext + chunkBytes) {
        Error(u"Invalid secure session key confirmation");
        return;
    }
    std::string plaintext;
    if (RSADecryptText(plaintext, ciphertext, m_keyPair.privateKey) != kRSATextOk) {
        Error(u"Invalid secure session key confirmation");
        return;
    }
    // In "1024 6143 131072" the spaces are at 4 and 9, so the length is the first 4 characters, A
    // the 4 from position 5 and B the rest from position 10.
    const size_t first = plaintext.find(' ');
    const size_t second = first == std::string::npos ? std::string::npos : plaintext.find(' ', first + 1);
    BigInt length, a, b;
    if (second == std::string::npos || BigInt::FromText(plaintext.data(), first, length) != BigInt::kParsed) {
        Error(u"Invalid secure session key confirmation");
        return;
    }
    // Compared as a big number, before narrowing could turn a huge length into a small one. A
    // negative length passes here and is caught by the next test.
    if (length > BigInt(kSecureKeyStreamSize)) {
        Error(u"Confirmation key overflow");
        return;
    }
    if (length < BigInt(1u) || !ParseNonNegative(plaintext.substr(first + 1, second - first - 1), a) ||
        !ParseNonNegative(plaintext.substr(second + 1), b)) {
        Error(u"Invalid secure session key confirmation");
        return;
    }
    uint64_t keyLength = 0;
    SmallValue(length, keyLength);
    if (!BuildKeyStream(static_cast<int32_t>(keyLength), a, b)) {
        Error(u"Invalid secure session key confirmation");
        return;
    }
    // The stream is ready before the confirm goes out, since the client may answer with data
    // inside the send. The confirm must precede the flush, because the client drops data packets
    // until it has seen it.
    MakeControlPacket(sctConnectionConfirm);
    SendCurrentPacket(1);
    Info(u"Secure session encryption confirmed");
    FlushPending();
}

// The client's last step: builds its own stream from the length and seeds it chose for the key
// confirm.
void SecureSession::HandleConnectionConfirm() {
    TRACE_FRAME("SS::HCC");
    Info(u"Secure session connection confirmed");
    m_iExpectedContentType = sctData;
    // Copies, because BuildKeyStream takes references and assigns to these same members.
    const BigInt a = m_biSeedA, b = m_biSeedB;
    if (!BuildKeyStream(m_iKeyLength, a, b)) {
        Error(u"Secure session has no key stream");
        return;
    }
    FlushPending();
}

// Checks size, length field, buffers, version and type in that order, so no header field is read
// from a packet too short to hold it. Malformed sizes are reported as errors; a foreign version or
// unexpected type is only noted and the packet dropped.
void SecureSession::ReceiveSecurePacket(const uint8_t* pPacket, uint32_t dwLength) {
    TRACE_FRAME("SS::RSP");
    TRACE_VARIABLE("m_iExpectedContentType", &m_iExpectedContentType, tvtInt32);
    if (dwLength > kSecurePacketMaxReceived) {
        Error(u"ReceiveSecurePacket - buffer overflow");
        return;
    }
    if (!pPacket || dwLength < kSecurePacketOverhead) {
        Error(u"ReceiveSecurePacket - packet too short");
        return;
    }
    if (ReadUInt32BE(pPacket + kOffsetTotalLength) != dwLength) {
        Error(u"ReceiveSecurePacket - packet length mismatch");
        return;
    }
    if (!m_packet.GetData() || !m_decoded.GetData() || !m_key.GetData()) {
        Error(u"Secure session buffers missing");
        return;
    }
    if (pPacket[kOffsetVersion] != kVersion) {
        Info(u"Unsupported packet version - droping packet");
        return;
    }
    const int32_t contentType = ReadUInt16BE(pPacket + kOffsetContentType);
    // Since one type is accepted at a time, a repeated or early control packet changes nothing: a
    // second key request, for instance, is dropped once the client waits for the connection
    // confirm.
    if (contentType != m_iExpectedContentType) {
        char text[256];
        std::snprintf(text, sizeof(text), "Unexpected content packet. Expected:%d Received:%d",
                      m_iExpectedContentType, contentType);
        Info(Widen(text).c_str());
        return;
    }
    const uint8_t* payload = pPacket + kSecurePacketHeaderSize;
    const uint32_t payloadLength = dwLength - kSecurePacketOverhead;
    switch (contentType) {
        case sctConnectionRequest:
            HandleConnectionRequest();
            break;
        case sctKeyRequest:
            HandleKeyRequest(payload, payloadLength);
            break;
        case sctKeyConfirm:
            HandleKeyConfirm(payload, payloadLength);
            break;
        case sctConnectionConfirm:
            HandleConnectionConfirm();
            break;
        case sctData:
            // The data state can be reached without a stream when the key confirm was refused, and
            // ApplyKeyStream must not run with a key length of 0.
            if (m_iKeyLength < 1) {
                Error(u"Secure session has no key stream");
                return;
            }
            DecodeDataPacket(pPacket, dwLength);
            DeliverDecoded();
            break;
        default:
            break;
    }
}
