#pragma once
#include <cstdint>

#include "foundation/MemBlock.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/XMLLogger.h"
#include "network/BufferedConnectionReader.h"
#include "network/ConnectionInterfaces.h"
#include "network/SecureSessionInterface.h"

// A connection that carries its data through the older secure packet session over another, already
// open connection (the wrapped connection). Outgoing data goes to the session, which encrypts it (or
// first runs its key exchange) and hands the packets back here for sending on the wrapped connection.
// Incoming bytes are read from the wrapped connection's reader one whole session packet at a time,
// decoded by the session and offered to Receive as plaintext.
//
// The creator gives it the session, attaches the wrapped connection and its reader (SetConnection) and
// then uses it as any other connection. Connection events are those of the wrapped connection: Connect
// hands the manager to it, and the manager reads through this wrapper on event 2.
//
// Any session failure (a malformed or oversized packet from the peer, a packet the wrapped connection
// refused) marks the wrapper failed: Send returns −1, GetReadQueueState 2, and the read and write
// lengths 0, until ResetSecureSession (also run by Disconnect, Reconnect and Connect).
//
// Always created as AutoDeleteThreadObjectImpl<CSecureInternetConnection>. Thread-safety: one lock
// serialises every call into the session (Send and decoding both change its key state) and guards the
// wrapper's state; it is held while the session sends on the wrapped connection. The reading side
// (Receive, GetReadQueueState, GetAvailableReadQueueLength) is used by one thread at a time, the thread
// that handles the wrapped connection's events; it calls the reader without the lock. Send, the
// queries and the resets may be called from any thread.
class CSecureInternetConnection : public IInternetConnection, public ISecureSessionHandler {
public:
    static constexpr uint32_t kBufferSize = kSecurePacketBufferSize;  // plaintext and fetch buffers
    // The largest Send: one packet of the session carries at most this much data.
    static constexpr int32_t kMaxSendLength = static_cast<int32_t>(kSecurePacketBufferSize - kSecurePacketOverhead);
    // Packets decoded in one go before a read gives up for now when none of them carried plaintext
    // (a genuine peer sends at most a few key packets in a row).
    static constexpr int kMaxPacketsPerDecode = 256;

    // Takes a counted reference to `pSession` and becomes its handler.
    explicit CSecureInternetConnection(ISecureSession* pSession);
    // Clears the session's handler and logger, then releases it; the wrapped connection is released,
    // not disconnected.
    ~CSecureInternetConnection() override;
    CSecureInternetConnection(const CSecureInternetConnection&) = delete;
    CSecureInternetConnection& operator=(const CSecureInternetConnection&) = delete;

    // Attaches the wrapped connection (a counted reference is kept) and the reader over it (not owned:
    // it must stay alive until it is replaced here or the wrapper is destroyed). A packet half read
    // from a previous reader is dropped.
    void SetConnection(IInternetConnection* pConnection, CBufferedConnectionReader* pReader);
    // The logger of the wrapper and of the session (counted here; may be null). The session's info
    // texts are logged at level 1, its errors at level 3.
    void SetLogger(IXMLLogger* pLogger);
    // Resets the session and the wrapper's packet and plaintext state and clears the failure, so the
    // next send starts a new key exchange. A packet half fetched is dropped. Any thread.
    void ResetSecureSession();
    // True after a session failure, until ResetSecureSession.
    bool HasFailed();

    // IInternetConnection (see ConnectionInterfaces.h for the common contracts).
    // ResetSecureSession, then the wrapped connection's Disconnect. Disconnect, Reconnect and Connect
    // also drop the bytes of the old transport still buffered in the reader (on the reading thread,
    // before its next read), so they are not taken for the start of the next exchange.
    void Disconnect() override;
    int32_t GetCurrentWriteQueueLength() override;
    // Encrypts `iLength` bytes as one session packet and sends it on the wrapped connection (before the
    // key exchange has completed, the session holds the data and starts or repeats the exchange).
    // Returns `iLength` when the session took the data; −1 when the wrapper has failed or fails now
    // (the wrapped connection refused a packet); 0 when refused with nothing changed: a length below 1
    // or above kMaxSendLength, the wrapped connection not connected or without room for the packet,
    // or the key exchange under way (this side's request outstanding, or the data held for after the
    // exchange at its limit). `pHandler`,
    // when given, is told (data, length, 0) once when the data was taken, never otherwise.
    int32_t Send(const void* pData, int32_t iLength, IDataTransportHandler* pHandler) override;
    // Copies up to `iLength` bytes of decoded plaintext, decoding the next whole packet first when no
    // plaintext is waiting. Returns the bytes copied, 0 when none.
    int32_t Receive(void* pBuffer, int32_t iLength) override;
    // The wrapped connection's (disconnected without one).
    int32_t GetConnectionState() override;
    // ResetSecureSession, then the wrapped connection's Reconnect (rrNotPossible without one).
    int32_t Reconnect() override;
    // Failed: rqsClosed. Otherwise decodes when it can; plaintext waiting: rqsDataWaiting; else the
    // reader's state, with bytes buffered but no whole packet reported as rqsEmpty.
    int32_t GetReadQueueState() override;
    // Failed: 0. The unread plaintext, decoding the next whole packet first when none is waiting.
    int32_t GetAvailableReadQueueLength() override;
    // Failed, or this side's connection request outstanding, or the held data at its limit: 0.
    // Otherwise what the wrapped connection can take now, less one packet's overhead, at most
    // kMaxSendLength.
    int32_t GetAvailableWriteQueueLength() override;
    // The wrapped connection's largest block less one packet's overhead, at most kMaxSendLength.
    int32_t GetMaximalWriteQueueLength() override;
    int64_t GetOutputQueueDelayTime() override;
    // The wrapped connection's (an empty text without one).
    const char* GetLocalAddress() override;
    uint32_t GetLocalPort() override;
    void SetLocalAddress(const char* szAddress) override;
    void SetLocalInterfaceName(const char16_t* wszName) override;
    // ResetSecureSession, then the wrapped connection's Connect with the same arguments (its events go
    // to `pManager`). False without a wrapped connection.
    bool Connect(const char* szHost, bool bAllowNameLookup, uint32_t dwPort,
                 IConnectionProtocolManagement* pManager) override;
    // The wrapped connection's (true without one: nothing is active).
    bool HasElapsed(int64_t llMicroseconds) override;

    // ISecureSessionHandler, called by the session while the lock is held.
    // Sends the packet on the wrapped connection with `pTransportHandler` as its completion handler.
    // Returns the wrapped connection's result; a refusal marks the wrapper failed.
    int32_t SendEncrypted(const uint8_t* pData, uint32_t dwLength, IDataTransportHandler* pTransportHandler,
                          int32_t iFlag) override;
    // Copies the decoded bytes into the plaintext buffer (read from its start).
    void DeliverPlaintext(const uint8_t* pData, uint32_t dwLength) override;
    // Logs the text at level 1.
    void OnSessionInfo(const char16_t* wszText) override;
    // Marks the wrapper failed and logs the text at level 3.
    void OnSessionError(const char16_t* wszText) override;

private:
    // Decodes whole packets until plaintext is waiting, no whole packet is buffered, the wrapper has
    // failed, or kMaxPacketsPerDecode packets were decoded. Reading thread.
    void Decode();
    // Reads on towards the next whole packet and, when it is complete, hands it to the session.
    // True when a packet was decoded. Reading thread; the reader is called without the lock.
    bool DecodeNextPacket();
    // The wrapped connection, counted, taken under the lock so the call can run without it.
    CStickyPtr<IInternetConnection> Wrapped();
    void Fail(const char16_t* wszText);
    // ResetSecureSession for a new transport: the reader's buffered bytes are dropped too.
    void RestartTransport();

    CMutualExclusion m_mutex;
    CBufferedConnectionReader* m_pReader = nullptr;
    CMemBlockPtr m_plaintext;  // decoded bytes of the last data packet
    CMemBlockPtr m_fetch;      // the session packet being read
    uint32_t m_dwPlaintextLength = 0;
    uint32_t m_dwPlaintextOffset = 0;
    uint32_t m_dwFetched = 0;
    uint32_t m_dwExpected = kSecurePacketPrefixSize;  // the prefix while the length is not known yet
    // Changes with every reset, so that bytes read across a reset are not taken for the new exchange.
    uint32_t m_dwGeneration = 0;
    int32_t m_iLastSendResult = 0;
    bool m_bDiscardReaderInput = false;  // set by a transport restart, taken by the reading thread
    CStickyPtr<IInternetConnection> m_pConnection;
    CStickyPtr<ISecureSession> m_pSession;
    bool m_bError = false;
    CStickyPtr<IXMLLogger> m_pLogger;
};
