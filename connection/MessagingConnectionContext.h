#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "connection/ConnectionFormats.h"
#include "connection/ExternalMessagingInterface.h"
#include "connection/NetworkCommandContext.h"
#include "connection/HTTPReplyTracker.h"
#include "connection/HTTPRequestFields.h"
#include "connection/HTTPRequestRouter.h"
#include "connection/InputHolder.h"
#include "connection/MessageBuffer.h"
#include "connection/MessagingProtocolManager.h"
#include "connection/PreferredConnection.h"
#include "connection/RTMPMessageReader.h"
#include "connection/WebServerConnectionContext.h"
#include "foundation/DataTransportHandler.h"
#include "foundation/IScheduler.h"
#include "foundation/MutualExclusion.h"
#include "foundation/OnceMade.h"
#include "foundation/SafeStreamBuffer.h"
#include "foundation/Sticky.h"
#include "foundation/Stopwatch.h"
#include "foundation/XMLLogger.h"
#include "network/AddressResolution.h"
#include "network/BufferedConnectionReader.h"
#include "network/ConnectionInterfaces.h"
#include "network/TrafficCounters.h"
#include "network/TransportInterfaces.h"

struct SMaintenanceMessage;
class CJSONObjectPtr;
class CBiPacketStream;
class CDatagramMessagePackets;
class CMonitorIdentification;
class CSecureInternetConnection;
class CStdSecureSession;
class CXMLLogMessage;
class INetworkConnectionsProvider;
class IXMLAble;
class ITrailingBuffersProvider;
struct SBinaryPacketFields;

// One conversation of the relay server: a TCP connection accepted on the server's one listening port,
// or a conversation the server opens itself. An accepted conversation does not know its protocol: the
// context peeks at its first byte, decides the connection format (XML, binary frames, RTMP, TLS, the
// older secure packets, tracker text, HTTP/RTSP), logs the decision and from then on hands every
// arrival to the reader of that format. It cuts XML documents out of the stream and hands each
// message to the manager's handler of its name; once a second the manager's periodic job lets it
// decide whether the conversation is idle, near disconnection or dead.
//
// Always created as AutoDeleteThreadObjectImpl<CMessagingConnectionContext>: the template's mutex is
// the conversation lock (ILockable), which the manager holds around every reading pass and which the
// periodic pass, Disconnect and the release take themselves. Further locks guard the connection and
// reader (connection lock), the datagram sender, the sends, the message packets and the address
// resolution; none of them is held while another object is called, except that the conversation lock
// stays held around the manager's message handlers, its termination handling and the state listener.
//
// The operations are defined by concern in connection/context/*.cpp; the class declares them in one
// section per concern, in this order, and keeps the data members of all of them in one block at the
// end, in the order in which they are constructed:
//   Lifecycle, ClientStart       construction, start, reset, tasks; the conversations this side opens
//   State, Queries               the connection, addresses, flags and counters; the manager's questions
//   Recognition, XMLMessages, BinaryFrames, InputLimits
//                                first byte and reading pass, XML and binary framing, input before login
//   KeepAlive, Disconnection, ServerReachability
//                                periodic pass, ending and release, queue queries, connection logs,
//                                whether the server of a client conversation can be reached
//   Send, SendPaths              raw and by-format sends, the send paths above them
//   HTTPRead, HTTPSend, WebSocket   HTTP and RTSP reading and replies, WebSocket conversations
//   SecureLayers                 the TLS session and the older secure packet wrapper
//   TrackerText                  tracker conversations
//   DatagramMessages, MessagePacketSend, PacketStreamSessions
//                                XML messages over datagrams, binary packet sends, packet stream sessions
//   RTMP                         RTMP conversations
//   PreferredConnection          the chooser among parallel connections to one server
class CMessagingConnectionContext : public ILink,
                                    public IDataTransportHandler,
                                    public IAddressResolutionHandler,
                                    public ILockableSticky,
                                    public IWebServerConnectionContext,
                                    public INetworkCommandContext {
    // ==== Life cycle, client starts (context/Lifecycle.cpp, ClientStart.cpp); state at the end ====
  public:
    static constexpr int32_t kReaderBufferSize = 131072;        // every conversation reader's buffer
    static constexpr uint32_t kMaxXMLMessageLength = 0x100000;  // one document, end marker included
    static constexpr const char* kXMLMessageEnd = "</qvx:Message>";
    static constexpr int32_t kXMLMessageEndLength = 14;
    static constexpr int32_t kReceivedCountOverhead = 40;  // counted per read on top of the bytes
    // A traffic period's receipt (counted bytes) from which the conversation counts as receiving a
    // stream, and its connection is asked for delayed acknowledgements (DelayAcknowledgementsOfStream).
    static constexpr uint32_t kStreamReceiveBytes = 64 * 1024;
    static constexpr int32_t kAcceptedRoundTripTimeUs = 1'200'000;
    static constexpr int32_t kDefaultRoundTripTimeUs = 1'000'000;
    static constexpr int32_t kMaxDisconnectionSeconds = 3600;  // SetDisconnectionTime caps here
    static constexpr int32_t kReconnectPeriods = 9;     // periods between reconnect attempts, exclusive
    static constexpr int32_t kReadinessPollMs = 100;    // WaitForReadableData's sleep
    static constexpr int32_t kReadinessPollLimit = 10;  // … at most this many times per call
    // Messages (XML documents, binary frames, HTTP requests, WebSocket frames, RTMP messages, tracker
    // reports) one reading pass handles before the other conversations of the polling thread get
    // their turn. What one pass sends to an idle connection leaves in one write at its end, so the
    // share is large enough for a device's usual burst (a few dozen statuses) to be relayed to each
    // monitor in one write (a status relayed to ten monitors takes a few microseconds), and a
    // flooding peer still yields to the others after a bounded share.
    static constexpr int32_t kMessagesPerTurn = 64;
    // The attachments announced by one XML document, together: the largest any handler takes. A
    // document announcing more is handed over at once and its handlers refuse it.
    static constexpr int64_t kMaxXMLAttachmentLength = 8 * 1024 * 1024;
    // What a conversation may hold of a message not yet received whole (document, attachment or
    // frame body) on its own. An accepted conversation that is not logged in (no monitor user, no
    // device) may hold no more: a longer message is refused. A logged-in one takes what it holds
    // beyond this from the process's input budget (CInputBudget), and is refused when that is spent.
    static constexpr int64_t kFreeInputAllowance = 64 * 1024;
    // A device's configuration is its login, so it arrives before the conversation has logged in: a
    // document (or frame) that shows itself to be one may grow to this length, taking what it holds
    // beyond the free allowance from its address's share of the input budget (kAddressInputShare).
    // A device with thousands of ports and channels sends some hundreds of kilobytes.
    static constexpr uint32_t kMaxDeviceLoginLength = 0x100000;
    // A logged-in user's or device's share of the input budget (a user allowed to publish a file in
    // one message gets that message's length and a document's more), and an address's before its
    // login.
    static constexpr int64_t kInputShare = 16LL * 1024 * 1024;
    static constexpr int64_t kAddressInputShare = 4LL * 1024 * 1024;
    // A device's configuration beyond the free allowance holds part of its address's share and of
    // what all addresses before a login may hold together: once admitted it must keep coming at this
    // rate on average (measured after kDeviceLoginGraceUs), or it is ended, so that a peer trickling
    // a few bytes cannot keep its hold. 1 MiB then arrives within about a minute, as the first
    // message must anyway.
    static constexpr int64_t kMinDeviceLoginBytesPerSecond = 16 * 1024;
    static constexpr int64_t kDeviceLoginGraceUs = 5'000'000;
    static constexpr uint32_t kBusyAvoidanceSleepMs =
        1000;  // periodic pass of a readiness-polled conversation

    // Results of WaitForReadableData.
    enum EReadableResult : int32_t { rrReadable = 1, rrNotYet = 2, rrStop = 3 };
    // Results of OnSchedulerPeriod.
    enum EPeriodResult : int32_t { prGoesOn = 0, prInactive = 1, prTimedOut = 2 };
    // Near-disconnection states (one for TCP, one for UDP).
    enum ENearDisconnection : int32_t { ndNormal = 0, ndNear = 1, ndTimedOut = 2 };

    // Seconds of the timeout record (SetTimeouts).
    struct STimeouts {
        int32_t iDisconnect = 60;      // T: a conversation idle for T periods times out
        int32_t iNearDisconnect = 45;  // 0.75 T
        int32_t iKeepAlive = 18;       // 0.3 T, or 0.35 T for accepted conversations
        int32_t iKeepAliveIdle = 36;   // 0.6 T, or 0.5 T for accepted conversations
    };

    // A new, unstarted conversation; `bClient` marks one that this side opens. The creator holds the
    // first reference.
    explicit CMessagingConnectionContext(bool bClient = false);
    ~CMessagingConnectionContext() override;
    // How many conversation objects of the process have been destroyed so far. Any thread.
    static uint64_t GetEndedConversationCount();
    CMessagingConnectionContext(const CMessagingConnectionContext&) = delete;
    CMessagingConnectionContext& operator=(const CMessagingConnectionContext&) = delete;

    // Starts a TCP conversation, accepted (`bServerSide`) or outgoing, on `pConnection`: takes a
    // reference to the manager, the connection, the scheduler and the logger; records the peer; makes
    // the reader; the format becomes 0 for an accepted conversation and `iFormat` otherwise; with
    // `bSecure` the client side of a TLS session is put over the connection (its handshake starts with
    // the conversation's first send). Ends with ResetConversation. Returns false when the manager or
    // the connection is missing (nothing changed) or the TLS layer could not be put in place.
    // Called by the manager on its connection-event thread, before the context is driven.
    bool StartTCPClientConnection(IMessagingProtocolManager* pManager, IInternetConnection* pConnection,
                                  bool bServerSide, const char* szRemoteAddress,
                                  const char* szResolvedAddress, uint32_t dwRemotePort,
                                  bool bWaitForReadiness, IXMLLogger* pLogger,
                                  INetworkConnectionsProvider* pProvider, int32_t iFormat, bool bSecure);
    // Resets the conversation state: flags, counters, round-trip time, reader, traffic counters,
    // message buffers, device sets, read state; the bound monitor channel is told the conversation is
    // gone and released. Restarts the connection stopwatch and marks the conversation active.
    void ResetConversation();
    // Removes the scheduled tasks of this context from the scheduler (their aborts drop the
    // references that scheduling took).
    void RemovePendingTasks();
    // Sets the timeout record from the base `iBaseSeconds` (T); `bShort` for accepted conversations.
    void SetTimeouts(int32_t iBaseSeconds, bool bShort);
    // Adds a reference and schedules the acknowledgement task "send ack" with delay 0. False (the
    // reference dropped again) without a scheduler.
    bool ScheduleAckTask();
    // The resolvers of target host names (the numeric resolver until one is given). Not owned.
    void SetHostResolverFactory(IHostAddressResolverFactory* pFactory) { m_pResolverFactory = pFactory; }
    // The pair of message buffers, made by the first caller on any thread (a racing caller's pair is
    // dropped and the first one returned).
    SMessageBuffer* MessageBuffers();
    int32_t StartClientConversationByFormat();  // start of an outgoing conversation; -1 refused
    // (context/ClientStart.cpp, context/SendPaths.cpp, context/SecureLayers.cpp, context/Queries.cpp)

    // Access levels of CanUserAccessDevice.
    static constexpr int32_t kDeviceLevelAware = 3;
    static constexpr int32_t kDeviceLevelPassive = 5;
    // Interface option flags (SetInterfaceOptionFlags).
    static constexpr uint32_t kOptionCopyRawSends = 0x1;      // raw sends are copied, completed later
    static constexpr uint32_t kOptionCopyPacketSends = 0x2;   // datagram sends likewise
    static constexpr uint32_t kOptionPayloadByReference = 0x10;
    // Transport sources: who holds the one copied send that may be with the transport.
    enum ETransportSource : int32_t { tsNone = 0, tsRawSend = 2, tsPacketSend = 3 };
    // Results of SendPendingDeviceInfo.
    enum EPendingDeviceResult : int32_t { pdSent = 1, pdSendFailed = 2, pdNothing = 3 };
    // Results of QueueDeviceToSend.
    enum EQueueDeviceResult : int32_t { qdAlreadySent = 0, qdSentNow = 1, qdQueued = 2, qdAlreadyQueued = 3 };
    static constexpr int32_t kDatagramCountOverhead = 28;  // UDP and IPv4 headers, per datagram

    // Starts a conversation over datagrams towards `szDatagramAddress` (a name or a dotted address;
    // `szResolvedAddress` when already known) and `dwPeerPort`: link mode 1, transport UDP. Takes a
    // reference to the manager and its scheduler; ends with ResetConversation. False (nothing
    // changed) without a manager. The manager's thread, before the context is driven.
    bool StartUDPClientConnection(IMessagingProtocolManager* pManager, bool bServerSide,
                                  const char* szDatagramAddress, const char* szResolvedAddress,
                                  uint32_t dwPeerPort, IXMLLogger* pLogger, INetworkConnectionsProvider* pProvider,
                                  int32_t iFormat);
    // The same start for the manager's datagram paths: `pReceiver` is the manager's packets receiver
    // the peer's datagrams arrive on (null for a conversation this side opens). With a receiver the
    // conversation is the server side of a session the peer opened, and it answers from that
    // receiver's socket (its datagram sender is made from the receiver, towards the peer).
    bool StartUDPClientConnection(IMessagingProtocolManager* pManager, IPacketsReceiver* pReceiver,
                                  const char* szDatagramAddress, const char* szResolvedAddress,
                                  uint32_t dwPeerPort, IXMLLogger* pLogger, INetworkConnectionsProvider* pProvider,
                                  int32_t iFormat);
    // Starts a conversation of the push format (12, link mode 4) carried by the push-notification
    // client for `szApplication` and `szSender`. False (nothing changed) without a manager.
    bool StartFCMClientConnection(IMessagingProtocolManager* pManager, IXMLLogger* pLogger,
                                  const char* szApplication, const char* szSender);
    // Prepares datagram sending: opens the manager's packets sender for the local endpoint when there
    // is none, resolves the target (logging "Pending target address host name resolution" when that
    // cannot complete at once) and sets the sender's target. `bTargetSet` tells whether the target is
    // known now (the client conversation may start at once). False without a sender.
    bool InitPacketSending(bool& bTargetSet);
    // Replaces the conversation's connection by a packet stream over its datagram sender (a client
    // stream when `bClient`, started towards the resolved datagram address). False without a datagram
    // sender, a manager or a packet source.
    bool StartPacketStream(bool bClient);
    // StartPacketStream for an outgoing conversation.
    void StartPacketStreamForClient();
    // StartPacketStreamForClient, then the client side of the TLS session over the conversation's
    // connection (StartSecureClientSession). False when the secure session could not be started.
    bool StartClientConversation();
    // The connection first reported that it can take output: marks the conversation ready and sends
    // the pending device information (formats 1, 2, 11) or tells the web client agent (format 4).
    void OnReadyToSend();
    // The start-connection message of a client conversation (link modes 1 to 4; with link mode 2 and
    // no packet stream the manager's connection messages go first). True when it was sent.
    bool SendConnectionMessage();
    // Sends the connection messages of the pending devices: one device per call (all of them in link
    // mode 4). 1 one device sent, 2 a send failed, 3 nothing (more) to send.
    int32_t SendPendingDeviceInfo();
    // 0 the device was sent already, 1 sent now, 2 queued, 3 already queued.
    int32_t QueueDeviceToSend(uint32_t dwDeviceId);
    void ForgetDevice(uint32_t dwDeviceId);
    // The server refused local device `dwDeviceId` (as over its concurrent devices limit): it is
    // introduced again after the reconnect period, as long as the conversation lasts. True the first time on this conversation (the caller tells the operator),
    // false for a repeated refusal. Any thread.
    bool NoteDeviceRefused(uint32_t dwDeviceId);
    // The periodic pass's part: introduces again the refused devices whose wait is over.
    void ReintroduceRefusedDevices();
    // The device's connection messages went out by another way: it leaves the pending devices and
    // counts as sent, so a pending copy is not sent again.
    void MarkDeviceSent(uint32_t dwDeviceId);
    bool IsDevicePending(uint32_t dwDeviceId);
    bool IsDeviceSent(uint32_t dwDeviceId);
    // Adds an address the peer reported (no duplicates).
    void AddPeerAddress(const char* szAddress, uint32_t dwPort);
    // Appends the peer's announced addresses (address text and port, in the peer description's
    // order) to `message`'s address list. Any thread.
    void AppendPeerAddresses(SMaintenanceMessage& message);
    std::set<std::pair<std::string, uint32_t>> GetPeerAddresses() {
        CMutualExclusionLock lock(m_mutexDevices);
        const SDeviceFields* pDevices = m_devices.Peek();
        return pDevices != nullptr ? pDevices->m_setPeerAddresses : std::set<std::pair<std::string, uint32_t>>();
    }
    bool WasConnectionMessageSent() const { return m_bConnectionMessageSent; }
    int32_t GetDeviceMessagesSent() {
        CMutualExclusionLock lock(m_mutexDevices);
        const SDeviceFields* pDevices = m_devices.Peek();
        return pDevices != nullptr ? pDevices->m_iDeviceMessagesSent : 0;
    }
    bool IsReadyToSend() const { return m_bReady.load(); }

  private:
    void TaskStartClientConversation(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2,
                                     bool* pbReschedule);
    void AbortReleasingReference(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2);
    void Sleep(uint32_t dwMilliseconds) const;
    // The conversation's address resolver, made on first need for `iSocketType` (1 stream, 2
    // datagram); marks a resolution pending. Null when none can be made.
    CStickyPtr<IHostAddressResolver> TakeAddressResolver(int32_t iSocketType);

    // ==== Connection, flags, counters, queries (context/State.cpp, Queries.cpp); state at the end ====
  public:
    // The current connection, counted for `holder`; null without one. Connection lock.
    IInternetConnection* GetConnection(CStickyPtr<IInternetConnection>& holder);
    IPacketsSender* GetDatagramSender(CStickyPtr<IPacketsSender>& holder);
    void SetDatagramSender(IPacketsSender* pSender);
    // Whether `pConnection` is this conversation's connection (false for null).
    bool IsOwnConnection(IInternetConnection* pConnection);
    // Changes the connected flag; on a change the state listener is told. False when unchanged.
    bool ReportConnectionState(bool bConnected);
    // Clears the connection (and packet stream), disconnects it and frees the reader.
    void DisconnectRemoteConnection();
    void DisconnectDatagramSender();
    // Transport 1 also sets link mode 3; a different non-zero transport becomes the transport when none
    // was set, and makes it 0 (any) when another was.
    void SetTransport(int32_t iTransport);
    void SetNodeAttributes(uint32_t dw1, uint32_t dw2, uint32_t dw3, bool b1, bool b2, bool b3);
    // The two events of the introduction after which "Ready" goes out: the peer's version processed
    // and the peer's "Send Features" arrived. Each mark is set once; the call returns true for exactly
    // one caller over the conversation's life: the one whose mark completes the pair. Any thread.
    bool MarkPeerVersionProcessed() { return MarkHandshake(kHandshakeVersionProcessed); }
    bool MarkPeerFeaturesArrived() { return MarkHandshake(kHandshakeFeaturesArrived); }
    // True once the peer's version was processed (MarkPeerVersionProcessed). Any thread.
    bool IsPeerVersionProcessed() const { return (m_bHandshakeMarks.load() & kHandshakeVersionProcessed) != 0; }
    // True for the first caller only: the peer's version is checked once per conversation. Any thread.
    bool TakePeerVersionCheck() { return !m_bPeerVersionChecked.exchange(true); }
    // The peer's "UsesLocalAddresses" from its "Node Attributes" (SetNodeAttributes). The thread that
    // handles the conversation.
    bool PeerUsesLocalAddresses() const { return m_abNodeAttributeFlags[1]; }
    // The peer's ApplicationType, Platform, VersionNumber and CanUpgradeSoftware from its "Node
    // Attributes" (SetNodeAttributes). The thread that handles the conversation.
    uint32_t GetPeerApplicationType() const { return m_adwNodeAttributes[0]; }
    uint32_t GetPeerPlatform() const { return m_adwNodeAttributes[1]; }
    uint32_t GetPeerVersionNumber() const { return m_adwNodeAttributes[2]; }
    bool PeerCanUpgradeSoftware() const { return m_abNodeAttributeFlags[0]; }
    // Sets the closing flag once: the conversation is released on the third period after that.
    void MarkForRelease();
    bool IsMessagingFormat() const { return m_cfConnectionFormat < cfRTMP; }
    bool IsMonitorMessageReady();
    bool UsesInlinePayload() const { return (m_dwInterfaceOptionFlags & 0x10) == 0; }
    STrafficCounters* GetSendTrafficCounter() { return &m_tcSend; }
    STrafficCounters* GetReceiveTrafficCounter() { return &m_tcReceive; }
    // Without a packet stream, counts one packet of `iCount` + 40 bytes received.
    void CountReceivedBytes(int32_t iCount);
    void StartNewTrafficPeriod();
    // When the last closed traffic period received kStreamReceiveBytes or more (a device's stream, an
    // upload), asks the connection beneath any secure layer to delay its acknowledgements
    // (IInternetConnection::DelayAcknowledgements); the periodic pass calls it every period, as the
    // system drops the setting on its own. Nothing otherwise.
    void DelayAcknowledgementsOfStream();
    int32_t GetIdleSeconds() const {
        return m_iTCPIdleCount < m_iUDPIdleCount ? m_iTCPIdleCount : m_iUDPIdleCount;
    }
    void GetConnectionFormatName(std::string& name) const;
    void GetEncryptionName(std::string& name) const;
    // The first non-empty of remote, datagram, resolved remote and resolved datagram address.
    bool GetRemoteAddressText(std::string& text) const;
    void SaveRemoteAddresses();
    bool UpdateRemoteAddress(const char* szAddress, uint32_t dwPort, bool bCheck);
    void SetDisplayName(const std::u16string& name);
    void SetLocalAddressText(const char* szAddress);
    void SetLocalInterfaceName(const char16_t* wszName);
    // The kind of the local interface the conversation runs through (EInterfaceType of the network
    // interfaces: wired, wireless, cellular ...), as the automatic connection found it; 0 when not
    // given. Any thread.
    void SetInterfaceType(int32_t iType) { m_iInterfaceType.store(iType); }
    int32_t GetInterfaceType() const { return m_iInterfaceType.load(); }
    void SetLocalTCPEndpoint(const char* szAddress, uint32_t dwPort);
    void SetConnectionStateListener(IConnectionProbe* pListener);
    void SetMonitorChannel(IConversationMonitorChannel* pChannel);
    IConversationMonitorChannel* GetMonitorChannel(CStickyPtr<IConversationMonitorChannel>& holder);
    bool IsMonitorLoggedIn();
    // Frees the copy of the monitor identification and stores a copy of `pIdentification` (null clears).
    void SetMonitorIdentification(const CMonitorIdentification* pIdentification);
    const CMonitorIdentification* GetMonitorIdentification() const { return m_pMonitorIdentification.get(); }
    void EnterWebSocketFormat();
    int32_t GetAvailableOutputSize();
    // Whether file blocks may go now: always for a push conversation; never while near disconnection
    // or while device information is owed to the peer; on a connection, while its write queue has
    // more than kFileDataMinimumWriteRoom bytes free; over datagrams, while at least
    // kFileDataFreeQueueEntries of the message packets' queue entries are free. Any thread.
    static constexpr int32_t kFileDataMinimumWriteRoom = 3299;
    static constexpr int32_t kFileDataFreeQueueEntries = 3;
    bool IsAvailableForFileData();
    // The command permissions the peer's "Device Allowed Features" named for the device this
    // conversation carries (replaced whole by each one). Kept across resets. Any thread.
    void SetDeviceFeatures(const std::vector<int32_t>& features);
    std::vector<int32_t> GetDeviceFeatures();
    // The connection type a device reached through this conversation reports (the status
    // extension's: 0 "Unknown", 1 "Local host", 2 "Ethernet", 3 "WiFi", 4 "Cellular", 5 "VPN"): the
    // interface type the automatic connection gave (SetInterfaceType), else the type of the
    // provider's interface that holds the local address ("Local host" for any 127.x address), else 0.
    // Any thread.
    int32_t GetConnectionType();
    // The guest monitor channel this conversation serves (its id; 0: none), given by the automatic
    // connection that made it for a client stream. Any thread.
    void SetGuestMonitorId(int32_t iId) { m_iGuestMonitorId.store(iId); }
    int32_t GetGuestMonitorId() const { return m_iGuestMonitorId.load(); }
    // Whether the conversation's output goes into `pBuffer` (SetOutputStreamBuffer). Any thread.
    bool IsOutputStreamBuffer(const CSafeStreamBuffer* pBuffer);

    // Plain accessors.
    uint32_t GetContextId() const { return m_dwContextId; }
    uint32_t GetContextId() override { return m_dwContextId; }
    void SetContextId(uint32_t dwId) { m_dwContextId = dwId; }
    int32_t GetConnectionFormat() const { return m_cfConnectionFormat; }
    int32_t GetReadState() const { return m_emrsReadState; }
    int32_t GetTransport() const { return m_eTransport; }
    int32_t GetLinkMode() const { return m_iLinkMode; }
    bool IsServerSide() const { return m_bServerSide; }
    bool IsClient() const { return m_bClient; }
    bool IsConnected() const { return m_bConnected; }
    bool IsActive() const { return m_bActive; }
    bool IsClosing() const { return m_bClosing; }
    const STimeouts& GetTimeouts() const { return m_timeouts; }
    int32_t GetNearDisconnectionTCP() const { return m_aiNearDisconnection[0]; }
    int32_t GetNearDisconnectionUDP() const { return m_aiNearDisconnection[1]; }
    int32_t GetTCPIdleCount() const { return m_iTCPIdleCount; }
    int32_t GetUDPIdleCount() const { return m_iUDPIdleCount; }
    // Periods since the packet path last sent with its idle count restarted. Any thread.
    int32_t GetSendIdleCount() const { return m_iSendIdleCount.load(); }
    void SetRemoteId(int32_t iId) { m_iRemoteId = iId; }
    void SetMonitorMessageFlag(bool bFlag) { m_bMonitorMessageFlag = bFlag; }
    void SetNewContextFlag(bool bFlag) { m_bNewContext = bFlag; }
    void SetClientFlag(bool bFlag) { m_bClient = bFlag; }
    SMessageBuffer* GetMessageBuffer(int32_t iIndex) { return &MessageBuffers()[iIndex & 1]; }
    uint32_t GetLastReceivedSerial() const { return m_dwLastReceivedSerial; }
    const std::string& GetLocalAddressText() const { return m_strLocalAddress; }
    const std::string& GetRemoteAddress() const { return m_strRemoteAddress; }
    uint32_t GetRemotePort() const { return m_dwRemotePort; }
    const std::u16string& GetDisplayName() const;
    INetworkConnectionsProvider* GetNetworkProvider() const { return m_pNetworkProvider; }
    // INetworkCommandContext: the provider the conversation's connection was made through (0: none).
    uintptr_t GetCommandContextID() override {
        return reinterpret_cast<uintptr_t>(m_pNetworkProvider.load());
    }
    // Replaces the sleep of the readiness polls (tests pass one that does not wait).
    void SetSleepFunction(void (*pfnSleep)(uint32_t)) { m_pfnSleep = pfnSleep; }

    // Whether the conversation is the one of this endpoint: active, the same provider (null: any),
    // interface and local address when given, a remote address equal to one of its four address texts,
    // and the port: a non-zero `dwRemoteId` equal to its peer port, else a non-zero `dwRemotePort`
    // equal to its peer (or remote) port.
    bool MatchesEndpoint(INetworkConnectionsProvider* pProvider, const char16_t* wszInterface,
                         const char* szLocalAddress, const char* szRemoteAddress, uint32_t dwRemotePort,
                         uint32_t dwRemoteId);
    // A datagram of `iLength` bytes arrived from this endpoint: when it is this conversation's, records
    // the interface name (when none is known), counts the datagram and its bytes and leaves the UDP
    // near-disconnection state. False when it is not this conversation's.
    bool AcceptDatagramIfMatches(INetworkConnectionsProvider* pProvider, const char16_t* wszInterface,
                                 const char* szLocalAddress, const char* szRemoteAddress, uint32_t dwRemotePort,
                                 int32_t iLength);
    // Whether the body being received belongs to the request `dwContextId` (this context's id, or the
    // "context_id" of the request URL's query); `*piPercentage` gets the part received.
    bool MatchesRequestContextID(uint32_t dwContextId, int32_t* piPercentage);
    bool IsFCMConnectionFor(const std::string& strApplication, const std::string& strSender) const;
    // Sets the local address text (when given) and the local UDP port.
    void SetLocalUDPEndpoint(uint32_t dwPort, const char* szAddress);
    // The body flag of a reply: true while a request is being handled and it is not a HEAD request.
    bool IsCurrentRequestNotHead() const;
    void SetFileTransferEnabled(bool bEnabled) { m_bFileTransferEnabled = bEnabled; }
    bool CanSendFileData();
    // Whether the conversation's user may use the device at `iLevel` (asked of the manager).
    bool CanUserAccessDevice(uint32_t dwDeviceId, int32_t iLevel);
    int32_t GetUserDeviceAccessLevel(uint32_t dwDeviceId);
    void SetInterfaceOptionFlags(uint32_t dwFlags) { m_dwInterfaceOptionFlags = dwFlags; }
    uint32_t GetInterfaceOptionFlags() const { return m_dwInterfaceOptionFlags; }
    int32_t GetTransportSource() const { return m_iTransportSource.load(std::memory_order_acquire); }
    // The TLS session decoding the conversation (null without one); valid while the context lives.
    CStdSecureSession* GetTLSSession() const { return m_pTLSSession; }
    bool HasLegacySecureLayer() const { return static_cast<bool>(m_pLegacySecureSession); }
    const std::string& GetResolvedRemoteAddress() const { return m_strResolvedRemoteAddress; }
    // The peer's datagram address as given and as resolved (empty until one is given). Address-
    // resolution lock once started, as the texts they return are written under it.
    const std::string& GetDatagramAddress() const;
    const std::string& GetResolvedDatagramAddress() const;
    uint32_t GetPeerPort() const { return m_dwPeerPort; }
    // The port of the peer's datagram side ("Set UDP Port Number"); the next datagram preparation
    // (InitPacketSending) aims there. Any thread.
    void SetPeerPort(uint32_t dwPort) { m_dwPeerPort.store(dwPort); }
    int32_t GetDatagramCount() const { return m_iDatagramCount; }
    bool HasPacketStream() const { return m_pPacketStream != nullptr; }

    // ==== Reading (context/Recognition, XMLMessages, BinaryFrames, InputLimits.cpp); state at the end ====
  public:
    // One reading pass: first-byte recognition while the format is unknown, then the format's reader.
    // False when the conversation cannot go on (no connection, manager or reader; a refused or
    // unavailable protocol: the connection is then closed); true while it waits for more data. The
    // caller holds the conversation lock.
    // A pass handles at most kMessagesPerTurn messages when the connection under the conversation can
    // give it another turn (RequestInputTurn): what is left is read at that turn, after the other
    // ready conversations, so a peer that floods cannot keep the polling thread to itself. Otherwise
    // the pass goes on until the input at hand is used up. A pass that ends with the connection closed
    // by this side (a refusal) gives back what the conversation held of its input at once
    // (GiveBackInput), so that a flood of refused conversations holds nothing while they wait for
    // their periodic pass to end them.
    bool Converse();
    // Reads XML documents from the stream and dispatches each; always true (an over-long document is
    // refused: logged and the connection closed). Conversation lock held.
    bool ReadXMLConversation();
    // Parses the buffer's message text and hands each known child of "qvx:Message" to the manager.
    // True when at least one child was handed over.
    bool HandleXML(SMessageBuffer* pBuffer);
    // Cuts the documents out of the buffer's data block (from its read position) and dispatches them.
    void ProcessDataBuffer(SMessageBuffer* pBuffer);
    // Dispatches a message that arrived outside the connection: the text before the first zero byte
    // is the document, the zero byte and what follows become the attachment. Result of HandleXML.
    bool HandleExternalXML(const uint8_t* pData, int32_t iLength);
    // Records each text in the sent-message ring and sends it by the conversation's format, stopping
    // at the first failure. True when all were sent (an empty list included).
    bool SendXMLTextMessages(const std::vector<std::string>& texts, uint32_t dwFlags);
    // Stores the buffer's message text in its received ring with the last received serial.
    void RecordReceivedMessage(SMessageBuffer* pBuffer, uint32_t dwSerial);
    // Stores `strText` in the sent ring with the serial that follows the last one sent.
    void RecordSentMessage(const std::string& strText);
    // Login pacing, kept here for the manager's login code (conversation lock held): the earliest
    // time (monotonic microseconds) the next identification on this conversation may be decided, the
    // identification waiting for that time (the latest one received; null: none), and whether a task
    // that decides it is scheduled.
    int64_t GetLoginNotBefore() const {
        const SLoginFields* pLogin = m_login.Peek();
        return pLogin != nullptr ? pLogin->m_llLoginNotBeforeUs : 0;
    }
    void SetLoginNotBefore(int64_t llUs);
    std::unique_ptr<CMonitorIdentification>& HeldIdentification();
    bool IsLoginDecisionScheduled() const {
        const SLoginFields* pLogin = m_login.Peek();
        return pLogin != nullptr && pLogin->m_bLoginDecisionScheduled;
    }
    void SetLoginDecisionScheduled(bool bScheduled);
    // Counts a login refused unchecked on this conversation at `llNowUs` (it came before its address's
    // turn). A conversation with more than `iMaxPerWindow` of them within `llWindowUs` of the first one
    // is flooding: its connection is closed (true), so that what it sent behind them is never read,
    // and the periodic pass ends the conversation.
    bool CountUncheckedLoginRefusal(int64_t llNowUs, int64_t llWindowUs, int32_t iMaxPerWindow);
    // Counts this conversation, a datagram session a peer opened, among the sessions awaiting a login
    // (CPendingSessions) under the peer's address `szAddress`, before other threads know it. False when
    // the limits refuse it; `*pDisplaced` and `*pbFirstOfFlood` as there (a displaced session is the
    // caller's to end). It leaves the count when it logs in or its resources are released.
    bool AdmitPendingSession(const char* szAddress, CStickyPtr<CMessagingConnectionContext>* pDisplaced,
                             bool* pbFirstOfFlood);
    // A login on this conversation succeeded (a device's configuration was accepted: `iDeviceId`); a
    // bound monitor channel counts too. Lifts the small limit of unauthenticated input: what the
    // conversation holds beyond it is taken from the device's (or user's) share of the input budget.
    // Reset with the conversation.
    void MarkAuthenticated(int32_t iDeviceId = 0) {
        if (!m_bAuthenticated.load()) m_iAuthenticatedDevice = iDeviceId;
        m_bAuthenticated = true;
        LeavePendingSessions();
    }
    // A device's login decided from the start of its configuration (IMessagingProtocolManager::
    // AdmitDeviceLoginStart) admitted device `iDeviceId`: the handler of that configuration takes it
    // back (0 when none was admitted) instead of taking a second login turn. Forgotten with the
    // message. Reading thread, conversation lock held.
    void NoteDeviceLoginAdmitted(int32_t iDeviceId) { m_iAdmittedDeviceLogin = iDeviceId; }
    int32_t TakeAdmittedDeviceLogin() { return std::exchange(m_iAdmittedDeviceLogin, 0); }
    // Whether this conversation's input may take from the input budget: one this side opened, or an
    // accepted one that logged in.
    bool IsInputTrusted();
    // Whose share of the input budget the conversation's input is taken from (see SInputHolder): the
    // user bound to it, the device that logged in on it, or, before a login and only for a device's
    // configuration, its address. False when it may take nothing.
    bool GetInputHolder(SInputHolder& holder);
    // The bytes of the current unfinished message held against the input budget (beyond the free
    // allowance).
    int64_t GetReservedInput() const { return m_llInputReserved; }
    // Reads a message's attachment for a handler: for XML, the next `iCount` bytes of the attachment
    // its document announced (received whole before the document was handed over), or without an
    // announcement what the reader holds now; for binary, push and external messaging, the bytes of
    // `pSource` after its first zero byte. Bytes read; never waits.
    int32_t ReadData(SMessageBuffer* pSource, void* pBuffer, int32_t iCount);
    // 1 readable, 2 not yet, 3 stop (no reader or manager, a stopping manager, or a closed
    // connection). A readiness-polled conversation waits at most kReadinessPollLimit × 100 ms.
    int32_t WaitForReadableData();
    // The last ten messages sent; the ring lives as long as the conversation. Read it where no send
    // can run.
    const SMessageRing& GetSentMessages() const;
    // A frame: the marker 01 2A 53 E8, the body length (unsigned 32-bit little-endian, header not
    // counted), the body: "QVX…" an embedded binary packet, "<qvx:…" XML text in the clear, anything
    // else (every body under 5 bytes included) a zlib stream of XML text.
    static constexpr uint8_t kBinaryFrameMarker[4] = {0x01, 0x2A, 0x53, 0xE8};
    static constexpr int32_t kBinaryFrameHeaderLength = 8;
    // Frame bodies and inflated texts are capped like one XML document; a peer past it is refused.
    static constexpr uint32_t kMaxBinaryBodyLength = kMaxXMLMessageLength;
    // A published file travels inside one message: a conversation whose peer logged in with the right
    // to publish takes frames (and inflated texts) up to this length instead; frames this side sends
    // may be as long, the receiving side decides.
    static constexpr uint32_t kMaxAttachedMessageLength = 65u << 20;
    // Raises this conversation's frame cap to kMaxAttachedMessageLength (the manager, once the peer's
    // login allows publishing). Any thread.
    void AllowAttachedMessages() { m_dwMaxFrameBodyLength.store(kMaxAttachedMessageLength); }
    uint32_t GetMaxFrameBodyLength() const { return m_dwMaxFrameBodyLength.load(); }

    // Reads binary frames from the stream and handles each complete one (the XML documents of a text
    // body are dispatched). A frame may arrive in any number of pieces: the read state keeps the part
    // read. False when the conversation cannot go on (no reader, stopping manager, closed connection);
    // a body above GetMaxFrameBodyLength closes the connection (logged). Conversation lock held.
    bool ReadBinaryConversation();
    // Compresses an XML message text and sends it by the conversation's format: one frame on a binary
    // conversation (`pHandler`, may be null, goes with it to the connection's send); the body alone
    // as a push message (format 12, through the manager's push client) or through the external
    // messaging interface (format 13), `pHandler` then told (data, length, 0 or -800). When
    // compression fails the text goes in the clear. False when not sent or another format. Any thread: the compression block is guarded by the first buffer's lock.
    bool SendCompressedFrame(const void* pData, int32_t iLength, IDataTransportHandler* pHandler);
    // The message send of a binary conversation: message packets over datagrams
    // (SendCompressedMessagePacket with `dwFlags`), SendCompressedFrame otherwise.
    bool SendCompressedMessage(const void* pData, int32_t iLength, IDataTransportHandler* pHandler,
                               uint32_t dwFlags);
    // Inflates a compressed message handed in from outside a connection into the second message
    // buffer and dispatches its documents. False (logged) when it does not inflate within
    // kMaxBinaryBodyLength.
    bool HandleExternalCompressedMessage(const void* pData, int32_t iLength);

  private:
    // One reading pass of Converse, within the turn's message count.
    bool ReadTurn();
    // Counts a message handled by the pass under way; true when that used up its turn.
    bool TurnSpentAfterMessage() { return --m_iTurnMessagesLeft <= 0; }
    // Asks the connection under the conversation (beneath any secure layer) for another turn.
    bool RequestInputTurn();
    // First-byte recognition of one byte (context/Recognition.cpp). 1 recognised (format set), 0 a
    // secure layer was inserted (the next byte decides), -1 refused (logged, connection closed).
    int32_t RecognizeFirstByte(uint8_t uchFirst, bool bAllowInsecure, bool bAllowSSL);
    // Logs a refusal of the first byte once and closes the connection.
    void RefuseConversation(const char16_t* wszText);
    // Logs a recognition at level 2 with the remote address and port.
    void LogRecognition(const char16_t* wszText);
    // Closes the connection without clearing it (its state then reads closed, and the periodic pass
    // ends the conversation); the reading pass then gives back the conversation's input.
    void CloseConnection();
    // Frees what the conversation holds of input not yet handled: the reader's buffered bytes, the
    // unfinished document, frame or request, and the input budget they took (context/InputLimits.cpp).
    // Reading thread, conversation lock held.
    void GiveBackInput();
    // Handles one complete frame body of the binary reader; the read state is then idle again.
    void HandleBinaryFrameBody(uint32_t dwLength);
    // Logs `wszText` (level 3) with "Length", refuses the conversation and closes the connection.
    void RefuseBinaryFrame(const char16_t* wszText, uint32_t dwLength);
    // Looks at the start of a frame body above the free allowance that arrived before a login: true
    // while it may still be a device's configuration (undecided, or shown to be one: the rest is then
    // taken from the address's share); false once it is refused (logged, connection closed).
    bool IdentifyDeviceLoginFrame();
    // The attachment of a complete stream document: reads what has arrived of it (the zero byte in
    // front of it skipped). 1 once it is whole, 0 while more is to come, -1 refused (input limits;
    // logged, the connection closed). Conversation lock held.
    int32_t ReadPendingXMLAttachment();
    // Makes sure `llHeld` bytes of the unfinished message may be held (see kFreeInputAllowance).
    // False when they may not: not logged in, or the input budget is spent.
    bool ReserveInput(int64_t llHeld);
    // Gives back what the finished (or dropped) message held against the input budget.
    void ReleaseInput();
    // Takes the conversation out of the sessions awaiting a login, once.
    void LeavePendingSessions();
    // Refuses a message longer than its conversation may hold: logs `wszText` ("Input budget
    // exhausted" when `bBudget`: the budget was the limit) with "Length" (when not negative) and the
    // "Maximum" it had, gives its budget back and closes the connection.
    void RefuseLongInput(const char16_t* wszText, int64_t llLength, int64_t llMaximum, bool bBudget);
    // Forgets the stream document and its attachment (a refused message).
    void DropStreamDocument();
    // Asks the manager to decide the device login whose start is `strStart` (a document made by
    // DeviceLoginStartDocument). Admitted: the message may grow to kMaxDeviceLoginLength from its
    // address's share, at kMinDeviceLoginBytesPerSecond at least from `llHeld` bytes on (true).
    // Refused: the connection is closed (false); the caller drops what the message held.
    bool AskDeviceLoginStart(const std::string& strStart, int64_t llHeld);
    // Whether an admitted device login that now holds `llHeld` bytes has fallen below the rate it
    // must keep (see kMinDeviceLoginBytesPerSecond).
    bool IsDeviceLoginTooSlow(int64_t llHeld);
    // Ends a device login that fell below its rate: logged, what it held given back, closed.
    void RefuseSlowDeviceLogin(int64_t llHeld);

    // Hands the stream document (and its attachment, when one was read) to the manager, then clears
    // both; the conversation has received a message.
    void DispatchStreamDocument(SMessageBuffer* pBuffer);
    // Cuts one document out of the buffer's data block at `dwStart`; false when no end marker follows.
    bool CutDocument(SMessageBuffer* pBuffer, uint32_t dwStart);
    // Finds `uch` in the data block from `dwFrom`; the buffer's length when absent.
    static uint32_t FindByte(const SMessageBuffer* pBuffer, uint32_t dwFrom, uint8_t uch);

    // ==== Ending (context/KeepAlive, Disconnection, ServerReachability.cpp); state at the end ====
  public:
    // IAddressResolutionHandler: the target's address was found (outgoing conversations). Called on the
    // resolver's thread or inside the periodic pass; takes the address-resolution lock only.
    void HandleAddressResolution(const char* szAddressText, uint32_t dwAddress) override;

    // The periodic pass (once a second): 0 the conversation goes on, 1 inactive or failed, 2 timed out
    // or released. Takes the conversation lock. Scheduler thread.
    int32_t OnSchedulerPeriod();
    // ILink: ends the conversation once (tells the manager, releases the resources). Takes the
    // conversation lock; any thread holding a reference.
    void Disconnect() override;
    // Ends the conversation (as Disconnect) once the connection has handed its queued output over: at
    // once when nothing is queued, else at the drained event or a periodic pass that finds the queue
    // empty, at the latest after `iMaxPeriods` periods (a peer that takes nothing). Used where the last
    // bytes matter, like the end of a chunked upload. Any thread holding a reference.
    void DisconnectWhenDrained(int32_t iMaxPeriods);
    // Releases what ties the conversation to the system: tasks, listener, manager, monitor channel,
    // address resolution, connection and reader, device sets. The object lives on until its last
    // reference goes.
    void ReleaseResources();
    // Raises T (capped at 3600 s); a value not above the current T changes nothing.
    void SetDisconnectionTime(int32_t iSeconds);
    // Input arrived on the stream / on datagrams: the idle count restarts and a near-disconnection
    // state is left (logged). On the stream this marks the first complete message received.
    void LeaveNearDisconnectionTCP();
    void LeaveNearDisconnectionUDP();
    void LogReliableConnectionBeginning();
    // Logs "Reliable Connection Ending" when a beginning was logged since the last ending: a connect
    // attempt that never opened ends silently (its failure is told by EndClientAttempt, once).
    void LogReliableConnectionEnding();

    // Reachability of the server of a client conversation (ServerReachability.cpp). Each is logged
    // once per change, however often attempts repeat.
    enum EServerReachability : int32_t { srUnknown = 0, srReachable, srUnreachable, srForeignProgram };
    // The peer spoke the protocol (a message of it was handled): it is a relay server. Logs "The server
    // is reachable again" after a failure was told, and lets the next loss reconnect at once.
    // Conversation lock.
    void NotePeerRecognized();
    // The connection of a client conversation ended (event 4). True when the peer had introduced itself
    // since the connection opened: a working conversation was lost and may reconnect at once. Otherwise
    // the attempt failed, and the failure is told once: "The server is not reachable" with its reason,
    // or "TCP port N is used by another program" when the peer accepted the connection and never spoke
    // the protocol; the next attempt is left to the periodic pass. False on a server-side conversation.
    // Conversation lock.
    bool EndClientAttempt(IInternetConnection* pConnection);
    // The connection of an attempt that the periodic pass started has opened. Two ways may tell it: the
    // connection's "connected" event (on a polling thread, which may see the connection open before the
    // connect that started it has returned, or on the connecting thread when it connects at once) and
    // the state the pass finds right after its connect. True for the first of them, which begins the
    // conversation; false for the other, which must not begin it again. True for every "connected"
    // event of a connection no attempt was started on. Every new attempt on the connection of a client
    // conversation is therefore started through StartClientAttempt: one started around it would find
    // the last attempt's opening taken and never begin its conversation. Conversation lock.
    bool TakeAttemptOpening();
    // The working conversation of this side's connection `pConnection` ended (its "disconnected"
    // event): its first new attempt starts at once, as an attempt of the periodic pass, so that its
    // opening begins the new conversation. Nothing when the conversation ended or holds another
    // connection. Takes the conversation lock.
    void ReconnectAtOnce(IInternetConnection* pConnection);
    // Tells a failed attempt (`iState` srUnreachable with the system error, or srForeignProgram) once
    // per change. Any thread.
    void NoteServerUnreachable(int32_t iState, int32_t iError);
    // An attempt on `pConnection` failed before it connected: NoteServerUnreachable with the reason the
    // connection gives. Any thread.
    void NoteConnectFailure(IInternetConnection* pConnection);
    // Reason code of NoteServerUnreachable for a datagram conversation whose server did not answer its
    // start within kAnswerWaitPeriods.
    static constexpr int32_t kNoAnswer = -2;
    static constexpr int32_t kAnswerWaitPeriods = 5;
    // Reason code of NoteServerUnreachable for a working conversation whose server went silent
    // (CheckServerSilence).
    static constexpr int32_t kServerSilent = -3;
    // A working conversation of this side whose server has sent nothing for half the disconnection
    // time (past both sides' keep-alive times, 0.3 and 0.35 of it, and their answers: a server that
    // is there is never that quiet) has lost it: told now, once (NoteServerUnreachable), while the
    // conversation waits on for the rest of the disconnection time. Conversation lock.
    void CheckServerSilence();
    // Input arrived on a working conversation whose server's silence was told: "The server is
    // reachable again", once. Nothing otherwise (a flag read), nor while a conversation begun again
    // after the silence waits for the server's answer (that answer tells the return). Any thread that
    // delivers input.
    void NoteServerSpeaksAgain() {
        if (m_bServerSilenceTold.load(std::memory_order_relaxed)) TellServerSpeaksAgain();
    }
    // A TCP connection of this side whose server has not answered its start within this many periods
    // is ended and begun again (RestartClientConversation).
    static constexpr int32_t kUnansweredStartPeriods = kReconnectPeriods + 1;
    // A client conversation began (again) and waits for the server's answer. Over datagrams, without
    // one for kAnswerWaitPeriods the server is told not reachable and the start is repeated every
    // kReconnectPeriods + 1 periods until it answers; over TCP the connection is begun again after
    // kUnansweredStartPeriods (HandleStreamTimeouts). Conversation lock.
    void AwaitServerAnswer();
    // The periodic pass of a client conversation over datagrams that waits for its server. True when
    // it started the conversation again (the pass ends there). Conversation lock.
    bool CheckAwaitedServerAnswer(bool bStream);
    // The server of a message-packet conversation this side opened ended the session or reset it (it
    // does not know it, as after a restart): the conversation ends, and begins again at once when it
    // was a working one (else on the next attempt). Conversation lock.
    void HandleServerEndedSession();
    // Begins the message-packet conversation anew: what the server sends is counted anew (this side's
    // packet numbers go on, so a server that kept the session takes the start as a new one), and the
    // start message goes again.
    void RestartDatagramClientConversation();
    // Whether the last attempts failed (told and not yet mended). Any thread.
    bool IsServerUnreachable();
    // Logs `wszText` at level 2 with the remote address and port.
    void LogConnectionEvent(const char16_t* wszText);
    // Output queue fill ratio (used over size) of a TCP or packet-stream conversation; -1 unknown.
    double GetQueueStatus();
    // ILink: bytes waiting in the connection's write queue; without a connection, the compressed
    // bytes the message-packet layer holds until they are acknowledged.
    int32_t GetCurrentWriteQueueLength() override;
    // IWebServerConnectionContext: free room of the connection's write queue (connection lock); 0
    // without a connection.
    uint32_t GetAvailableWriteQueueLength() override;
    int64_t GetOutputQueueDelayTime();
    // The last round-trip time in microseconds: the packet stream's while one carries the
    // conversation; without a connection the message-packet layer's (the context's starting value
    // before the layer is made); else 0.
    int64_t GetLastRoundTripTime();

    // Adds "Remote Address" (and "Port" when `bWithPort`).
    void AddRemoteAddressParameter(CXMLLogMessage& message, bool bWithPort = false) const;
    // Adds the remote address, then "Interface", "Local Address" and "Local Port" where set.
    void AddEndpointParameters(CXMLLogMessage& message) const;
    // The keep-alive of the request formats, once it is due (context/KeepAlive.cpp): "HEAD /" on a
    // client HTTP conversation (not on a client stream's upload) and on a web-request conversation,
    // "OPTIONS *" on a client RTSP conversation (its reply is consumed here), the alive message on a
    // WebSocket. False when the format or side sends none, or it was not sent. Conversation lock held.
    bool SendFormatKeepAlive();

  private:
    // The periodic pass's parts (context/KeepAlive.cpp).
    int32_t HandleClosedConnection(IInternetConnection* pConnection, bool* pbGoOn);
    int32_t HandleDatagramTimeouts(IInternetConnection* pConnection, bool* pbGoOn);
    int32_t HandleStreamTimeouts(IInternetConnection* pConnection, bool* pbGoOn);
    // Connects `pConnection` of a client conversation to `strTarget` (the remote address when empty),
    // or with `bReconnect` again to the host of its last connect (its Reconnect), as an attempt of the
    // periodic pass: counted, its failure told, and a connection that opens at once begun here (else
    // by its "connected" event, TakeAttemptOpening). False when the connect failed. Conversation lock.
    bool StartClientAttempt(IInternetConnection* pConnection, std::string strTarget, bool bReconnect = false);
    // Ends the TCP conversation of this side whose server fell silent for T or never answered the
    // start of this connection: told as the server's loss (once per change), its end handled as a
    // closed connection's, and a new attempt started at once. Conversation lock.
    void RestartClientConversation(IInternetConnection* pConnection);
    // A conversation of this side's that speaks the relay protocol (XML or binary) over a TCP
    // connection of its own (not a packet stream).
    bool IsTCPMessagingClient() const;
    void RunFormatKeepAlive(IInternetConnection* pConnection);
    // Starts a resolution of `strHost` for the reconnect of a client conversation.
    void StartTargetResolution(const std::string& strHost, uint32_t dwPort, int32_t iSocketType);
    // Reports the end once and lets the manager clean up (periodic pass and Disconnect).
    void ReportTermination();

    // ==== Sending (context/Send.cpp, SendPaths.cpp); state at the end ====
  public:
    // Schedules the client-conversation task "start qvx client conversation" (delay 0; a pending one
    // is replaced), whose run starts the outgoing conversation by its format. False without a scheduler.
    bool StartQVXClientConversation();

    // Raw bytes on the current connection. False without a connection or when it did not take all.
    // While a guest viewer shares the conversation's output (SetOutputStreamBuffer), the bytes go
    // through the manager's WriteSharedOutput instead, whole and behind the media queued before them
    // (the handler is then told (bytes, count, 0) at once).
    bool SendMessage(const void* pData, int32_t iLength, IDataTransportHandler* pHandler);
    // Raw bytes on the current connection, past a shared output: only for the drain of the guest's
    // send buffer itself. False without a connection or when it did not take all.
    bool SendToConnection(const void* pData, int32_t iLength, IDataTransportHandler* pHandler);
    // The pieces (at most 16) as one send past a shared output, only when the connection holds no
    // output before them (IConnection::SendGatheredWhenIdle): true when they were taken whole. For the
    // guest media writer, which keeps its own queue empty while this succeeds. False while the
    // conversation closes after a reply or copies its raw sends (those paths need SendToConnection).
    bool SendGatheredWhenIdle(const void* const* ppData, const int32_t* piLength, int32_t iCount);
    bool SendOnConnection(IInternetConnection* pConnection, const void* pData, int32_t iLength,
                          IDataTransportHandler* pHandler);
    // After a send the connection took whole: counts it, feeds a closing reply's tracker (`pData`, or
    // only `iLength` for a file range when null) and marks the conversation ready when nothing stays
    // queued. Lock not held.
    void NoteSent(IInternetConnection* pConnection, const void* pData, int32_t iLength);
    // True, with the connection in `connection`, when file ranges may go on it now (AcceptsFileRanges).
    bool FileRangeConnection(CStickyPtr<IInternetConnection>& connection);
    // A message text by the conversation's format: XML as it is, binary frames (or message packets
    // over datagrams) compressed, a WebSocket text frame, push and external messages compressed
    // (SendCompressedFrame). False when not sent or the format carries no messages.
    bool SendMessageByFormat(const void* pData, int32_t iLength, IDataTransportHandler* pHandler,
                             uint32_t dwFlags);
    // The same for a text many conversations send (one status for every monitor): an XML conversation
    // on a connection that takes shared bytes queues a reference to `pText` instead of a copy; every
    // other conversation (another format, a secure layer, a shared output, copied raw sends) sends a
    // copy as SendMessageByFormat does. The peer receives the same bytes either way. Any thread.
    bool SendSharedMessageByFormat(ISharedBytes* pText, uint32_t dwFlags);
    // IDataTransportHandler: completion of a copied send (kOptionCopyRawSends, kOptionCopyPacketSends):
    // the next copied send may go, and the reference that kept the copy alive is dropped. True.
    bool HandleTransportData(const void* pData, int32_t iLength, int32_t iResult) override;
    // Whether SendFileRange can send ranges now: not in copy mode (kOptionCopyRawSends), not while a
    // guest shares the output (its bytes go through the manager), and only on a connection that takes
    // ranges (a plain socket; never TLS). Any thread.
    bool AcceptsFileRanges();
    // Results of SendFileRange.
    enum EFileRangeResult : int32_t { frQueued = 1, frNoRoom = 0, frNotHere = -1 };
    // Sends `iLength` bytes of `pFile` from `llOffset` as one file range of the connection, after
    // everything sent before it (see IInternetConnection::SendFileRange; `pHandler` is told as that
    // says, only when frQueued). Counted as sent traffic and followed by the reply tracker (by length)
    // like SendRawData. frNoRoom: refused for now (the output is full; the drained report follows);
    // frNotHere: this conversation never takes ranges (see AcceptsFileRanges): send the bytes.
    int32_t SendFileRange(ISharedFile* pFile, int64_t llOffset, int32_t iLength, IDataTransportHandler* pHandler);

    // Output goes into `pBuffer` (counted; null: back to the connection) instead of the connection.
    void SetOutputStreamBuffer(CSafeStreamBuffer* pBuffer);
    // Through the manager's WriteSharedOutput when a guest shares the output; else into the output
    // stream buffer when one is set and open (the handler is then told (bytes, count, 0) at once), else
    // SendMessage. False when not taken.
    bool SendOrBufferMessage(const void* pData, int32_t iLength, IDataTransportHandler* pHandler);
    // An XML record as one "qvx:Message" document by the conversation's format; recorded in the sent
    // ring and logged ("Sent: " / "Failed to send: "). False when not prepared or not sent.
    bool SendXMLMessage(IXMLAble& record, uint32_t dwFlags);
    // One datagram through the conversation's packets sender; `pHandler` (may be null) is told as the
    // sender completes. Without a sender: "Packet sending failed - missing packet sender object!"
    // (level 2), the handler gets (data, 0, -798), result 0. Copy mode (option 0x2, no handler): the
    // bytes are copied and the context completes the send; a second copied send while one is out is
    // refused with "Packet sending rejected - busy" (level 2), result 0. Returns the bytes sent.
    int32_t SendThroughPacketSender(const void* pData, int32_t iLength, IDataTransportHandler* pHandler);
    uint32_t GetPacketsSentThroughSender() const { return m_dwPacketsSentThroughSender.load(); }
    // A small HTML error or redirect page (200, text/html); the page only when `bSendBody`.
    bool SendHTTPErrorPage(const char* szText, bool bSendBody);
    bool SendHTTPRedirectPage(int32_t iSeconds, const char* szURL, bool bSendBody);
    // Logs a message that arrived ("Received: ", level 0 only) or was sent ("Sent: " level 0,
    // "Failed to send: " level 2) with its "Type" and the remote address.
    void LogReceivedMessage(const SMessageBuffer* pBuffer);
    void LogSentMessage(const std::string& strText, const std::u16string& strType, bool bSent);

  private:
    // Pending devices after a send that left the output empty (context/Send.cpp): the send may run
    // under a caller's collection lock, so the devices go from a scheduler task, one task at a time;
    // `uRetry` 1 marks a second look after a run that sent nothing.
    void ScheduleSendPendingDevices(uintptr_t uRetry);
    void TaskSendPendingDevices(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2, bool* pbAbort);
    bool HasPendingDevices();
    void AbortPendingDevicesTask(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2);
    // Copied sends: takes the one transport source (false when another copied send is out).
    bool ClaimTransportSource(int32_t iSource);
    // The manager's WriteSharedOutput while an output stream buffer is set; soNotShared otherwise.
    int32_t WriteSharedOutput(const void* pData, int32_t iLength);

    // ==== HTTP, RTSP, WebSocket (context/HTTPRead, HTTPSend, WebSocket.cpp); state at the end ====
  public:
    // Reads HTTP/RTSP header lines and bodies as far as data is available and hands each complete
    // message to the manager's router (IHTTPRequestRouter, when the manager is one). Never blocks.
    // True while the conversation goes on; a message whose framing cannot be trusted (over-long line,
    // too many header lines, a bad or conflicting Content-Length, Transfer-Encoding, a later line that
    // is not a "name:" field line, a NUL byte) is answered 400,
    // further input is discarded and the connection is closed as soon as the reply has been handed
    // over (at once when nothing is queued: then false). A request of HTTP/1.0 without keep-alive, or
    // with "Connection: close", is the last one read: the connection closes once its reply is complete
    // and out (ArmCloseAfterReply). Conversation lock held.
    bool ReadHTTP();
    // The connection handed all queued output over (connection event 3). A conversation whose HTTP
    // message was refused, or whose complete reply ends it, is closed here once that output has gone
    // out; one asked to end when drained (DisconnectWhenDrained) ends here. The report may be older
    // than output queued since: nothing is closed while the queue holds bytes. Conversation lock held.
    void HandleOutputDrained();
    // "HTTP/1.1 code text" with a text/plain body of the text and CR LF. Result of SendMessage.
    bool SendHTTPTextReply(int32_t iCode, const char* szText);
    // "RTSP/1.0 code text" with the request's CSeq and Content-Length 0.
    bool SendRTSPReply(int32_t iCode, const char* szText);
    // The 200 header of a body of `llLength` bytes; not cacheable adds the no-cache headers.
    bool SendHTTPContentHeader(const char* szContentType, bool bCacheable, int64_t llLength);
    // The header above, then the body when the header went out, `pBody` is set and `bSendBody`.
    bool SendHTTPContent(const char* szContentType, bool bCacheable, const void* pBody, int64_t llLength,
                         bool bSendBody);
    // "RTSP/1.0 200 OK" with CSeq, Session (when set) and the caller's header lines (each ending CR LF).
    bool SendRTSPResponse(const char* szExtraHeaders);
    // A reply or request line with CSeq, Content-Type, Content-Length and the content in one write. The
    // CSeq is incremented first on the client side. False when the buffer cannot be made.
    bool SendRTSPContent(const char* szFirstLine, const char* szContentType, const void* pContent,
                         int32_t iLength);
    bool SendRTSPOptionsRequest();
    // "HEAD / HTTP/1.1" to the target host; its reply's body is not waited for.
    bool SendHTTPHeadRequest();
    // "GET /commonapi/checkstate HTTP/1.1" to the target host.
    bool SendCheckStateRequest();
    // The built-in status page (server name, version, up time, the peer's address, then one "Not
    // working" row per notice of the router) as text/html, cacheable; header only when `bSendBody` is
    // false. False without a router or when the page without its notice rows would exceed 500 bytes
    // (a very long server name); the notice rows are not limited.
    bool SendStatusPage(bool bSendBody);
    // Whether the conversation ends after the reply to its current request (the request asked to close).
    // Any thread.
    bool IsClosingAfterReply() const {
        const SWebFields* pWeb = m_web.Peek();
        return pWeb != nullptr && pWeb->m_bCloseAfterReply.load(std::memory_order_acquire);
    }
    // The request record (null before the first request); valid during the hand-off only.
    const SHTTPRequestFields* GetHTTPRequest() const { return m_pHTTPRequest.get(); }
    bool IsHeadRequest() const {
        return m_pHTTPRequest && m_pHTTPRequest->eRequestKind == SHTTPRequestFields::rkHead;
    }
    // The request URL and the client software's name and version (empty before the first request).
    const std::string& GetRequestURL() const;
    const std::u16string& GetClientSoftwareName() const;
    const std::u16string& GetClientSoftwareVersion() const;
    int32_t GetRTSPSequence() const {
        const SWebFields* pWeb = m_web.Peek();
        return pWeb != nullptr ? pWeb->m_iRTSPSequence : 0;
    }
    // Counts one more request of this side and returns its CSeq. The conversation's thread.
    int32_t NextRTSPSequence() { return ++Web().m_iRTSPSequence; }
    int32_t GetRTSPSession() const {
        const SWebFields* pWeb = m_web.Peek();
        return pWeb != nullptr ? pWeb->m_iRTSPSession : 0;
    }
    void SetRTSPSession(int32_t iSession) { Web().m_iRTSPSession = iSession; }
    void SetTargetHostName(const std::string& strHost) { Web().m_strTargetHost = strHost; }
    // The context the manager gave when it started the web request of a "Web Req 1" conversation.
    void SetWebRequestContext(uintptr_t context) { Web().m_uWebRequestContext = context; }
    // Drops the request record (the WebSocket upgrade takes the conversation out of HTTP).
    void DropHTTPRequest() { m_pHTTPRequest.reset(); }
    // Counts one more HTTP request routed on this conversation and returns the count (1 for the
    // first). Any thread.
    int32_t CountHTTPRequest() { return ++Web().m_iHTTPRequestCount; }

    // IWebServerConnectionContext.
    bool SendRawData(const void* pData, int32_t iLength) override;
    uintptr_t* GetConnectionData(const void* pKey, bool bCreate) override;
    const char* GetRequestHost() override;
    const char* GetRequestAuthorization() override;
    const char* GetRequestCookie() override;
    const char* GetRequestContentType() override;
    bool GetRequestRange(int64_t* pllFirst, int64_t* pllLength) override;
    // The Range of the request being handled, read as ParseByteRangeField reads it, with bIfRange set
    // when an If-Range came with it; brNone without a request. Conversation's thread.
    SHTTPByteRange GetRequestByteRange();
    void SetWebClientAgent(IWebClientAgent* pAgent) override {
        if (pAgent != nullptr || m_web.Peek() != nullptr) Web().m_pWebClientAgent = pAgent;
    }
    IWebClientAgent* GetWebClientAgent() const {
        const SWebFields* pWeb = m_web.Peek();
        return pWeb != nullptr ? pWeb->m_pWebClientAgent : nullptr;
    }
    // Frames of RFC 6455 on a conversation of format 11, entered only through UpgradeToWebSocket. Text
    // messages are JSON objects with a "MessageType" member; continuation frames are joined to their
    // message; ping is answered with pong and close with close; control payloads never reach the JSON
    // reader. A frame that breaks the protocol is answered with close 1002, a text message that is not
    // UTF-8 with 1007, and a message (joined) above kMaxWebSocketMessageLength with 1009 (logged); the
    // connection then closes.
    static constexpr uint32_t kMaxWebSocketMessageLength = kMaxXMLMessageLength;

    // Answers the current HTTP request with "101 Switching Protocols" when it asks for the "qvx"
    // WebSocket subprotocol ("Connection" containing "Upgrade", "Upgrade: websocket", case as sent)
    // and enters format 11. `bCheckOrigin`: a browser's "Origin" must name the request's "Host" (a
    // request without "Origin" is no browser's and passes). False, with nothing written, when the
    // request does not qualify; else the result of the write. Conversation lock held (HTTP reader).
    bool UpgradeToWebSocket(bool bCheckOrigin);
    // The reader of a format-11 conversation: frames in any number of pieces. False when the
    // conversation cannot go on. Conversation lock held.
    bool ReadWebSocketConversation();
    // One complete text message: the JSON identification and alive messages. False when the payload
    // is no JSON object or the identification was refused. Conversation lock held.
    bool HandleWebSocketMessage(const uint8_t* pData, int32_t iLength);
    // Sends {"MessageType":"qvx:Alive"}. False when not a WebSocket conversation or not sent.
    bool SendWebSocketAliveMessage();
    // Sends one JSON value as a text frame; false unless the conversation is of format 11.
    bool SendWebSocketJSON(const CJSONObjectPtr& value);
    // One unmasked frame with FIN set, header and payload in one write (frames of two threads never
    // interleave). False when not sent. Any thread.
    bool SendWebSocketFrame(int32_t iOpcode, const void* pData, int32_t iLength);
    // A complete frame header that breaks RFC 6455 (reserved bits or opcode, an unmasked client
    // frame, a fragmented control frame, a continuation with nothing to continue, a new message inside
    // a fragmented one): the reason; null when the header is sound. Conversation lock held.
    const char16_t* CheckWebSocketFrameHeader() const;
    // Fails the WebSocket (RFC 6455 section 7.1.7): logs, sends a close frame with `wCode` (1002
    // protocol error, 1007 invalid text, 1009 too big) and closes the connection once that frame is
    // out. Always false (the reader stops). Conversation lock held.
    bool FailWebSocket(uint16_t wCode, const char16_t* wszReason);
    // Sends the close frame with `pStatus` (0 or 2 bytes), stops reading and closes the connection once
    // the queued output is out. Always false. Conversation lock held.
    bool EndWebSocket(const uint8_t* pStatus, int32_t iStatusLength);

  private:
    // Refuses the HTTP request being read, whose `llHeld` bytes of header and accepted body ReserveInput
    // would not let it hold: logs it ("HTTP request too long" without a login, else "Input budget
    // exhausted"), gives its budget back and answers as RefuseHTTPMessage (whose result it returns).
    bool RefuseHTTPInput(int64_t llHeld);

    // HTTP: the body step of ReadHTTP (false: the pass ends), the hand-off of a complete message, and
    // the refusal of a message whose framing cannot be trusted.
    bool ReadHTTPBody(IHTTPRequestRouter* pRouter);
    void DispatchHTTPMessage(IHTTPRequestRouter* pRouter);
    bool RefuseHTTPMessage(const char* szText);
    bool DiscardRefusedInput();
    // The protocol manager as the HTTP router (null when it is none, or without a manager). The
    // cross-cast is made once, by SetProtocolManager, not on every request.
    IHTTPRequestRouter* GetHTTPRouter();
    // Sets m_pmpmProtocol (null to drop it) and the router it is.
    void SetProtocolManager(IMessagingProtocolManager* pManager);
    // A request that asks for the connection to close: its reply is followed, and the conversation
    // ends (once its output is out) when the reply is complete. Conversation lock held.
    void ArmCloseAfterReply(bool bHeadRequest);
    // Called with every block written on the conversation while a close is armed; marks the reply
    // complete at its last byte. m_mutexSend held. Any thread.
    void TrackReplyBytes(const void* pData, int32_t iLength);
    // The same for `iLength` bytes written without being seen (a file range). m_mutexSend held.
    void TrackReplyLength(int32_t iLength);
    // Whether the connection closes as soon as its queued output is out: an HTTP refusal was sent, or
    // the complete reply to a request that asked to close.
    bool ClosesWhenDrained() const {
        const SWebFields* pWeb = m_web.Peek();
        return pWeb != nullptr &&
               (pWeb->m_bHTTPRefused || (pWeb->m_bCloseAfterReply.load(std::memory_order_acquire) &&
                                         pWeb->m_bReplyComplete.load(std::memory_order_acquire)));
    }

    // ==== Secure layers (context/SecureLayers.cpp); state at the end ====
  public:
    // Resets the attached secure layers, the older secure session and the TLS session, for a new
    // session on the same conversation.
    void ResetSecureContext();

    bool InsertTLSLayer();                      // server side of SSL/TLS after a first byte 0x16
    bool InsertOldSecureLayer();                // older secure packets after a first byte 0xCE
    bool StartSecureClientSession();            // client side of SSL/TLS on an outgoing conversation

  private:
    // Drives the TLS handshake of a conversation whose session has not finished it: 0 the handshake
    // is done (plaintext may be read), 1 wait for more records, -1 bytes were offered as plaintext
    // before the handshake finished (refused, logged, the connection closed). Reading thread.
    int32_t CheckTLSHandshake();

    // ==== Tracker text (context/TrackerText.cpp); state at the end ====
  public:
    bool ReadTrackerConversation();             // tracker text (format 9)

  private:
    // Handles one complete tracker text of the message buffer (`iLength` bytes, "*" through "#").
    void HandleTrackerText(const char* pText, int32_t iLength);

    // ==== Datagrams (context/DatagramMessages, MessagePacketSend, PacketStreamSessions.cpp) ====
  public:
    // Keep-alive of the messaging formats, once a period (context/DatagramMessages.cpp): over datagrams
    // a ping once the send side has been idle for 0.3 T (pending device information otherwise); on a
    // connection a maintenance message (type 1 when input has been idle for 0.6 T, else 7) once the
    // write side has been idle for 0.3 T. True when every send made went out.
    bool MaintainMessagingConversation();
    // A context packet with the end-session flag to the datagram peer (not after the peer's own end).
    // False without a packets sender or when not sent. Context/DatagramMessages.cpp.
    bool SendEndOfConversationPacket();

    // Results given to completion handlers by the packet send paths (besides 0, sent).
    static constexpr int32_t kSendNoBinaryPath = -784;           // the format has no binary path
    static constexpr int32_t kSendConnectionNotOpen = -785;
    static constexpr int32_t kSendNotScheduled = -786;           // in the length place, result 0
    static constexpr int32_t kSendWriteQueueTooShort = -789;
    static constexpr int32_t kSendOutputAllocationFailed = -790;
    static constexpr int32_t kSendBinaryFormatFailed = -793;
    static constexpr int32_t kSendNoConnection = -798;
    static constexpr int32_t kSendFailed = -800;

    // Frames a binary packet (`iLength` bytes, then the trailing buffers `pProvider` offers from index
    // 1) and sends it by the conversation's format: the whole frame on a binary conversation, the
    // body alone as a binary WebSocket message (opcode 2), a push message (format 12) or through the
    // external messaging interface (format 13). Returns `iLength` when sent, else 0. `pHandler` (may
    // be null) is told (data, 0, code) on every refusal: -798 no connection, -785 connection not
    // open, -789 the connection's free write queue is shorter than the frame (logged "Write queue not
    // long enough", nothing written), -790 no output block, -793 the binary send failed, -784 a
    // format without a binary path; on formats 11-13 it is told (data, result, 0 or -800) after the
    // send; on format 2 it goes with the bytes to the connection. Any thread (the first buffer's
    // output lock is held for the fill and send).
    int32_t SendBinaryPacketAsMessage(const void* pData, int32_t iLength, IDataTransportHandler* pHandler,
                                      ITrailingBuffersProvider* pProvider);
    // Sends the wire form of `pPacket` (built: m_bValid) now: framed (SendBinaryPacketAsMessage) on
    // binary, WebSocket, push and external conversations that are not carried by datagrams; as one
    // datagram through the packets sender on every other (a datagram conversation, or the datagram
    // side of a stream conversation of another format). True when the whole
    // packet was taken: `pHandler` (may be null) is then told once when the bytes were handed on.
    // False when nothing was taken (no connection, a full output queue, a format without a binary
    // path): the handler is not told and the packet stays the caller's. The bytes are copied, so a
    // slow peer never holds the packet. `bResetIdle` restarts the send-idle count of the datagram
    // path. Any thread.
    bool SendPacketWithHandler(SBinaryPacketFields* pPacket, IDataTransportHandler* pHandler,
                               bool bResetIdle = false);
    // SendPacketWithHandler without a handler.
    bool SendPacketDirect(SBinaryPacketFields* pPacket, bool bResetIdle);
    // Sends `pPacket` from the scheduler ("send binary packet", delay 0): the context keeps itself
    // alive until the task runs; the task marks the packet "Send Once" and sends it with the packet
    // as its own completion, which returns it to its pool whether it went or not (an aborted task
    // returns it too). `bResetIdle` restarts the send-idle count now. With `bDatagramSide` the packet
    // goes as a datagram through the packets sender whatever the conversation's format (the
    // connection token and the keep-alive pings are for the datagram side of a conversation); else as
    // SendPacketWithHandler chooses. When the task cannot be scheduled the packet is told
    // (data, -786, 0) at once and false is returned. Any thread.
    bool SendBinaryPacket(SBinaryPacketFields* pPacket, bool bResetIdle, bool bDatagramSide = false);
    // The receiver of the bytes of an external messaging conversation (format 13); counted, null
    // clears. Any thread.
    void SetExternalMessagingInterface(IExternalMessagingInterface* pInterface);
    // A binary packet that arrived in a frame body: parsed into a pool packet (its bytes copied, since
    // the body buffer is reused) and handed to the manager's ProcessContextPacket; a packet that does
    // not parse, or finds no pool packet, is logged and dropped. The pool packet goes back exactly once.
    // Conversation lock held.
    void HandleEmbeddedPacket(const uint8_t* pBody, uint32_t dwLength);
    // A conversation over datagrams (link mode 1, no connection, no packet stream) carries its XML
    // messages as message packets: deflated, cut into fragments of at most kMessageFragmentSize bytes,
    // one numbered and acknowledged fragment in flight at a time, re-sent on the fifth round-trip time
    // without acknowledgement (see CMessagePacketLayer). Type-25/26 tokens keep it alive.
    static constexpr int64_t kMinimumResendTickUs = 5'000;  // a resend tick never comes sooner

    // Whether messages of this conversation travel as message packets.
    bool IsDatagramConversation();
    // Queues a message text as message packets when `dwFlags` is not 0 (reliable), else sends it once
    // deflated in a type-13 packet. `pHandler` (may be null) is told (data, length, 0 or -800) once the
    // text was queued or sent. False when it was not (logged).
    bool SendCompressedMessagePacket(const void* pData, int32_t iLength, IDataTransportHandler* pHandler,
                                     uint32_t dwFlags);
    // A received type-18 (or type-13, flags cleared) packet of this conversation: acknowledgements,
    // repeats, fragments; each whole message is dispatched like one read from a connection. False only
    // when a collection would pass the 1 MiB cap. Datagram intake thread, conversation lock held.
    bool HandleCompressedMessagePacket(const SBinaryPacketFields& packet);
    // Sends a pure acknowledgement when one is owed. False when none is owed or it was not sent.
    // Conversation lock held.
    bool SendAckPacket();
    // A type-25 ping with the next token, in a packet of the manager's pool sent as a datagram from
    // the scheduler (SendBinaryPacket, the send-idle count restarted). False when no packet is free,
    // it cannot be written or its send cannot be scheduled.
    bool SendPing();
    // The keep-alive of a datagram conversation: a type-25 ping once both sides have exchanged
    // datagrams (type 11 while the receive side has been idle for 0.6 T, type 9 after a ping that got
    // no answer yet), sent as SendPing sends. False when nothing was sent. Conversation lock held
    // (periodic pass, intake).
    bool SendKeepAlivePing();
    // SendKeepAlivePing when no message is queued, else the fragment in flight goes again.
    bool SendPingOrQueuedPacket();
    // Token checks of a received ping / pong (see CMessagePacketLayer::HandlePing/HandlePong).
    bool HandlePingPacket(uint32_t dwToken);
    bool HandlePongPacket(uint32_t dwToken);
    // The peer opened a new session on this endpoint: the message packets start again.
    // `bKeepNumbers`: this side's packet numbers go on growing (a server that still holds the old
    // session takes the next start as a new one), while what the peer sends is counted anew.
    void RestartMessagePackets(bool bKeepNumbers = false);
    // The peer ended the conversation: no end-of-conversation packet goes back to it.
    void MarkPeerEnded() { m_bPeerEnded.store(true); }
    // The serial of the packet that opened the current datagram session (0 before one).
    uint32_t GetSessionOpenSerial() const { return m_dwSessionOpenSerial.load(); }
    void SetSessionOpenSerial(uint32_t dwSerial) { m_dwSessionOpenSerial.store(dwSerial); }
    int32_t GetQueuedMessagePackets();
    int64_t GetMessagePacketRoundTripTime();
    // The messages of the message-packet layer not yet acknowledged whole (0 before the layer is
    // made): while one is in flight the conversation is not released, a datagram does not leave the
    // near-disconnection state and no device information is sent. Any thread.
    int32_t GetMessagesInFlight();

  private:
    // The message-packet layer, made on first use under m_mutexPacket and kept for the object's life.
    CDatagramMessagePackets* GetMessagePackets();
    // Keeps the resend tick task queued while a fragment is in flight.
    void ScheduleResendTick();
    // A ping of `dwType` (9, 11 or 25) with the next token, sent as SendPing sends.
    bool SendPingPacket(uint32_t dwType);
    // Hands one delivered message text to the message dispatch (second message buffer).
    void DispatchDatagramMessage(const std::string& strText);
    // Scheduled tasks (context/Lifecycle.cpp).
    void TaskSendBinaryPacket(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2,
                              bool* pbReschedule);
    void AbortSendBinaryPacket(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2);
    void TaskSendAck(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2, bool* pbReschedule);
    void TaskCountMessageResend(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2,
                                bool* pbReschedule);
    // The body of a push message (through the manager's push client, as this conversation's
    // application and device token) and of an external message. True when taken.
    bool SendPushBody(const void* pBody, uint32_t dwLength);
    bool SendExternalBody(const void* pBody, uint32_t dwLength);
    // Whether binary packets of this conversation go framed (formats 2, 11, 12, 13 off datagrams).
    bool HasFramedPacketPath();
    // `pPacket` (with its payload held by reference laid behind it) as one datagram through the
    // packets sender. As SendPacketWithHandler: true when the whole datagram was taken, `pHandler`
    // then told once; false with the handler not told.
    bool SendPacketAsDatagram(SBinaryPacketFields* pPacket, IDataTransportHandler* pHandler, bool bResetIdle);
    // A packet of `dwType` from the manager's pool for one of this conversation's own sends (status
    // Lock); null when the manager has no pool or no packet is free.
    SBinaryPacketFields* TakePoolPacket(uint32_t dwType);
    // Writes `pPacket` (taken from the pool, its fields set) and sends it as a datagram from the
    // scheduler with the send-idle count restarted; a packet that cannot be written goes back to the
    // pool. False when it was not written or its send was not scheduled.
    bool SendPoolPacketOnDatagramSide(SBinaryPacketFields* pPacket);
    // Logs a refused frame write (`wszText`, level 2) with "Write-Length" and the remote address.
    void LogIfWriteRefused(const char16_t* wszText, uint64_t qwLength);

  public:
    // The packet stream carrying the conversation, counted for `holder`; null without one.
    // Connection lock; any thread.
    CBiPacketStream* GetPacketStream(CStickyPtr<CBiPacketStream>& holder);
    // Makes the server side of a packet stream over the conversation's datagram sender its connection
    // (with a new reader) and sends the next data through format detection. The stream waits for the
    // peer's client start. False without a datagram sender, a manager or a packet source.
    bool StartServerPacketStream();
    // A packet-stream control packet (types 44-49, 53, 54, 62) of this conversation: handed to the
    // stream by type; in-order data is read at once, acknowledgements make the conversation ready to
    // send, an accepted start restarts it, an accepted end or reset ends it (a server-side one then
    // releases its resources, a client-side one starts a new session). A client start on a
    // server-side conversation without a stream makes one. `*pbMayReturn` is cleared when the stream
    // keeps the packet. False when the conversation has no stream to take it. Conversation lock held.
    bool HandleControlPacket(SBinaryPacketFields* pPacket, bool* pbMayReturn);
    // The keep-alive of a conversation over a packet stream, once a period: alive packets once the
    // send side has been idle for 0.3 T (a ping when the peer takes none), pending device information
    // otherwise while the stream's queue is empty. True when every send made went out.
    bool MaintainPacketStreamConversation();
    // The connection token (type 10) of the peer's datagram side: the first one seen moves the
    // datagram target of a server-side conversation to its sender. True for the first caller only.
    bool TakeConnectionTokenSeen() { return !m_bConnectionTokenSeen.exchange(true); }
    bool HasSeenConnectionToken() const { return m_bConnectionTokenSeen.load(); }
    // The token the peer gave this conversation ("Set Connection Token"; 0: none).
    void SetRemoteConnectionToken(uint32_t dwToken) { m_dwRemoteConnectionToken.store(dwToken); }
    uint32_t GetRemoteConnectionToken() const { return m_dwRemoteConnectionToken.load(); }
    // Sends a type-10 packet with the remote connection token, or with `dwOwnToken` when it is not 0,
    // in a packet of the manager's pool sent as a datagram from the scheduler (SendBinaryPacket, the
    // send-idle count restarted). "Missing remote connection token" / "Missing datagram sending
    // object" (level 2) and false when it cannot; false too when no packet is free or its send cannot
    // be scheduled.
    bool SendConnectionTokenPacket(uint32_t dwOwnToken = 0);

  private:
    // The end of a stream conversation (accepted end or reset): reported, the manager told; then a
    // server-side conversation releases its resources and a client-side one starts a new session.
    void EndStreamConversation(CBiPacketStream* pStream);
    // An accepted start: the conversation begins again on the new session.
    void RestartStreamConversation(bool bServerStart);

    // ==== RTMP (context/RTMP.cpp); state at the end ====
  public:
    // Handshake (C0/S0, C1/S1, S2/C2, 1536-byte blocks), then complete messages to the manager. The
    // bytes of the peer's first message are limited to kRTMPMaximumIncomingMessage so that no
    // unidentified peer can make the conversation hold more.

    static constexpr int32_t kRTMPHandshakeBlockLength = 1536;
    static constexpr uint32_t kRTMPMaximumIncomingMessage = 1u << 20;  // 1 MiB: commands, control, data
    static constexpr uint32_t kRTMPDefaultChunkSize = 128;
    // Server side, after the first byte 0x03: reads C0, sends S0 and waits for C1. False when the
    // manager serves no RTMP or S0 cannot be sent. Reading thread.
    bool StartRTMPHandshake();
    // Client side (an outgoing RTMP conversation): sends C0 and C1 and waits for S0, S1 and S2.
    bool StartRTMPClientHandshake();
    // The reader of format 3: the rest of the handshake, then each complete message to the manager.
    // False when the conversation cannot go on. Reading thread, conversation lock held.
    bool ReadRTMPConversation();
    // Writes one message: a format 0 header (chunk stream `dwChunkStreamID` 2..63, `dwTimestamp`,
    // type, message stream) and the body cut into chunks of the outgoing chunk size, in one send
    // (through the output stream buffer when one is set, see SendOrBufferMessage). False when not sent.
    bool SendRTMPMessage(uint32_t dwChunkStreamID, uint8_t bTypeID, uint32_t dwMessageStreamID,
                         uint32_t dwTimestamp, const uint8_t* pBody, uint32_t dwLength);
    // Control messages (chunk stream 2, message stream 0, timestamp 0): window acknowledgement size
    // 1250000, peer bandwidth 1250000 dynamic, Set Chunk Size (becomes the outgoing chunk size once
    // sent), user control Stream Begin (event 0) and buffer ready (event 32).
    bool SendRTMPWindowAcknowledgementSize();
    bool SendRTMPSetPeerBandwidth();
    bool SendRTMPSetChunkSize(uint32_t dwSize);
    bool SendRTMPStreamBegin(uint32_t dwStreamID);
    bool SendRTMPBufferReady(uint32_t dwStreamID);
    // An AMF0 command body (type 20, chunk stream 3) or data body (type 18, chunk stream 4) built by
    // the caller, on message stream `dwMessageStreamID`.
    bool SendRTMPCommand(uint32_t dwMessageStreamID, const uint8_t* pBody, uint32_t dwLength);
    bool SendRTMPData(uint32_t dwMessageStreamID, const uint8_t* pBody, uint32_t dwLength);
    // Gathers the messages this thread sends with the RTMP send functions above on one conversation,
    // from the scope's start to Send (or the scope's end), into one write: the peer is woken once for
    // a command's answers instead of once a message. While gathering, each send function returns true
    // at once; Send tells whether the gathered messages went. Sends on another conversation or from
    // another thread are not gathered, nor anything while this thread gathers already (the outer scope
    // writes it). A gathered Set Chunk Size cuts the messages gathered after it, as on the wire, and
    // becomes the outgoing chunk size (GetRTMPOutgoingChunkSize) once the gathered bytes are written.
    // For a conversation no other thread writes to meanwhile (no output yet, or the writers' lock held):
    // their bytes would overtake the gathered ones. Not copyable; the thread that made it.
    class CRTMPGathering {
      public:
        explicit CRTMPGathering(CMessagingConnectionContext* pContext);
        ~CRTMPGathering() { Send(); }
        CRTMPGathering(const CRTMPGathering&) = delete;
        CRTMPGathering& operator=(const CRTMPGathering&) = delete;
        // Writes what was gathered and ends the gathering (later sends go one by one); true when it was
        // sent or nothing was gathered.
        bool Send();

      private:
        CMessagingConnectionContext* m_pContext = nullptr;  // null: this scope gathers nothing
    };
    uint32_t GetRTMPOutgoingChunkSize() const {
        const SRTMPFields* pRTMP = m_rtmp.Peek();
        return pRTMP != nullptr ? pRTMP->m_dwRTMPOutgoingChunkSize.load() : kRTMPDefaultChunkSize;
    }
    int32_t GetRTMPState() const {
        const SRTMPFields* pRTMP = m_rtmp.Peek();
        return pRTMP != nullptr ? pRTMP->m_iRTMPState : 0;
    }
    // Whether the handshake's blocks (3 KiB) are held: from the handshake's start to its end only.
    // Reading thread, or any thread while the conversation is not being read.
    bool HoldsRTMPHandshakeBlocks() const {
        const SRTMPFields* pRTMP = m_rtmp.Peek();
        return pRTMP != nullptr && (pRTMP->m_pRTMPPeerBlock || pRTMP->m_pRTMPOwnBlock);
    }

  private:
    // Reads what is missing of the handshake block being received (C1, C2, or S0+S1+S2 on the client
    // side): 1 complete, 0 more bytes needed, -1 the read failed.
    int32_t ReadRTMPHandshakeBytes(uint8_t* pBlock, int32_t iLength);
    bool ReadRTMPMessages();
    // The conversation's own bytes (handshake, control and command messages), the pieces as one
    // block: on the server side straight to the connection with one gathered write while nothing is
    // queued and no guest shares the output, so that the connection makes no send queue for them;
    // else as SendOrBufferMessage sends them. False when not sent. While this thread gathers for this
    // conversation (CRTMPGathering) the pieces are added to the gathered bytes instead. Reading thread.
    bool SendRTMPBytes(const void* const* ppData, const int32_t* piLength, int32_t iCount);
    // The handshake is over: its blocks are freed and messages follow. Reading thread.
    void EndRTMPHandshake();

    // ==== Preferred connection (context/PreferredConnection.cpp); state at the end ====
  public:
    // Sets (null clears) the chooser among this conversation's parallel connections; it is kept
    // counted (its object is an ISticky) until cleared or the resources are released. Any thread.
    void SetPreferredConnectionProvider(IHasPreferredConnectionContext* pProvider);
    bool HasPreferredConnectionProvider();
    // The conversation a send of this one leaves on: the one the chooser picks (counted in `holder`)
    // when it picks another active conversation, else this one. Any thread; takes no conversation lock.
    CMessagingConnectionContext* GetPreferredContext(CStickyPtr<CMessagingConnectionContext>& holder);

    // ==== State of every area (each area's data members are here, not in its section) ====
    // Kept in one block in the order it had, so that the members are constructed and destroyed in the
    // same order as before.

  private:
    std::unique_ptr<CDatagramMessagePackets> m_pDatagramMessages;
    std::atomic<bool> m_bPeerEnded{false};
    std::atomic<uint32_t> m_dwSessionOpenSerial{0};
    std::atomic<int32_t> m_iPingStage{0};  // 0 none sent, 1 ping sent, 2 ping or pong received

    std::unique_ptr<SHTTPRequestFields> m_pHTTPRequest;
    std::atomic<int32_t> m_iDrainPeriodsLeft{-1};  // DisconnectWhenDrained: periods left, -1 none asked

    // ---- Members made on first use ----
    // What only some conversations use lives in groups of fields that the first use makes
    // (COnceMade: any thread, made once, kept in place until the object goes). Each field keeps the
    // lock or thread its comment names, exactly as when it was a member of the context itself. Code
    // that only reads a value on a path every conversation takes uses Peek, and the default when the
    // group was never made, so that an accepted conversation that sent nothing holds none of them.

    // HTTP, RTSP and WebSocket: the request being answered, replies followed to their end, the
    // client software that asked, and the frame reader of format 11. The reading thread (conversation
    // lock held) unless a member says otherwise.
    struct SWebFields {
        std::string m_strRequestURL;
        std::string m_strTargetHost;
        std::u16string m_wstrClientSoftwareName;
        std::u16string m_wstrClientSoftwareVersion;
        int32_t m_iRTSPSequence = 0;
        int32_t m_iRTSPSession = 0;
        uintptr_t m_uWebRequestContext = 0;
        bool m_bHTTPClientStream = false;     // the HTTP client conversation carries a client stream's upload
        int32_t m_iKeepAliveRTSPSequence = 0;  // CSeq of the keep-alive OPTIONS whose reply is awaited; 0 none
        std::map<const void*, uintptr_t> m_mapConnectionData;  // node addresses stay valid
        IWebClientAgent* m_pWebClientAgent = nullptr;
        bool m_bHTTPRefused = false;  // a refusal was sent: input is discarded until the connection closes
        std::atomic<int32_t> m_iHTTPRequestCount{0};  // any thread
        // Set by a request that asks to close after its reply: later requests are not read; the
        // connection closes once the reply is complete (m_bReplyComplete) and handed over. Any thread.
        std::atomic<bool> m_bCloseAfterReply{false};
        std::atomic<bool> m_bReplyComplete{false};
        CHTTPReplyTracker m_replyTracker;  // m_mutexSend
        int32_t m_ewsfsState = 0;
        uint8_t m_abWebSocketHeader[14] = {};  // the frame header being read (2 + 8 + 4 bytes at most)
        uint8_t m_abWebSocketMask[4] = {};     // the current frame's masking key (zero: not masked)
        uint8_t m_bWebSocketOpcode = 0;        // opcode of the message being joined (1 text, 2 binary)
        bool m_bWebSocketCloseSent = false;    // a close frame went out: the conversation is ending
        bool m_bWebSocketWelcomed = false;     // the device connection messages went out once
        std::string m_strWebSocketMessage;     // the fragments of the message being joined
    };
    // The devices this side introduces to the peer and what the peer announced. m_mutexDevices.
    struct SDeviceFields {
        std::set<uint32_t> m_setPendingDevices;
        std::set<uint32_t> m_setSentDevices;
        // Devices whose messages are being built and queued (between the pending and the sent
        // sets), each with whether a relay was turned away meanwhile (the device then goes again).
        std::map<uint32_t, bool> m_mapSendingDevices;
        std::set<std::pair<std::string, uint32_t>> m_setPeerAddresses;
        std::vector<int32_t> m_vecDeviceFeatures;
        int32_t m_iDeviceMessagesSent = 0;
        // Local devices the server refused (NoteDeviceRefused), each with the periods left until it is
        // introduced again, and those whose refusal was told on this conversation.
        std::map<uint32_t, int32_t> m_mapRefusedDevices;
        std::set<uint32_t> m_setRefusalsTold;
    };
    // Push (format 12) and external messaging (format 13) conversations.
    struct SPushFields {
        CStickyPtr<IExternalMessagingInterface> m_pExternalMessaging;  // m_mutexSend
        std::string m_strFCMApplication;  // set at the start, before the conversation is driven
        std::string m_strFCMSender;
    };
    // Reachability of the server of a client conversation (ServerReachability.cpp).
    struct SReachabilityFields {
        CMutualExclusion m_mutexReachability;  // guards the two below
        int32_t m_iReachability = srUnknown;
        std::u16string m_wstrUnreachableSince;  // local time of the first failure since it was reachable
    };
    // RTMP (RTMP.cpp): the reading thread, conversation lock held, except the outgoing chunk size.
    struct SRTMPFields {
        int32_t m_iRTMPState = 0;      // 1 waiting for C1, 2 for C2, 3 messages; 11 client waiting for S0-S2
        int32_t m_iRTMPBytesRead = 0;  // of the block being received
        // Held during the handshake only (freed at its end):
        std::unique_ptr<uint8_t[]> m_pRTMPPeerBlock;  // C1 (sent back as S2), or S0+S1+S2 on the client side
        std::unique_ptr<uint8_t[]> m_pRTMPOwnBlock;   // S1 or C1
        std::unique_ptr<IRTMPMessageReader> m_pRTMPReader;
        std::atomic<uint32_t> m_dwRTMPOutgoingChunkSize{kRTMPDefaultChunkSize};  // any thread
        bool m_bRTMPHandshakeDone = false;
        bool m_bRTMPFailureLogged = false;  // "RTMP Failure" is logged once per conversation
    };
    COnceMade<SWebFields> m_web;
    COnceMade<SDeviceFields> m_devices;
    COnceMade<SPushFields> m_push;
    COnceMade<SReachabilityFields> m_reachability;
    COnceMade<SRTMPFields> m_rtmp;
    SWebFields& Web() { return m_web.Get(); }
    SDeviceFields& Devices() { return m_devices.Get(); }
    SPushFields& Push() { return m_push.Get(); }
    SReachabilityFields& Reachability() { return m_reachability.Get(); }
    SRTMPFields& RTMP() { return m_rtmp.Get(); }

    // Connection and its reader.
    // Not counted: it outlives every context. Atomic, like the ports and the active flag below: the
    // manager's endpoint lookups (MatchesEndpoint) read them from other threads.
    std::atomic<INetworkConnectionsProvider*> m_pNetworkProvider{nullptr};
    CStickyPtr<IPacketsSender> m_pDatagramSender;               // datagram-sender lock
    CStickyPtr<IInternetConnection> m_pConnection;              // connection lock
    IInternetConnection* m_pPacketStream = nullptr;             // same object as m_pConnection when set
    CStickyPtr<IInternetConnection> m_pSecureSession;           // TLS session once inserted
    CStickyPtr<IInternetConnection> m_pLegacySecureSession;     // older secure packet session
    std::unique_ptr<CBufferedConnectionReader> m_pReader;       // connection lock
    CStopwatch m_swConnection;
    CStopwatch m_swSecond;
    CStopwatch m_swConnected;
    CStickyPtr<IXMLLogger> m_pLogger;
    CStickyPtr<IMessagingProtocolManager> m_pmpmProtocol;     // set through SetProtocolManager
    std::atomic<IHTTPRequestRouter*> m_pHTTPRouter{nullptr};  // m_pmpmProtocol as a router, or null
    CStickyPtr<IConnectionProbe> m_pStateListener;
    // The monitor channel bound to the conversation: set by the login thread, read by any thread, so
    // it is read and replaced only under m_mutexMonitorChannel (use Get/SetMonitorChannel).
    CStickyPtr<IConversationMonitorChannel> m_pMonitorChannel;
    mutable CMutualExclusion m_mutexMonitorChannel;
    CStickyPtr<IScheduler> m_pScheduler;
    CStickyPtr<IHostAddressResolver> m_pAddressResolution;  // address-resolution lock
    std::unique_ptr<CMonitorIdentification> m_pMonitorIdentification;
    // The two message buffers (0: the stream read from the connection, 1: datagram and external
    // messages), made on first use by MessageBuffers(): an idle conversation holds none. Owned
    // (delete[]); set once, never replaced until destruction.
    std::atomic<SMessageBuffer*> m_pMessageBuffers{nullptr};
    std::atomic<int32_t> m_iGuestMonitorId{0};

    // The scheduled tasks, each made when it is first scheduled (any thread): a conversation that
    // never schedules one holds none, and one that was never made has nothing to remove.
    using CTask = CScheduledTaskMethod<CMessagingConnectionContext>;
    COnceMade<CTask> m_taskSendBinaryPacket;
    COnceMade<CTask> m_taskSendAck;
    COnceMade<CTask> m_taskClientConversation;
    COnceMade<CTask> m_taskResend;
    COnceMade<CTask> m_taskSendPendingDevices;
    CTask* TaskSendBinaryPacketObject() {
        return &m_taskSendBinaryPacket.Get(this, &CMessagingConnectionContext::TaskSendBinaryPacket,
                                           &CMessagingConnectionContext::AbortSendBinaryPacket);
    }
    CTask* TaskSendAckObject() {
        return &m_taskSendAck.Get(this, &CMessagingConnectionContext::TaskSendAck,
                                  &CMessagingConnectionContext::AbortReleasingReference);
    }
    CTask* TaskClientConversationObject() {
        return &m_taskClientConversation.Get(this, &CMessagingConnectionContext::TaskStartClientConversation,
                                             &CMessagingConnectionContext::AbortReleasingReference);
    }
    CTask* TaskResendObject() {
        return &m_taskResend.Get(this, &CMessagingConnectionContext::TaskCountMessageResend,
                                 &CMessagingConnectionContext::AbortReleasingReference);
    }
    CTask* TaskSendPendingDevicesObject() {
        return &m_taskSendPendingDevices.Get(this, &CMessagingConnectionContext::TaskSendPendingDevices,
                                             &CMessagingConnectionContext::AbortPendingDevicesTask);
    }
    std::atomic<bool> m_bPendingDevicesTaskScheduled{false};

    // Locks (the conversation lock is the object's own, see ILockable).
    CMutualExclusion m_mutexConnection;
    CMutualExclusion m_mutexDatagramSender;
    mutable CMutualExclusion m_mutexSend;
    CMutualExclusion m_mutexPacket;
    CMutualExclusion m_mutexAddressResolution;

    STrafficCounters m_tcReceive;
    STrafficCounters m_tcSend;
    // Made by the first recorded send or GetSentMessages; m_mutexSend.
    mutable std::unique_ptr<SMessageRing> m_pRingSent;

    // Texts.
    std::u16string m_wstrInterfaceName;  // written under the address-resolution lock
    std::atomic<int32_t> m_iInterfaceType{0};
    COnceMade<std::u16string> m_displayName;  // made by the first non-empty SetDisplayName
    std::string m_strLocalAddress;       // written under the address-resolution lock
    std::string m_strRemoteAddress;
    std::string m_strResolvedRemoteAddress;  // address-resolution lock once started
    // The datagram side's target, made by the first that sets it (datagram conversations and the
    // peers that announce a datagram side). Address-resolution lock once started.
    struct SDatagramAddressFields {
        std::string m_strDatagramAddress;
        std::string m_strResolvedDatagramAddress;
    };
    COnceMade<SDatagramAddressFields> m_datagramAddresses;
    SDatagramAddressFields& DatagramAddresses() { return m_datagramAddresses.Get(); }

    // Numbers.
    uint32_t m_dwContextId = 0;
    int32_t m_iRoundTripTime = kDefaultRoundTripTimeUs;
    uint32_t m_dwLastReceivedSerial = 0;
    uint32_t m_dwLastSentSerial = 0;
    int32_t m_iLastReceivedPingToken = -1;
    uint32_t m_dwInterfaceOptionFlags = 0;
    std::atomic<uint32_t> m_dwRemotePort{0};
    uint32_t m_dwLocalTCPPort = 0;
    uint32_t m_dwLocalUDPPort = 0;
    std::atomic<uint32_t> m_dwPeerPort{0};
    int32_t m_iRemoteId = -1;
    int32_t m_iTCPIdleCount = 0;
    int32_t m_iUDPIdleCount = 0;
    int32_t m_iPeriodCount = 0;  // since the last reconnect attempt or keep-alive action
    int32_t m_iSecondPeriodCount = 0;
    uint32_t m_adwNodeAttributes[3] = {0, 0, 0};
    bool m_abNodeAttributeFlags[3] = {false, false, false};
    int32_t m_aiNearDisconnection[2] = {ndNormal, ndNormal};  // TCP, UDP
    int32_t m_cfConnectionFormat = cfUnknown;
    int32_t m_emrsReadState = mrsReset;
    int32_t m_eTransport = etAny;
    std::atomic<int32_t> m_iLinkMode{lmNone};  // senders on any thread ask for it (IsDatagramConversation)
    // Bytes of the WebSocket header or payload read and the payload length (WebSocket.cpp); the
    // tracker reader counts its collected text in the first.
    int32_t m_aiWebSocketCounters[2] = {0, 0};
    STimeouts m_timeouts;
    int32_t m_iClosingCount = 0;
    int32_t m_iConnectAttempts = 0;  // address-resolution lock
    // Two idle counts in periods, both advanced by MaintainConnection and zeroed by any sending thread:
    // the connection's (restarted by every complete write to the connection) decides the keep-alive
    // messages over the connection; the packet path's (restarted by datagram sends that count as
    // traffic) decides the keep-alive datagrams. Kept apart so that traffic on one side never
    // starves the other side's keep-alive.
    std::atomic<int32_t> m_iWriteIdleCount{0};
    std::atomic<int32_t> m_iSendIdleCount{0};
    bool m_bResolutionPending = false;  // address-resolution lock
    IHostAddressResolverFactory* m_pResolverFactory = nullptr;
    uint8_t m_abBinaryHeader[kBinaryFrameHeaderLength] = {};  // the binary reader's header area
    uint32_t m_dwBinaryBytesRead = 0;   // of the current header or body
    uint32_t m_dwBinaryBodyLength = 0;  // from the current header
    std::atomic<uint32_t> m_dwMaxFrameBodyLength{kMaxBinaryBodyLength};  // AllowAttachedMessages
    void (*m_pfnSleep)(uint32_t) = nullptr;

    // Flags.
    bool m_bServerSide = false;
    bool m_bClosing = false;
    std::atomic<bool> m_bConnected{false};  // datagrams of one session may arrive on two threads
    bool m_bMonitorMessageFlag = false;
    bool m_bNewContext = false;
    bool m_bClient = false;
    bool m_bWaitForReadiness = false;
    int32_t m_iTurnMessagesLeft = kMessagesPerTurn;  // of the reading pass under way (Converse)
    std::atomic<bool> m_bActive{false};
    bool m_bConnectionEnded = false;
    bool m_bConnectionBegun = false;  // a beginning was logged and its ending not yet
    // Of the attempt the periodic pass started last (TakeAttemptOpening). Conversation lock.
    enum EAttemptOpening : uint8_t { aoNone, aoStarted, aoOpened };
    EAttemptOpening m_eAttemptOpening = aoNone;
    bool m_bRefusalLogged = false;
    std::atomic<bool> m_bPeerRecognized{false};  // the peer spoke the protocol on this connection
    // CheckServerSilence told the server's silence on this conversation, and no input came since.
    std::atomic<bool> m_bServerSilenceTold{false};
    // "The server is reachable again" after a told silence (ServerReachability.cpp).
    void TellServerSpeaksAgain();
    // Logs "The server is reachable again", with `since` when not empty.
    void LogServerReachableAgain(const std::u16string& since);
    // A client conversation over datagrams (message packets or a packet stream) waits for the server's
    // first answer since this many periods ago (-1: not waiting). Conversation lock.
    int32_t m_iAwaitedAnswerPeriods = -1;
    // Login pacing (see GetLoginNotBefore), made by the first login on the conversation: the
    // manager's login code, conversation lock held.
    struct SLoginFields {
        int64_t m_llLoginNotBeforeUs = 0;
        std::unique_ptr<CMonitorIdentification> m_pHeldIdentification;
        bool m_bLoginDecisionScheduled = false;
        int32_t m_iUncheckedRefusals = 0;          // CountUncheckedLoginRefusal: refusals in the window
        int64_t m_llUncheckedRefusalsSinceUs = 0;  // … which began with the first of them
    };
    COnceMade<SLoginFields> m_login;
    std::atomic<bool> m_bAuthenticated{false};  // MarkAuthenticated, or a monitor channel was bound
    std::atomic<int32_t> m_iAuthenticatedDevice{0};  // the device MarkAuthenticated named first
    int64_t m_llInputReserved = 0;    // taken from CInputBudget::Global() for the unfinished message
    SInputHolder m_inputHolder;       // … from this holder's share (reading thread)
    bool m_bDeviceLoginInput = false;  // the unfinished message is a device's login (kMaxDeviceLoginLength)
    int32_t m_iAdmittedDeviceLogin = 0;      // NoteDeviceLoginAdmitted: the device admitted by its start
    int64_t m_llDeviceLoginSinceUs = 0;      // when the device login was admitted beyond the allowance
    int64_t m_llDeviceLoginSinceBytes = 0;   // … and what it held then

    bool m_bBinaryBodyUnidentified = false;      // a frame body above the free allowance, before a login,
                                                 // not yet shown to be a device's login
    std::atomic<bool> m_bClosedHere{false};      // CloseConnection was called: the pass gives back its input
    std::atomic<bool> m_bPendingSession{false};  // counted in CPendingSessions::Global()
    COnceMade<std::string> m_pendingSessionAddress;  // the address it is counted under (first admission)
    // A complete message (or, for HTTP, a complete header) arrived since the last reset: until then an
    // accepted conversation is timed out by its idle count alone (HandleStreamTimeouts).
    bool m_bMessageReceived = false;
    // The stream document whose announced attachment is being received (ReadXMLConversation): it
    // waits in the first message buffer, its attachment here, until m_dwXMLAttachmentWanted bytes
    // arrived; then it is handed over with m_bXMLAttachmentReady set while ReadData serves the bytes.
    bool m_bXMLAttachmentPending = false;
    bool m_bXMLAttachmentStarted = false;  // the separating zero byte was looked for
    bool m_bXMLAttachmentReady = false;
    uint32_t m_dwXMLAttachmentWanted = 0;
    uint32_t m_dwXMLAttachmentServed = 0;
    std::vector<uint8_t> m_vecXMLAttachment;
    std::atomic<bool> m_bReady{false};  // senders on any thread clear it
    static constexpr uint8_t kHandshakeVersionProcessed = 1;
    static constexpr uint8_t kHandshakeFeaturesArrived = 2;
    bool MarkHandshake(uint8_t bMark) {
        const uint8_t bBefore = m_bHandshakeMarks.fetch_or(bMark);
        return (bBefore & bMark) == 0 &&
               (bBefore | bMark) == (kHandshakeVersionProcessed | kHandshakeFeaturesArrived);
    }
    std::atomic<uint8_t> m_bHandshakeMarks{0};
    std::atomic<bool> m_bPeerVersionChecked{false};
    bool m_bResetToOneA = true;  // the two flags every reset sets to 1
    bool m_bResetToOneB = true;
    // Guards the pending-devices, sent-devices and peer address sets and the device features (the
    // manager's threads queue devices while the scheduler thread sends them).
    CMutualExclusion m_mutexDevices;
    CSecureInternetConnection* m_pLegacyWrapper = nullptr;       // the object m_pLegacySecureSession holds
    CStickyPtr<CSafeStreamBuffer> m_pOutputBuffer;
    // Whether m_pOutputBuffer is set (changed with it, under m_mutexSend): the sends of conversations
    // without shared output, nearly all, look at it without taking the lock.
    std::atomic<bool> m_bSharesOutput{false};
    CStickyPtr<IInternetConnection> m_pPlainConnection;          // under a secure layer; connection lock
    std::unique_ptr<CBufferedConnectionReader> m_pLegacyReader;  // the reader under the older wrapper
    CStdSecureSession* m_pTLSSession = nullptr;                  // the object m_pSecureSession holds
    std::atomic<int32_t> m_iTransportSource{tsNone};
    std::atomic<int32_t> m_iDatagramCount{0};  // counted by the intake, read by the periodic pass
    std::atomic<uint32_t> m_dwPacketsSentThroughSender{0};
    bool m_bConnectionMessageSent = false;
    bool m_bFileTransferEnabled = false;
    // Tracker conversations (context/TrackerText.cpp): the "*HQ," acknowledgement went out once.
    bool m_bTrackerAckSent = false;
    // Made by the first provider set; a conversation never given one asks nobody.
    struct SPreferredFields {
        CMutualExclusion m_mutexPreferred;  // guards the two below
        IHasPreferredConnectionContext* m_pPreferredProvider = nullptr;
        CStickyPtr<ISticky> m_pPreferredProviderObject;  // keeps m_pPreferredProvider alive
    };
    COnceMade<SPreferredFields> m_preferred;
    std::atomic<bool> m_bConnectionTokenSeen{false};
    std::atomic<uint32_t> m_dwRemoteConnectionToken{0};
};
