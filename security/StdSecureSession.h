#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/XMLLogger.h"
#include "network/ConnectionInterfaces.h"
#include "security/BlockCipher.h"
#include "security/HMACContext.h"
#include "security/MD5.h"
#include "security/SHA1.h"
#include "security/SecureSessionOutputDrain.h"
#include "security/SecureSessionReader.h"
#include "security/TLSServerCredentials.h"

// The system's own SSL 3.0 / TLS 1.0 endpoint, client or server. It is an IInternetConnection over
// another one (the carrier, a TCP connection): callers send and receive plaintext exactly as on any
// connection, and the handshake runs by itself inside those calls. Only full RSA handshakes exist, with
// the suites of kCipherSuites and a SHA-1 MAC: no compression, no resumption, no renegotiation.
//
// Always created as AutoDeleteThreadObjectImpl<CStdSecureSession> (MakeSticky). Setup order: SetLogger,
// SetConnection, the public flags, then use.
//
// Everything the peer sends is untrusted: records longer than the protocol allows, handshake messages
// out of order or with inner lengths that overrun them, and bad padding or MACs end the session with a
// fatal alert (a server disconnects its carrier, a client resets and reconnects), never with a read
// outside a buffer. Padding and MAC failures of a record look alike to the peer (one alert, the MAC
// computed in either case, compared in constant time), and a bad RSA key exchange is noticed only at
// the Finished check, so neither gives the peer an oracle.
//
// Output: plaintext the carrier cannot take yet (everything sent before the handshake ends, and the
// part of a later Send beyond what the carrier's queue has room for) is held, at most
// kMaxPendingOutput bytes, and handed to the carrier in order as its queue drains: the batches of
// records go to the carrier with a completion handler (CSecureSessionOutputDrain) that brings the
// next batch as each one leaves. A Send is taken whole or refused whole.
//
// A fatal error sends its alert and then closes the carrier (server) or starts over (client) once the
// alert has left the carrier's queue, at the latest kFatalCloseDelayUs later (checked on every call).
//
// Thread-safety: one session lock guards the write side (the encoder, the write sequence number, the
// pending output) and every change of the handshake; Send, Reset, Connect, Reconnect and Disconnect
// may come from any thread. The read path (Receive, GetReadQueueState, GetAvailableReadQueueLength)
// belongs to one thread at a time (the conversation's reading thread); it reads the carrier without
// the lock, into state only it touches, and takes the lock to handle each complete record. A reset
// from another thread never touches that state: it asks the reading thread to start over (before its
// next read) and bytes read across a reset are dropped. A fatal error's Disconnect or Reconnect of the
// carrier runs after the lock is released.
class CStdSecureSession : public IInternetConnection {
  public:
    static constexpr int32_t kRecordHeaderSize = 5;
    static constexpr int32_t kMACSize = 20;                         // SHA-1
    static constexpr int32_t kMaxFragment = 16384;                  // plaintext bytes per record, both ways
    static constexpr int32_t kMaxRecordBody = kMaxFragment + 2048;  // incoming body, encrypted or not
    static constexpr int32_t kMaxEncryptedBody = 65535;             // what a written record body may reach
    static constexpr int32_t kMaxHandshakeMessage = 65536;          // bytes of one incoming handshake message
    static constexpr int32_t kMaxPendingOutput = 1 << 20;     // plaintext queued before the handshake ends
    static constexpr int32_t kMaxWaitingPlaintext = 1 << 17;  // a read pass stops once this much waits
    static constexpr int32_t kCarrierBatch = 1 << 17;         // bytes of records per carrier Send
    static constexpr uint32_t kMaxPeerKeyBits = 4096;         // longest server key the client takes
    // After a fatal alert the carrier is closed once the alert has left, or after this long.
    static constexpr int64_t kFatalCloseDelayUs = 2'000'000;

    // Content types.
    enum : uint8_t { ctChangeCipherSpec = 20, ctAlert = 21, ctHandshake = 22, ctApplicationData = 23 };
    // Handshake states.
    enum : int32_t { hsIdle = 0, hsInProgress = 1, hsEstablished = 2, hsFailed = 3 };
    // Read states.
    enum : int32_t { rsHeader = 0, rsBody = 1, rsStopped = 2 };
    // Alert levels and the descriptions this end sends.
    enum : uint8_t {
        alWarning = 1,
        alFatal = 2,
        adCloseNotify = 0,
        adUnexpectedMessage = 10,
        adBadRecordMAC = 20,
        adDecryptionFailed = 21,
        adRecordOverflow = 22,
        adHandshakeFailure = 40,
        adNoCertificate = 41,
        adBadCertificate = 42,
        adIllegalParameter = 47,
        adDecodeError = 50,
        adDecryptError = 51,
        adProtocolVersion = 70,
        adNoRenegotiation = 100,
    };

    // One row of the suite table; the table order is the server's order of preference.
    struct SCipherSuite {
        uint16_t wCode;    // on the wire, big-endian
        int32_t iSuiteId;  // 1 3DES, 2 AES-128, 3 AES-256
    };
    static constexpr SCipherSuite kCipherSuites[3] = {{0x0035, 3}, {0x002F, 2}, {0x000A, 1}};

    CStdSecureSession();
    ~CStdSecureSession() override;
    CStdSecureSession(const CStdSecureSession&) = delete;
    CStdSecureSession& operator=(const CStdSecureSession&) = delete;

    // Takes a reference to `pLogger` and releases the previous one. Call before use.
    void SetLogger(IXMLLogger* pLogger);
    // Attaches the carrier (a counted reference is taken when it differs from the current one) and the
    // reader over it, which the session owns from then on; null makes a reader straight over the
    // carrier; a conversation that already read from the carrier hands over its buffered reader
    // (CBufferedSessionReader), so the bytes it holds are not lost. Call before use.
    void SetConnection(IInternetConnection* pCarrier,
                       std::unique_ptr<ISecureSessionReader> pReader = nullptr);
    // The certificate and key a server session authenticates with (default: the process-wide setting,
    // GetTLSServerCredentials, taken when the ClientHello arrives).
    void SetServerCredentials(std::shared_ptr<const CTLSServerCredentials> pCredentials);
    // Client side: the DER certificate the server must present (byte for byte); a different one ends
    // the handshake with alert 42. Empty (the default): any certificate is taken, none is verified.
    void SetPinnedServerCertificate(std::vector<uint8_t> certificate);

    // Back to the state before any handshake: sequence numbers, keys, hashes and buffers are dropped
    // (held output too: its completion handlers are told kTransportDroppedOnClose); the reading thread
    // resets the reader and its record state before its next read. The server flag, the logging flag,
    // carrier, reader and logger stay. Takes the session lock; any thread.
    void Reset();

    // "SSL Handshake" until the handshake is established, then for example "TLS 1.0 with AES-256" or
    // "SSL 3.0 with 3DES". Leaves `description` unchanged when formatting fails.
    void GetProtocolDescription(std::string& description);

    // IInternetConnection.
    // Logs "Disconnecting secure session.", sends close_notify on an established session, drops the
    // held output, then disconnects the carrier. While a fatal alert is still leaving, the carrier is
    // closed once it has left (as the fatal error arranged), not at once.
    void Disconnect() override;
    int32_t GetCurrentWriteQueueLength() override;
    // Takes all of the data or none of it. Before the handshake is established the data is held (at
    // most kMaxPendingOutput bytes in all) and its length returned; a client's first Send (any length,
    // 0 included) starts the handshake. Once established the data goes out as application records as
    // far as the carrier's queue has room, and the rest is held and follows in order as the queue
    // drains: the length is returned. 0 (nothing taken, nothing sent) when the held output would
    // exceed kMaxPendingOutput, when the carrier takes none of it and nothing is held, and after a
    // failure. `pHandler`, when given, is told once: when the last record holding the data has left
    // the carrier (the carrier's result), or when the data is dropped unsent (kTransportDroppedOnClose).
    int32_t Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler) override;
    // Copies waiting plaintext (reading records first when none waits). Returns the bytes copied.
    int32_t Receive(void* pBuffer, int32_t iLength) override;
    // 1 when the session failed or has no carrier, else the carrier's state. While a fatal alert is
    // leaving, the carrier's state, until the carrier is closed.
    int32_t GetConnectionState() override;
    // Reset, then the carrier's Reconnect; 2 without a carrier.
    int32_t Reconnect() override;
    // 4 while plaintext waits (reading records to find out); 2 once reading has stopped; otherwise
    // what the reader reports.
    int32_t GetReadQueueState() override;
    int32_t GetAvailableReadQueueLength() override;
    // 0 before the handshake is established and while output is held; then the carrier's value less
    // the overhead of a record.
    int32_t GetAvailableWriteQueueLength() override;
    int32_t GetMaximalWriteQueueLength() override;
    int64_t GetOutputQueueDelayTime() override;
    const char* GetLocalAddress() override;
    uint32_t GetLocalPort() override;
    void SetLocalAddress(const char* szAddress) override;
    void SetLocalInterfaceName(const char16_t* wszName) override;
    // Reset, then the carrier's Connect with the same arguments; false without a carrier.
    bool Connect(const char* szHost, bool bAllowNameLookup, uint32_t dwPort,
                 IConnectionProtocolManagement* pManager) override;
    bool HasElapsed(int64_t llMicroseconds) override;

    // State, for the conversation's diagnostics and the tests.
    int32_t GetHandshakeState() const { return m_iHandshakeState; }
    int32_t GetReadState() const {
        return m_bReaderResetWanted ? static_cast<int32_t>(rsHeader) : m_iReadState.load();
    }
    // Plaintext bytes held for the carrier (taken by Send, not handed to the carrier yet).
    int32_t GetHeldOutputLength();
    bool IsUsable() const { return m_bUsable; }
    uint8_t GetNegotiatedMinor() const { return m_bNegotiatedMinor; }
    uint16_t GetSuiteCode() const;  // 0 before a suite is chosen
    uint64_t GetWriteSequenceNumber() const { return m_ullWriteSequence; }
    uint64_t GetReadSequenceNumber() const { return m_ullReadSequence; }
    int32_t GetKeyBlockLength() const { return m_iKeyBlockLength; }
    // The last alert this end sent or received (level << 8 | description); 0 when none. Kept by Reset,
    // so a client that started over after a fatal error still tells why.
    int32_t GetLastAlertSent() const { return m_iLastAlertSent; }
    int32_t GetLastAlertReceived() const { return m_iLastAlertReceived; }

    bool m_bServer = false;            // true: this end is the server
    bool m_bLogHandshakeData = false;  // at log level 0, handshake messages are logged in hex
    // The versions this end takes, as minor numbers of major 3 (0 SSL 3.0, 1 TLS 1.0): a client offers
    // the highest, a server answers with at most the highest; a peer below the lowest is refused with
    // alert 70. SSL 3.0 stays allowed by default for old peers; set the lowest to 1 to refuse it.
    uint8_t m_bHighestMinor = 1;
    uint8_t m_bLowestMinor = 0;
    // The rows of kCipherSuites this end uses (bit i for row i; all three by default): a client offers
    // only these, a server chooses only among these.
    uint32_t m_dwSuiteMask = 0x7;

  private:
    // What a dispatched record leads to.
    enum ERecordResult { rrContinue, rrStop, rrFailed };
    // Which handshake message comes next.
    enum EExpect : int32_t {
        exClientHello,
        exServerHello,
        exCertificate,
        exServerHelloDone,
        exClientKeyExchange,
        exChangeCipherSpec,
        exFinished,
        exNothing,  // established or failed
    };
    // What to do with the carrier once the lock is released.
    enum EPendingAction : int32_t { paNone, paDisconnect, paReconnect };
    // A Send's completion notice, waiting for the held byte that ends its data to leave.
    struct SHeldNotice {
        uint64_t ullEnd;  // position in the application stream just after the data
        CSecureSessionOutputDrain::SNotice notice;
    };

    // Record layer (SecureRecordLayer.cpp).
    int32_t ReadRecords();
    ERecordResult ProcessRecord();
    bool DecryptRecord();
    ERecordResult HandleRecord();
    ERecordResult HandleAlertRecord();
    void ComputeRecordMAC(bool bWrite, uint64_t ullSequence, uint8_t bType, const uint8_t* pData,
                          int32_t iLength, uint8_t* pMAC);
    // Encrypts control records (handshake, alert; a few bytes) and hands them to the carrier in one
    // Send; `bCloseMarker` sends them through the drain as the batch after which a fatal close runs.
    bool SendEncrypted(uint8_t bType, const uint8_t* pData, int32_t iLength, bool bCloseMarker = false);
    // Sends application data as records, batch by batch, while the carrier's queue has room. Returns
    // the plaintext bytes handed over (the stream position advances by as much).
    int32_t SendApplicationRecords(const uint8_t* pData, int32_t iLength);
    // Hands `iLength` bytes of records to the carrier through the drain, with the notices `notices`.
    bool SendThroughDrain(const uint8_t* pData, int32_t iLength,
                          std::vector<CSecureSessionOutputDrain::SNotice> notices, bool bCloseMarker);
    // Application data once established: sends what fits, holds the rest. False: refused, nothing taken.
    bool SendApplicationData(const uint8_t* pData, int32_t iLength, IDataTransportHandler* pHandler);
    // Appends data to the held output (its notice with it).
    void HoldOutput(const uint8_t* pData, int32_t iLength, IDataTransportHandler* pHandler);
    // Drops the held output; the notices are told kTransportDroppedOnClose (after the lock is released).
    void DropHeldOutput();
    int32_t HeldLength() const { return static_cast<int32_t>(m_pending.size() - m_pendingOffset); }
    // Appends one encrypted record of `iLength` ≤ kMaxFragment bytes to `out`.
    void AppendEncryptedRecord(std::vector<uint8_t>& out, uint8_t bType, const uint8_t* pData,
                               int32_t iLength);
    // Sends records in plain through the carrier, cut into fragments of kMaxFragment bytes.
    bool SendPlain(uint8_t bType, const uint8_t* pData, int32_t iLength, uint8_t bMinor,
                   bool bCloseMarker = false);
    bool CarrierSendAll(const uint8_t* pData, int32_t iLength, IDataTransportHandler* pHandler);
    void SendAlert(uint8_t bLevel, uint8_t bDescription);
    void HandleFatalError();
    void SendChangeCipherSpec();
    // Runs what a fatal error left for after the lock (also once the close deadline has passed) and
    // tells the completion notices noted meanwhile. Does nothing while the calling thread holds the
    // lock. `bTellNotices` false: from OnBatchLeft, where the drain tells them itself.
    void RunPendingAction(bool bTellNotices = true);
    // Hands held output to the carrier as far as its queue has room. Lock held.
    void FlushPendingOutput();
    // The drain's call: a batch left the carrier; more held output may follow, or the fatal close.
    static void BatchLeft(void* pSession, bool bSent, bool bCloseMarker);
    void OnBatchLeft(bool bSent, bool bCloseMarker);
    // Disconnect without telling the notices (as ResetSession).
    void DisconnectSession();
    // Reset without telling the notices (the caller tells them once no call into it is under way).
    void ResetSession();
    // Reading thread: the reset another thread asked for (record state, the reader). Lock held.
    void ApplyReaderReset();
    void AppendReceivedData(const uint8_t* pData, int32_t iLength);

    // Handshake (SecureHandshake.cpp).
    ERecordResult HandleHandshakeRecord(const uint8_t* pData, int32_t iLength);
    ERecordResult HandleHandshakeMessage(uint8_t bType, const uint8_t* pMessage, int32_t iMessageLength);
    bool SendHandshakeMessage(const uint8_t* pMessage, int32_t iLength);
    bool SendClientHello();
    bool HandleClientHello(const uint8_t* pBody, int32_t iLength, uint8_t* pbAlert);
    bool SendServerFlight();
    bool HandleServerHello(const uint8_t* pBody, int32_t iLength, uint8_t* pbAlert);
    bool HandleCertificate(const uint8_t* pBody, int32_t iLength, uint8_t* pbAlert);
    bool SendClientFlight(uint8_t* pbAlert);
    bool SendClientKeyExchange();
    bool HandleClientKeyExchange(const uint8_t* pBody, int32_t iLength);
    ERecordResult HandleFinished(const uint8_t* pBody, int32_t iLength);
    bool CreateCipher(int32_t iSuiteId);
    bool MakeRandom(uint8_t* pRandom);
    void UpdateHandshakeHashes(const uint8_t* pData, int32_t iLength);
    void LogUnexpectedMessage(uint8_t bType, int32_t iLength);

    // Key schedule (SecureKeySchedule.cpp).
    void ComputeMasterSecret();
    void ComputeKeyBlock();
    bool SetKeysFromKeyBlock();
    // The local (`bLocal`) or the peer's Finished value over the handshake so far; its length (12 or
    // 36) is returned.
    int32_t ComputeFinished(bool bLocal, uint8_t* pValue);
    bool SendFinished();

    uint8_t m_bRecordType = 0;
    uint8_t m_bRecordMajor = 0;
    uint8_t m_bRecordMinor = 0;
    uint8_t m_bNegotiatedMinor = 0;  // 0 SSL 3.0, 1 TLS 1.0
    uint8_t m_bClientMajor = 3;      // the version the ClientHello offered (server side)
    uint8_t m_bClientMinor = 1;
    uint8_t m_abHeader[kRecordHeaderSize] = {};
    uint8_t m_abClientRandom[32] = {};
    uint8_t m_abServerRandom[32] = {};
    uint8_t m_abMasterSecret[48] = {};
    const uint8_t* m_pClientWriteMACSecret = nullptr;  // into the key block
    const uint8_t* m_pServerWriteMACSecret = nullptr;

    CStickyPtr<IInternetConnection> m_pCarrier;
    std::unique_ptr<ISecureSessionReader> m_pReader;
    std::unique_ptr<IBlockCipher> m_pCipher;
    std::unique_ptr<IBlockEncoder> m_pEncoder;
    std::unique_ptr<IBlockEncoder> m_pDecoder;
    std::shared_ptr<const CTLSServerCredentials> m_pCredentials;  // set by the caller, else at ClientHello
    std::shared_ptr<const CTLSServerCredentials> m_pConfiguredCredentials;
    std::vector<uint8_t> m_pinnedCertificate;

    std::vector<uint8_t> m_received;  // plaintext waiting for the caller, from m_iReceivedOffset
    std::vector<uint8_t> m_pending;   // output held for the carrier, from m_pendingOffset
    size_t m_pendingOffset = 0;
    uint32_t m_dwHeldDrops = 0;  // times the held output was dropped (a flush's send may see it)
    bool m_bFlushing = false;    // a flush of the held output is handing it to the carrier
    std::deque<SHeldNotice> m_heldNotices;
    uint64_t m_ullStreamTaken = 0;  // application bytes taken by Send since the last reset
    uint64_t m_ullStreamSent = 0;   // of those, handed to the carrier
    CStickyPtr<CSecureSessionOutputDrain> m_pDrain;
    std::vector<uint8_t> m_body;      // the record body being read
    std::vector<uint8_t> m_decrypted;
    std::vector<uint8_t> m_preMasterSecret;
    std::vector<uint8_t> m_keyBlock;
    std::vector<uint8_t> m_outgoing;  // records being built for one carrier Send
    std::vector<uint8_t> m_serverCertificate;
    std::vector<uint8_t> m_savedChainingVector;
    std::vector<uint8_t> m_handshakeMessages;  // handshake bytes of messages not complete yet

    CMutualExclusion m_mutex;
    SMD5Context m_handshakeMD5 = {};
    SSHA1Context m_handshakeSHA1 = {};
    CHMACContext m_writeHMAC;
    CHMACContext m_readHMAC;
    CStickyPtr<IXMLLogger> m_pLogger;

    std::atomic<int32_t> m_iReceivedCount{0};  // written under the lock
    int32_t m_iReceivedOffset = 0;
    int32_t m_iBytesRead = 0;
    int32_t m_iRecordLength = 0;
    const uint8_t* m_pRecordData = nullptr;  // the record's plaintext once read (and decrypted)
    int32_t m_iKeyBlockLength = 0;
    int32_t m_iKeySize = 0;
    int32_t m_iBlockSize = 0;
    int32_t m_iIVSize = 0;
    int32_t m_iSuiteIndex = -1;
    uint64_t m_ullWriteSequence = 0;
    uint64_t m_ullReadSequence = 0;
    bool m_bSuiteChosen = false;
    std::atomic<bool> m_bUsable{true};
    bool m_bPreMasterSecretHeld = false;
    bool m_bKeysReady = false;
    bool m_bLocalCipherChanged = false;
    bool m_bPeerCipherChanged = false;
    bool m_bHandshakeFinished = false;
    bool m_bSendFailureReportArmed = true;
    bool m_bCertificateRequested = false;
    bool m_bPeerOfferedSecureRenegotiation = false;
    std::atomic<int32_t> m_iReadState{rsHeader};  // the reading thread's
    std::atomic<int32_t> m_iHandshakeState{hsIdle};
    int32_t m_iSuiteId = 0;
    int32_t m_iExpect = exClientHello;
    int32_t m_iPendingAction = paNone;
    int32_t m_iCloseAction = paNone;  // to run once the fatal alert has left the carrier
    int64_t m_llCloseDeadline = 0;    // clock ticks; the close runs then at the latest
    bool m_bAlertLeaving = false;     // the fatal alert's batch is in the carrier's queue
    // A reset asks the reading thread to start its record state and the reader over; bytes it read
    // under an older generation belong to the transport before the reset and are dropped.
    std::atomic<bool> m_bReaderResetWanted{false};
    std::atomic<uint32_t> m_dwGeneration{0};  // written under the lock
    int32_t m_iLastAlertSent = 0;
    int32_t m_iLastAlertReceived = 0;
};
