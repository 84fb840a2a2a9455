#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection/RTMPMessageReader.h"
#include "foundation/Sticky.h"

class CMessagingConnectionContext;
class IBinaryPacketSource;
class IConnectionProtocolManagement;
class INetworkConnectionsProvider;
class IPacketsSender;
class IScheduler;
class IXMLAble;
struct SBinaryPacketFields;
struct SMessageBuffer;
struct STrackerMessage;

// What a connection context needs of the relay server's messaging protocol manager, in this
// subsystem's terms. The relay server core implements it; tests use doubles.

// The manager's handlers of the children of a "qvx:Message" document. Each receives the context the
// message arrived on and the buffer whose current element (SMessageBuffer::xmlCurrentElement) is the
// child to handle; its attachment, if any, is read through CMessagingConnectionContext::ReadData.
// Called on the thread that reads the conversation, with the context's conversation lock held; a
// handler may send on the context. Results are not used.
class IMessageHandlers {
  public:
    virtual void HandleCaptureDeviceConfigMessage(CMessagingConnectionContext* pContext,
                                                  SMessageBuffer* pBuffer) = 0;
    // "qvx:CaptureDeviceStatus" and "qvx:CaptureDeviceStatusUpdate".
    virtual void HandleCaptureDeviceStatusMessage(CMessagingConnectionContext* pContext,
                                                  SMessageBuffer* pBuffer) = 0;
    virtual void HandleCaptureDeviceStatusExtensionMessage(CMessagingConnectionContext* pContext,
                                                           SMessageBuffer* pBuffer) = 0;
    virtual void HandleCaptureDeviceRulesMessage(CMessagingConnectionContext* pContext,
                                                 SMessageBuffer* pBuffer) = 0;
    virtual void HandleCaptureDeviceEvent(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) = 0;
    virtual void HandleMonitorIdentificationMessage(CMessagingConnectionContext* pContext,
                                                    SMessageBuffer* pBuffer) = 0;
    virtual void HandleCaptureDeviceCommandMessage(CMessagingConnectionContext* pContext,
                                                   SMessageBuffer* pBuffer) = 0;
    // "qvx:MonitorCommand".
    virtual void HandleMonitorMessage(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) = 0;
    virtual void HandleMaintenanceMessage(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) = 0;

  protected:
    virtual ~IMessageHandlers() = default;
};

// The manager as its connection contexts see it. Counted: a context holds a reference from its start
// until its resources are released. Every operation may be called from any thread.
class IMessagingProtocolManager : public virtual ISticky, public IMessageHandlers {
  public:
    // Whether conversations without SSL/TLS (XML, binary, RTMP, tracker, HTTP) are accepted.
    virtual bool AllowsInsecureConversations() = 0;
    // Whether SSL/TLS and the older secure packet conversations are accepted.
    virtual bool AllowsSSL() = 0;
    // True once the manager is stopping (polled while a context waits for readable data).
    virtual bool IsStopping() = 0;
    // The monitor-message readiness that client conversations report.
    virtual bool IsClientMonitorMessageReady() = 0;
    // The manager's scheduler, on which the contexts' tasks run; not counted for the caller (it adds
    // its own reference). Null before the manager has started.
    virtual IScheduler* GetScheduler() = 0;
    // The receiver of the connection events of the conversations the manager opens (given to
    // IInternetConnection::Connect when a client conversation reconnects). Not counted.
    virtual IConnectionProtocolManagement* GetConnectionEventReceiver() = 0;
    // Cleans up what the manager holds for an ended conversation (its monitors, devices, agents).
    // False when the conversation needs nothing more. Called with the context's conversation lock held.
    virtual bool HandleConnectionTermination(CMessagingConnectionContext* pContext) = 0;

    // ---- Client conversations, devices, send paths and secure layers ----

    // The application identity message that opens a client conversation, as prepared message text
    // (one "qvx:Message" document). False when it cannot be built: nothing is sent then.
    virtual bool BuildApplicationIdentityMessage(CMessagingConnectionContext* pContext, std::string* pText) = 0;
    // The messages a new peer conversation receives first (application and version maintenance
    // message, connection start), appended to `*pTexts` in sending order as prepared documents. False
    // when they cannot be built (what was appended is still sent).
    virtual bool BuildConnectionMessages(CMessagingConnectionContext* pContext, std::vector<std::string>* pTexts) = 0;
    // The connection messages of device `iDeviceId` for this conversation, appended to `*pTexts`. False
    // when the device is unknown or its messages cannot be built.
    virtual bool BuildConnectionMessagesForDevice(int32_t iDeviceId, std::vector<std::string>* pTexts,
                                                  CMessagingConnectionContext* pContext) = 0;
    // The XML text of `record` as one "qvx:Message" document. False when it cannot be written.
    virtual bool PrepareMessageText(IXMLAble& record, std::string* pText) = 0;
    // Whether the conversation may use the device at `iLevel`: conversations without a monitor channel
    // may; others by their monitor channel's access level for the device.
    virtual bool IsDeviceAccessAllowed(int32_t iDeviceId, CMessagingConnectionContext* pContext, int32_t iLevel) = 0;
    // The conversation's access level for the device.
    virtual int32_t GetDeviceAccessLevel(int32_t iDeviceId, CMessagingConnectionContext* pContext) = 0;
    // A datagram sender bound like the manager's packets receiver on `pProvider`, `szLocalAddress` and
    // `dwLocalPort` (0: any), so that the peer's answers reach the manager. The caller's counted
    // reference; null when no receiver can be opened.
    virtual CStickyPtr<IPacketsSender> OpenPacketsReceiver(INetworkConnectionsProvider* pProvider,
                                                           const char* szLocalAddress, uint32_t dwLocalPort) = 0;
    // The pooled packets and the scheduler of the packet streams over datagrams (not counted for the
    // caller), and the window they are made with (the manager's packet-pool size). Null when the
    // manager has no pool.
    virtual IBinaryPacketSource* GetBinaryPacketSource() = 0;
    virtual uint32_t GetPacketStreamWindow() = 0;
    // The TLS option copied into every new TLS session: log the handshake messages (at level 0).
    virtual bool LogsTLSHandshakeData() = 0;
    // A WebSocket page identifies its user by the value of the session cookie: true when the cookie
    // names a live session and its user was accepted as the monitor of `pContext`. The default refuses.
    virtual bool IdentifyMonitorByCookie(CMessagingConnectionContext* pContext, const std::string& strCookie) {
        (void)pContext;
        (void)strCookie;
        return false;
    }
    // A binary packet the conversation read (the packet of a binary frame), parsed into a pool packet
    // of GetBinaryPacketSource(). Clears `bReturnToPool` when the manager keeps the packet (it then
    // goes back to its pool when its last send completes); otherwise the caller gives it back.
    // Returns whether the packet was handled. The conversation's reading thread, its lock held.
    virtual bool ProcessContextPacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                                      bool& bReturnToPool) {
        (void)pContext;
        (void)pPacket;
        bReturnToPool = true;
        return false;
    }

    // Decides a device's login from the start of its configuration, before more of it than a
    // conversation without a login may hold is read: `strStart` is a document of its own holding the
    // message and the configuration's element with the attributes of its start tag (the device's id
    // and password; see DeviceLoginStartDocument). True admits the rest of the configuration, which
    // is then handled as usual (CMessagingConnectionContext::TakeAdmittedDeviceLogin tells the handler
    // that its login turn was taken here); false refuses it, and the conversation is closed unread.
    // The conversation's reading thread, its lock held. The default admits every start.
    virtual bool AdmitDeviceLoginStart(CMessagingConnectionContext* pContext, const std::string& strStart) {
        (void)pContext;
        (void)strStart;
        return true;
    }

    // Sends `iLength` bytes to the device with push registration token `strToken` of the push
    // application `strApplication`, as the data of one push message (a push conversation's messages
    // and packets). True when queued. The default has no push client.
    virtual bool EnqueueFCMDataMessage(const std::string& strApplication, const std::string& strToken,
                                       const void* pData, int32_t iLength) {
        (void)strApplication;
        (void)strToken;
        (void)pData;
        (void)iLength;
        return false;
    }

    // ---- Tracker conversations ----

    // A tracker report read on a tracker conversation (`message` accepted by the parser). Conversation
    // lock held; the reading thread. The default ignores it.
    virtual void HandleTrackerMessage(CMessagingConnectionContext* pContext, const STrackerMessage& message) {
        (void)pContext;
        (void)message;
    }
    // A text on a tracker conversation that no report form accepted (already logged by the context).
    virtual void CountRefusedTrackerText(CMessagingConnectionContext* pContext) { (void)pContext; }

    // ---- RTMP conversations ----

    // A new message reader for an RTMP conversation; null when the manager does not serve RTMP (the
    // conversation is then refused). Called on the conversation's reading thread.
    virtual std::unique_ptr<IRTMPMessageReader> CreateRTMPMessageReader() { return nullptr; }
    // Handles one complete message of an RTMP conversation (player commands, or a server's answers
    // on a client stream). False when the conversation cannot go on. Reading thread, conversation
    // lock held.
    virtual bool HandleRTMPMessage(CMessagingConnectionContext* /*pContext*/, const SRTMPMessage& /*message*/) {
        return false;
    }
    // An outgoing RTMP conversation finished its handshake (client streams): the manager sends its
    // connect. False when the conversation cannot go on. Reading thread, conversation lock held.
    virtual bool HandleRTMPClientHandshake(CMessagingConnectionContext* /*pContext*/) { return false; }

    // ---- Output shared with a guest viewer's media ----

    // Results of WriteSharedOutput.
    enum ESharedOutput : int32_t {
        soNotShared = 0,  // no guest shares the conversation's output: the caller sends on the connection
        soWritten = 1,    // written whole behind the media queued before it
        soRefused = 2,    // the guest's send buffer had no room: nothing was written
    };
    // A conversation whose output stream buffer is set (a guest viewer's media goes out through it)
    // hands every message it sends here, so that an answer never lands inside a media block that the
    // connection has taken only in part: the manager writes the message as one block into the guest's
    // send buffer under the guest's media lock (the lock the media distribution writes under) and
    // drains what the connection takes. Any thread; never called with the conversation's send lock
    // held (the guest's locks come before it). The default shares nothing.
    virtual int32_t WriteSharedOutput(CMessagingConnectionContext* /*pContext*/, const void* /*pData*/,
                                      int32_t /*iLength*/) {
        return soNotShared;
    }

    // ---- RTSP and HTTP client streams ----

    // An outgoing RTSP conversation is connected: the manager starts its client stream session (the
    // ANNOUNCE follows once the stream's headers are known). False when the conversation is not one
    // of its client streams. The conversation's start task, conversation lock held.
    virtual bool HandleRTSPClientConnect(CMessagingConnectionContext* /*pContext*/) { return false; }
    // An outgoing HTTP conversation is connected: -1 when it is not a client stream of the manager
    // (the conversation then starts as an ordinary HTTP client), else 1 when the stream's request
    // head was sent and 0 when it could not be. Same thread and lock as above.
    virtual int32_t StartHTTPClientStream(CMessagingConnectionContext* /*pContext*/) { return -1; }
};

// Told when a conversation becomes connected or disconnected (the automatic connections of the
// network layer watch their contexts this way). Counted.
class IConnectionProbe : public virtual ISticky {
  public:
    // `szLocalAddress`: the conversation's local address text (valid during the call); `iRemoteId`:
    // the value the context was given for its peer; `bConnected`: the new state. Called with the
    // context's conversation lock held, so it must not wait for another thread that takes it.
    virtual void HandleConnectionStateChange(CMessagingConnectionContext* pContext,
                                             const char* szLocalAddress, int32_t iRemoteId,
                                             bool bConnected) = 0;
    // Whether the target of `pContext` is reached through another connection of this listener that
    // works: a failed attempt of `pContext` is then no word on the target's reachability. Any thread;
    // called with the context's conversation lock held.
    virtual bool IsReachedThroughAnother(CMessagingConnectionContext* /*pContext*/) { return false; }
};

// The logged-in monitor bound to a conversation (the relay core's monitor channel). Counted.
class IConversationMonitorChannel : public virtual ISticky {
  public:
    // Told that the conversation it was bound to has gone (the context then releases it).
    virtual void HandleConversationGone(CMessagingConnectionContext* pContext) = 0;
    // Whether the channel holds at least one user identification.
    virtual bool HasUserIdentification() = 0;
    // The first non-empty user name the channel holds; false (name untouched or empty) when none.
    virtual bool GetActiveUserName(std::u16string& wstrUser) const = 0;
};
