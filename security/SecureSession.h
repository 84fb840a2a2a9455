#pragma once
#include <cstdint>

#include "foundation/DataTransportHandler.h"
#include "foundation/MemBlock.h"
#include "foundation/Sticky.h"
#include "foundation/XMLLogger.h"
#include "network/SecureSessionInterface.h"
#include "records/BinaryPacketInterfaces.h"
#include "security/BigInt.h"
#include "security/TextRSA.h"

// The older secure packet session: its own packet format (magic 0xCE 0xED), a handshake in which the
// server hands out its RSA public key as decimal text and the client answers with its RSA-encrypted
// key-stream seeds, and a 1024-byte key stream (repeated squaring of seed A modulo seed B) XORed over
// the application bytes, with a 16-bit byte-sum checksum.
//
// Packet layout (multi-byte fields big-endian, L = payload length):
//   0  magic 0xCE      1  magic 0xED      2  version 1
//   3  total length L + 17 (4 bytes)      7  checksum (2): sum of the plaintext bytes mod 65536, data only
//   9  flags (2): bit 0 = key position restart (data packets)     11  reserved (3)
//   14 content type (2)   16  payload (L)   16 + L  one final byte (0 here; ignored on receipt)
//
// Content types: 1 connection request (client), 2 connection confirm (server), 3 key request (server:
// "modulus exponent" in decimal and a zero byte), 4 key confirm (client: the RSA ciphertext text of
// "1024 A B" and a zero byte), 129 data. The expected content type is the state: 1 initial, 3 client
// waiting for the key request, 2 client waiting for the confirm, 4 server waiting for the key confirm,
// 129 established. The side that sends application data first is the client.
//
// The session knows nothing of sockets: its owner feeds it whole received packets and application data
// and receives packets, plaintext and status texts through ISecureSessionHandler. Every packet from the
// peer is checked before it is read; a bad one is reported through OnSessionError (or, for the drops
// the protocol defines, OnSessionInfo) and never ends the process.
//
// Always created as AutoDeleteThreadObjectImpl<SecureSession> (MakeSticky). The session takes no lock of
// its own: the owner serialises SendSecurePacket, ReceiveSecurePacket, Reset and the setters; only the
// reference count is shared with the carrier's thread (HandleTransportData).

// kSecurePacketHeaderSize, kSecurePacketOverhead and kSecurePacketBufferSize (the packet and decoded
// buffers) come with the session interface.
constexpr uint32_t kSecurePacketMaxReceived = 131089;  // largest total length accepted from a peer
constexpr uint32_t kSecureKeyStreamSize = 1024;        // bytes of the key block
constexpr uint32_t kSecurePendingEntries = 10;         // application packets held during the handshake

// Content types (the session's states are the type it expects next).
enum ESecureContentType : int32_t {
    sctConnectionRequest = 1,
    sctConnectionConfirm = 2,
    sctKeyRequest = 3,
    sctKeyConfirm = 4,
    sctData = 129,
};

class SecureSession : public ISecureSession, public IDataTransportHandler {
  public:
    SecureSession();
    ~SecureSession() override;
    SecureSession(const SecureSession&) = delete;
    SecureSession& operator=(const SecureSession&) = delete;

    // The owner's handler (not counted; null allowed: nothing is sent or reported). The owner sets it
    // after creation and clears it before its last release.
    void SetHandler(ISecureSessionHandler* pHandler) override { m_pHandler = pHandler; }
    // An optional logger for chatter (level 0 records of every data packet); not counted.
    void SetLogger(IXMLLogger* pLogger) override { m_pLogger = pLogger; }

    // Back to the initial state: key length, positions, packet lengths, packet counter and pending queue
    // cleared, expecting a connection request. Seeds and key pair stay. The next send starts a new
    // key exchange.
    void Reset() override;

    // Sends application data (`dwLength` bytes, then the buffers of `pProvider` when given, as if
    // appended). Established: one encoded data packet through SendEncrypted. Before that the data is
    // held (at most 10 packets) and the key exchange is started or its last packet sent again. More than
    // 131,055 bytes in all: "SendSecurePacket - buffer overflow" through OnSessionError, nothing sent.
    void SendSecurePacket(const uint8_t* pData, uint32_t dwLength, ITrailingBuffersProvider* pProvider) override;

    // Handles one whole received packet of `dwLength` bytes (its total length, header included).
    // Handshake packets are answered through SendEncrypted, data is decoded and handed to
    // DeliverPlaintext; a malformed packet is reported and changes nothing but what the protocol says.
    void ReceiveSecurePacket(const uint8_t* pPacket, uint32_t dwLength) override;

    // IDataTransportHandler: the carrier has taken over a packet; gives back the reference the session
    // added before SendEncrypted. Returns true. Any thread.
    bool HandleTransportData(const void* pData, int32_t iLength, int32_t iResult) override;

    // The content type the session expects next (ESecureContentType).
    int32_t GetExpectedContentType() const { return m_iExpectedContentType; }
    bool IsEstablished() const override { return m_iExpectedContentType == sctData; }
    // True while this side's connection request has been sent and the exchange has not completed.
    bool IsConnectionRequestOutstanding() const override {
        return m_iExpectedContentType == sctKeyRequest || m_iExpectedContentType == sctConnectionConfirm;
    }
    // True when kSecurePendingEntries packets are held: one more would drop them all.
    bool IsPendingQueueFull() const override { return m_dwPendingCount >= kSecurePendingEntries; }
    // Application packets held until the exchange completes.
    uint32_t GetPendingCount() const { return m_dwPendingCount; }
    // Length of the key stream (0 until the exchange has built it).
    int32_t GetKeyLength() const { return m_iKeyLength; }

  private:
    void Info(const char16_t* wszText);
    void Error(const char16_t* wszText);

    // Clears the header of the packet buffer, sets magic, version, content type and total length 17.
    void StartPacket(int32_t iContentType);
    // Copies a payload behind the header and sets the total length; false when it does not fit.
    bool SetPayload(const uint8_t* pData, uint32_t dwLength);
    void MakeControlPacket(int32_t iContentType);
    bool MakeKeyRequestPacket();
    bool MakeKeyConfirmPacket(const uint8_t* pText, uint32_t dwLength);
    bool ChooseStreamSeeds();
    bool BuildKeyStream(int32_t iLength, const BigInt& a, const BigInt& b);
    void EncodeDataPacket(const uint8_t* pData, uint32_t dwLength, ITrailingBuffersProvider* pProvider);
    void DecodeDataPacket(const uint8_t* pPacket, uint32_t dwLength);
    void DeliverDecoded();
    bool StorePendingData(const uint8_t* pData, uint32_t dwLength, ITrailingBuffersProvider* pProvider);
    void SendCurrentPacket(int32_t iFlag);
    // Encodes and sends every held packet (flag 1), then empties the queue.
    void FlushPending();

    void HandleConnectionRequest();
    void HandleKeyRequest(const uint8_t* pPayload, uint32_t dwLength);
    void HandleKeyConfirm(const uint8_t* pPayload, uint32_t dwLength);
    void HandleConnectionConfirm();

    // XORs `dwLength` bytes with the key from `position` on (wrapping at the key length) into `pOut`,
    // adding the plaintext bytes to `sum`; `bEncode` says which side is the plaintext.
    void ApplyKeyStream(const uint8_t* pIn, uint8_t* pOut, uint32_t dwLength, int32_t& position,
                        uint32_t& sum, bool bEncode) const;

    BigInt m_biSeedA;  // stream seed A (the first x)
    BigInt m_biSeedB;  // stream modulus B
    int32_t m_iKeyLength = 0;
    int32_t m_iEncodePosition = 0;
    int32_t m_iDecodePosition = 0;
    RSAKeyPair m_keyPair;  // the server's copy of the process key pair
    int32_t m_iExpectedContentType = sctConnectionRequest;
    ISecureSessionHandler* m_pHandler = nullptr;
    IXMLLogger* m_pLogger = nullptr;
    uint32_t m_dwPacketCounter = 0;  // data packets encoded
    CMemBlockPtr m_packet;           // the current outgoing packet
    CMemBlockPtr m_decoded;          // decoded application bytes
    uint32_t m_dwPacketLength = 0;   // total length of the current packet
    uint32_t m_dwDecodedLength = 0;
    CMemBlockPtr m_key;  // the key stream
    CMemBlockPtr m_pending[kSecurePendingEntries];
    uint32_t m_adwPendingLength[kSecurePendingEntries] = {};
    uint32_t m_dwPendingCount = 0;
};
