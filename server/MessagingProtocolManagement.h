#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection/HTTPRequestRouter.h"
#include "connection/MessagingConnectionContext.h"  // the automatic connection header needs it whole
#include "connection/MessagingProtocolManager.h"
#include "foundation/IScheduler.h"
#include "foundation/MemBlock.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/XMLLogger.h"
#include "network/BinaryPacketSource.h"
#include "network/ConnectionInterfaces.h"
#include "network/PollingContext.h"
#include "network/RelayCoreServices.h"
#include "network/TransportInterfaces.h"
#include "server/autoconnect/AutomaticConnection.h"
#include "server/channels/ServerClock.h"

// The relay server: one messaging protocol manager per process. It owns every collection of the
// server, listens on its TCP and UDP ports (or connects to a remote relay server as a device), drives
// every conversation through its connection events, and runs the server's timed work on its own
// scheduler, which the "QVX Polling" threads poll.
//
// Start-up, in this order (the program entry does it; see also PrepareProcessNetworking):
//   1. CMessagingProtocolManagement::PrepareProcessNetworking(provider, listener): gives the socket
//      connections provider its socket object factory and the socket traffic listener, and installs
//      the host address resolution, which connections, datagram senders and the time client wait for.
//   2. Create the manager as AutoDeleteThreadObjectImpl<CMessagingProtocolManagement> and hold it.
//   3. Initialize(); SetLogger(...); SetConcurrentDevicesLimit(1); SetApplicationIdentity(16,
//      u"KOLT Configuration", u"KOLT", 5, GetProgramVersionNumber()).
//   4. Register the local device handlers, monitor handlers and web-server extensions.
//   5. StartPolling(listener, 1).
//   6. StartServers(provider, "", 12654, 12655); when that fails, StartConnectionToServer(provider,
//      "127.0.0.1", 12654, 12655, nullptr, false, 0, nullptr).
// Shutdown: DisconnectEverything(), ReleaseAllResources() (which stops and joins the polling threads),
// then drop the reference.
//
// Threads: the user-interface thread (life cycle, registrations, server start), the polling threads
// (scheduled tasks, every connection event, datagram, message and packet), the wire and device threads
// of the application (device events, status and packets of local devices). Every member collection
// guards itself with its own lock; the manager holds no lock of its own while it calls a collection.
//
// The operations are defined by concern in server/<area>/*.cpp:
//   manager/   Lifecycle, Accessors, Servers, ConnectionEvents, Termination, Tasks, Time, Queries,
//              LastDeviceRecords, Startup, HTTPRouter, MaintenanceMessages ("Test Message" only)
//   packets/   PendingPackets: pool allocation; the binary packet routes are stubs until they land
//   messages/  device messages, device channels and commands (Device*), monitor identification,
//              channels and messages (Monitor*), HTTP logins and the manager's pages (Login*, Pages*),
//              social network requests (Social*); PendingDeviceMessages: the few not built yet
//   monitor/   the monitor behaviour base for local monitor handlers
//   streaming/ PendingStreaming: guests and the RTSP, RTMP and HTTP-FLV protocols (stubs)
//   files/     PendingFiles: recorders, file transfer and publishing (stubs)
//   push/      the XMPP push client, push devices and the manager's push operations
// The media streams adapter (media/MediaStreamServices.h) and the sensors' clock seam
// (sensors/MessagingClock.h, answered by GetCurrentTime) are implemented above this layer.
// An operation whose work belongs to a part of the server not built yet does what the released
// manager does: it returns at once with false, 0 or null, and drops nothing it was not given.

class CAccessLists;
class CAccessProfile;
class CAutomaticConnection;
class CBinaryPacketsPool;
class CCaptureDeviceChannel;
class CCaptureDeviceChannelsMap;
class CCaptureDeviceCommandQueue;
class CCaptureDeviceConfiguration;
class CCaptureDeviceHandlersVector;
class CCaptureDeviceRules;
class CCaptureDeviceStatus;
class CCaptureDeviceStatusExtension;
class CConnectionContextsSet;
class CDeviceLocationsMap;
class CDeviceMessagingBridge;
class CEarthTime;
class CEventsHistory;
class CGuestMonitorChannel;
class CLocationsHistory;
class CManagementPollingThread;
class CMediaRecorderConfiguration;
class CMediaStream;
class CMessagingConnectionContext;
class CMonitorChannel;
class CMonitorChannelsMap;
class CMonitorHandlersVector;
class CMonitorIdentification;
class CNetworkProvidersMap;
class CSocketConnectionsProvider;
class CSoftwareUpdatesMap;
class CURLParametersMap;
class CUserSessionCookiesMap;
class CWebServerExtensions;
class CXMLElement;
class CXMLElementRef;
class IActiveConnectionsCountProbe;
class ICaptureDeviceHandler;
class IConnectionsListener;
class IDeviceMessagingManager;
class IDataTransportHandler;
class IMonitorHandler;
class INetworkAddressChangesListener;
class INetworkConnectionsProvider;
class IPacketsReceiver;
class IPacketsSender;
class ISocketTrafficListener;
class IWebServerExtension;
class IXMLAble;
struct SBinaryPacketFields;
struct SCaptureDeviceCommand;
struct SConversationAccess;
struct SCaptureDeviceEvent;
struct SDateTime;
struct SDeviceLocation;
struct SFence;
struct SHTTPRequestFields;
struct SMaintenanceMessage;
struct SMediaPacketInfo;
struct SMediaStreamStatistics;
struct SMessageBuffer;
struct SMonitorMessage;

// Key of a media packet kept for resending: ordered by time id (unsigned), packet index (unsigned),
// then channel index (signed).
struct SMediaPacketKey {
    uint64_t qwTimeId = 0;
    uint32_t dwPacketIndex = 0;
    int32_t iChannelIndex = 0;
    friend bool operator<(const SMediaPacketKey& a, const SMediaPacketKey& b) {
        if (a.qwTimeId != b.qwTimeId) return a.qwTimeId < b.qwTimeId;
        if (a.dwPacketIndex != b.dwPacketIndex) return a.dwPacketIndex < b.dwPacketIndex;
        return a.iChannelIndex < b.iChannelIndex;
    }
};

// Deletes an owned member of the manager. Defined next to the manager's destructor, where each member
// type is complete, so that this header needs only their declarations.
template <class T>
struct SManagerMemberDeleter {
    void operator()(T* p) const;
};
template <class T>
using CManagerMemberPtr = std::unique_ptr<T, SManagerMemberDeleter<T>>;

class CMessagingProtocolManagement : public IConnectionProtocolManagement,
                                     public IPacketParser,
                                     public virtual ISticky,
                                     public ITimestampSyncProbe,
                                     public IGlobalTimeProbe,
                                     public IMessagingProtocolManager,
                                     public IHTTPRequestRouter,
                                     public IBinaryPacketSource,
                                     public IPollingContext,
                                     public IAutomaticConnectionHost {
  public:
    static constexpr uint32_t kDefaultTCPPort = 12654;
    static constexpr uint32_t kDefaultUDPPort = 12655;
    static constexpr int32_t kDefaultPacketPoolSize = 2048;       // pool slots and reserved-map capacity
    static constexpr int32_t kDefaultConnectionTimeoutS = 60;     // every context's timeouts derive from it
    static constexpr int32_t kDefaultMaxPlaybackDataSize = 1000;  // set by Initialize
    static constexpr int64_t kEverySecondPeriodUs = 1'000'000;
    static constexpr int64_t kFirstNetworkChangesTestUs = 3'000'000;
    static constexpr int32_t kHourlySyncRuns = 3600;  // every-second runs between two SNTP queries
    static constexpr uint32_t kProgramVersionNumber = 0x06060000;  // 6.6.0.0, one byte per part
    static constexpr int32_t kScratchBlockSize = 2047;

    // Defaults only; creates no member. Create through AutoDeleteThreadObjectImpl.
    CMessagingProtocolManagement();
    // Runs ReleaseAllResources (when not done yet), then deletes the members.
    ~CMessagingProtocolManagement() override;
    CMessagingProtocolManagement(const CMessagingProtocolManagement&) = delete;
    CMessagingProtocolManagement& operator=(const CMessagingProtocolManagement&) = delete;

    // ===== Start-up helpers (manager/Startup.cpp) =====

    // Prepares the process-wide network layer once, before any manager starts: gives `pProvider` the
    // transport object factory and `pListener` (the socket traffic listener the polling threads wait
    // on), and installs the host address resolution in the resolver registry. Safe to call again.
    // User-interface thread.
    static void PrepareProcessNetworking(CSocketConnectionsProvider* pProvider,
                                         ISocketTrafficListener* pListener);
    // 0x06060000.
    static uint32_t GetProgramVersionNumber() { return kProgramVersionNumber; }

    // ===== Life cycle (manager/Lifecycle.cpp) =====

    // Creates and wires every member, schedules "every second jobs" (1 s, repeating) and the network
    // changes test (3 s). Call once, first. User-interface thread.
    void Initialize();
    // Holds `pLogger` (null: no logging) and hands it to the members that log. Any thread at start-up.
    void SetLogger(IXMLLogger* pLogger);
    IXMLLogger* GetLogger() const { return m_pLogger.Get(); }
    // Product id, both names and two numbers; the initials are the first character of the short name
    // and the character after each of its first 10 blanks.
    void SetApplicationIdentity(uint32_t dwProductId, const std::u16string& wstrLongName,
                                const std::u16string& wstrShortName, uint32_t dwNumber1, uint32_t dwNumber2);
    const std::u16string& GetApplicationLongName() const { return m_wstrApplicationLongName; }
    const std::u16string& GetApplicationShortName() const { return m_wstrApplicationShortName; }
    const std::u16string& GetApplicationInitials() const { return m_wstrApplicationInitials; }
    uint32_t GetProductId() const { return m_dwProductId; }
    // Adds a local capture device handler (counted by the vector); monitors already logged in are told.
    void RegisterCaptureDeviceHandler(ICaptureDeviceHandler* pHandler);
    // Adds a local monitor handler; returns its id (from 1), which the handler is also told. 0 when
    // there is no handlers vector.
    int32_t RegisterMonitorHandler(IMonitorHandler* pHandler);
    // Adds a web-server extension (not counted: it must outlive the manager's servers).
    void RegisterWebServerExtension(IWebServerExtension* pExtension);
    // Creates the polling thread object on first use, binds it to the manager and `pListener`, and
    // starts `iCount` more "QVX Polling" threads. Returns how many started (0 for iCount < 1).
    int32_t StartPolling(ISocketTrafficListener* pListener, int32_t iCount);
    // Disconnects the server, every network entity, every conversation and the push clients.
    void DisconnectEverything();
    // Marks the manager released, stops the polling threads and waits for them to end (unless called
    // on one of them: then it does not wait, and the threads end after their current pass), disconnects
    // everything, empties the collections and aborts all tasks. Members stay allocated until the
    // destructor. Idempotent. Any thread.
    void ReleaseAllResources();
    bool IsReleased() const { return m_bReleased.load(std::memory_order_acquire); }

    // ===== Settings (manager/Lifecycle.cpp) =====

    // The folder below which the server's events and locations histories are written ("" = none:
    // nothing is written). Before or after Initialize, which configures the histories with it.
    // User-interface thread.
    void SetDataRoot(const std::u16string& wstrDataRoot);
    const std::u16string& GetDataRoot() const { return m_wstrDataRoot; }
    // The server's events and locations histories, stamped by the server clock. Null before
    // Initialize. Any thread.
    CEventsHistory* GetEventsHistory() const { return m_pEventsHistory.get(); }
    CLocationsHistory* GetLocationsHistory() const { return m_pLocationsHistory.get(); }
    // Reads the access file at `strPath` (UTF-8; "" = none) and logs the outcome: its entries fill the
    // access lists and its settings make the access profile. A missing or refused file leaves the
    // server as without one (loopback trusted, remote level 1, unknown users and devices refused).
    // Returns whether a file was loaded. After Initialize and SetLogger, before StartServers: the lists
    // and the profile are not replaced while conversations read them.
    bool LoadAccessFile(const std::string& strPath);

    // Conversations without SSL/TLS (plain XML, binary, HTTP, RTMP, tracker) are accepted; default on.
    void SetAllowInsecure(bool bAllow) { m_bAllowInsecure.store(bAllow, std::memory_order_release); }
    // SSL/TLS and the older secure packet conversations are accepted; default on.
    void SetAllowSSL(bool bAllow) { m_bAllowSSL.store(bAllow, std::memory_order_release); }
    void SetConcurrentDevicesLimit(int32_t iLimit) { m_iConcurrentDevicesLimit = iLimit; }
    int32_t GetConcurrentDevicesLimit() const { return m_iConcurrentDevicesLimit; }
    void SetConnectionTimeoutBase(int32_t iSeconds) { m_iConnectionTimeoutBase = iSeconds; }
    int32_t GetConnectionTimeoutBase() const { return m_iConnectionTimeoutBase; }
    void SetHourlyTimeSync(bool bOn) { m_bHourlyTimeSync = bOn; }
    // Sets whether the time client is registered for the local addresses when the servers start, so
    // that it queries the time servers (on by default; tests turn it off to stay on the machine).
    void SetNetworkTimeEnabled(bool bOn) { m_bNetworkTimeEnabled = bOn; }

    // ===== Accessors and forwarders (manager/Accessors.cpp) =====

    IScheduler* GetScheduler() override;  // IPollingContext and IMessagingProtocolManager
    IScheduler* GetStorageScheduler();
    IScheduler* GetTaskScheduler() override;  // IBinaryPacketSource
    // Microseconds on the scheduler's clock. Any thread.
    int64_t GetCurrentTime();
    void PollScheduler();
    int32_t GetNumberOfPollingThreads();
    int32_t GetNumberOfFreePackets() override;
    int32_t GetNumberOfAvailablePackets();
    void AccumulateMediaCounters(uint32_t dwBytes, bool bFlagA, bool bFlagB, bool bFlagC);
    // The local device handler with that id (counted for `holder`), or null.
    ICaptureDeviceHandler* FindLocalDeviceHandler(int32_t iDeviceId,
                                                  CStickyPtr<ICaptureDeviceHandler>& holder);
    bool IsLocalDevice(int32_t iDeviceId);
    bool IsDeviceKnown(int32_t iDeviceId);
    // The local handler (`*pbLocal` true) or the device channel (false), counted for `holder`; null.
    ISticky* FindDevice(int32_t iDeviceId, bool* pbLocal, CStickyPtr<ISticky>& holder);
    bool GetDeviceLocation(int32_t iDeviceId, SDeviceLocation* pLocation);
    CMessagingConnectionContext* FindConnectionContextById(uint32_t dwId,
                                                           CStickyPtr<CMessagingConnectionContext>& holder);
    void RegisterActiveConnectionsCountProbe(IActiveConnectionsCountProbe* pProbe);
    void UnregisterActiveConnectionsCountProbe(IActiveConnectionsCountProbe* pProbe);
    // IAutomaticConnectionHost: tells `pListener` every known local address of `pProvider`.
    void CheckUnusedLocalAddresses(INetworkConnectionsProvider* pProvider,
                                   INetworkAddressChangesListener* pListener) override;
    // A datagram sender on the receiver of (provider, address, port), opened on demand; null on failure.
    CStickyPtr<IPacketsSender> OpenPacketsReceiver(INetworkConnectionsProvider* pProvider,
                                                   const char* szLocalAddress, uint32_t dwPort) override;
    void RemoveAddressChangesListener(INetworkConnectionsProvider* pProvider,
                                      INetworkAddressChangesListener* pListener) override;
    // IAutomaticConnectionHost.
    bool IsClosing() override { return IsReleased(); }
    int32_t GetBaseTimeout() override { return m_iConnectionTimeoutBase; }
    IMessagingProtocolManager* GetMessagingManager() override { return this; }
    IScheduler* GetAutomaticConnectionScheduler() override { return GetScheduler(); }
    bool IsPushDevice(int32_t iDeviceId);
    CMediaRecorderConfiguration* GetMediaRecorderConfiguration();
    bool GetRecordersStatus(SMaintenanceMessage* pStatus);
    bool IsRecorderWritingFile(const std::u16string& wstrPath);
    void NotifyLocalRecordingStateChange(int32_t iDeviceId, int32_t iRecordingId, bool bRecording);
    void SetMaxPlaybackDataSize(int32_t iSize);
    int32_t GetDefaultFileAccessLevel(CMessagingConnectionContext* pContext);
    bool IsDeviceAccessAllowed(int32_t iDeviceId, CMessagingConnectionContext* pContext,
                               int32_t iLevel) override;
    int32_t GetDeviceAccessLevel(int32_t iDeviceId, CMessagingConnectionContext* pContext) override;
    void SendDeviceConnectionMessagesToMonitor(CMessagingConnectionContext* pContext);
    void SendRecordersStatusToContext(CMessagingConnectionContext* pContext);
    CNetworkProvidersMap* GetNetworkProvidersMap() const { return m_pNetworkProvidersMap.get(); }
    CConnectionContextsSet* GetConnectionContextsSet() const { return m_pConnectionContextsSet.get(); }
    CWebServerExtensions* GetWebServerExtensions() const { return m_pWebServerExtensions.get(); }
    CBinaryPacketsPool* GetBinaryPacketsPool() const { return m_pBinaryPacketsPool.get(); }
    // The listening TCP port (the one the system chose when 0 was asked), -1 without a server.
    int32_t GetListeningTCPPort();
    uint32_t GetUDPPort() const { return m_dwUDPPort; }

    // ===== Servers and the remote connection (manager/Servers.cpp) =====

    // UDP listener, then TCP server on (`szLocalAddress`: empty for every interface, `dwTCPPort`,
    // `dwUDPPort`; a port of 0 lets the system choose). False when either fails (no UDP listener is
    // left behind then). User-interface thread.
    bool StartServers(INetworkConnectionsProvider* pProvider, const char* szLocalAddress, uint32_t dwTCPPort,
                      uint32_t dwUDPPort);
    // Replaces the connections server; null on failure. `*pdwPort` 0 is written back with the port.
    IConnectionsListener* StartConnectionsServer(INetworkConnectionsProvider* pProvider,
                                                 const char* szLocalAddress, uint32_t* pdwTCPPort);
    bool StartDatagramListener(INetworkConnectionsProvider* pProvider, uint32_t dwFlags,
                               const char* szLocalAddress, uint32_t* pdwUDPPort);
    // Opens the conversation with a remote relay server: through the automatic connection when the
    // provider has local addresses (returns null: it makes its contexts itself), else directly.
    // Null after ReleaseAllResources. The caller gets no reference of its own.
    CMessagingConnectionContext* StartConnectionToServer(INetworkConnectionsProvider* pProvider,
                                                         const char* szServerAddress, uint32_t dwTCPPort,
                                                         uint32_t dwUDPPort, IConnectionProbe* pStateListener,
                                                         bool bStartConversation, int32_t iTransport,
                                                         const CMonitorIdentification* pIdentification);
    // Binds an automatic connection to the manager (its logger, the manager as host) and registers it
    // for the addresses of `pProvider`; an earlier one is dropped.
    void SetupAutomaticConnection(CAutomaticConnection* pConnection, INetworkConnectionsProvider* pProvider);
    // The automatic connection of the remote-server mode (counted for `holder`), or null.
    CAutomaticConnection* GetAutomaticConnection(CStickyPtr<CAutomaticConnection>& holder);
    // Drops the automatic connection made by StartConnectionToServer ("Local Server" again).
    void DropConnectionToServer();
    int32_t DisconnectRemoteClients();
    void ConnectPeers(CMessagingConnectionContext* pContextA, CMessagingConnectionContext* pContextB);

    // ===== Connection events (manager/ConnectionEvents.cpp, manager/Termination.cpp) =====

    int32_t ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost, const char* szRemoteAddress,
                                     uint32_t dwRemotePort, const char* szLocalAddress, uint32_t dwLocalPort,
                                     IInternetConnection* pConnection, int32_t iEvent,
                                     INetworkConnectionsProvider* pProvider) override;
    bool HandleConnectionTermination(CMessagingConnectionContext* pContext) override;
    void HandleMonitorsConnectionTermination(CMessagingConnectionContext* pContext);
    void HandleDevicesConnectionTermination(CMessagingConnectionContext* pContext);
    // Adds a new context to the connection contexts set (it receives its id there).
    void InsertConnectionContext(CMessagingConnectionContext* pContext);

    // IMessagingProtocolManager.
    bool AllowsInsecureConversations() override { return m_bAllowInsecure.load(std::memory_order_acquire); }
    bool AllowsSSL() override { return m_bAllowSSL.load(std::memory_order_acquire); }
    bool IsStopping() override { return IsReleased(); }
    bool IsClientMonitorMessageReady() override { return m_bClientMonitorMessageReady; }
    IConnectionProtocolManagement* GetConnectionEventReceiver() override { return this; }

    // ===== Scheduled and periodic tasks (manager/Tasks.cpp, manager/Time.cpp) =====

    static void EverySecondTask(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2,
                                bool* pbReschedule);
    void DoEverySecondJobs();
    void RequestTimeSync();
    int32_t GetHourlyCounter() const { return m_iHourlyCounter; }
    int64_t GetPollingIdleTime() const { return m_llPollingIdleTime; }
    void ReportTimestampSync(uint64_t qwServerNtpTime, int64_t llLocalUtcMicroseconds) override;
    void HandleGlobalTime(int64_t llUnixSeconds) override;
    void HandleNetworkChange();
    // Makes `localTime` the server's time: kept as an offset in the server clock, and given to the
    // machine's clock only when SetHostClockAllowed is on (or to the clock setter a test installed).
    void SetTime(const SDateTime& localTime);
    // Takes a server's "YYYY/MM/DD hh:mm:ss" local time. False (nothing changes) for a short or bad text.
    bool SetTimeFromServer(const std::u16string& wstrText);
    // Whether a time from a server or a GPS fix may set the machine's clock; off by default, when
    // only the server's own clock moves.
    void SetHostClockAllowed(bool bAllowed) { m_serverClock.SetHostClockAllowed(bAllowed); }
    bool IsHostClockAllowed() const { return m_serverClock.IsHostClockAllowed(); }
    // The server's clock: the system clock plus the offset the last time setting left. Any thread.
    const CServerClock& GetServerClock() const { return m_serverClock; }
    // The server's current time as local calendar time (the local-time reader a test installed, if any).
    void GetServerLocalTime(SDateTime* pTime) { ReadLocalTime(pTime); }
    void ScheduleFirstMidnightStorageUpdate(bool bOn);
    static void NextMidnightStorageUpdate(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2,
                                          bool* pbReschedule);
    void TaskToResendMissingPackets(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2,
                                    bool* pbReschedule);
    void TaskToHandleLocalRecordingConfigurationChange(IScheduler* pScheduler, uintptr_t context1,
                                                       uintptr_t context2, bool* pbReschedule);
    void ReleaseManagerReference(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2);
    void TaskToSaveDownloadedBlock(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2,
                                   bool* pbReschedule);
    void ReturnTaskPacket(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2);
    // Replaces the clock setter used by SetTime (tests); null restores the server clock.
    void SetClockSetter(bool (*pfnSetClock)(const SDateTime&)) { m_pfnSetClock = pfnSetClock; }
    // Replaces the local-time reader used by the midnight steps (tests); null restores the server clock.
    void SetLocalTimeReader(void (*pfnLocalTime)(SDateTime*)) { m_pfnLocalTime = pfnLocalTime; }
    // Replaces the SNTP query sender of the hourly sync (tests); null: the time client's queries.
    void SetTimeQuerySender(void (*pfnSend)(CMessagingProtocolManagement*)) {
        m_pfnSendTimeQueries = pfnSend;
    }

    // ===== Device queries and utilities (manager/Queries.cpp) =====

    static const char16_t* GetChannelTypeName(int32_t iType);
    static const char16_t* GetCodecName(int32_t iCodec);
    int32_t GetNumberOfDeviceChannels(int32_t iDeviceId);
    bool GetNumberOfDeviceAudioVideoChannels(const CCaptureDeviceStatus& status, int32_t* piRecorded,
                                             int32_t* piLive);
    int32_t GetDeviceMaxVideoFrameRate(const CCaptureDeviceStatus& status);
    bool GetDeviceStreamsRateStatistics(const CCaptureDeviceStatus& status, uint32_t* pdwA, uint32_t* pdwB,
                                        uint32_t* pdwC, bool bReset);
    int32_t EstimatePacketRate(int32_t iDeviceId, int32_t iChannelType, int32_t iChannelIndex);
    // Expected packets per second from a device status (the rule EstimatePacketRate applies).
    static int32_t EstimatePacketRateFromStatus(const CCaptureDeviceStatus& status, int32_t iChannelType,
                                                int32_t iChannelIndex);
    // Packets per second of a serial port: rate / (8 x divisor), at least 10; 10 when the divisor is
    // not positive.
    static int32_t EstimateSerialPacketRate(int32_t iRate, int32_t iDivisor);
    bool GetCodec(int32_t iDeviceId, int32_t iChannelType, int32_t iChannelIndex, int32_t* piCodec0,
                  int32_t* piCodec1);
    bool CollectMediaStreamCounters(int32_t iDeviceId, int32_t iChannelType, int32_t iChannelIndex,
                                    int32_t* piA, int32_t* piB);
    bool MakeMediaPacketKey(int32_t iDeviceId, int32_t iChannelIndex, uint32_t dwPacketIndex, int64_t llTime,
                            SMediaPacketKey* pKey);
    bool GetMediaRecordingStatus(int32_t iDeviceId, int32_t iVideoChannel, int32_t iAudioChannel,
                                 bool bManual, int32_t* piServer, int32_t* piChannel, int32_t* piDevice);
    bool GetLastDeviceListItemName(int32_t iDeviceId, int32_t iIndex, std::u16string* pName);
    bool ReduceSendLimit(bool bFlagA, bool bFlagB, bool bUnused);
    bool RestoreSendLimit(bool bFlagA, bool bFlagB, bool bUnused);
    void SetStorageFreeSpaceState(int32_t iState);
    int32_t GetStorageFreeSpaceState() const { return m_iStorageFreeSpaceState; }
    void DistributeDeviceStatus(const CCaptureDeviceStatus& status);
    void DistributeDeviceRules(const CCaptureDeviceRules& rules);
    bool DistributeLocalDevicePacket(SBinaryPacketFields* pPacket, bool bFlag);
    bool RouteDeviceRequest(int32_t iDeviceId, SBinaryPacketFields* pRequest);
    // Reads `record` from the buffer's current element and its declared attachment from the context.
    bool ReadRecordWithAttachment(CMessagingConnectionContext* pContext, IXMLAble& record,
                                  SMessageBuffer* pBuffer);
    bool SendBinaryPacketsPoolDumpPage(CMessagingConnectionContext* pContext, bool bSendBody);
    // The root "qvx:Message" with the maker's namespace.
    static CXMLElementRef XmlCreateMessageRoot(CXMLElement& document);
    // `record` inside a "qvx:Message" document, as UTF-8 text. False when it cannot be written.
    static bool CreateXMLMessageString(IXMLAble& record, std::string* pText);
    // The message bytes of `record`: the document text, and when it has an attachment a zero byte
    // and the attachment. False when it cannot be written.
    bool PrepareMessage(IXMLAble& record, std::string& bytes);
    // IMessagingProtocolManager: the document text of `record` (CreateXMLMessageString).
    bool PrepareMessageText(IXMLAble& record, std::string* pText) override {
        return CreateXMLMessageString(record, pText);
    }
    // IMessagingProtocolManager: the manager's pool and scheduler for packet streams, and their window.
    IBinaryPacketSource* GetBinaryPacketSource() override { return this; }
    uint32_t GetPacketStreamWindow() override { return static_cast<uint32_t>(m_iPacketPoolSize); }
    // Whether new TLS sessions log their handshake messages (level 0); off by default.
    bool LogsTLSHandshakeData() override { return m_bLogTLSHandshakeData; }
    void SetLogTLSHandshakeData(bool bOn) { m_bLogTLSHandshakeData = bOn; }

    // ===== HTTP routers (manager/HTTPRouter.cpp) =====

    bool HandleHTTPGet(CMessagingConnectionContext* pContext, const std::string& strURL, bool bSendBody);
    bool HandleHTTPPost(CMessagingConnectionContext* pContext, const std::string& strURL,
                        const uint8_t* pBody, int32_t iLength);
    // IHTTPRequestRouter.
    void RouteGetRequest(CMessagingConnectionContext* pContext, const char* szTarget,
                         bool bSendBody) override;
    void RoutePostRequest(CMessagingConnectionContext* pContext, const char* szTarget, const uint8_t* pBody,
                          int32_t iLength) override;
    bool AcceptsLargeContent(CMessagingConnectionContext* pContext, const char* szTarget,
                             int32_t iLength) override;
    void HandleWebReply(CMessagingConnectionContext* pContext, uintptr_t requestContext, const uint8_t* pBody,
                        int32_t iLength) override;
    void HandleRTSPRequest(CMessagingConnectionContext* pContext, int32_t eMethod, const char* szURL,
                           const char* szTransport) override;
    void HandleRTSPReply(CMessagingConnectionContext* pContext, int32_t iReplyCode,
                         const char* szTransport) override;
    std::u16string GetServerName() override;
    int64_t GetClockSeconds() override;
    // The thread report of "/queries/threadstacks" into `pBuffer` of `iSize` bytes; the length used.
    int32_t WriteThreadsStateReport(char* pBuffer, int32_t iSize);

    // ===== Maintenance messages (manager/MaintenanceMessages.cpp: the "Test Message" answer only) =====

    void HandleMaintenanceMessage(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) override;
    bool HandleMaintenanceRecord(CMessagingConnectionContext* pContext, const SMaintenanceMessage& message);
    bool BuildApplicationIdentityMessage(CMessagingConnectionContext* pContext, std::string* pText) override;
    void SendRecordingStatusToMonitors();

    // ===== Device and monitor messages (messages/*.cpp) =====

    void HandleCaptureDeviceConfigMessage(CMessagingConnectionContext* pContext,
                                          SMessageBuffer* pBuffer) override;
    void HandleCaptureDeviceStatusMessage(CMessagingConnectionContext* pContext,
                                          SMessageBuffer* pBuffer) override;
    void HandleCaptureDeviceStatusExtensionMessage(CMessagingConnectionContext* pContext,
                                                   SMessageBuffer* pBuffer) override;
    void HandleCaptureDeviceRulesMessage(CMessagingConnectionContext* pContext,
                                         SMessageBuffer* pBuffer) override;
    void HandleCaptureDeviceEvent(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) override;
    void HandleMonitorIdentificationMessage(CMessagingConnectionContext* pContext,
                                            SMessageBuffer* pBuffer) override;
    void HandleCaptureDeviceCommandMessage(CMessagingConnectionContext* pContext,
                                           SMessageBuffer* pBuffer) override;
    void HandleMonitorMessage(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) override;
    bool HandleMonitorIdentification(CMessagingConnectionContext* pContext,
                                     const CMonitorIdentification& identification, bool bAnswerBrowser);
    bool HandleCookieMonitorIdentification(CMessagingConnectionContext* pContext,
                                           const std::string& strSessionId);
    bool CheckForUserAuthorizationHeader(CMessagingConnectionContext* pContext, const char* szMethod);
    bool CheckUserSessionCookie(CMessagingConnectionContext* pContext);
    bool CheckForUserInQueryParameters(CMessagingConnectionContext* pContext,
                                       const CURLParametersMap& parameters);
    bool HandleUserLoginPostData(CMessagingConnectionContext* pContext, const CURLParametersMap& parameters);
    bool SendAuthenticationChallenge(CMessagingConnectionContext* pContext);
    bool SendRequestUserAuthenticationForHTTPConnection(uint32_t dwContextId, const char* szContentType,
                                                        const std::string& strBody);
    bool SendUserLoginPage(CMessagingConnectionContext* pContext, const CURLParametersMap& parameters);
    bool SendUserLogoutPage(CMessagingConnectionContext* pContext);
    bool SendDeviceMapPage(CMessagingConnectionContext* pContext, const std::string& strQuery);
    bool SendTaskProgressPage(CMessagingConnectionContext* pContext, const std::string& strQuery);
    bool SendHTTPIcon(CMessagingConnectionContext* pContext, bool bSendBody);
    bool DistributeDeviceEvent(const SCaptureDeviceEvent& event);
    bool DistributeMonitorMessage(const SMonitorMessage& message, int32_t iTargetKind);
    bool SendNetworkConnectionNotificationToMonitorHandlers(CMessagingConnectionContext* pContext,
                                                            bool bConnected);
    bool SendCommandToDevice(SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    bool SendCommandToDeviceFromComponent(SCaptureDeviceCommand& command, bool bFlag);
    bool ExecuteLocalServerCommand(SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    bool BuildConnectionMessages(CMessagingConnectionContext* pContext,
                                 std::vector<std::string>* pTexts) override;
    bool BuildConnectionMessagesForDevice(int32_t iDeviceId, std::vector<std::string>* pTexts,
                                          CMessagingConnectionContext* pContext) override;
    bool GetLastDeviceConfiguration(int32_t iDeviceId, CCaptureDeviceConfiguration* pConfiguration);
    bool GetLastDeviceStatus(int32_t iDeviceId, CCaptureDeviceStatus* pStatus);
    bool GetLastDeviceStatusExtension(int32_t iDeviceId, CCaptureDeviceStatusExtension* pExtension);
    bool GetLastDeviceRules(int32_t iDeviceId, CCaptureDeviceRules* pRules);
    bool GetLastDeviceName(int32_t iDeviceId, std::u16string* pName);
    bool QueryLastDeviceRecords(int32_t iDeviceId) {
        (void)iDeviceId;
        return false;
    }
    bool HandleSocialNetwork1WebReply(uintptr_t serviceContext, const uint8_t* pData, int32_t iLength,
                                      void* pParameters);
    bool SendSocialNetwork1WebRequest(uintptr_t serviceContext, void* pParameters);
    bool VerifyFileCommandPermission(int32_t iDeviceId, int32_t iPermission,
                                     CMessagingConnectionContext* pContext);
    std::u16string GetFileTransferFolder(int32_t iPurpose);

    // ===== Binary packet path (packets/PendingPackets.cpp: pool allocation built, routes not yet) =====

    int32_t ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                          const char* szSenderAddress, uint32_t dwSenderPort, const void* pData,
                          int32_t iLength, IReturnablePacket* pPacket) override;
    IReturnablePacket* AllocatePacketBuffer(void** ppData, int32_t* piSize) override;
    SBinaryPacketFields* AllocateBinaryPacket(uint32_t dwType) override;
    bool AllocateMultipleBinaryPackets(int32_t iCount, SBinaryPacketFields** ppOut, uint32_t dwType) override;
    void ReturnPacketToPool(SBinaryPacketFields* pPacket);
    bool ProcessContextPacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                              bool& bReturnToPool);
    bool HandleTrackerPacket(IPacketsReceiver* pReceiver, const char* szSenderAddress, uint32_t dwSenderPort,
                             const void* pData, int32_t iLength);
    bool HandleDeviceFileBlockReplyPacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                                          bool& bReturnToPool);
    bool SendFileBlockReplyPacket(SBinaryPacketFields* pPacket, CMessagingConnectionContext* pContext,
                                  int32_t iMode);
    bool SendPlaybackPacket(SBinaryPacketFields* pPacket, const int32_t* piMonitorId, int32_t iMode);
    bool SendPlaybackList(const SMonitorMessage& message, const int32_t* piMonitorId, int32_t iMode);
    bool IsMonitorAllowedForPlayback(const int32_t* piMonitorId, int32_t iMode);
    bool DistributeDevicePacketToRelevantMonitors(int32_t iDeviceId, SBinaryPacketFields* pPacket,
                                                  int32_t iPermission, bool bCopy);
    bool SendDevicePacketToMonitors(SBinaryPacketFields* pPacket, CMediaStream* pStream);
    void DistributeStreamRelatedDeviceMedia(CMediaStream* pStream, const SMediaPacketInfo& info,
                                            SBinaryPacketFields* pPacket, SMediaStreamStatistics& statistics);
    bool StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields* pPacket);
    void FreeDeviceMediaPacketFromReservedMap(const SMediaPacketInfo& info);
    void RemoveAllDeviceMediaPacketsFromReservedMap(int32_t iDeviceId);
    int32_t GetDeviceWorstReceiverQueue(int32_t iDeviceId);
    bool ParseStreamSourceIdentifier(const std::string& strIdentifier, int32_t* piDeviceId,
                                     int32_t* piChannelType, int32_t* piChannelIndex);

    // ===== Media relay, guests and streaming protocols (media/PendingMedia.cpp: not built yet) =====

    bool AddGuestMonitor(CMessagingConnectionContext* pContext, int32_t iDeviceId, int32_t iKind);
    bool AddGuestMonitorChannel(CGuestMonitorChannel* pChannel);
    bool DistributeGuestDeviceMedia(CMediaStream* pStream, const SMediaPacketInfo& info,
                                    SBinaryPacketFields* pPacket);
    bool SendStreamCommandToDevice(int32_t iDeviceId, int32_t iChannelType, int32_t iChannelIndex,
                                   bool bStart);
    bool HandleHTTPStreamRequest(CMessagingConnectionContext* pContext, const std::string& strPath,
                                 const std::string& strQuery, bool bSendBody);
    bool HandleRTMPClientConnect(CMessagingConnectionContext* pContext);
    bool HandleRTMPInvoke(CMessagingConnectionContext* pContext, const uint8_t* pData, int32_t iLength);
    bool HandleRTMPPacket(CMessagingConnectionContext* pContext, const uint8_t* pData, int32_t iLength);
    bool SendRTMPMetadataCommand(CMessagingConnectionContext* pContext, int32_t iDeviceId);
    bool HandleRTSPClientConnect(CMessagingConnectionContext* pContext);
    bool HandleRTSPServerReply(CMessagingConnectionContext* pContext, int32_t iReplyCode,
                               const char* szTransport);
    bool HandleRTSPOptionsRequest(CMessagingConnectionContext* pContext, const char* szURL);
    bool HandleRTSPDescribeRequest(CMessagingConnectionContext* pContext, const char* szURL);
    bool HandleRTSPSetupRequest(CMessagingConnectionContext* pContext, const char* szURL,
                                const char* szTransport);
    bool HandleRTSPPlayRequest(CMessagingConnectionContext* pContext, const char* szURL);
    bool HandleRTSPTearDownRequest(CMessagingConnectionContext* pContext, const char* szURL);
    bool HandleRTSPGetParameterRequest(CMessagingConnectionContext* pContext, const char* szURL);
    bool HandleRTSPSetParameterRequest(CMessagingConnectionContext* pContext, const char* szURL);
    bool ParseRTSPTransport(const char* szTransport, int32_t* piClientPort0, int32_t* piClientPort1);
    bool BuildSDP(int32_t iDeviceId, const std::string& strAddress, std::string* pSDP);
    bool AppendRTPInfo(int32_t iDeviceId, const std::string& strURL, std::string* pText);
    bool SendRTSPRecord(CMessagingConnectionContext* pContext);
    bool SendRTSPRecordSetup(CMessagingConnectionContext* pContext);
    bool StartStreamToServer(int32_t iDeviceId, const std::string& strURL);
    bool SendVideoStreamHeader(CMessagingConnectionContext* pContext, int32_t iDeviceId,
                               int32_t iChannelIndex);
    bool SendAudioStreamHeader(CMessagingConnectionContext* pContext, int32_t iDeviceId,
                               int32_t iChannelIndex);
    bool GetMP4StreamHeader(int32_t iDeviceId, int32_t iChannelIndex, std::string* pHeader);

    // ===== Files and publishing (recording/PendingRecording.cpp: not built yet) =====

    bool PublishFile(const SMaintenanceMessage& message, CMessagingConnectionContext* pContext);
    bool ExecutePublishFile(CMessagingConnectionContext* pContext, const SMaintenanceMessage& message);

    // ===== Push notifications (push/ManagerPush.cpp) =====

    // Sends `iLength` message bytes to the device of (`wstrApplication`, `strToken`) through the push
    // client, Base64-encoded as the "data" member of a data message. False when the application has no
    // client or the client refused the message. Any thread.
    bool EnqueueFCMDataMessage(const std::u16string& wstrApplication, const std::string& strToken,
                               const void* pData, int32_t iLength);
    // The POST page "/fcm" (actions "connect", "disconnect", "set-device"): answers 200 "OK" or 400
    // "Bad Request" on `pContext`. Returns whether the reply was sent. Polling thread.
    bool HandleFCMClientRequest(CMessagingConnectionContext* pContext, const uint8_t* pBody, int32_t iLength);
    // The push client's reports (IFCMAppCallback): an upstream message ("data" carries protocol
    // message bytes for the push-format conversation; anything else is a ping reply), and a device the
    // push service refused. Polling thread, no lock held.
    void MessageFromDevice(const std::string& strApplication, const std::string& strToken,
                           const class CJSONObjectPtr& data);
    void DeviceUnreachable(const std::string& strApplication, const std::string& strToken);
    // The push devices map dropped `iDeviceId` for `szReason` (IFCMDevicesCallback): a device channel
    // kept only for the push entry goes, and monitors learn of the disconnection. Any thread.
    void DeviceRemoved(int32_t iDeviceId, const char* szReason);

  private:
    // Makes, registers and starts a context for an event of a connection without one.
    CStickyPtr<CMessagingConnectionContext> CreateConnectionContext(bool bAccepted, const char* szRemoteHost,
                                                                    const char* szRemoteAddress,
                                                                    uint32_t dwRemotePort,
                                                                    IInternetConnection* pConnection,
                                                                    INetworkConnectionsProvider* pProvider,
                                                                    bool bAcceptedMarker, bool bHasTransport);
    // Stops the polling threads and, unless the caller is one of them, waits for them to end.
    void StopAndJoinPollingThreads();
    // Notes a connection whose events the manager serves (creation lock held).
    void RememberConnection(IInternetConnection* pConnection);
    // Forgets a connection that ended (creation lock held); closes and forgets every one (shutdown).
    void ForgetConnection(IInternetConnection* pConnection);
    void CloseRememberedConnections();
    // Closes and forgets remembered connections that are closed and have no context any more.
    void PruneRememberedConnections();
    bool IsPollingThread() const;
    void LogServerStart(const char16_t* wszText, uint32_t dwPort, bool bResult);
    void SendTimeQueries();
    void ReadLocalTime(SDateTime* pTime);
    // Writes what the histories hold below the current folder, then points them at m_wstrDataRoot.
    void ConfigureHistories();

    // Owned members (created by Initialize, deleted by the destructor).
    CManagerMemberPtr<CConnectionContextsSet> m_pConnectionContextsSet;
    CManagerMemberPtr<CCaptureDeviceHandlersVector> m_pDeviceHandlers;
    CManagerMemberPtr<CMonitorHandlersVector> m_pMonitorHandlers;
    CManagerMemberPtr<CSoftwareUpdatesMap> m_pSoftwareUpdatesMap;
    CManagerMemberPtr<CNetworkProvidersMap> m_pNetworkProvidersMap;
    CManagerMemberPtr<CCaptureDeviceCommandQueue> m_pDeviceCommandQueue;
    std::unique_ptr<CMemBlockPtr> m_pMemoryBlock;
    CManagerMemberPtr<CWebServerExtensions> m_pWebServerExtensions;
    CManagerMemberPtr<CBinaryPacketsPool> m_pBinaryPacketsPool;
    CManagerMemberPtr<CUserSessionCookiesMap> m_pSessionCookies;
    CManagerMemberPtr<CEventsHistory> m_pEventsHistory;
    CManagerMemberPtr<CLocationsHistory> m_pLocationsHistory;
    CManagerMemberPtr<CAccessLists> m_pAccessLists;
    CManagerMemberPtr<CAccessProfile> m_pAccessProfile;
    using CTask = CScheduledTaskMethod<CMessagingProtocolManagement>;
    std::unique_ptr<CTask> m_pResendTask;
    std::unique_ptr<CTask> m_pHousekeepingTask;
    std::unique_ptr<CTask> m_pFileBlockTask;

    // Held members.
    CStickyPtr<IConnectionsListener> m_pConnectionsServer;
    CStickyPtr<IXMLLogger> m_pLogger;
    CStickyPtr<CManagementPollingThread> m_pPollingThread;
    CStickyPtr<IScheduler> m_pScheduler;
    CStickyPtr<IScheduler> m_pStorageScheduler;  // never set in this program
    CStickyPtr<CEarthTime> m_pEarthTime;
    CStickyPtr<CAutomaticConnection> m_pAutomaticConnection;
    INetworkConnectionsProvider* m_pAutomaticProvider = nullptr;
    INetworkConnectionsProvider* m_pServerProvider = nullptr;

    CMutualExclusion m_mutexGeneral;
    CMutualExclusion m_mutexContextCreation;  // a connection's context is made and found under it
    // Every connection the manager made a context for, until it ends: shutdown closes each one, so that
    // none keeps reporting to the manager once it is gone (guarded by m_mutexContextCreation).
    std::vector<CStickyPtr<IInternetConnection>> m_connections;
    CMutualExclusion m_mutexPackets;  // the binary packets pool together with the reserved media map
    CMemBlockPtr m_scratchBlock;

    // Polling threads started, and their thread ids (to tell a call from one of them).
    mutable CMutualExclusion m_mutexPolling;
    std::vector<uint32_t> m_pollingThreadIds;
    int32_t m_iPollingThreadsStarted = 0;

    std::atomic<bool> m_bReleased{false};
    std::atomic<bool> m_bAllowInsecure{true};
    std::atomic<bool> m_bAllowSSL{true};
    bool m_bTimeSet = false;
    bool m_bTakeTimeFromServer = false;
    bool m_bMidnightStorageUpdates = false;
    bool m_bContextFlag = false;
    bool m_bDeviceFlag = false;
    bool m_bLocationsPending = false;
    bool m_abRelayFlags[4] = {true, true, true, true};
    bool m_bFurtherFlag = false;
    bool m_bHourlyTimeSync = true;
    bool m_bClientMonitorMessageReady = false;
    bool m_bNetworkTimeEnabled = true;
    bool m_bLogTLSHandshakeData = false;
    int32_t m_iConnectionProtocolSetting = 2;
    int32_t m_iAutomaticConnectionSetting = 0;
    int32_t m_iStorageFreeSpaceState = 6;
    uint32_t m_dwProductId = 0;
    uint32_t m_dwNumber1 = 0;
    uint32_t m_dwNumber2 = 0;
    std::u16string m_wstrApplicationLongName;
    std::u16string m_wstrApplicationShortName;
    std::u16string m_wstrApplicationInitials;
    uint32_t m_dwTCPPort = 0;
    uint32_t m_dwUDPPort = 0;
    int32_t m_iConcurrentDevicesLimit = -1;
    int32_t m_iTrackerLimit = 0;
    int32_t m_iTrackerCount = 0;
    int32_t m_iMaxPlaybackDataSize = 0;
    int32_t m_iConnectionTimeoutBase = kDefaultConnectionTimeoutS;
    int32_t m_iPacketPoolSize = kDefaultPacketPoolSize;
    int32_t m_iSizeSetting = 512;
    std::atomic<int32_t> m_iHourlyCounter{0};
    std::atomic<int64_t> m_aiMediaCounters[4] = {0, 0, 0, 0};
    int32_t m_iRecordersHandlerId = 0;
    int32_t m_iCommandPeriodUs = 3'000'000;
    std::atomic<int64_t> m_llPollingIdleTime{0};
    int64_t m_llStartTimeUs = 0;  // monotonic clock at construction (the status page's up time)

    CServerClock m_serverClock;  // outlives the histories, which read it
    std::u16string m_wstrDataRoot;
    bool (*m_pfnSetClock)(const SDateTime&) = nullptr;
    void (*m_pfnLocalTime)(SDateTime*) = nullptr;
    void (*m_pfnSendTimeQueries)(CMessagingProtocolManagement*) = nullptr;

    // ----- Device messages and device channels (messages/Device*.cpp) -----

  public:
    // The remote capture devices (one channel per device id) and the last device locations. Null
    // before Initialize. Any thread.
    CCaptureDeviceChannelsMap* GetDeviceChannelsMap() const { return m_pDeviceChannels.get(); }
    CDeviceLocationsMap* GetDeviceLocationsMap() const { return m_pDeviceLocations.get(); }
    // The manager as the local capture devices see it (IDeviceMessagingManager). Counted with the
    // manager: a reference to it is a reference to the manager. Valid after construction.
    IDeviceMessagingManager* GetDeviceMessagingManager();

    // The device channel of `iDeviceId` when it is a remote device reached through `pContext`, counted
    // for `holder`; else null (the holder is left as it was).
    CCaptureDeviceChannel* GetDeviceChannelForContext(int32_t iDeviceId, CMessagingConnectionContext* pContext,
                                                      CStickyPtr<CCaptureDeviceChannel>& holder);
    bool VerifyContextForDevice(int32_t iDeviceId, CMessagingConnectionContext* pContext);
    // The local part of a device event: event history, local monitor handlers.
    void AcceptCaptureDeviceEvent(const SCaptureDeviceEvent& event);
    // Whether the requesting conversation may send `command` (type 11 from a monitor below level 8 gets
    // the channel's current name and enabled state). Logs "Command Rejection (internal permissions)".
    bool AllowCaptureDeviceCommand(SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    // True when the server answered the command itself and it must not go on to the device.
    bool FilterCommandDirectedToServer(SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    // The access request of a device (command 97); true when it stops at the server.
    bool HandleDeviceAccessRequest(SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    // True when the monitor message is consumed here and must not be distributed (stream headers);
    // otherwise applies it to the device channel's records (calls, status, status extension). Meant
    // for the first step of DistributeMonitorMessage.
    bool FilterMonitorMessage(SMonitorMessage& message);
    // The device's connection messages for a monitor conversation (`pTexts` null: a check only).
    // False when the monitor may not know the device.
    bool BuildDeviceConnectionMessagesForMonitor(int32_t iDeviceId, std::vector<std::string>* pTexts,
                                                 CMessagingConnectionContext* pContext);
    // "Device User" of the device as message text; false when its user is not known.
    bool BuildDeviceUserMessage(int32_t iDeviceId, std::string* pText);
    // The monitor identification and "Ready" messages of a conversation.
    bool BuildReadyMessages(std::vector<std::string>* pTexts, CMessagingConnectionContext* pContext);
    // Builds the Ready messages and has the context send them; false when building or sending failed.
    bool SendReadyMessages(CMessagingConnectionContext* pContext);
    // Reacts to the peer's "Node Attributes": marks the version processed, sends the Ready messages
    // when the peer's "Send Features" already arrived, then asks the peer for its features. No software
    // update is ever registered with this server, so none is offered. Conversation's thread.
    void ProcessPeerVersion(CMessagingConnectionContext* pContext);
    // Stores a device's location (device locations map and the locations history); `bNewDevice` tells
    // whether it was the device's first.
    void AcceptDeviceLocation(const SDeviceLocation& location, bool* pbNewDevice);
    // Writes a published file below the downloads root: the safe relative `wstrFolder` (may be empty)
    // and the plain file name `wstrName`, prefixed with the time; `pAddress` gets its address. 0 done,
    // 2 no valid date, 3 no downloads root or unsafe folder, 4 the file cannot be written, 5 unsafe or
    // too large.
    int32_t PublishFileData(const std::u16string& wstrHost, const std::u16string& wstrFolder,
                            const std::u16string& wstrName, const uint8_t* pData, int64_t llLength,
                            std::u16string* pAddress);
    // The root directories of the file transfer kinds (1 recordings, 2 software updates, 3 downloads);
    // "" leaves a kind without a root. Before the servers start.
    void SetFileTransferRoots(const std::u16string& wstrRecordings, const std::u16string& wstrUpdates,
                              const std::u16string& wstrDownloads);
    // Tests the storage below the recordings root and hands the state to SetStorageFreeSpaceState.
    void CheckStorageFunctionalState();
    static constexpr int64_t kMaxPublishedFileSize = 64LL * 1024 * 1024;  // bytes a published file may hold

  private:
    friend class CDeviceMessagingBridge;  // serves the device-side interface from the manager's state
    CManagerMemberPtr<CCaptureDeviceChannelsMap> m_pDeviceChannels;
    CManagerMemberPtr<CDeviceLocationsMap> m_pDeviceLocations;
    std::unique_ptr<CDeviceMessagingBridge> m_pDeviceBridge;
    CMutualExclusion m_mutexFileRoots;  // the three roots below
    std::u16string m_wstrRecordingsRoot;
    std::u16string m_wstrUpdatesRoot;
    std::u16string m_wstrDownloadsRoot;
    std::atomic<int64_t> m_llStorageTotalSize{0};

  private:
    void InitializeDeviceChannels();
    void ReleaseDeviceChannels();
    // Every second: each remote device's "Device Routing Statistics" to its monitors.
    void SendDeviceRoutingStatistics();
    // Removes `pContext` from every device it carries and tells the monitors of the devices that left.
    void LeaveDevicesOfConversation(CMessagingConnectionContext* pContext);
    // Sends `text` to the monitors that may see the device (`pChannel` null: by device id).
    int32_t SendTextToDeviceMonitors(const std::string& text, CCaptureDeviceChannel* pChannel, int32_t iDeviceId);
    // The device's records, from its local handler or its channel. False when neither exists.
    bool CopyDeviceRecords(int32_t iDeviceId, CCaptureDeviceConfiguration* pConfiguration,
                           CCaptureDeviceStatus* pStatus, CCaptureDeviceRules* pRules,
                           CCaptureDeviceStatusExtension* pExtension, std::vector<SFence>* pList, bool* pbLocal);
    bool CheckDeviceLogin(CCaptureDeviceChannel* pChannel, CMessagingConnectionContext* pContext);
    void SendCommandRejection(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    std::u16string GetFileRoot(int32_t iKind);

    // ----- Monitor identification, monitor messages and monitor channels (messages/Monitor*.cpp) -----
  public:
    // Binds the user of `identification` to the conversation: adds the identity to the conversation's
    // monitor channel, or creates the channel, gives it a monitor id in the monitor channels map, tells
    // a messaging peer its id ("Set Monitor ID") and binds it. Sets the display name to the user name.
    // Checks nothing: the callers have decided (HandleMonitorIdentification, a session cookie, a
    // digest login). False, nothing bound, without a context, after ReleaseAllResources, and for the
    // logout identity ("logout" / its fixed password), which never logs anyone in. The thread that
    // delivers the request.
    bool AcceptMonitorUser(CMessagingConnectionContext* pContext, const CMonitorIdentification& identification);
    // Whether the user of `identification` may log in on the conversation, by its class (see
    // ClassifyConversation): an operator conversation passes; others by the access lists and profile.
    // Never logs the password. Any thread.
    bool CheckMonitorUserPassword(CMessagingConnectionContext* pContext,
                                  const CMonitorIdentification& identification);
    // The logout identity: user "logout" with its fixed password, compared exactly.
    static bool IsLogoutIdentity(const CMonitorIdentification& identification);
    // Admission of a mobile streaming application's device channel: true when already counted or when
    // the limit (negative: none) leaves room (the channel is then counted); otherwise logs "Capture
    // Device Rejection (mobile streamers limit reached)", sends the context the maintenance "Error"
    // "Device not allowed" and returns false. Polling threads.
    bool AllowStreamingAppConnection(CCaptureDeviceChannel* pChannel, CMessagingConnectionContext* pContext);
    void SetStreamingAppLimit(int32_t iLimit);
    int32_t GetStreamingAppCount() const;
    // A device channel that held an admission was removed: forgets the device and lowers the count.
    // Returns the admissions released (1 or 0).
    int32_t ReleaseStreamingAppDevice(int32_t iDeviceId);
    // The monitor channels map (null before Initialize and after the destructor started). Any thread.
    CMonitorChannelsMap* GetMonitorChannelsMap() const;
    // The monitor channel bound to the conversation, counted for `holder`; null when none.
    CMonitorChannel* GetContextMonitorChannel(CMessagingConnectionContext* pContext,
                                              CStickyPtr<CMonitorChannel>& holder);
    // The conversation's relay flag (the messages-enabled gate of device and monitor messages): true
    // from the conversation's start, changed by "Enable Media Messages". Any thread.
    bool IsContextRelayEnabled(CMessagingConnectionContext* pContext);
    void SetContextRelayEnabled(CMessagingConnectionContext* pContext, bool bEnabled);
    // The monitor id a relay server above this one gave this process on the conversation (0: none).
    int32_t GetContextRemoteMonitorId(CMessagingConnectionContext* pContext);
    // Whether the conversation reported "Ready" (its first "Ready" acts, later ones do not).
    bool IsContextReady(CMessagingConnectionContext* pContext);
    // Marks a conversation this process opened because a peer asked for it ("Start New Connections"):
    // it is judged as a remote conversation, never as the operator's.
    void MarkContextOpenedForPeer(CMessagingConnectionContext* pContext);
    // The access decisions' view of a conversation: its class and its monitor channel (counted for
    // `holder`). Any thread.
    SConversationAccess DescribeConversationAccess(CMessagingConnectionContext* pContext,
                                                   CStickyPtr<CMonitorChannel>& holder);
    // Acts on a monitor message read from the conversation (its attachment, if any, read whole) and
    // forwards it unless its type stops here. `pBuffer` (may be null) gives the raw type text for the
    // log of an undefined type. True when acted on or forwarded. The conversation's thread.
    bool HandleMonitorRecord(CMessagingConnectionContext* pContext, SMonitorMessage& message,
                             SMessageBuffer* pBuffer);
    // Whether a peer's "Request File Content" or "Publish File" may be served: the conversation must
    // carry a logged-in monitor (or be the operator's) whose file access level reaches the level of
    // the "Request File Content" permission; the directory and file name must be plain relative names
    // (no root, drive, "." or ".." component, no control character; '/' and '\\' both separate) under
    // the root of the message's file transfer category; sizes and offsets are capped. `*pReason` (may
    // be null) gets a short refusal text for the log. Never logs. The conversation's thread.
    bool IsFileRequestAllowed(CMessagingConnectionContext* pContext, const SMaintenanceMessage& message,
                              std::u16string* pReason);
    static constexpr int32_t kMaxFileRequestBytes = 16 * 1024 * 1024;  // one request's size and offset
    static constexpr size_t kMaxFileRequestPath = 1024;                 // characters of directory + name
    // Creates the monitor channels map and the per-conversation monitor state (Initialize); makes the
    // map read the current access profile again (LoadAccessFile, before the servers start); lets every
    // monitor leave (ReleaseAllResources).
    void InitializeMonitorChannels();
    void RebindMonitorChannels();
    void ReleaseMonitorChannels();
    // The monitor side of a conversation's end: its monitor channel leaves the map (its calls are ended)
    // and its monitor state is dropped.
    void ReleaseConversationMonitorState(CMessagingConnectionContext* pContext);

  private:
    void HandleMaintenanceReady(CMessagingConnectionContext* pContext, const SMaintenanceMessage& message);
    void HandleMaintenanceNodeAttributes(CMessagingConnectionContext* pContext,
                                         const SMaintenanceMessage& message);
    void HandleMaintenanceFileRequest(CMessagingConnectionContext* pContext, const SMaintenanceMessage& message);
    void HandleMaintenanceBinaryPacket(CMessagingConnectionContext* pContext,
                                       const SMaintenanceMessage& message);
    void LogFileRequestRefusal(CMessagingConnectionContext* pContext, const SMaintenanceMessage& message,
                               const std::u16string& wstrReason);

    // Once a second: monitors and monitor states of conversations that left the connection contexts
    // set without a termination report (a peer that closed before it was connected) are dropped.
    static void MonitorChannelsSweepTask(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2,
                                         bool* pbReschedule);
    void SweepMonitorChannels();

    struct SMonitorSide;
    std::shared_ptr<SMonitorSide> m_pMonitorSide;  // made by InitializeMonitorChannels

    // ----- HTTP logins and the manager's own pages (messages/Login*.cpp, messages/Pages*.cpp) -----
  public:
    // The user menu ("/user_menu"): the conversation's user (or "You are not logged in."), a Logout or
    // Login button and the devices the browser may see. A browser that may not see protected pages gets
    // the 401 challenge instead (false). No credentials are ever written into the page. Polling threads.
    bool SendUserMenuPage(CMessagingConnectionContext* pContext, bool bSendBody);
    // Whether a user is logged in on the conversation (a monitor channel with a user name that is not
    // logged out); the name goes to `*pwstrUser` when given. Any thread.
    bool IsBrowserLoggedIn(CMessagingConnectionContext* pContext, std::u16string* pwstrUser);
    // Whether the browser may see a protected page: a user is logged in, or the conversation's class
    // accepts unknown users (a local browser with loopback trust). Otherwise schedules the 401
    // challenge and returns false. Polling threads.
    bool AdmitBrowserToProtectedPage(CMessagingConnectionContext* pContext);
    // The answer to a posted login, once its delay has passed: checks the identity, and on success
    // makes a "usid" session and sends the success page with the cookie; otherwise the failure page.
    // The logout identity only logs out. Redirects are kept to addresses on this server. Scheduler.
    void AnswerPostedLogin(CMessagingConnectionContext* pContext, const std::string& strUser,
                           const std::string& strPassword, const std::string& strRedirect);
    // The scheme of the 401 challenge: Basic when a user is kept only as a password digest (it cannot
    // answer Digest), else Digest. Any thread.
    int32_t ChallengeScheme();
    // The icon file served as "/favicon.ico" ("" or an unreadable file: the built-in icon). Set before
    // StartServers; read by the polling threads.
    void SetIconFilePath(const std::u16string& wstrPath);
    // The id of the first local capture device (0: none). Any thread.
    int32_t GetFirstLocalDeviceId();

  private:
    std::u16string m_wstrIconFilePath;

    // ----- Push notifications (push/*.cpp) -----
  public:
    // The push clients (the push service's endpoint, its pinned certificate and the applications are
    // configured through them) and the push devices map; null before Initialize. Not counted.
    class CFCMClients* GetPushClients() const;
    class CFCMDevicesMap* GetPushDevicesMap() const;
    // Where the push registrations are kept ("" by default: nowhere). The file is read back at once
    // and the pings of its devices start. After Initialize; user-interface thread.
    void SetPushDevicesFile(const std::u16string& wstrPath);

  private:
    struct SPushState;
    struct SPushStateDeleter {
        void operator()(SPushState* pState) const;
    };
    // Creates the push clients and the push devices map (Initialize).
    void InitializePush();
    // The push clients disconnect every client (DisconnectEverything).
    void DisconnectPush();
    // Hands the logger to the push clients and the push devices map (SetLogger).
    void SetPushLogger(IXMLLogger* pLogger);
    // A conversation ended: the commands it queued for push devices go (HandleConnectionTermination).
    void HandlePushConnectionTermination(CMessagingConnectionContext* pContext);
    // Asks the device channels map to drop a channel that only the push entry kept; true when it did,
    // with the streaming-application admissions the channel held in `iStreamApps`.
    bool DropPushOnlyDeviceChannel(int32_t iDeviceId, int32_t& iStreamApps);
    // A command for a device that no conversation carries: when the device is registered for push,
    // the command is stored on it (with `pContext` as its callback) and the device is notified in
    // the name of the context's monitor. True when it was stored; false for a device unknown here.
    bool StoreCommandForPushDevice(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    // The device `iDeviceId` connected on `pContext`: the commands stored for it go there, in order.
    // Returns how many were sent.
    int32_t DeliverPendingPushCommands(int32_t iDeviceId, CMessagingConnectionContext* pContext);
    // The streaming-application limit (negative: none) that "set-device" respects.
    int32_t GetStreamingAppLimitForPush() const;

    std::unique_ptr<SPushState, SPushStateDeleter> m_pPush;

};
