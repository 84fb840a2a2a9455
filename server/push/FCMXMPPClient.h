#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/IScheduler.h"
#include "foundation/JSONObject.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/XMLElement.h"
#include "foundation/XMLLogger.h"
#include "network/ConnectionInterfaces.h"
#include "server/push/FCMCallbacks.h"
#include "server/push/XmppStanzaReader.h"

class CBufferedConnectionReader;
class CStdSecureSession;
class INetworkConnectionsProvider;

// Where the push service's XMPP endpoint is and how it is trusted.
struct SFCMEndpoint {
    std::string strHost = "fcm-xmpp.googleapis.com";
    uint32_t dwPort = 5235;
    // The domain in the stream header's "to" and in the authentication identity ("<sender>@<domain>").
    std::string strDomain = "fcm.googleapis.com";
    // The DER certificate the endpoint must present, byte for byte. The TLS session refuses any other,
    // and without a pin the client never sends its credentials (the session ends at the features).
    std::vector<uint8_t> pinnedCertificate;
    // After a connect attempt that failed, or a session lost before it was Ready, the client tries
    // again after this delay, doubled after each failed attempt up to the maximum (0: no retry). A
    // session lost while Ready or Draining reconnects at once; an authentication failure is final.
    int64_t llReconnectDelayUs = 5'000'000;
    int64_t llMaxReconnectDelayUs = 300'000'000;
};

// One long-lived XMPP session to the push service, authenticated with SASL PLAIN as one sender, over
// the system's own TLS session. It sends data and notification messages to device tokens and receives
// upstream messages, acknowledgements and negative acknowledgements, which go to its IFCMAppCallback.
//
// The conversation: stream header; features with SASL mechanisms -> "auth" PLAIN (only over a session
// whose server certificate matched the pin); "success" -> a new stream header; features with "bind"
// -> bind request; bind result -> Ready, the queue of waiting messages is sent. In Ready, "message"
// stanzas carry the service's JSON ("gcm" in "google:mobile:data").
//
// Threads: connection events arrive on the polling thread that serves the session; Connect,
// Disconnect and EnqueueDeviceMessage may come from any thread. Locks, in the order they may be taken:
// the read lock (reader, framing, state changes of the session), then the queue lock (queue, message
// counter, sending of data messages), then the session lock (a leaf: only the session pointer, which
// is replaced with the read lock and the session lock held). The callback is called with none held. The
// object must outlive its session's events: delete it only after Disconnect and once the polling threads are
// stopped (the clients collection keeps disconnected clients until it is destroyed for that reason).
class CFCMXMPPClient : public IConnectionProtocolManagement {
  public:
    enum EState : int32_t {
        stInvalid = 0,
        stConnecting = 1,
        stConnected = 2,
        stAuthenticating = 3,
        stAuthenticationFailure = 4,
        stAuthenticated = 5,
        stBind = 6,
        stReady = 7,
        stDraining = 8,
        stClosing = 9,
        stDisconnected = 10,
    };
    static constexpr size_t kMaxQueuedMessages = 20;      // messages waiting for Ready, per application
    static constexpr int32_t kReaderBufferSize = 131072;  // 128 KiB
    static constexpr int32_t kReadChunk = 16384;          // plaintext bytes taken per read

    struct SCounters {
        uint32_t dwAcks = 0;
        uint32_t dwNacks = 0;
        uint32_t dwReceipts = 0;
        uint32_t dwUpstream = 0;
        uint32_t dwReconnections = 0;
        uint32_t dwControl = 0;
    };

    // The display name of a state ("Invalid" ... "Disconnected"); "Unknown" outside 0..10.
    static const char16_t* GetStateName(int32_t iState);

    // `pCallback` and `pLogger` may be null; neither is counted (both outlive the client). `pScheduler`
    // (counted; may be null: no retries) runs the reconnection attempts.
    CFCMXMPPClient(const std::string& strApplication, int64_t llSenderId, const std::string& strServerKey,
                   const SFCMEndpoint& endpoint, IFCMAppCallback* pCallback, IXMLLogger* pLogger,
                   IScheduler* pScheduler);
    // Close, then frees the queue.
    ~CFCMXMPPClient() override;
    CFCMXMPPClient(const CFCMXMPPClient&) = delete;
    CFCMXMPPClient& operator=(const CFCMXMPPClient&) = delete;

    // Opens the session: a new TCP connection from `pProvider`, the TLS session over it, and the
    // connect to the endpoint. False (state Invalid) when no connection could be made or the connect
    // could not start. Any thread.
    bool Connect(INetworkConnectionsProvider* pProvider);
    // State Closing, then Close. Any thread.
    void Disconnect();
    // Ready: sends the message at once (true when the session took all of it). Otherwise queues it:
    // false when kMaxQueuedMessages already wait. Either value may be empty or null (then the member
    // is left out). The values are written out before the call returns (JSON trees are not shared
    // between threads). Any thread.
    bool EnqueueDeviceMessage(const std::string& strToken, const CJSONObjectPtr& notification,
                              const CJSONObjectPtr& data);

    // IConnectionProtocolManagement: events of the session's TCP connection (1 connected, 2 data,
    // 4 disconnected). Polling thread.
    int32_t ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost, const char* szRemoteAddress,
                                     uint32_t dwRemotePort, const char* szLocalAddress, uint32_t dwLocalPort,
                                     IInternetConnection* pConnection, int32_t iEvent,
                                     INetworkConnectionsProvider* pProvider) override;

    void SetLogger(IXMLLogger* pLogger) { m_pLogger.store(pLogger, std::memory_order_release); }
    int32_t GetState() const { return m_iState.load(std::memory_order_acquire); }
    const std::string& GetApplicationName() const { return m_strApplication; }
    SCounters GetCounters();
    size_t GetQueueLength();
    uint32_t GetMessageCounter();
    const std::u16string& GetMessageIdPrefix() const { return m_wstrMessageIdPrefix; }

  private:
    // An upstream report, passed to the callback once the read lock is released.
    struct SUpstream {
        bool bUnreachable = false;
        std::string strToken;
        CJSONObjectPtr data;
    };
    // A message waiting for Ready, its JSON values already written out ("" when absent).
    struct SQueuedMessage {
        std::string strToken;
        std::string strNotification;
        std::string strData;
    };

    IXMLLogger* Logger() const { return m_pLogger.load(std::memory_order_acquire); }
    // Sends "</stream:stream>" (result ignored), disconnects and releases the session, deletes the
    // reader, and cancels a pending reconnection. Read lock taken.
    void Close();
    // Reads what the session has and frames it; stops (and closes) on a framing or read error.
    // Read lock held.
    void Read(std::vector<SUpstream>& upstream);
    void HandleEvent(CXmppStanzaReader::SEvent& event, std::vector<SUpstream>& upstream);
    void HandleIncomingXML(const std::string& strText, std::vector<SUpstream>& upstream);
    void HandleMessage(CXMLElementRef stanza, std::vector<SUpstream>& upstream);
    void LogFramingError(const CXmppStanzaReader::SEvent& event);
    // Sends text on the session; true when all of it was taken.
    bool SendText(const std::string& strText);
    void SendStreamHeader();
    // SASL PLAIN, only over a session whose server presented the pinned certificate.
    void SendAuthentication();
    // Queue lock held.
    bool SendDataMessage(const SQueuedMessage& message);
    bool AcknowledgeDataMessage(const std::string& strFrom, const std::string& strMessageId);
    int32_t FlushOutgoingMessageQueue();
    void HandleDisconnection();
    // Arms the next reconnection attempt (with the current delay, which then doubles).
    void ScheduleReconnect();
    void ReconnectTask(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2, bool* pbReschedule);

    std::atomic<int32_t> m_iState{stInvalid};
    CMutualExclusion m_mutexRead;     // the reader, the session, the framing
    CMutualExclusion m_mutexQueue;    // the queue, the message counter, data message sends
    CMutualExclusion m_mutexSession;  // m_pSession (a leaf lock)
    std::unique_ptr<CBufferedConnectionReader> m_pReader;
    CStickyPtr<CStdSecureSession> m_pSession;
    std::atomic<IXMLLogger*> m_pLogger{nullptr};
    IFCMAppCallback* m_pCallback;
    CStickyPtr<IScheduler> m_pScheduler;
    std::vector<SQueuedMessage> m_queue;
    CXmppStanzaReader m_framing;
    const std::string m_strApplication;
    const std::string m_strServerKey;
    const SFCMEndpoint m_endpoint;
    std::u16string m_wstrMessageIdPrefix;
    bool m_bReading = false;
    const int64_t m_llSenderId;
    uint32_t m_dwMessageCounter = 0;
    SCounters m_counters;
    CScheduledTaskMethod<CFCMXMPPClient> m_reconnectTask;
    int64_t m_llReconnectDelayUs = 0;
    bool m_bReconnectArmed = false;  // read lock
};
