#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "connection/HTTPRequestRouter.h"
#include "connection/MessagingConnectionContext.h"  // the automatic connection header needs it whole
#include "connection/MessagingProtocolManager.h"
#include "foundation/IScheduler.h"
#include "foundation/MemBlock.h"
#include "foundation/MutualExclusion.h"
#include "foundation/PointerIndex.h"
#include "foundation/Sticky.h"
#include "foundation/XMLLogger.h"
#include "media/MediaStreamServices.h"
#include "network/BinaryPacketSource.h"
#include "network/ConnectionInterfaces.h"
#include "network/PollingContext.h"
#include "network/RelayCoreServices.h"
#include "network/TransportInterfaces.h"
#include "records/CaptureDeviceStatusEntries.h"
#include "server/autoconnect/AutomaticConnection.h"
#include "server/channels/ServerClock.h"
#include "server/messages/LoginPacing.h"
#include "server/streaming/LiveViewers.h"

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
//   manager/     Lifecycle, Accessors, Servers, ConnectionEvents, Termination, Tasks, Time, Queries
//                (device queries answered from the media streams and upload agents),
//                LastDeviceRecords, Startup, HTTPRouter, MaintenanceMessages, SoftwareUpdates
//   packets/     datagram intake and the binary packet routes (PacketIntake, PacketRelay*), the packet
//                pool and reserved media map (ReservedMediaMap), the media streams' relay state
//                (PacketRelayState), tracker reports, file block and playback packets
//   messages/    device messages, device channels and commands (Device*), monitor identification,
//                channels and messages (Monitor*), node notices, HTTP logins and the manager's pages
//                (Login*, Pages*), social network requests (Social*), peer introductions
//   monitor/     the monitor behaviour base for local monitor handlers
//   streaming/   guests and the RTSP, RTMP and HTTP-FLV protocols, live viewers
//   pages/       the server's device, command, stream and locations pages
//   files/       recorders, file transfer agents, storage commands, media sections and publishing
//   channels/, collections/, autoconnect/   the member collections and the automatic connection
//   push/        the XMPP push client, push devices and the manager's push operations
// The media streams adapter (media/MediaStreamServices.h) and the sensors' clock seam
// (sensors/MessagingClock.h, answered by GetCurrentTime) are implemented above this layer.

class CAccessLists;
class CAccessProfile;
class CAutomaticConnection;
class CBinaryPacketsPool;
class CCaptureDeviceChannel;
class CCaptureDeviceChannelsMap;
class CCaptureDeviceConfiguration;
class CCaptureDeviceHandlersVector;
class CCaptureDeviceRules;
class CCaptureDeviceStatus;
class CCaptureDeviceStatusExtension;
class CConnectionContextsSet;
class CDeviceLocationsMap;
class CDeviceMessagingBridge;
class CEarthTime;
class INetworkTimeSource;
class CEventsHistory;
class CGuestMonitorChannel;
class CLocationsHistory;
class CManagementPollingThread;
class CMediaRecorderConfiguration;
class CMediaStream;
class CMediaStreamsMap;
class CMessagingConnectionContext;
struct SSocialNetwork1Parameters;
class CMonitorChannel;
struct SReservedPacketKey;
class CMonitorChannelsMap;
class CEventsIntakeGuard;
std::shared_ptr<CEventsIntakeGuard> MakeEventsIntakeGuard();  // server/messages/EventsIntakeGuard.h
class CMonitorHandlersVector;
class CMonitorIdentification;
class CNetworkProvidersMap;
class CSocketConnectionsProvider;
class CSoftwareUpdatesMap;
class ISoftwareUpdateReceiver;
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
struct SMediaStreamTarget;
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
                                     public IAutomaticConnectionHost,
                                     public IMediaRelayCore {
    // ===== manager/ (server/manager/*.cpp): life cycle, servers, events, tasks; state at the end =====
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

    // ----- Start-up helpers (manager/Startup.cpp) -----
    // Prepares the process-wide network layer once, before any manager starts: gives `pProvider` the
    // transport object factory and `pListener` (the socket traffic listener the polling threads wait
    // on), and installs the host address resolution in the resolver registry. Safe to call again.
    // User-interface thread.
    static void PrepareProcessNetworking(CSocketConnectionsProvider* pProvider,
                                         ISocketTrafficListener* pListener);
    // 0x06060000.
    static uint32_t GetProgramVersionNumber() { return kProgramVersionNumber; }

    // ----- Life cycle (manager/Lifecycle.cpp) -----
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
    // Marks the manager released, waits until no connection event is being handled any more (events
    // of its connections may come from any thread that polls the same traffic listener, or from a
    // name resolver; the events the calling thread is itself inside are not waited for), stops the
    // polling threads and waits for them to end (unless called on one of them: then it does not wait,
    // and the threads end after their current pass), disconnects everything, empties the collections
    // and aborts all tasks. Members stay allocated until the destructor. Idempotent. Any thread.
    void ReleaseAllResources();
    bool IsReleased() const { return m_bReleased.load(std::memory_order_acquire); }

    // ----- Settings (manager/Lifecycle.cpp) -----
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
    // Returns whether a file was loaded. After Initialize and SetLogger, before StartServers. The lists
    // and the profile are filled in place, so threads that already decide access (a local device's
    // events) see the old entries and settings or the new ones.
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

    // ----- Accessors and forwarders (manager/Accessors.cpp) -----
    IScheduler* GetScheduler() override;  // IPollingContext and IMessagingProtocolManager
    IScheduler* GetStorageScheduler();
    IScheduler* GetTaskScheduler() override;  // IBinaryPacketSource
    // Microseconds on the scheduler's clock. Any thread.
    int64_t GetCurrentTime();
    void PollScheduler();
    int32_t GetNumberOfPollingThreads();
    int32_t GetNumberOfFreePackets() override;
    int32_t GetNumberOfAvailablePackets();
    void AccumulateMediaCounters(uint32_t dwBytes, bool bFlagA, bool bFlagB, bool bFlagC) override;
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
    int32_t GetDefaultFileAccessLevel(CMessagingConnectionContext* pContext);
    bool IsDeviceAccessAllowed(int32_t iDeviceId, CMessagingConnectionContext* pContext,
                               int32_t iLevel) override;
    int32_t GetDeviceAccessLevel(int32_t iDeviceId, CMessagingConnectionContext* pContext) override;
    CNetworkProvidersMap* GetNetworkProvidersMap() const { return m_pNetworkProvidersMap.get(); }
    CConnectionContextsSet* GetConnectionContextsSet() const { return m_pConnectionContextsSet.get(); }
    CWebServerExtensions* GetWebServerExtensions() const { return m_pWebServerExtensions.get(); }
    CBinaryPacketsPool* GetBinaryPacketsPool() const { return m_pBinaryPacketsPool.get(); }
    // The listening TCP port (the one the system chose when 0 was asked), -1 without a server.
    int32_t GetListeningTCPPort();
    uint32_t GetUDPPort() const { return m_dwUDPPort; }

    // ----- Servers and the remote connection (manager/Servers.cpp) -----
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
    // The TCP server alone, as StartServers makes it, for a UDP port that another program holds: the
    // conversations over TCP and HTTP work, datagram conversations and packet streams do not (the
    // caller says so). False when the TCP server cannot start either. User-interface thread.
    bool StartServersWithoutDatagrams(INetworkConnectionsProvider* pProvider, const char* szLocalAddress,
                                      uint32_t dwTCPPort);
    // Whether a UDP listener of the servers is open: on the listen address StartServers was given, or,
    // for every interface, on at least one local address (a listener per address that finds its port
    // taken stays closed without making StartServers fail). Any thread.
    bool IsServingDatagrams();
    // The one address StartServers or StartServersWithoutDatagrams was narrowed to; empty (or
    // "0.0.0.0") when they listen on every address. Any thread.
    std::string GetServersAddress();
    // A line the status page ("/") shows under its table from now on (a part of the program that does
    // not work, and why). `wstrNotice` is shown to every client; `wstrDetail` (empty: the same), which
    // may name this machine's paths, only to administrators and local browsers. Any thread.
    void AddStatusNotice(const std::u16string& wstrNotice, const std::u16string& wstrDetail = u"");
    // Opens the conversation with a remote relay server: through the automatic connection when the
    // provider has local addresses (returns null: it makes its contexts itself), else directly.
    // Null after ReleaseAllResources. The caller gets no reference of its own.
    CMessagingConnectionContext* StartConnectionToServer(INetworkConnectionsProvider* pProvider,
                                                         const char* szServerAddress, uint32_t dwTCPPort,
                                                         uint32_t dwUDPPort, IConnectionProbe* pStateListener,
                                                         bool bStartConversation, int32_t iTransport,
                                                         const CMonitorIdentification* pIdentification);
    // The automatic connection setting every later StartConnectionToServer gives its automatic
    // connection as the keep-all flag: non-zero keeps a connection through every local address and
    // lets sends choose among them; 0 (the default) keeps only the newest of the best rank.
    // User-interface thread, before StartConnectionToServer.
    void SetAutomaticConnectionSetting(int32_t iSetting) { m_iAutomaticConnectionSetting = iSetting; }
    // Binds an automatic connection to the manager (its logger, the manager as host) and registers it
    // for the addresses of `pProvider`; an earlier one is dropped.
    void SetupAutomaticConnection(CAutomaticConnection* pConnection, INetworkConnectionsProvider* pProvider);
    // The automatic connection of the remote-server mode (counted for `holder`), or null.
    CAutomaticConnection* GetAutomaticConnection(CStickyPtr<CAutomaticConnection>& holder);
    // Drops the automatic connection made by StartConnectionToServer ("Local Server" again).
    void DropConnectionToServer();
    int32_t DisconnectRemoteClients();
    void ConnectPeers(CMessagingConnectionContext* pContextA, CMessagingConnectionContext* pContextB);

    // ----- Connection events (manager/ConnectionEvents.cpp, manager/Termination.cpp) -----
    int32_t ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost, const char* szRemoteAddress,
                                     uint32_t dwRemotePort, const char* szLocalAddress, uint32_t dwLocalPort,
                                     IInternetConnection* pConnection, int32_t iEvent,
                                     INetworkConnectionsProvider* pProvider) override;
    // Logs "Accepting connections paused" (level 3) with the system's error text and the pause.
    void HandleAcceptPaused(int32_t iSystemError, int32_t iPauseMs) override;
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

    // ----- Scheduled and periodic tasks (manager/Tasks.cpp, manager/Time.cpp) -----
    static void EverySecondTask(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2,
                                bool* pbReschedule);
    void DoEverySecondJobs();
    // The every-second jobs let go of a closed connection no conversation has within this many runs
    // (in the same run when its conversation ended in it).
    static constexpr int32_t kPrunePasses = 10;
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

    // ----- Device queries and utilities (manager/Queries.cpp) -----
    static const char16_t* GetChannelTypeName(int32_t iType);
    static const char16_t* GetCodecName(int32_t iCodec);
    int32_t GetNumberOfDeviceChannels(int32_t iDeviceId) override;
    bool GetNumberOfDeviceAudioVideoChannels(const CCaptureDeviceStatus& status, int32_t* piRecorded,
                                             int32_t* piLive);
    int32_t GetDeviceMaxVideoFrameRate(const CCaptureDeviceStatus& status);
    bool GetDeviceStreamsRateStatistics(const CCaptureDeviceStatus& status, uint32_t* pdwA, uint32_t* pdwB,
                                        uint32_t* pdwC, bool bReset);
    int32_t EstimatePacketRate(int32_t iDeviceId, int32_t iChannelType, int32_t iChannelIndex);
    // Expected packets per second from a device status (the rule EstimatePacketRate applies): video
    // bit rate / 8192 + frame rate of encoder 0; audio sample rate / 1024; a serial port by
    // EstimateSerialPacketRate with its baud rate and the status's MaxPacketSize as the divisor; 0 for
    // other types.
    static int32_t EstimatePacketRateFromStatus(const CCaptureDeviceStatus& status, int32_t iChannelType,
                                                int32_t iChannelIndex);
    // Packets per second of a serial port: rate / (8 x divisor), at least 10; 10 when the divisor is
    // not positive.
    static int32_t EstimateSerialPacketRate(int32_t iRate, int32_t iDivisor);
    bool GetCodec(int32_t iDeviceId, int32_t iChannelType, int32_t iChannelIndex, int32_t* piCodec0,
                  int32_t* piCodec1);
    bool CollectMediaStreamCounters(int32_t iDeviceId, int32_t iChannelType, int32_t iChannelIndex,
                                    int32_t* piA, int32_t* piB);
    // The key of a media packet of `iDeviceId` kept for resending: `llTime` on the local clock (a local
    // device's packets carry it; a remote device's time is mapped by its device channel's clock
    // offset, or taken as it is while the channel knows no offset), the packet index and the channel
    // index. False when the device is unknown (no local handler and no device channel).
    bool MakeMediaPacketKey(int32_t iDeviceId, int32_t iChannelIndex, uint32_t dwPacketIndex, int64_t llTime,
                            SMediaPacketKey* pKey);
    // The recording identifiers of (device, video channel, audio channel; manual ones only with
    // `bManual`), each -1 when none: this server's recorders (`piServer`); for a remote device the
    // servers it is reached through (`piChannel`, see FindChannelRecording) and the device's own status
    // (`piDevice`); for a local device `piDevice` is this server's. False when the device is unknown.
    bool GetMediaRecordingStatus(int32_t iDeviceId, int32_t iVideoChannel, int32_t iAudioChannel,
                                 bool bManual, int32_t* piServer, int32_t* piChannel, int32_t* piDevice);
    // The identifier of the recording of those channels that a server this process reaches the device
    // through reported ("Media Recording Status" on a conversation this process opened); -1 when none.
    int32_t FindChannelRecording(int32_t iDeviceId, int32_t iVideoChannel, int32_t iAudioChannel, bool bManual);
    bool GetLastDeviceListItemName(int32_t iDeviceId, int32_t iIndex, std::u16string* pName);
    bool ReduceSendLimit(bool bFlagA, bool bFlagB, bool bUnused);
    bool RestoreSendLimit(bool bFlagA, bool bFlagB, bool bUnused);
    void SetStorageFreeSpaceState(int32_t iState);
    int32_t GetStorageFreeSpaceState() const { return m_iStorageFreeSpaceState; }
    void DistributeDeviceStatus(const CCaptureDeviceStatus& status);
    void DistributeDeviceRules(const CCaptureDeviceRules& rules);
    // Reads `record` from the buffer's current element. True when it declares no attachment; false
    // for one that does (see the definition: no attachment bytes reach this path).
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
    // IMessagingProtocolManager: the manager's pool and scheduler for packet streams, and their window:
    // an eighth of the pool (at least 16 packets), so that one stream's sent or received packets never
    // hold the whole pool and the receive buffers and acknowledgements always find free packets.
    IBinaryPacketSource* GetBinaryPacketSource() override { return this; }
    // Whether new TLS sessions log their handshake messages (level 0); off by default.
    bool LogsTLSHandshakeData() override { return m_bLogTLSHandshakeData; }
    void SetLogTLSHandshakeData(bool bOn) { m_bLogTLSHandshakeData = bOn; }

    // ----- HTTP routers (manager/HTTPRouter.cpp) -----
    // The routers of the conversation's GET (and HEAD) and POST requests. The first request of a
    // conversation sends the "connected" notice to the local monitor handlers.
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
    void HandleRTSPRequest(CMessagingConnectionContext* pContext, int32_t eMethod, const char* szURL,
                           const char* szTransport) override;
    void HandleRTSPReply(CMessagingConnectionContext* pContext, int32_t iReplyCode,
                         const char* szTransport) override;
    std::u16string GetServerName() override;
    int64_t GetClockSeconds() override;
    std::vector<std::u16string> GetStatusNotices(CMessagingConnectionContext* pContext) override;
    // The thread report of "/queries/threadstacks" into `pBuffer` of `iSize` bytes; the length used.
    int32_t WriteThreadsStateReport(char* pBuffer, int32_t iSize);

  private:
    // Counts a routed HTTP request of the conversation; the first sends the "connected" notice.
    void NoteHTTPRequest(CMessagingConnectionContext* pContext);

    // ----- Maintenance messages (manager/MaintenanceMessages.cpp) -----
  public:
    void HandleMaintenanceMessage(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) override;
    bool HandleMaintenanceRecord(CMessagingConnectionContext* pContext, const SMaintenanceMessage& message);
    bool BuildApplicationIdentityMessage(CMessagingConnectionContext* pContext, std::string* pText) override;
    void SendRecordingStatusToMonitors();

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
    // Closes and forgets remembered connections that are closed and have no context any more: at once
    // when a conversation left the set in this pass (`bConversationLeft`), otherwise every
    // kPrunePasses calls (the every-second jobs).
    void PruneRememberedConnections(bool bConversationLeft);
    // Forgets the web extensions' context of every conversation that is no longer in the set.
    void ForgetEndedWebExtensionContexts();
    // Returns the memory that ended conversations gave back to the system once their churn settles
    // (the every-second jobs).
    void ReturnFreedMemoryAfterChurn();
    static constexpr uint64_t kTrimAfterEndedConversations = 256;  // ended since the last return
    static constexpr uint64_t kSettledEndsPerSecond = 32;  // … and fewer than this in the last second
    bool IsPollingThread() const;
    void LogServerStart(const char16_t* wszText, uint32_t dwPort, bool bResult);
    void SendTimeQueries();
    void ReadLocalTime(SDateTime* pTime);
    // Writes what the histories hold below the current folder, then points them at m_wstrDataRoot.
    void ConfigureHistories();
    class CConnectionEventScope;
    void WaitForConnectionEvents();
    void HandleMaintenanceReady(CMessagingConnectionContext* pContext, const SMaintenanceMessage& message);
    void HandleMaintenanceNodeAttributes(CMessagingConnectionContext* pContext,
                                         const SMaintenanceMessage& message);
    // "Set Connection Token": stored; a TCP conversation this side opened sends it from its datagram
    // side to the peer's UDP port, so that the peer's conversation gets that side.
    void HandleMaintenanceConnectionToken(CMessagingConnectionContext* pContext,
                                          const SMaintenanceMessage& message);
    // "Start New Connections" on a conversation this side opened: a datagram conversation to each
    // named address not already reached (at most 16), judged as remote; logged and ignored on an
    // accepted conversation.
    void HandleMaintenanceStartNewConnections(CMessagingConnectionContext* pContext,
                                              const SMaintenanceMessage& message);
    // Runs `update` on the conversation's peer description under its lock (made on first use).
    template <class TUpdate>
    void UpdateContextPeer(CMessagingConnectionContext* pContext, TUpdate update);
    void HandleMaintenanceFileRequest(CMessagingConnectionContext* pContext, const SMaintenanceMessage& message);
    void HandleMaintenanceBinaryPacket(CMessagingConnectionContext* pContext,
                                       const SMaintenanceMessage& message);

    // ----- Software updates: offered by this server, taken in from the server this program chose
    // (manager/SoftwareUpdates.cpp) -----

  public:
    // Offers the installers listed in `wstrFolder`'s manifest (records/SoftwareUpdatesManifest.h) to
    // peers whose "Node Attributes" report a lower version: enables the updates settings, makes the
    // folder their root and the folder of transfer kind 2 ("/SoftwareUpdates/" too), and fills the
    // updates map from the manifest. Each refused manifest line is logged at level 2 ("Software update
    // refused"). Returns the number of updates offered. Call after Initialize and SetLogger, before
    // the servers start.
    int32_t ConfigureSoftwareUpdates(const std::u16string& wstrFolder);
    // Registers the receiver that takes in updates offered by a server this program connected to
    // (counted; null unregisters). While one is registered, this side's "Node Attributes" say
    // "CanUpgradeSoftware". A download already running keeps the receiver it started with. Any thread.
    void SetSoftwareUpdateReceiver(ISoftwareUpdateReceiver* pReceiver);
    bool HasSoftwareUpdateReceiver() const;
    // The updates map (null before Initialize). Not counted.
    CSoftwareUpdatesMap* GetSoftwareUpdatesMap() const { return m_pSoftwareUpdatesMap.get(); }
    // True when `message` asks ("Request File Content", kind 2) for an installer this server offers:
    // updates enabled, empty directory, a name the updates map holds. Such requests need no login, as
    // the same files are open over HTTP. Any thread.
    bool IsOfferedSoftwareUpdateRequest(const SMaintenanceMessage& message) const;
    // At most this many offers are taken in over the manager's life (a server repeating its offer
    // cannot make this side keep ever more download records).
    static constexpr int32_t kMaxSoftwareUpdateOffers = 16;

  private:
    // Step one of the peer version check on a conversation this server accepted: when updates are
    // enabled and the peer can upgrade, offers it a newer installer ("Software Upgrade Available").
    // True when an offer went out. The conversation's thread.
    bool OfferSoftwareUpdate(CMessagingConnectionContext* pContext);
    // "Software Upgrade Available": taken only on a conversation this side opened, with a registered
    // receiver; the receiver's writer gets the installer through a download of kind 2.
    void HandleMaintenanceSoftwareUpgradeAvailable(CMessagingConnectionContext* pContext,
                                                   const SMaintenanceMessage& message);

    // ----- Last device records (manager/LastDeviceRecords.cpp) -----
  public:
    bool GetLastDeviceConfiguration(int32_t iDeviceId, CCaptureDeviceConfiguration* pConfiguration);
    bool GetLastDeviceStatus(int32_t iDeviceId, CCaptureDeviceStatus* pStatus);
    bool GetLastDeviceStatusExtension(int32_t iDeviceId, CCaptureDeviceStatusExtension* pExtension);
    bool GetLastDeviceRules(int32_t iDeviceId, CCaptureDeviceRules* pRules);
    bool GetLastDeviceName(int32_t iDeviceId, std::u16string* pName);
    bool QueryLastDeviceRecords(int32_t iDeviceId) {
        (void)iDeviceId;
        return false;
    }

    // ===== packets/ (server/packets/*.cpp): intake, relay, pool, trackers; state at the end =====

    // ----- Binary packet path (packets/*.cpp) -----
  public:
    int32_t ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                          const char* szSenderAddress, uint32_t dwSenderPort, const void* pData,
                          int32_t iLength, IReturnablePacket* pPacket) override;
    IReturnablePacket* AllocatePacketBuffer(void** ppData, int32_t* piSize) override;
    // A pool packet in status Lock with type `dwType`. When the pool is empty, an idle reserved media
    // packet is taken back from its stream instead (ReclaimReservedPacket); null when none can be had
    // ("Binary packet allocation failure"). Any thread, also one inside a stream: it never waits for a
    // stream or the streams map.
    SBinaryPacketFields* AllocateBinaryPacket(uint32_t dwType) override;
    // `iCount` packets at once into `ppOut`, the pool's first, then reserved media packets beyond the
    // reserve margin; never a partial set (false, nothing kept). Any thread, as AllocateBinaryPacket.
    bool AllocateMultipleBinaryPackets(int32_t iCount, SBinaryPacketFields** ppOut, uint32_t dwType) override;
    void ReturnPacketToPool(SBinaryPacketFields* pPacket);
    // IMessagingProtocolManager: a packet read from a conversation (packets/PacketIntake.cpp).
    bool ProcessContextPacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                              bool& bReturnToPool) override;
    // A datagram that is not a binary packet: when it is tracker text, handles it as a report of the
    // sender's tracker conversation (made on its first report) and returns true; false when the bytes
    // are not tracker text (nothing done). Polling thread.
    bool HandleTrackerPacket(IPacketsReceiver* pReceiver, const char* szSenderAddress, uint32_t dwSenderPort,
                             const void* pData, int32_t iLength);
    // Whether playback data may go to the monitor now: false for mode 0 or no id; true for mode 1 (a
    // local monitor handler); for mode 2 only when the monitor channel exists and its conversation can
    // take file data now. Any thread.
    bool IsMonitorAllowedForPlayback(const int32_t* piMonitorId, int32_t iMode);
    // Playback packets (video, audio, end of stream) and playback location lists to the monitor first
    // in `info`'s monitor list: mode 1, the local monitor handler of that id (its position from 1);
    // mode 2, the monitor channel of that id, the packet rebuilt from `info` without that first id
    // and kept (`bReturnToPool` cleared) until its send completes. False, the packet left to the
    // caller (`bReturnToPool` true), when there is no mode, no list or no such monitor. The
    // delivering thread.
    bool SendPlaybackPacket(const struct SPlaybackPacketInfo& info, int32_t iMode, SBinaryPacketFields* pPacket,
                            bool& bReturnToPool);
    bool SendPlaybackList(const struct SPlaybackLocationInfo& info, int32_t iMode, SBinaryPacketFields* pPacket,
                          bool& bReturnToPool);
    bool DistributeDevicePacketToRelevantMonitors(int32_t iDeviceId, SBinaryPacketFields* pPacket,
                                                  int32_t iPermission, bool bCopy);
    bool SendDevicePacketToMonitors(SBinaryPacketFields* pPacket, CMediaStream* pStream);
    // Type 66 to the first monitor of the packet's list (see above). `bReturnToPool` is cleared in the
    // same step that hands the packet to a monitor's send, which gives it back when it completes; while
    // it stays set the caller still owns the packet (a local handler read it during the call, or no
    // monitor took it). Thread-safe against monitors joining and leaving meanwhile.
    bool SendDevicePacketToMonitors(SBinaryPacketFields* pPacket, bool& bReturnToPool);
    // One pending send of `pPacket` to the monitor of `pChannel` (the channel completes it when it
    // refuses the packet). A refusal is counted by every local device handler (CountIncomingPacket:
    // their rate adaptation sees monitors that cannot take what they send). Returns whether the
    // channel took the packet. The delivering thread.
    bool SendDevicePacketToMonitor(CMonitorChannel* pChannel, SBinaryPacketFields* pPacket);
    void DistributeStreamRelatedDeviceMedia(CMediaStream* pStream, const SMediaPacketInfo& info,
                                            SBinaryPacketFields* pPacket,
                                            SMediaStreamStatistics& statistics) override;
    bool StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields* pPacket) override;
    void FreeDeviceMediaPacketFromReservedMap(const SMediaPacketInfo& info) override;
    void RemoveAllDeviceMediaPacketsFromReservedMap(int32_t iDeviceId);
    int32_t GetDeviceWorstReceiverQueue(int32_t iDeviceId);
    // Reads a stream source name ("device_12_camera_1_tcp": items "device_", "camera_", "mic_" with
    // their numbers, "no_multicast", "tcp", "udp", joined by "_") into `*pSource`, whose defaults the
    // caller set. False when any part of the text is not understood (fields read so far stay set).
    // Any thread.
    static bool ParseStreamSourceIdentifier(const char* szIdentifier, int32_t iLength,
                                            struct SStreamSource* pSource);
    // The deferred write of a file block (the file block task): the download agent the packet names
    // writes it, and is closed when its file is whole. False when no agent has that id. The packet
    // stays the caller's.
    bool SaveDeferredFileBlock(SBinaryPacketFields* pPacket);
    // A built pool packet of a local device (its new encoder values, ...), owned by the manager from
    // here on: the local monitor handlers get the device's current status first, then the packet goes
    // to the monitors that may see it and back to the pool when its sends complete (at once when none
    // takes it). False when there is no packet. Any thread that holds no stream lock.
    bool DistributeLocalDevicePacket(SBinaryPacketFields* pPacket);
    // Sends a request packet (media to a device: audio, video or serial port out) to device
    // `iDeviceId`; the packet is its own completion handler and goes back to the pool when the send
    // completes. A local device gets it directly (completed at once with 0); a remote one on its least
    // loaded conversation; without a device, conversation or send it is completed with -1 at once.
    // Returns true (the packet is the route's) unless there is no packet. The intake's thread.
    bool RouteDeviceRequest(int32_t iDeviceId, SBinaryPacketFields* pRequest);
    uint32_t GetPacketStreamWindow() override;
    // The server as an RTSP client pushing a stream for recording: "SETUP <url>/trackID=<n>" with the
    // interleaved (transport 1) or UDP (transport 2, client ports 12655-12656) record transport, and
    // "RECORD <url>", each with the context's next CSeq and its session. False, nothing sent, for
    // another transport or a URL with blanks or control bytes; else whether the request was sent.
    // The conversation's thread.
    bool SendRTSPRecordSetup(CMessagingConnectionContext* pContext, const std::string& strStreamURL,
                             int32_t iTransport, int32_t iTrackId);
    bool SendRTSPRecord(CMessagingConnectionContext* pContext, const std::string& strStreamURL);

    // ----- Binary packet relay (packets/PacketRelay*.cpp, packets/PacketIntake*.cpp) -----
    // The live media streams, one per device channel; created by Initialize, emptied by
    // ReleaseAllResources, deleted by the destructor. Null before Initialize. Any thread.
    CMediaStreamsMap* GetMediaStreamsMap() const;
    // IMediaRelayCore in the streams' terms (the manager's own overloads take the key's parts).
    bool GetCodec(const SMediaStreamKey& key, int32_t* pCodec0, int32_t* pCodec1) override;
    int32_t EstimatePacketRate(const SMediaStreamKey& key) override;
    // The device channels as the streams map uses them (a device's default connection). Valid while
    // the manager lives.
    IMediaDeviceChannels* GetMediaDeviceChannels();
    // The conversation as a media stream sees it (packet source, resend target), counted for
    // `holder`; null for a null context.
    IMediaConnection* GetMediaConnection(CMessagingConnectionContext* pContext,
                                         CStickyPtr<IMediaConnection>& holder);

    // Gives every reserved packet that is not being sent back to the pool (its stream forgets it);
    // reserved packets still being sent leave the map and go back when their last send completes.
    // Packets that other holders have in hand are never taken. Returns the packets given back.
    int32_t ResetLostPackets();
    // Reserved media packets now (tests and the status page). Any thread.
    int32_t GetReservedPacketCount();
    // Media packets not sent to a monitor conversation because its output was full, since start.
    int64_t GetDroppedMonitorMediaCount() const;
    // How long a monitor conversation may refuse every media packet before it is disconnected
    // (microseconds; default 10 s).
    void SetStuckMonitorLimit(int64_t llMicroseconds);
    // The type-41 resend task's work (TaskToResendMissingPackets): the packet goes back to the pool
    // in every case.
    void RunResendMissingPackets(SBinaryPacketFields* pRequest, uint32_t dwContextId);

  private:
    // The routes of ProcessPacket after the parse (packet-stream control, the older datagram session)
    // and the answer to context-less datagrams. Each returns whether it handled the packet.
    // A stream control packet of the conversation `pContext` (locked by the caller), which a server-side
    // conversation that ends with it leaves the set for. Clears `bReturnToPool` when the stream keeps it.
    void HandleStreamControlPacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                                   bool& bReturnToPool);
    bool ProcessStreamPacket(IPacketsReceiver* pReceiver, const char* szSenderAddress, uint32_t dwSenderPort,
                             CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                             bool& bReturnToPool);
    bool ProcessLegacyPacket(IPacketsReceiver* pReceiver, const char* szSenderAddress, uint32_t dwSenderPort,
                             CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                             bool& bReturnToPool);
    bool RejectInvalidContextPacket(IPacketsReceiver* pReceiver, const char* szSenderAddress,
                                    uint32_t dwSenderPort, uint32_t dwType, uint32_t dwLength);
    // A type-18 packet of a datagram session (server/packets/PacketIntake.cpp): opens a session (flag
    // 0x1; a new conversation, or a restart of the sender's), ends it (0x2 end, 0x10 reset) or hands
    // it to the conversation's message packets. A context-less packet without the open flag is
    // refused (never a reset). Intake thread; `pContext` (may be null) locked by the caller.
    void ProcessDatagramSessionPacket(IPacketsReceiver* pReceiver, const char* szSenderAddress,
                                      uint32_t dwSenderPort, CMessagingConnectionContext* pContext,
                                      SBinaryPacketFields* pPacket);
    // A new server-side conversation over datagrams with the sender, answered from `pReceiver`'s
    // socket, opened by the packet of serial `dwOpenSerial`, added to the connections set and logged
    // with `wszEvent`. The serial is set before the set holds it, so another polling thread handling a
    // copy of the opening packet finds the session as opened. When another polling thread started the
    // sender's session meanwhile (a copy of the same packet), that session is given instead. Either
    // way the conversation is not locked. Null when it cannot start.
    CMessagingConnectionContext* StartDatagramSession(IPacketsReceiver* pReceiver, const char* szSenderAddress,
                                                      uint32_t dwSenderPort, uint32_t dwOpenSerial,
                                                      const char16_t* wszEvent,
                                                      CStickyPtr<CMessagingConnectionContext>& holder);
    // The live conversation over datagrams with the sender on `pReceiver`'s socket, stored counted in
    // `holder`; null when none. Under m_mutexDatagramStarts, so that of two polling threads handling
    // copies of one opening packet only the first starts a session.
    CMessagingConnectionContext* FindStartedDatagramSession(IPacketsReceiver* pReceiver,
                                                            const char* szSenderAddress, uint32_t dwSenderPort,
                                                            CStickyPtr<CMessagingConnectionContext>& holder);
    // Counts a datagram session a peer opens among those awaiting a login (CPendingSessions). When
    // it took the place of another address's session, that one is ended (EndDisplacedSession). When
    // the limits refuse it, its context is released and false returned. The first refusal and the
    // first taken place of a flood are logged ("Packet session refused (too many awaiting login)",
    // "Packet session ended for a new one (too many awaiting login)"). No conversation lock held.
    bool AdmitDatagramSession(CMessagingConnectionContext* pContext, const char* szSenderAddress,
                              uint32_t dwSenderPort);
    // Ends a session awaiting a login whose place a new one took, unless it logged in meanwhile.
    void EndDisplacedSession(CMessagingConnectionContext* pContext);
    // Media types 1, 2, 39, 42, 52, 63 from a device's conversation.
    void HandleBinaryMediaPacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                                 bool& bReturnToPool);
    // A device report after its device check: kept, told to the monitors allowed `iPermission`.
    void KeepAndDistributeDeviceReport(SBinaryPacketFields* pPacket, int32_t iPermission, bool& bReturnToPool);
    // Type 65: to the device named by the packet; false only when it could not be rebuilt.
    bool SendPacketToDevice(SBinaryPacketFields* pPacket);
    // Sends `pPacket` to the monitor-channel targets of a stream (in the stream's index order); every
    // pending send it starts is completed exactly once.
    void DistributeMediaToMonitorTargets(const SMediaStreamStatistics& statistics, SBinaryPacketFields* pPacket,
                                         int32_t iDeviceId);
    // A send to monitor `iMonitorId` was refused (its output is full) or taken: tracks the episode of
    // refusals, logs its start once, and disconnects the conversation when it lasts too long.
    void NoteMonitorSend(int32_t iMonitorId, CMonitorChannel* pChannel, bool bTaken);
    // Scheduled (delay 0) by NoteMonitorSend: ends the conversation `context2` (an id) on the
    // scheduler's thread, where no stream lock is held.
    static void DisconnectStuckMonitorTask(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2,
                                           bool* pbReschedule);
    // The pool is short: takes the oldest reserved media packet that no send holds and whose stream
    // has delivered it, and makes that stream forget it. Never waits for a stream or the streams map
    // (callers may hold a stream's lock). The packet in status Lock, fields reset; null when none.
    SBinaryPacketFields* ReclaimReservedPacket();
    // Under the pool lock: erases the reserved entry `key` when it still holds `pPacket`, idle
    // (status Reserved, no pending send), and sets the packet to Lock. False when it changed.
    bool TakeReservedEntry(const struct SReservedPacketKey& key, SBinaryPacketFields* pPacket);
    // The reserved-map key of a media packet (MakeMediaPacketKey, plus its device and channel type);
    // false when the packet carries no media or its device is unknown.
    bool MakeReservedKey(const SMediaPacketInfo& info, struct SReservedPacketKey* pKey);
    // Pool lock held: every reserved entry leaves the map (see ResetLostPackets). The packets to give
    // back and the stream indexes to forget are listed for the caller to act on after the lock.
    int32_t TakeAllReservedLocked(std::vector<SBinaryPacketFields*>& giveBack, int32_t iDeviceId, bool bAll);
    // Forgets the kept index of a reclaimed packet in its stream (no lock held); `bForUse`: the packet
    // is taken for another use (logged "Using saved packet"), not let go with its device.
    void RemoveReclaimedFromStream(SBinaryPacketFields* pPacket, bool bForUse);

    struct SPacketRelayState;
    struct SPacketRelayStateDeleter {
        void operator()(SPacketRelayState* pState) const;
    };
    // Creates the media streams map and the relay state (Initialize); releases every stream and
    // every reserved packet (ReleaseAllResources).
    void InitializePacketRelay();
    void ReleasePacketRelay();

    // ----- Tracker reports, file blocks and playback packets, stream sources (packets/Tracker*.cpp,
    // packets/FileBlock*.cpp, packets/PlaybackPackets*.cpp, packets/StreamSource*.cpp) -----

  public:
    // The application's lookup of trackers by IMEI (not counted: it must outlive the manager's
    // servers; null, the default, refuses every tracker). Before StartServers.
    void SetTrackerInformationRetriever(class ITrackerInformationRetriever* pRetriever);
    // The number of trackers that may be listed at once: 0 (the default) admits none, negative no
    // limit. Any thread.
    void SetMobileStreamersLimit(int32_t iLimit);
    int32_t GetMobileStreamersCount() const { return m_iTrackerCount.load(); }
    // Tracker texts refused on tracker conversations and datagrams since the start. Any thread.
    int64_t GetRefusedTrackerTexts() const;
    // A tracker's report, from its conversation (TCP: the reading thread with the conversation lock
    // held; datagrams: the polling thread). `pContext` null makes (or finds) the sender's tracker
    // datagram conversation on `pReceiver`. Identifies the tracker through the retriever, lists its
    // device (one channel per device id, admitted under the mobile streamers limit) and distributes
    // the report as location, count, battery and signal packets taken from the pool. Refusals are
    // logged at level 2; nothing is answered.
    void HandleTrackerPacket(IPacketsReceiver* pReceiver, uint32_t dwCommandContextId, const char* szSenderAddress,
                             uint32_t dwSenderPort, CMessagingConnectionContext* pContext,
                             const struct STrackerMessage& message);
    // IMessagingProtocolManager: the reports and the refused texts of tracker conversations.
    void HandleTrackerMessage(CMessagingConnectionContext* pContext, const STrackerMessage& message) override;
    void CountRefusedTrackerText(CMessagingConnectionContext* pContext) override;

    // The file transfer agents the file block packets are routed to (not counted; null, the default,
    // drops every block addressed to the server). Before StartServers.
    void SetFileBlockAgents(class IFileBlockAgents* pAgents);
    // The file block routes of ProcessContextPacket: types 14, 15, 22, 23 and 24 (node and device
    // file blocks, close and end). Returns whether the type is one of them (handled: also when the
    // packet was dropped); `bReturnToPool` is cleared when the packet was kept. Blocks whose CRC-32
    // does not match their payload are logged and dropped. The conversation's reading thread.
    bool HandleFileBlockPacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                               bool& bReturnToPool);
    // File blocks refused for a CRC mismatch since the start. Any thread.
    int64_t GetCorruptFileBlocks() const;

  private:
    struct STrackerState;
    struct STrackerStateDeleter {
        void operator()(STrackerState* pState) const;
    };
    // Creates and drops the state of this block (Initialize, ReleaseAllResources).
    void InitializeTrackerPackets();
    void ReleaseTrackerPackets();
    // The sender's tracker datagram conversation, made on first need (counted for `holder`).
    CMessagingConnectionContext* FindOrAddTrackerDatagramContext(IPacketsReceiver* pReceiver,
                                                                 const char* szSenderAddress,
                                                                 uint32_t dwSenderPort,
                                                                 CStickyPtr<CMessagingConnectionContext>& holder);
    // Lists the tracker's device with the conversation; false when refused (logged).
    bool AdmitTrackerDevice(int32_t iDeviceId, class IHasCaptureDeviceInformation* pInformation,
                            CMessagingConnectionContext* pContext);
    // Builds the report's packets from the pool and distributes them.
    void DistributeTrackerReport(int32_t iDeviceId, const STrackerMessage& message);
    // Node file block (14) and device file block (15) into a download agent of the server.
    bool HandleNodeFileBlock(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket);
    bool HandleDeviceFileBlockToServer(SBinaryPacketFields* pPacket);
    // Device file packets (15, 22, 23) with a monitor list: to the first monitor.
    bool ForwardDeviceFilePacketToMonitor(SBinaryPacketFields* pPacket, bool& bReturnToPool);
    bool CheckFileBlockCRC(const SBinaryPacketFields* pPacket, const char16_t* wszFailure);

    // ----- Packet pool settings (packets/PacketPoolSettings.cpp) -----
  public:
    static constexpr int32_t kMinimumPacketPoolSize = 64;       // below this the relay starves at once
    static constexpr int32_t kMaximumPacketPoolSize = 65536;    // 1600 bytes each: about 100 MB at most
    // Sets the number of binary packets of the pool, which is also the capacity of the reserved media
    // map and the packet-stream window (default 2048). Takes effect at Initialize: false, nothing
    // changed, when the pool already exists or the size is outside the bounds above. Start-up thread.
    bool SetPacketPoolSize(int32_t iSize);
    int32_t GetPacketPoolSize() const { return m_iPacketPoolSize; }
    // Sets the reserve margin of a multi-packet allocation (default 0): reserved media packets are
    // reclaimed for it only when free plus reserved packets exceed the count asked for by more than
    // the larger of the margin and 1. Negative values count as 0. Any thread.
    void SetMultiplePacketsReserveMargin(int32_t iMargin);
    int32_t GetMultiplePacketsReserveMargin() const;
    static constexpr int64_t kDefaultDepartedPacketsHoldUs = 60'000'000;  // a minute to come back
    // How long the reserved media packets of a device that left (its last conversation closed) are
    // kept for its return (microseconds; default one minute; negative counts as 0). Its streams stay;
    // when it has not come back by then the every-second jobs give its reserved packets back to the
    // pool. Any thread.
    void SetDepartedDevicePacketsHold(int64_t llMicroseconds);
    // Remembers that `iDeviceId` left now (LeaveDevicesOfConversation). Any thread.
    void NoteDeviceDeparture(int32_t iDeviceId);
    // Every second: frees the reserved packets of every device that left longer ago than the hold and
    // has not come back. Returns how many devices' packets were freed.
    int32_t FreeDepartedDevicesPackets();

    // ----- Packet stream sessions and connection tokens (packets/PacketIntake.cpp,
    // packets/PacketStreamConnection.cpp) -----
    // Whether a peer may open a datagram session without a secure layer (type 18 with the open flag);
    // on by default. Any thread.
    void SetAcceptUnsecuredPacketSessions(bool bAccept);
    bool AcceptsUnsecuredPacketSessions() const;

  private:
    // A client start (type 47) of an unknown sender: a new server-side conversation over a packet
    // stream answered from `pReceiver`'s socket, added to the connections set ("Binary Packet Stream
    // Session Beginning"), which then takes the packet. Clears `bReturnToPool` when the stream keeps
    // it. Nothing happens when the conversation cannot start. Intake thread.
    void StartPacketStreamSession(IPacketsReceiver* pReceiver, const char* szSenderAddress,
                                  uint32_t dwSenderPort, SBinaryPacketFields* pPacket, bool& bReturnToPool);
    // A connection-token packet (type 10): the conversation the token names gets its datagram side at
    // the sender (server side), which a datagram conversation of the same endpoint leaves to it; the
    // server side answers with the token. Logged as the token is accepted or refused. Intake thread;
    // `pDatagramContext` (may be null) is the endpoint's conversation, locked by the caller.
    void ProcessConnectionTokenPacket(IPacketsReceiver* pReceiver, const char* szSenderAddress,
                                      uint32_t dwSenderPort, CMessagingConnectionContext* pDatagramContext,
                                      SBinaryPacketFields* pPacket);
    // The conversation to a server over datagrams (StartConnectionToServer with a transport other than
    // TCP): transport 0 runs it over a packet stream, others as message packets. Null when packet
    // sending cannot be prepared.
    CMessagingConnectionContext* StartDatagramConnectionToServer(
        INetworkConnectionsProvider* pProvider, const char* szServerAddress, uint32_t dwUDPPort,
        IConnectionProbe* pStateListener, bool bStartConversation, int32_t iTransport,
        const CMonitorIdentification* pIdentification);

    // ----- Playback packets from devices, stream distribution and pool dump (packets/PlaybackIntake.cpp,
    // packets/PacketRelayFlags.cpp) -----

  public:
    // Whether a media stream hands each packet it delivers in sequence to the local monitor handlers
    // and the guest monitors (on, the default), or the intake does so as each packet arrives (off).
    // Monitor channels always get media in the stream's sequence. Any thread.
    void SetStreamDistribution(bool bOn);
    bool IsStreamDistributionOn() const { return m_bStreamDistribution.load(std::memory_order_acquire); }
    // Arms the one-shot pool dump: the next time a datagram finds the packet pool exhausted, every pool
    // slot is logged (type and status) once, and the dump is disarmed. Any thread.
    void RequestPacketPoolDump();
    bool IsPacketPoolDumpRequested() const { return m_bPacketPoolDump.load(std::memory_order_acquire); }

  private:
    // A playback packet (types 6, 7, 38) or playback location list (type 32) read from a device's
    // conversation: from the device itself (its id on this conversation) to the local monitor handler
    // first in its list (mode 1); carrying the conversation's own id, to the monitor channel first in
    // its list (mode 2). Any other is dropped (`bReturnToPool` stays set). The conversation's thread.
    void RouteDevicePlaybackPacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                                   bool& bReturnToPool);
    // With stream distribution off: tells the local monitor handlers and the guests of `pStream` of a
    // media packet as it arrives. Does nothing with it on. The intake's thread, stream lock not held.
    void DistributeArrivedMedia(CMediaStream* pStream, const SMediaPacketInfo& info,
                                SBinaryPacketFields* pPacket);
    // When the one-shot pool dump is armed: disarms it and logs every pool slot. Any thread.
    void DumpPacketPoolIfRequested();

    // ===== messages/ (server/messages/*.cpp): devices, monitors, logins, social; state at the end =====

    // ----- Device and monitor messages (messages/*.cpp) -----
  public:
    void HandleCaptureDeviceConfigMessage(CMessagingConnectionContext* pContext,
                                          SMessageBuffer* pBuffer) override;
    // A large configuration's login decided from its start: the address's login turn, the device id
    // and its password, refused and logged as HandleCaptureDeviceConfigMessage refuses them.
    bool AdmitDeviceLoginStart(CMessagingConnectionContext* pContext, const std::string& strStart) override;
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
    // The identification of an accepted messaging (XML or binary) conversation, paced: decided at once
    // when neither the conversation (1 s after its last failure) nor its address (CLoginPacing) has to
    // wait, else held (replacing one already held) and decided by a scheduler task when they may;
    // never waits on the calling thread. A refusal counts for both. Conversation lock held.
    void PaceMessagingLogin(CMessagingConnectionContext* pContext, const CMonitorIdentification& identification);
    // An HTTP request's login (its Authorization header, query parameters, posted form or HTTP-FLV
    // "up" value) at the pace CLoginPacing allows the conversation's address: `decide` runs when the
    // address's turn has come, and a refusal (false) counts for the address; when it has not, `decide`
    // does not run and the login is refused undecided (false), so parallel conversations of one address
    // get no more decisions than one. (Each request already waits for its own answer: a refusal is
    // answered after a second.)
    bool DecidePacedLogin(CMessagingConnectionContext* pContext, const std::function<bool()>& decide);
    // A device's login over a messaging conversation, paced per address: true when the conversation's
    // address may have one decided now (its turn is then taken); CountLoginFailure counts a refusal for
    // the address. (A device waits for no answer, so a conversation is not held back on its own.)
    bool TakeLoginTurn(CMessagingConnectionContext* pContext);
    void CountLoginFailure(CMessagingConnectionContext* pContext);
    bool HandleCookieMonitorIdentification(CMessagingConnectionContext* pContext,
                                           const std::string& strSessionId);
    // The WebSocket pages' identification: HandleCookieMonitorIdentification.
    bool IdentifyMonitorByCookie(CMessagingConnectionContext* pContext, const std::string& strCookie) override {
        return HandleCookieMonitorIdentification(pContext, strCookie);
    }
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
    // Tells the local monitor handlers that a peer's conversation became ready (type 10 "Node
    // Connection") or ended (11); the fields it fills are listed in NodeConnectionNotices.cpp, the node
    // flags in Control as the bits below. False when the peer's address is nowhere known.
    static constexpr int32_t kNodeFlagRecordableStorage = 0x1;  // its "Ready" said HasRecordableStorage
    static constexpr int32_t kNodeFlagDownloadsFolder = 0x2;    // its "Ready" said HasDownloadsFolder
    bool SendNetworkConnectionNotificationToMonitorHandlers(CMessagingConnectionContext* pContext,
                                                            bool bConnected);
    bool SendCommandToDevice(SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    bool SendCommandToDeviceFromComponent(SCaptureDeviceCommand& command, bool bFlag);
    bool BuildConnectionMessages(CMessagingConnectionContext* pContext,
                                 std::vector<std::string>* pTexts) override;
    bool BuildConnectionMessagesForDevice(int32_t iDeviceId, std::vector<std::string>* pTexts,
                                          CMessagingConnectionContext* pContext) override;
    bool HandleSocialNetwork1WebReply(uintptr_t serviceContext, const uint8_t* pData, int32_t iLength,
                                      void* pParameters);
    bool SendSocialNetwork1WebRequest(uintptr_t serviceContext, void* pParameters);
    // Announces a live broadcast of the local capture device to the social-network service at
    // `szHost`:`dwPort` (messages/SocialNetworkManager.cpp): opens a web-request conversation (format 6)
    // through `pProvider` that writes the request once connected (SendWebRequest) and hands the reply
    // to HandleSocialNetwork1WebReply (HandleWebReply). The parameters are copied; an empty service
    // host becomes `szHost` (with ":port" unless the port is 80). The conversation reconnects like any
    // client conversation and sends its request again on each new connection. False (logged) when the
    // manager is released or the conversation cannot be started. Any thread.
    bool StartSocialNetworkBroadcast(INetworkConnectionsProvider* pProvider, const char* szHost, uint32_t dwPort,
                                     const SSocialNetwork1Parameters& parameters);
    // IHTTPRequestRouter: the request of a web-request conversation this manager opened.
    bool SendWebRequest(CMessagingConnectionContext* pContext, uintptr_t requestContext) override;
    bool VerifyFileCommandPermission(int32_t iDeviceId, int32_t iPermission,
                                     CMessagingConnectionContext* pContext);
    std::u16string GetFileTransferFolder(int32_t iPurpose);
    void SendDeviceConnectionMessagesToMonitor(CMessagingConnectionContext* pContext);
    void HandleWebReply(CMessagingConnectionContext* pContext, uintptr_t requestContext, const uint8_t* pBody,
                        int32_t iLength) override;
    bool ExecutePublishFile(CMessagingConnectionContext* pContext, const SMaintenanceMessage& message);
    // Lets the conversation carry messages as long as a published file when its peer's file level
    // allows publishing (after a login); other conversations keep the ordinary message cap.
    void AllowPublishingMessages(CMessagingConnectionContext* pContext);

    // ----- Device messages and device channels (messages/Device*.cpp) -----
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
    // The local part of a device event: event history (unless `bRecord` is false), local monitor
    // handlers.
    void AcceptCaptureDeviceEvent(const SCaptureDeviceEvent& event, bool bRecord = true);
    // Whether an event that arrived on `pContext` is written to the events history (see
    // CEventsIntakeGuard): only from a conversation of a logged-in device, within its byte budget.
    bool AdmitConversationEventToHistory(CMessagingConnectionContext* pContext, const SCaptureDeviceEvent& event,
                                         bool bLoggedInDevice);
    // Whether the requesting conversation may send `command` (type 11 from a monitor below level 8 gets
    // the channel's current name and enabled state). Logs "Command Rejection (internal permissions)".
    bool AllowCaptureDeviceCommand(SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    // True when the server answered the command itself and it must not go on to the device.
    bool FilterCommandDirectedToServer(SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    // The access request of a device (command 97); true when it stops at the server.
    bool HandleDeviceAccessRequest(SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    // True when the monitor message is consumed here and must not be distributed (stream headers
    // not sent by a peer, a temperature reading of an unknown device); otherwise raises the temperature alarms of a reading
    // and applies the message to the device channel's records (calls, status, status extension).
    // Meant for the first step of DistributeMonitorMessage.
    bool FilterMonitorMessage(SMonitorMessage& message);
    // A device's refusal of "Request File Content" that reached its end: the download agent of the
    // command's transfer id, when it waits for that device, ends with final state 7.
    void CloseRefusedDownload(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    // A "Dynamic Temperature Reading" against the device's rules: "Temperature Too Low" (46) when the
    // reading is below the sensor's minimum, "Temperature Too High" (47) when above its maximum, each
    // distributed as a device event (history, local handlers, monitors). False when the device is
    // neither local nor connected.
    bool RaiseTemperatureEvents(const SMonitorMessage& message);
    // The device's connection messages for a monitor conversation (`pTexts` null: a check only).
    // False when the monitor may not know the device. A local device's status extension goes with a
    // fresh Time (the network clock's synchronisation, when it has one) and the monitor conversation's
    // connection type.
    bool BuildDeviceConnectionMessagesForMonitor(int32_t iDeviceId, std::vector<std::string>* pTexts,
                                                 CMessagingConnectionContext* pContext);
    // The network clock of the connection messages: `pSource` (counted; null: the server's own SNTP
    // client). Any thread.
    void SetConnectionMessagesTimeSource(INetworkTimeSource* pSource);
    // Step of the connection messages for a local device's status extension (see above).
    void RefreshLocalStatusExtension(CCaptureDeviceStatusExtension* pExtension,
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
    void InitializeDeviceChannels();
    void ReleaseDeviceChannels();
    // Every second: each remote device's "Device Routing Statistics" to its monitors.
    void SendDeviceRoutingStatistics();
    // Removes `pContext` from every device it carries and tells the monitors of the devices that left.
    void LeaveDevicesOfConversation(CMessagingConnectionContext* pContext);
    // Sends `text` to the monitors that may see the device (`pChannel` null: by device id).
    int32_t SendTextToDeviceMonitors(const std::string& text, CCaptureDeviceChannel* pChannel, int32_t iDeviceId);
    // A device's status text to its monitors; a monitor whose output is full keeps the device marked
    // and gets its newest status from ResendParkedDeviceStatuses (the monitor sweep). `iDeviceId` is
    // the channel's device id (the one it was found under).
    int32_t SendStatusToDeviceMonitors(const std::string& text, CCaptureDeviceChannel* pChannel,
                                       int32_t iDeviceId);
    // Whether any monitor still waits for room.
    bool ResendParkedDeviceStatuses(CMonitorChannelsMap* pMonitors);
    // The device's records, from its local handler or its channel. False when neither exists.
    bool CopyDeviceRecords(int32_t iDeviceId, CCaptureDeviceConfiguration* pConfiguration,
                           CCaptureDeviceStatus* pStatus, CCaptureDeviceRules* pRules,
                           CCaptureDeviceStatusExtension* pExtension, std::vector<SFence>* pList, bool* pbLocal);
    bool CheckDeviceLogin(CCaptureDeviceChannel* pChannel, CMessagingConnectionContext* pContext);
    // A device's id and password refused by the access lists: counted as a failed login of the address,
    // logged ("Device Rejection (internal permissions)") and told to the device in an "Error"
    // maintenance message. The conversation's input thread.
    void RefuseDeviceLogin(CMessagingConnectionContext* pContext, int32_t iDeviceId);
    // "Device Command Rejected" on `pContext`: `command` as received, routed along `wstrChain`.
    void SendCommandRejection(const SCaptureDeviceCommand& command, const std::u16string& wstrChain,
                              CMessagingConnectionContext* pContext);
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
    // "Device not allowed" and returns false. `pbCounted` (optional): whether this call counted the
    // device. Polling threads.
    bool AllowStreamingAppConnection(CCaptureDeviceChannel* pChannel, CMessagingConnectionContext* pContext,
                                     bool* pbCounted = nullptr);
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
    // What the peer of a conversation said of itself and of its recordings: its storage flags (its
    // first "Ready"), its application name and version ("Node Attributes") and its recordings (each
    // "Media Recording Status" replaces them).
    struct SConversationPeer {
        bool bHasRecordableStorage = false;
        bool bHasDownloadsFolder = false;
        std::u16string wstrApplicationName;
        std::u16string wstrVersion;
        RecordingsList recordings;
    };
    // A copy of the conversation's peer description into `pPeer`; false (nothing written) when the
    // conversation has said nothing of it yet or is unknown. Any thread.
    bool GetContextPeer(CMessagingConnectionContext* pContext, SConversationPeer* pPeer);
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
    // the root of the message's file transfer category; a request's size is capped. `*pReason` (may
    // be null) gets a short refusal text for the log. Never logs. The conversation's thread.
    bool IsFileRequestAllowed(CMessagingConnectionContext* pContext, const SMaintenanceMessage& message,
                              std::u16string* pReason);
    static constexpr int32_t kMaxFileRequestBytes = 16 * 1024 * 1024;  // one request's size and offset
    static constexpr size_t kMaxFileRequestPath = 1024;                 // characters of directory + name
    // Creates the monitor channels map and the per-conversation monitor state (Initialize); lets every
    // monitor leave (ReleaseAllResources).
    void InitializeMonitorChannels();
    void ReleaseMonitorChannels();
    // The monitor side of a conversation's end: its monitor channel leaves the map (its calls are ended)
    // and its monitor state is dropped.
    void ReleaseConversationMonitorState(CMessagingConnectionContext* pContext);

  private:
    void LogFileRequestRefusal(CMessagingConnectionContext* pContext, const SMaintenanceMessage& message,
                               const std::u16string& wstrReason);

    // Once a second: monitors and monitor states of conversations that left the connection contexts
    // set without a termination report (a peer that closed before it was connected) are dropped.
    static void MonitorChannelsSweepTask(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2,
                                         bool* pbReschedule);
    void SweepMonitorChannels();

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

    // ----- device image address and local addresses (messages/DeviceImageAddress.cpp,
    //       messages/LocalAddresses.cpp) -----
    // Maintenance "Device Image Address": stores the message's "Address" as the image address of
    // the device channel "DeviceID" and tells the local monitor handlers (OnDeviceUrl). An address
    // beginning with "/" is made absolute: "http://" + the conversation's remote address + ":" + the
    // port this side connected to (12654 for a conversation this server accepted) + the address.
    // False (nothing stored) when the channel is unknown or not reached through `pContext`.
    // The thread that handles the conversation.
    bool SetDeviceImageAddress(const SMaintenanceMessage& message, CMessagingConnectionContext* pContext);
    // Sends the peer of `pContext` a "Node Local Addresses" message listing this machine's local
    // addresses on which a datagram listener of the conversation's network provider is bound, with
    // that listener's port. Nothing is sent when the conversation has no provider or no local address
    // is known. The thread that handles the conversation.
    void SendLocalAddresses(CMessagingConnectionContext* pContext);

    // ----- Maintenance messages on device channels and the local features (messages/MaintenanceDevices.cpp)
    // -----
    // The local feature list: one "Device Allowed Features" per local device, in registration order.
    // False when there is no local device (nothing to tell). Any thread.
    bool BuildLocalFeatureMessages(std::vector<std::string>* pTexts);
    // This side has features for the peer: they go now when the peer's "Send Features" already
    // arrived, else when it arrives (the conversation's send-features-pending flag). Any thread.
    void OfferLocalFeatures(CMessagingConnectionContext* pContext);

  private:
    // The maintenance types that act on a device channel reached through `pContext`; a device that is
    // not on line, or not reached through `pContext`, changes nothing. The conversation's thread.
    void HandleMaintenanceDeviceAccessLevel(CMessagingConnectionContext* pContext,
                                            const SMaintenanceMessage& message);
    void HandleMaintenanceAllowedFeatures(CMessagingConnectionContext* pContext,
                                          const SMaintenanceMessage& message);
    void HandleMaintenanceFindDevices(CMessagingConnectionContext* pContext, const SMaintenanceMessage& message);
    void HandleMaintenanceDeviceUser(CMessagingConnectionContext* pContext, const SMaintenanceMessage& message);
    // "Send Features": notes the request, sends the pending local features, and sends "Ready" when the
    // peer's version was already processed.
    void HandleMaintenanceSendFeatures(CMessagingConnectionContext* pContext);
    // "Error" with the concurrent devices limit's or the access lists' refusal text on a conversation
    // this side opened: the server refused a device this side introduced. Told once per conversation;
    // the local devices are introduced again every reconnect period.
    void HandleLocalDeviceRefusal(CMessagingConnectionContext* pContext, const SMaintenanceMessage& message);
    // "File Request Error": the download of this conversation with id ReceiveToken is given up.
    void HandleMaintenanceFileRequestError(CMessagingConnectionContext* pContext,
                                           const SMaintenanceMessage& message);
    // Whether "Node Attributes" runs the peer version check now: once per conversation, deferred while
    // the reader is in state 2 without a datagram packet stream.
    bool TakePeerVersionCheckNow(CMessagingConnectionContext* pContext);

    // ===== streaming/ (server/streaming/*.cpp): guests, RTSP, RTMP, HTTP-FLV; state at the end =====

    // ----- Media relay, guests and streaming protocols -----
  public:
    bool DistributeGuestDeviceMedia(CMediaStream* pStream, const SMediaPacketInfo& info,
                                    SBinaryPacketFields* pPacket);
    // Asks device `iDeviceId` to start or stop streaming its channel (type, index) for a live viewer.
    bool SendStreamCommandToDevice(int32_t iDeviceId, int32_t iChannelType, int32_t iChannelIndex, bool bStart);
    bool HandleHTTPStreamRequest(CMessagingConnectionContext* pContext, const std::string& strPath,
                                 const std::string& strQuery, bool bSendBody);
    bool HandleRTMPClientConnect(CMessagingConnectionContext* pContext);
    bool HandleRTMPInvoke(CMessagingConnectionContext* pContext, const SRTMPMessage& message);
    bool HandleRTMPPacket(CMessagingConnectionContext* pContext, const SRTMPMessage& message);
    bool SendRTMPMetadataCommand(CMessagingConnectionContext* pContext, int32_t iDeviceId);
    bool HandleRTSPClientConnect(CMessagingConnectionContext* pContext) override;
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
    // Pushes device `iDeviceId`'s first video and first audio channel (those its last status has
    // enabled) to the "rtmp://", "rtsp://" or "http://" address `strURL`. False when the device's status is unknown, the
    // address is refused or no connection could start. Any thread.
    bool StartStreamToServer(int32_t iDeviceId, const std::string& strURL);

    // ----- Guest monitors and RTSP (streaming/Guest*.cpp, streaming/RTSP*.cpp) -----
    // Results of AddGuestMonitor.
    enum EAddGuestResult : int32_t { agCreated = 0, agNotFound = 1, agNotAuthorised = 2 };
    // The guest monitor channels map (null before Initialize and after ReleaseAllResources). Not
    // counted; lives as long as the manager's resources.
    class CGuestMonitorChannelsMap* GetGuestMonitorChannelsMap() const;
    // Makes a guest viewer on `pContext` for the stream name `strName` ("device_<id>", "camera_<n>",
    // "mic_<n>", "tcp"/"udp", "no_multicast", joined by "_"): agNotFound when the name is malformed or
    // names no known device or channel, agNotAuthorised when the conversation may not use the device
    // at level 5 ("Passive"); else the channel (counted into `channel`, with the indexes) is
    // registered, made the conversation's guest (its RTSP session id) and its media source. Any thread
    // that holds the conversation lock.
    int32_t AddGuestMonitor(CMessagingConnectionContext* pContext, const std::string& strName, int32_t* piVideoIndex,
                            int32_t* piAudioIndex, CStickyPtr<CGuestMonitorChannel>& channel);
    // Marks `pChannel` set up, gives it the device's frame and sample rates (logged when missing or
    // invalid) and adds it to the map. Returns the new guest id (0 for null).
    int32_t AddGuestMonitorChannel(CGuestMonitorChannel* pChannel);
    // The guest of `iId`, counted into `holder`, or null.
    CGuestMonitorChannel* FindGuestMonitorChannel(int32_t iId, CStickyPtr<CGuestMonitorChannel>& holder);
    // The guest id of the conversation (0: none).
    int32_t GetConversationGuestId(CMessagingConnectionContext* pContext);
    // Hands one media packet of `pStream` to the guests listed in `targets` (pairs of kind 2 name
    // guests). Runs on the delivering thread with the stream's lock held; only queues output.
    void DistributeGuestDeviceMedia(CMediaStream* pStream, const SMediaPacketInfo& info,
                                    const std::vector<SMediaStreamTarget>& targets);
    // The decoder configuration of one guest track: for RTSP guests the SDP media section appended to
    // `pSDP`; for RTMP and HTTP-FLV guests their own header (handed to those protocols' writers).
    // False when the configuration is not known yet (tried again with a later packet).
    bool SendVideoStreamHeader(CGuestMonitorChannel* pChannel, bool bFlag, std::string* pSDP);
    bool SendAudioStreamHeader(CGuestMonitorChannel* pChannel, bool bFlag, std::string* pSDP);
    // IStreamHeaderSource's query: the decoder configuration of {device, type, index}, stream
    // `iStream`, copied into `header`; its length, 0 or less when unknown. `bHeaderKnown` follows the
    // answer when the logger shows level 2 ("Found missing requested MP4 stream header" / "Missing
    // requested MP4 stream header"). Any thread.
    int32_t GetMP4StreamHeader(int32_t iDeviceId, int32_t iChannelType, int32_t iChannelIndex, int32_t iStream,
                               CMemBlockPtr& header, bool& bHeaderKnown);
    // Joins (`bStart`) or leaves the guest's video and audio streams as a target of kind 2, so that
    // the device's media reaches it. False when the manager has no streams map yet.
    bool SendStreamCommandToDevice(CMessagingConnectionContext* pContext, CGuestMonitorChannel* pChannel,
                                   bool bStart);
    // The SDP session part for `pChannel`'s conversation.
    bool BuildSDP(CGuestMonitorChannel* pChannel, std::string* pSDP);
    // Reads a SETUP's Transport value into the guest's track `iTrack`; returns the status code with
    // its text in `pStatusText` (200 "OK", 461 "Unsupported Transport").
    int32_t ParseRTSPTransport(CMessagingConnectionContext* pContext, CGuestMonitorChannel* pChannel,
                               int32_t iTrack, const std::string& strTransport, std::string* pStatusText);
    // The one time the PLAY answer's RTP-Info lines every track of `pChannel` up on: the latest reference
    // time of the guest's streams (every packet the guest is sent after PLAY is at or after it); false
    // when no stream of the guest has a reference yet.
    bool GetRTPInfoTime(CGuestMonitorChannel* pChannel, int64_t* pllTime);
    // Appends ";seq=%u;rtptime=%u" of track `iTrack`: the number of the next packet the guest gets on the
    // track, and `llTime` (microseconds, the packets' clock) at the track's RTP clock.
    bool AppendRTPInfo(CGuestMonitorChannel* pChannel, int32_t iTrack, int64_t llTime, std::string* pText);
    // Moves the pending blocks of every guest whose media has not moved for a while (the stream ended
    // or both tracks stopped) into its send buffer. `llNowUs` is the monotonic clock. Returns the
    // blocks moved. With `pllNextCheckUs`, stores the earliest time at which another guest's pending
    // blocks can be idle (or a guest whose blocks could not all be moved is to be tried again),
    // INT64_MAX when no guest holds pending blocks. Any thread; the guests' housekeeping task calls it
    // while guests exist, next at that time.
    int32_t DrainIdleGuests(int64_t llNowUs, int64_t* pllNextCheckUs = nullptr);
    // The conversation's guest counted into `holder`; null when it has none.
    CGuestMonitorChannel* FindConversationGuest(CMessagingConnectionContext* pContext,
                                                CStickyPtr<CGuestMonitorChannel>& holder);
    // An RTMP player's guest for stream `strName` (AddGuestMonitor, delivery kind 1): agCreated, or
    // (nothing made) agNotFound when the name names no channel, agNotAuthorised when the conversation
    // may not watch it.
    int32_t AddRTMPGuest(CMessagingConnectionContext* pContext, const std::string& strName,
                      CStickyPtr<CGuestMonitorChannel>& guest);
    // Joins (`bStart`) or leaves the guest's device streams when that changes whether it is joined.
    // Any thread that holds no guest or stream lock.
    void SetGuestStreaming(CMessagingConnectionContext* pContext, CGuestMonitorChannel* pChannel, bool bStart);
    // RTMP and HTTP-FLV players are guest monitors (the default). With `bLiveViewers` they are served
    // as live viewers instead (the live distribution's shared frames; its tests and benchmark feed it
    // directly). Set before players connect; any thread.
    void SetPlayersAsLiveViewers(bool bLiveViewers) { m_bPlayersAsLiveViewers.store(bLiveViewers); }
    bool ArePlayersLiveViewers() const { return m_bPlayersAsLiveViewers.load(); }

  private:
    struct SGuestState;
    struct SGuestStateDeleter {
        void operator()(SGuestState* pState) const;
    };
    // Creates and releases the guest monitor channels map (Initialize / ReleaseAllResources).
    void InitializeGuestMonitors();
    void ReleaseGuestMonitors();
    // The first guest's housekeeping run comes this long after it; a guest whose pending blocks could
    // not all be moved is tried again this long after. Otherwise each run queues the next for the time
    // DrainIdleGuests names, at least kGuestHousekeepingMinDelayUs and at most kGuestPendingIdleUs
    // ahead: while media flows, at most five runs a second instead of a fixed ten, and with regular
    // frames they fall on a packet's arrival instead of waking the polling thread between two packets.
    static constexpr int64_t kGuestHousekeepingPeriodUs = 100'000;
    static constexpr int64_t kGuestHousekeepingMinDelayUs = 10'000;
    // Queues the guest housekeeping `llDelayUs` ahead unless a run is queued already (it runs while
    // guests exist).
    void StartGuestHousekeeping(int64_t llDelayUs = kGuestHousekeepingPeriodUs);
    static void GuestHousekeepingTask(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2,
                                      bool* pbReschedule);
    // The live viewer forms of the RTMP player commands and of an HTTP-FLV request (players as live
    // viewers).
    bool HandleLiveViewerRTMPCommand(CMessagingConnectionContext* pContext, const struct SAMFValueList& values,
                                     uint32_t dwStreamID);
    bool ServeHTTPFLVLiveViewer(CMessagingConnectionContext* pContext, const std::string& strName, bool bSendBody);
    // The RTSP request router's dispatch by method (HandleRTSPRequest).
    void RouteRTSPRequest(CMessagingConnectionContext* pContext, int32_t eMethod, const char* szURL,
                          const char* szTransport);
    // The conversation's guests leave their streams and the map (TEARDOWN, and the conversation's end).
    void ReleaseConversationGuests(CMessagingConnectionContext* pContext);
    // A conversation ended: ReleaseConversationGuests, and its request count goes.
    void EndConversationGuests(CMessagingConnectionContext* pContext);
    // A conversation can write again: its guests' send buffers are drained.
    void FlushConversationGuests(CMessagingConnectionContext* pContext);
    // IMessagingProtocolManager: a message of a player's conversation whose output its guest's media
    // shares goes into the guest's send buffer under the guest's media lock (see GuestMonitors.cpp).
    int32_t WriteSharedOutput(CMessagingConnectionContext* pContext, const void* pData, int32_t iLength) override;
    // One packet for one RTSP guest (media lock held): the SDP answer when it is due, then, for a whole
    // frame only, its RTP packets; a fragment waits for the stream's assembly of its frame.
    void WriteRTSPGuestMedia(CGuestMonitorChannel* pChannel, CMediaStream* pStream, const SMediaPacketInfo& info,
                             const uint8_t* pData, int32_t iSize, bool bWholeFrame);
    // Sends the SDP answer of a DESCRIBE once the stream headers are known (media lock held).
    bool SendGuestSDP(CGuestMonitorChannel* pChannel);
    // The RTMP and HTTP-FLV parts of the distribution (built with those protocols).
    // Decides once, from the device's status, how the guest's audio travels in FLV (see
    // CGuestMonitorChannel::GetFLVAudioFormat); audio FLV cannot state is logged once ("Audio codec
    // not supported by FLV: stream sent without audio") and the guest gets none. True when the guest's
    // FLV carries audio.
    bool DecideGuestFLVAudio(CGuestMonitorChannel* pChannel, const CCaptureDeviceStatus& status);
    bool SendGuestProtocolPreamble(CGuestMonitorChannel* pChannel, int64_t llTime);
    bool SendGuestProtocolStreamHeader(CGuestMonitorChannel* pChannel, int32_t iChannelType);
    void WriteGuestProtocolMedia(CGuestMonitorChannel* pChannel, const SMediaPacketInfo& info, const uint8_t* pBody,
                                 int32_t iSize, const uint8_t* pBodyHeader, int32_t iBodyHeaderLength,
                                 int64_t llTime, bool bWholeFrame);

  public:
    // The guest leaves its device streams and the guest monitor channels map (GuestMonitors.cpp).
    void ReleaseGuestMonitorChannel(CGuestMonitorChannel* pChannel) override;
    // RTCP a player (or the outside server of a client stream) sent interleaved on the channel after
    // one of the guest's RTP channels: read by that track's RTCP session. Reading thread.
    void HandleRTSPInterleavedFrame(CMessagingConnectionContext* pContext, int32_t iChannel,
                                    const uint8_t* pData, int32_t iLength) override;

    // ----- RTMP, HTTP-FLV and client streams (streaming/RTMP*.cpp, streaming/HTTPFLV*.cpp,
    //       streaming/LiveViewers*.cpp, streaming/ClientStream*.cpp) -----
    // IMessagingProtocolManager: the chunk reader of a new RTMP conversation (messages up to 1 MiB),
    // each of its complete messages, and the end of a client stream's handshake.
    std::unique_ptr<IRTMPMessageReader> CreateRTMPMessageReader() override;
    bool HandleRTMPMessage(CMessagingConnectionContext* pContext, const SRTMPMessage& message) override;
    bool HandleRTMPClientHandshake(CMessagingConnectionContext* pContext) override;
    // Hands one whole frame of the device stream `key` to its live RTMP and HTTP-FLV viewers and client
    // streams; `pConfig` is the stream's decoder configuration (null while unknown). Returns the number
    // of viewers that took it. Any thread (the stream's delivery thread); never waits for a player.
    int32_t DistributeLiveFrame(const SMediaStreamKey& key, const SLiveMediaFrame& frame, const uint8_t* pConfig,
                                uint32_t dwConfigLength);
    // The same for one whole device media packet of `pStream` (a fragment is refused: 0); the
    // configuration is the stream's. Called with the stream's lock held.
    int32_t DistributeLiveViewerMedia(CMediaStream* pStream, const SMediaPacketInfo& info);
    // The live viewers (null before Initialize). Not counted.
    CLiveViewersMap* GetLiveViewers() const;
    // Pushes device `iDeviceId`'s video channel `iVideoIndex` and/or audio channel `iAudioIndex`
    // (negative: none) to an outside server: "rtmp://[user[:password]@]host[:port]/app/stream".
    // Returns the outgoing conversation's id, or 0 when the address is refused or no connection
    // could be started. Any thread.
    uint32_t StartLiveStreamToServer(const std::string& strAddress, int32_t iDeviceId, int32_t iVideoIndex,
                                     int32_t iAudioIndex, INetworkConnectionsProvider* pProvider = nullptr);
    // Ends the client stream whose outgoing conversation has id `dwContextId`: the conversation is
    // disconnected and its viewer goes with it. Unknown ids are ignored. Any thread.
    void StopStreamToServer(uint32_t dwContextId);
    // A device's media output stream as the local capture devices start it: pushes the channels to
    // the "rtmp://", "rtsp://" or "http://" address (16-bit text; StartClientStreamToServer) with the
    // stream's login and transport. The password is never logged. `commandContextId` is the command
    // context id of the conversation that asked for the stream (0: none): its connection is made
    // through that provider when it is one this manager serves, else through the server's. Returns the
    // running stream with one reference for the caller, or null when the address is refused or
    // nothing could start. Any thread.
    class IMediaOutputStream* StartMediaOutputStream(int32_t iDeviceId, int32_t iVideoIndex,
                                                     int32_t iAudioIndex, const std::string& strName,
                                                     const std::u16string& wstrAddress,
                                                     const std::u16string& wstrUser,
                                                     const std::u16string& wstrPassword, int32_t iTransport,
                                                     uintptr_t commandContextId = 0);
    // The provider a command context id names when it is one this manager serves (its servers' or
    // its connection's to a remote server); null otherwise. Any thread.
    INetworkConnectionsProvider* FindCommandContextProvider(uintptr_t commandContextId) const;

  private:
    void InitializeLiveViewers();
    void ReleaseLiveViewers();
    void HandleLiveViewersConnectionTermination(CMessagingConnectionContext* pContext);
    // 0 a viewer of `iKind` was added for the stream name (or the conversation had one), 1 no such
    // stream, 2 the conversation may not use the device.
    int32_t AddLiveViewer(CMessagingConnectionContext* pContext, int32_t iKind, const std::string& strName);
    // Joins (`bStart`) or leaves the viewer's device streams once, telling the device (StreamTargets.h).
    // The caller holds no viewer lock.
    void StartLiveViewerStreams(CLiveViewersMap::SViewer& viewer, bool bStart);
    // Hands one whole frame that the guest distribution assembled from `pStream` to the live viewers.
    // Called with the stream's lock held.
    void FeedLiveViewers(CMediaStream* pStream, const SMediaPacketInfo& info, const uint8_t* pFrame,
                         int32_t iFrameSize);
    void InitializeClientStreams();
    bool IsClientStreamConversation(CMessagingConnectionContext* pContext);
    bool HandleClientStreamRTMPMessage(CMessagingConnectionContext* pContext, const SRTMPMessage& message);
    void HandleClientStreamTermination(CMessagingConnectionContext* pContext);

    // ----- RTSP and HTTP client streams (streaming/ClientStreamRTSP.cpp, streaming/ClientStreamHTTP.cpp,
    //       streaming/ClientStreamRTSPHTTPStart.cpp) -----

  public:
    // Starts a client stream of device `iDeviceId`'s video channel `iVideoIndex` and/or audio channel
    // `iAudioIndex` (negative: none) to an outside server: "rtmp://" (RTMP publisher), "rtsp://" (RTSP
    // ANNOUNCE and RECORD) or "http://" (HTTP-FLV upload), each "[user[:password]@]host[:port]/path".
    // The login comes from the address's user info, else from `strUser` / `strPassword`; `iTransport`
    // 2 sends RTSP media as UDP datagrams, anything else interleaved on the connection. Returns the
    // outgoing conversation's id, or 0 when the address is refused or no connection could start. The
    // password is never logged. Any thread.
    // `pProvider` (null: the server's) makes the connection.
    uint32_t StartClientStreamToServer(const std::string& strAddress, int32_t iDeviceId, int32_t iVideoIndex,
                                       int32_t iAudioIndex, const std::string& strUser,
                                       const std::string& strPassword, int32_t iTransport,
                                       INetworkConnectionsProvider* pProvider = nullptr);
    // Ends the RTSP or HTTP client stream on conversation `dwContextId` (an HTTP upload ends its body
    // first); other ids go to StopStreamToServer. Any thread.
    void StopClientStreamToServer(uint32_t dwContextId);
    // The RTSP client stage of the stream fed by guest `iGuestId` (1 ANNOUNCE sent, 2 video SETUP sent,
    // 3 audio SETUP sent, 4 RECORD sent, 5 recording, 6 ANNOUNCE refused, 7 RECORD refused); 0 before
    // the ANNOUNCE or for an unknown guest. Any thread.
    int32_t GetRTSPClientStage(int32_t iGuestId);
    // IHTTPRequestRouter: an RTSP reply with its session; a client stream keeps the server's session for
    // its next requests, then the reply goes to HandleRTSPReply. Reading thread.
    void HandleRTSPClientReply(CMessagingConnectionContext* pContext, int32_t iReplyCode, const char* szTransport,
                               const char* szSession) override;
    // IMessagingProtocolManager: sends the HTTP-FLV upload head of the client stream on `pContext` and
    // starts its media; -1 when the conversation is not an HTTP client stream. Start task.
    int32_t StartHTTPClientStream(CMessagingConnectionContext* pContext) override;
    // Whether `pChannel` is the guest of an RTSP client stream: its SDP goes out in an ANNOUNCE instead
    // of a DESCRIBE answer. Any thread.
    bool IsRTSPClientStreamGuest(CGuestMonitorChannel* pChannel);
    // Sends the ANNOUNCE with `strSDP` on the guest's conversation (client stage 1). False when the
    // guest is not a client stream's or the request could not be sent. The distribution's thread,
    // guest media lock held.
    bool SendRTSPAnnounce(CGuestMonitorChannel* pChannel, const std::string& strSDP);

  private:
    void InitializeOutsideClientStreams();
    void ReleaseOutsideClientStreams();
    uint32_t StartRTSPStreamToServer(const struct SClientStreamAddress& address, int32_t iDeviceId,
                                     int32_t iVideoIndex, int32_t iAudioIndex, int32_t iTransport);
    uint32_t StartHTTPStreamToServer(const struct SClientStreamAddress& address, int32_t iDeviceId,
                                     int32_t iVideoIndex, int32_t iAudioIndex);
    // Makes the outgoing conversation of a client stream to `address` with connection format
    // `address.iFormat`, registers it with `entry` (its id becomes the entry's key) and, for RTSP, as the
    // conversation of guest `entry.iGuestId`. The connection attempt starts when the caller calls the
    // conversation's OnSchedulerPeriod. Null when no conversation could be made.
    CStickyPtr<CMessagingConnectionContext> CreateOutsideClientStream(const struct SClientStreamAddress& address,
                                                                     const struct SOutsideClientStream& entry,
                                                                     CGuestMonitorChannel* pGuest);
    // Ends the HTTP-FLV upload on `pContext`: no frame follows, the body's last chunk goes out.
    void EndHTTPClientStream(CMessagingConnectionContext* pContext);
    // Sends the next SETUP (track 1 or 2) or RECORD of the RTSP client stream on `pContext`.
    bool SendRTSPClientSetup(CMessagingConnectionContext* pContext, CGuestMonitorChannel* pChannel,
                             int32_t iTrack);
    bool SendRTSPClientRecord(CMessagingConnectionContext* pContext);
    void SetRTSPClientStage(CMessagingConnectionContext* pContext, int32_t iStage);

    // ===== pages/ (server/pages/*.cpp): device, command, stream, locations pages =====

    // ----- Devices, player, command and client stream pages (pages/*.cpp) -----
  public:
    // The devices page: "/videostreams.html" (`bUserMenu` false: the visible devices, "You are not
    // logged in." and a Login button) or "/user_menu" (true: protected like every page of a user; the
    // user and a Logout button). One link per camera, and per camera with its attached microphone, a
    // "Location" link when the device has a known location and a "Client Streams" link at level 8.
    // Names are escaped; no link carries credentials. Polling threads.
    bool SendDevicesPage(CMessagingConnectionContext* pContext, bool bUserMenu, bool bSendBody);
    // The player page of the stream `strStreamName` ("device_1_camera_1[_mic_1]"): the stream's
    // HTTP-FLV form played in the page by "/flvplayer.js", in RTMP mode (`bRTMPMode`) as in HTTP-FLV
    // mode, and the RTSP, RTMP and HTTP-FLV addresses for outside players. Refusals are HTML error
    // pages ("Invalid parameters", "Access Denied", "Device not found"). Polling threads.
    bool SendStreamPlayerPage(CMessagingConnectionContext* pContext, const std::string& strStreamName,
                              bool bRTMPMode, bool bSendBody);
    // "/playfile.html?src=<address>": the player page of a stored FLV file ("/Recordings/..." or
    // "/Downloads/...", ".flv"), read by "/flvplayer.js" through the stored-file download (which checks
    // the user's access). Another or no "src" gives the error page "Invalid parameters". Polling
    // threads.
    bool SendFilePlayerPage(CMessagingConnectionContext* pContext, const CURLParametersMap& parameters,
                            bool bSendBody);
    // A lower-case path under "/stream/" that names a player page: "/stream/rtmp/<name>..." (RTMP
    // mode) or "/stream/<name>.html" (HTTP-FLV mode). False (nothing sent) for any other path.
    bool HandleStreamPlayerPageRequest(CMessagingConnectionContext* pContext, const std::string& strLowerPath,
                                       bool bSendBody);
    // The static resources of the pages ("/flvplayer.js", "/swfobject.js", the file list icons):
    // false (nothing sent) when `strLowerPath` names none. Cacheable; HEAD gets the full length.
    bool SendStaticResource(CMessagingConnectionContext* pContext, const std::string& strLowerPath,
                            bool bSendBody);
    // Command pages (GET query or POST form): one device command each, 200 "OK" once handed on,
    // 400 "Bad Request" for missing or out-of-range values, the 401 challenge below level 6.
    bool HandlePTZPage(CMessagingConnectionContext* pContext, const CURLParametersMap& parameters);
    bool HandleSetPortValuePage(CMessagingConnectionContext* pContext, const CURLParametersMap& parameters);
    bool HandleSMSPage(CMessagingConnectionContext* pContext, const CURLParametersMap& parameters);
    bool HandleRecordPage(CMessagingConnectionContext* pContext, const CURLParametersMap& parameters);
    // Client stream pages: the list and the edit form (query text), and the set (form), delete and
    // delete-all requests, which send commands 80, 81 and 82 at level 8. Stored stream passwords are
    // never written into a page; an empty posted password keeps the stored one.
    bool SendClientStreamsPage(CMessagingConnectionContext* pContext, const std::string& strQuery);
    bool SendEditClientStreamPage(CMessagingConnectionContext* pContext, const std::string& strQuery);
    bool HandleSetClientStreamPage(CMessagingConnectionContext* pContext, const CURLParametersMap& parameters);
    bool SendDeleteClientStreamPage(CMessagingConnectionContext* pContext, const std::string& strQuery);
    bool SendDeleteAllClientStreamsPage(CMessagingConnectionContext* pContext, const std::string& strQuery);
    // "/queries/getdevicessummary": the visible devices as a "qvx:Message" XML document, not cacheable.
    bool SendDevicesSummaryQuery(CMessagingConnectionContext* pContext, bool bSendBody);

  private:
    // The devices the conversation may see: local handlers first, then the remote device channels.
    void CollectVisibleDevices(CMessagingConnectionContext* pContext, struct SDevicesSummaryMessage* pSummary);

    // ===== files/ (server/files/*.cpp): recorders, transfers, storage, publishing; state at the end =====

    // ----- Files and publishing (files/PublishFile.cpp) -----
  public:
    bool PublishFile(const SMaintenanceMessage& message, CMessagingConnectionContext* pContext);
    // A local device's publication: PublishFileToServer on the first conversation this side opened to
    // a server (messages in the system's own framing). 0 when there is none or it was not sent.
    int32_t PublishDeviceFile(class IFilePublisherCB* pCallback, uint32_t dwCookie, const std::u16string& wstrName,
                              const uint8_t* pData, int32_t iLength);
    // Drops the pending publications answered to `pCallback` without calling it.
    void ForgetFilePublisher(class IFilePublisherCB* pCallback);

    // ----- Recording and the server's file commands (files/Recorder*.cpp, files/ServerFileCommands*.cpp) -----
    // The server's media recorders (null before Initialize and after ReleaseAllResources). Not counted.
    class CMediaRecordersCollection* GetMediaRecordersCollection() const;
    // Stores a recorder configuration and applies it (the recordings root stays the server's). Any
    // thread; the collection applies it on the calling thread.
    void SetMediaRecorderConfiguration(const CMediaRecorderConfiguration& configuration);
    // The recorders start new files at their next packet that may begin one (midnight, clock set).
    void CloseRecordersIncompleteFiles();
    // Completes the recordings a previous run left unfinished (it ended abruptly); once at start, after
    // the recorder configuration is stored and before any recording can begin. Returns how many.
    int32_t CompleteUnfinishedRecordings();
    // The server executes a recording, playback or file command aimed at itself: by `MachineRole`, 1
    // only for a local device, 2 only with a requesting context, 3 always. True once handed on.
    bool FilterServerStorageCommand(SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    // The "Media Files List" of the command's directory to the asking monitor; nothing for an unsafe
    // directory.
    void SendRecordingsList(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    // Rename and delete of a recording set, delete of a directory tree, with the refreshed list after
    // a success. False (logged at level 2) for unsafe names or a refused permission.
    bool RenameRecordingCommand(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    bool DeleteRecordingCommand(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    bool DeleteDirectoryCommand(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    // The positive decimal ids of a comma-separated text, in order; returns their count.
    static int32_t ParseIdList(const std::u16string& text, std::vector<int32_t>* pIds);
    // The recorders' view of the manager (CRecorderManagerAdapter).
    bool CopyRecorderDeviceRecords(int32_t iDeviceId, CCaptureDeviceConfiguration* pConfiguration,
                                   CCaptureDeviceStatus* pStatus, CCaptureDeviceRules* pRules,
                                   CCaptureDeviceStatusExtension* pExtension, std::vector<SFence>* pFences,
                                   bool* pbLocal);
    int32_t CopyRecordingStreamHeader(int32_t iDeviceId, int32_t iType, int32_t iIndex, int32_t iStream,
                                      CMemBlockPtr& header);
    void ReportRecordingStateChange(bool bManual);
    // The recordings root: the file transfer root of kind 1, else "Recordings" below the data root,
    // else "" (nothing is recorded).
    std::u16string GetRecordingsRoot();
    // Applies the configuration again when the recordings or downloads root changed since.
    void RefreshRecordingRoots();

  private:
    struct SRecordingState;
    struct SRecordingStateDeleter {
        void operator()(SRecordingState* pState) const;
    };
    // Creates the recorders collection and registers it as a monitor handler (Initialize); drops
    // every recording and unregisters it (ReleaseAllResources).
    void InitializeRecorders();
    void ReleaseRecorders();
    // A local device just registered: the manual recordings its status lists resume (the recorders
    // log "Recordings Resumed" and report a start).
    void ResumeLocalDeviceRecordings(class IHasCaptureDeviceInformation* pDevice);

  public:
    CMediaRecorderConfiguration* GetMediaRecorderConfiguration();
    bool GetRecordersStatus(SMaintenanceMessage* pStatus);
    // The recorders' part of a local device's status: every active recording of the server and
    // whether it has storage to record to. False, and the status untouched, without recorders.
    bool GetRecordersStatus(CCaptureDeviceStatus& status);
    // True when the recorders collection exists and has a root to write below (what "Ready" tells).
    bool HasRecordableStorage();
    bool IsRecorderWritingFile(const std::u16string& wstrPath);
    // Tells every local device handler that a recording of this server started or stopped (its
    // status is refreshed); `bManual`: a manual recording changed.
    void NotifyLocalRecordingStateChange(bool bManual);
    void SendRecordersStatusToContext(CMessagingConnectionContext* pContext);
    bool ExecuteLocalServerCommand(SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);

    // ----- HTTP file lists and downloads, upload agents, file publishing (files/HTTPFile*.cpp,
    // files/Upload*.cpp, files/Publish*.cpp) -----
    // Storage purposes of the file pages and commands.
    static constexpr int32_t kPurposeRecordings = 1;
    static constexpr int32_t kPurposeSoftwareUpdates = 2;
    static constexpr int32_t kPurposeDownloads = 3;
    // The file pages "/Recordings/", "/Downloads/" and "/SoftwareUpdates/" (and their bare names, which
    // redirect): true when `strPath` (the request path as sent, query removed) is one of them and a
    // reply was sent; false lets the router go on (to its 404). Conversation's thread, its lock held.
    bool RouteStoredFileRequest(CMessagingConnectionContext* pContext, const std::string& strPath, bool bSendBody);
    // Serves `strRelativePath` (URL-decoded UTF-8 text after the purpose's prefix): a directory (empty
    // name) gets its listing, a file is streamed by an upload agent (200, or 206 for one range; several
    // ranges, or a Range with an If-Range, get the whole file; a range outside the file 416). Refuses
    // (false, nothing sent) unsafe paths: absolute, "." or ".." parts, NUL or control characters, links
    // leaving the root, anything but a regular file. A file the access rule refuses gets the delayed
    // 401 challenge; so does a missing file unless IsMissingStoredFileAccessAllowed allows it (then
    // false: not found). True when a reply was sent or is being sent.
    bool DoHTTPUpload(CMessagingConnectionContext* pContext, int32_t iPurpose, const std::string& strRelativePath,
                      bool bSendBody);
    // The listing of `wstrDirectory` (relative, may be empty) as text/html, not cacheable.
    bool SendHTMLFileList(CMessagingConnectionContext* pContext, int32_t iPurpose,
                          const std::u16string& wstrDirectory, bool bSendBody);
    // Builds the listing page (UTF-8) of a relative directory of a purpose; names are escaped for the
    // page's text and for the links. False when the directory is not safe or does not exist below the
    // purpose's root (the page then holds the listing of nothing).
    bool GenerateHTMLFileList(int32_t iPurpose, const std::u16string& wstrDirectory, std::string* pHtml);
    // The access rule of every server-stored file: software updates are open; other files must be
    // identified (a still image, a known history or log text, a data file with a ".mfd" description);
    // a file of no device needs the conversation's default file level `iRequiredLevel`, a device's
    // file the device permission (`iPermission`, or the one of its kind when 0). Refusals are logged at
    // level 2 with `wszAction`. Any thread.
    bool IsLocalServerFileAccessAllowed(CMessagingConnectionContext* pContext, int32_t iPurpose,
                                        const std::u16string& wstrDirectory, const std::u16string& wstrFileName,
                                        const char16_t* wszAction, int32_t iPermission, int32_t iRequiredLevel);
    // The same rule for a stored file that does not exist: the access it would need if it were there,
    // judged from the request alone (the kind its name gives; else a recording of the device whose own
    // folder "Device <id>" holds it, or of no device). True when the requester has that access and may
    // be told that the file is missing; refusals are logged as the rule logs them. Any thread.
    bool IsMissingStoredFileAccessAllowed(CMessagingConnectionContext* pContext, int32_t iPurpose,
                                          const std::u16string& wstrDirectory,
                                          const std::u16string& wstrFileName, const char16_t* wszAction,
                                          int32_t iRequiredLevel);
    // The upload agents (null before Initialize). Not counted.
    class CUploadAgentsCollection* GetUploadAgents() const;
    // The requester side of file publishing (null before Initialize). Not counted.
    class CRemoteFilePublishingMap* GetRemoteFilePublishingMap() const;
    // Publishes `iLength` bytes through the server at the other end of `pContext` under the plain name
    // `wstrName` in its downloads folder `wstrFolder`: registers the publication and sends "Publish
    // File" (type 22). The server's "File Published" reply reaches `pCallback` (which must outlive the
    // publication or its conversation). Returns the publication's token, 0 when nothing was sent.
    int32_t PublishFileToServer(CMessagingConnectionContext* pContext, class IFilePublisherCB* pCallback,
                                uint32_t dwCookie, const std::u16string& wstrFolder, const std::u16string& wstrName,
                                const uint8_t* pData, int32_t iLength);

  private:
    struct SFileTransferSide;
    // The access rule's last step for a file of `iDeviceId` (below 1: no device, the default file level
    // must reach `iRequiredLevel`) that needs `iPermission`; a refusal is logged.
    bool IsStoredFileOwnerAccessAllowed(CMessagingConnectionContext* pContext,
                                        const std::u16string& wstrDirectory,
                                        const std::u16string& wstrFileName, const char16_t* wszAction,
                                        int32_t iDeviceId, int32_t iPermission, int32_t iRequiredLevel);
    // Creates the upload agents and the publishing map (Initialize); closes every agent
    // (ReleaseAllResources); a conversation's agents and publications go with it.
    void InitializeFileTransfer();
    void ReleaseFileTransfer();
    void HandleFileTransferConnectionTermination(CMessagingConnectionContext* pContext);

    // ----- Playback agents (files/Playback*.cpp) -----
  public:
    // The playback agents (null before Initialize and after ReleaseAllResources). Not counted.
    class CPlaybackAgentsCollection* GetPlaybackAgents() const;
    // A playback command (36-43, 72, 93, 96, 99, 103) aimed at the server's storage. The recording's
    // directory and name must stay below the storage root, and a monitor asking through a conversation
    // needs the Playback permission for the recording's device. Packets go to the local monitor handler
    // first in the chain when there is no conversation (mode 1), else to the monitor channel (mode 2).
    // False when refused (logged at level 2) or when the agents refused the command.
    bool ExecutePlaybackCommand(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);

  private:
    struct SPlaybackState;
    struct SPlaybackStateDeleter {
        void operator()(SPlaybackState* pState) const;
    };
    // Creates the agents collection with its host adapter (Initialize); closes every agent and detaches
    // the adapter (ReleaseAllResources).
    void InitializePlayback();
    void ReleasePlayback();

  public:
    void SetMaxPlaybackDataSize(int32_t iSize);

    // ----- Binary file transfers: download agents, block replies, node file requests
    // (files/FileBlockAgents*.cpp) -----
    // Downloads file `wstrName` in `wstrDirectory` of storage kind `iKind` (1 recordings, 2 software
    // updates, 3 downloads) from the server node at the other end of `pContext`, from `llStartOffset`
    // on, `llSize` bytes (the file's size from that offset; 0 completes at once). The blocks are
    // written through `pWriter` at their file offsets; `pProgress` (may be null) hears the progress
    // and, once, the end. Both are not counted and must outlive the download's end. Returns the
    // transfer id (from 1), or 0 when no download could be started. Any thread.
    uint32_t StartFileDownload(CMessagingConnectionContext* pContext, int32_t iKind,
                               const std::u16string& wstrDirectory, const std::u16string& wstrName,
                               int64_t llStartOffset, int64_t llSize, class IRandomPositionWriter* pWriter,
                               class IFileDownloadProgressInterface* pProgress);
    // Downloads file `wstrName` in `wstrDirectory` of storage kind `iKind` (1 recordings, 3 downloads)
    // from the device `iDeviceId` reached over the network, as StartFileDownload does from a server
    // node: the device is asked with "Request File Content" commands (later with block requests) and
    // answers with its file blocks on its conversation. `llSize` 0 leaves the size to the device's
    // first block. A directory that is not a safe relative path or a name that is not a plain file
    // name is refused here as by the device. Returns the transfer id, or 0. Any thread.
    uint32_t StartDeviceFileDownload(int32_t iDeviceId, int32_t iKind, const std::u16string& wstrDirectory,
                                     const std::u16string& wstrName, int64_t llStartOffset, int64_t llSize,
                                     class IRandomPositionWriter* pWriter,
                                     class IFileDownloadProgressInterface* pProgress);
    // Ends the download `dwTransferId` with `dwFinalState` (3 given up; 5 when bytes had arrived).
    void CloseFileDownload(uint32_t dwTransferId, uint32_t dwFinalState);
    // The transfer mode of new downloads (0 to 3; 3 after Initialize: block requests go as binary
    // packets once the sender reports all blocks sent).
    void SetFileDownloadMode(uint32_t dwMode);
    // The download agents (null before Initialize). Not counted.
    class CDownloadAgentsCollection* GetDownloadAgents() const;
    // Serves a peer's "Request File Content" that passed the file request gate: a binary upload agent
    // of the conversation (found again by the request's token) sends the range in blocks. False when
    // the file cannot be opened or positioned, or no agent could be made.
    bool ServeNodeFileRequest(CMessagingConnectionContext* pContext, const SMaintenanceMessage& message);
    // Sends a built file transfer packet on the conversation: a binary frame on a binary
    // conversation, a "Binary Packet" maintenance message on an XML one. The packet stays the
    // caller's. False when not taken.
    bool SendFileTransferPacketOnContext(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket);
    // The conversation with id `dwContextId` sends a file transfer packet (see above).
    bool SendFileTransferPacketToContext(uint32_t dwContextId, SBinaryPacketFields* pPacket);

  private:
    // Makes the download side the file block routes' agents (InitializeFileTransfer).
    void InitializeFileDownloads();

  public:
    bool HandleDeviceFileBlockReplyPacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                                          bool& bReturnToPool);
    bool SendFileBlockReplyPacket(SBinaryPacketFields* pPacket, CMessagingConnectionContext* pContext,
                                  int32_t iMode);

    // ----- Server storage commands: file content and media sections (files/ServerFileContent.cpp,
    // files/ServerMediaSection.cpp) -----
    // "Request File Content" (59) aimed at the server's storage: a binary upload agent of the asking
    // conversation sends the file's range in blocks (type 15 for a device id above 0, else 14), the id
    // list being the command's monitor chain without its first id. The directory must stay below the
    // root, the name must be plain, the offset and size non-negative (the size at most
    // kMaxFileRequestBytes, 0: to the end), and every request that arrives over a conversation must
    // pass the server file access rule. False (logged at level 2; a file end packet when an agent
    // was made) when refused or the file cannot be opened or positioned. The delivering thread.
    bool SendDeviceFileContent(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    // "Clone media section" (101): cuts the section into a new recording set beside its source
    // (CMediaSectionExtractor) and sends the asking monitor a "Media Files List" holding the section.
    // The directory and name are checked, and every request over a conversation needs the Playback
    // permission of the recording's device. False (logged) when refused or not made.
    bool ExecuteMediaSection(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);

    // ===== push/ (server/push/*.cpp): push client, push devices, push operations; state at the end =====

    // ----- Push notifications (push/ManagerPush.cpp) -----
  public:
    // Sends `iLength` message bytes to the device of (`wstrApplication`, `strToken`) through the push
    // client, Base64-encoded as the "data" member of a data message. False when the application has no
    // client or the client refused the message. Any thread.
    bool EnqueueFCMDataMessage(const std::u16string& wstrApplication, const std::string& strToken,
                               const void* pData, int32_t iLength);
    // The same for a push conversation, which knows its application by its 8-bit name.
    bool EnqueueFCMDataMessage(const std::string& strApplication, const std::string& strToken,
                               const void* pData, int32_t iLength) override;
    // A message that a push-only device sent upstream, for its push conversation `pContext`, handled
    // by its first byte: '<' XML (with an attachment after a zero byte), 'Q' one binary packet
    // (processed as a packet of the conversation), 'x' a zlib-compressed message. Anything else, an
    // empty message or a handler that fails is logged "Failed to handle external binary message"
    // (level 2, "First-Char") and gives false. Takes the conversation lock; any thread that holds
    // no lock of the manager.
    bool ProcessExternalBinaryMessage(CMessagingConnectionContext* pContext, const uint8_t* pData,
                                      int32_t iLength);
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
    bool IsPushDevice(int32_t iDeviceId);

    // ----- Push notifications (push/*.cpp) -----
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
    // One binary packet of an external message, parsed into a pool packet of its own and processed as
    // a packet of the conversation. False when it does not parse or was not handled.
    bool ProcessExternalPacket(CMessagingConnectionContext* pContext, const uint8_t* pData, int32_t iLength);
    // A command for a device that no conversation carries: when the device is registered for push,
    // the command is stored on it (with `pContext` as its callback) and the device is notified in
    // the name of the context's monitor. True when it was stored; false for a device unknown here.
    bool StoreCommandForPushDevice(const SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
    // The device `iDeviceId` connected on `pContext`: the commands stored for it go there, in order.
    // Returns how many were sent.
    int32_t DeliverPendingPushCommands(int32_t iDeviceId, CMessagingConnectionContext* pContext);
    // The streaming-application limit (negative: none) that "set-device" respects.
    int32_t GetStreamingAppLimitForPush() const;

    // ===== State of every area (each area's data members are here, not in its section) =====
    // Kept in one block in the order it had, so that the members are constructed and destroyed in the
    // same order as before, which teardown relies on (the clock outlives the histories, which read it;
    // the software update side outlives the download agents writing through it).

  private:
    // Owned members (created by Initialize, deleted by the destructor).
    CManagerMemberPtr<CConnectionContextsSet> m_pConnectionContextsSet;
    CManagerMemberPtr<CCaptureDeviceHandlersVector> m_pDeviceHandlers;
    CManagerMemberPtr<CMonitorHandlersVector> m_pMonitorHandlers;
    CManagerMemberPtr<CSoftwareUpdatesMap> m_pSoftwareUpdatesMap;
    // The software-update receiver and the downloads made for it (manager/SoftwareUpdates.cpp).
    // Declared before the file transfer side so that it outlives the download agents writing
    // through it; made with the manager.
    struct SSoftwareUpdateSide;
    struct SSoftwareUpdateSideDeleter {
        void operator()(SSoftwareUpdateSide* pSide) const;
    };
    static SSoftwareUpdateSide* NewSoftwareUpdateSide();
    std::unique_ptr<SSoftwareUpdateSide, SSoftwareUpdateSideDeleter> m_pSoftwareUpdateSide{NewSoftwareUpdateSide()};
    CManagerMemberPtr<CNetworkProvidersMap> m_pNetworkProvidersMap;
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
    CMutualExclusion m_mutexConnectionTimeSource;
    CStickyPtr<INetworkTimeSource> m_pConnectionTimeSource;  // m_mutexConnectionTimeSource
    CStickyPtr<CAutomaticConnection> m_pAutomaticConnection;
    INetworkConnectionsProvider* m_pAutomaticProvider = nullptr;
    INetworkConnectionsProvider* m_pServerProvider = nullptr;

    CMutualExclusion m_mutexGeneral;
    // m_mutexGeneral: shown by the status page, each as {public text, detail}.
    std::vector<std::pair<std::u16string, std::u16string>> m_statusNotices;
    std::string m_strServersAddress;              // m_mutexGeneral: the listen address of StartServers
    CMutualExclusion m_mutexContextCreation;  // a connection's context is made and found under it
    // Held while a datagram or packet stream session is looked for once more and started: copies of
    // an opening packet handled on two polling threads start one session.
    CMutualExclusion m_mutexDatagramStarts;
    // Every connection the manager made a context for, until it ends: shutdown closes each one, so that
    // none keeps reporting to the manager once it is gone (guarded by m_mutexContextCreation).
    TPointerIndex<IInternetConnection, CStickyPtr<IInternetConnection>> m_connections;
    std::atomic<int32_t> m_iPassesSincePrune{0};  // calls of PruneRememberedConnections since its last walk
    CMutualExclusion m_mutexPackets;  // the binary packets pool together with the reserved media map
    CMemBlockPtr m_scratchBlock;

    // Polling threads started, and their thread ids (to tell a call from one of them).
    mutable CMutualExclusion m_mutexPolling;
    std::vector<uint32_t> m_pollingThreadIds;
    int32_t m_iPollingThreadsStarted = 0;

    std::atomic<bool> m_bReleased{false};
    // Connection events being handled (ManageConnectionProtocol), counted before the released flag is
    // read, so that teardown, which sets the flag first, can wait for the ones that passed it.
    std::atomic<int32_t> m_iConnectionEventsInFlight{0};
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
    CLoginPacing m_loginPacing;  // failed logins per peer address: the pace of password checks
    int32_t m_iTrackerLimit = 0;
    std::atomic<int32_t> m_iTrackerCount{0};  // mobile streamers (trackers) admitted and still listed
    int32_t m_iMaxPlaybackDataSize = 0;
    int32_t m_iConnectionTimeoutBase = kDefaultConnectionTimeoutS;
    int32_t m_iPacketPoolSize = kDefaultPacketPoolSize;
    int32_t m_iSizeSetting = 512;
    std::atomic<int32_t> m_iHourlyCounter{0};
    uint64_t m_qwEndedConversationsSeen = 0;      // ReturnFreedMemoryAfterChurn: at the last second
    uint64_t m_qwEndedConversationsReturned = 0;  // … and at the last return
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

  public:
    std::shared_ptr<CEventsIntakeGuard> m_pEventsIntake{MakeEventsIntakeGuard()};

  private:
    CManagerMemberPtr<CCaptureDeviceChannelsMap> m_pDeviceChannels;
    CManagerMemberPtr<CDeviceLocationsMap> m_pDeviceLocations;
    std::unique_ptr<CDeviceMessagingBridge> m_pDeviceBridge;
    CMutualExclusion m_mutexFileRoots;  // the three roots below
    std::u16string m_wstrRecordingsRoot;
    std::u16string m_wstrUpdatesRoot;
    std::u16string m_wstrDownloadsRoot;
    // Moves whenever a root above or the data root changes; RefreshRecordingRoots looks at the roots
    // only when it moved since its last look.
    std::atomic<uint32_t> m_dwFileRootsGeneration{1};
    std::atomic<uint32_t> m_dwRecordingRootsSeen{0};
    std::atomic<int64_t> m_llStorageTotalSize{0};

    struct SMonitorSide;
    std::shared_ptr<SMonitorSide> m_pMonitorSide;  // made by InitializeMonitorChannels
    std::u16string m_wstrIconFilePath;

    std::unique_ptr<SPushState, SPushStateDeleter> m_pPush;

    std::unique_ptr<SGuestState, SGuestStateDeleter> m_pGuests;
    std::atomic<bool> m_bPlayersAsLiveViewers{false};

    std::unique_ptr<SPacketRelayState, SPacketRelayStateDeleter> m_pPacketRelay;

    std::unique_ptr<SRecordingState, SRecordingStateDeleter> m_pRecording;

    std::unique_ptr<STrackerState, STrackerStateDeleter> m_pTrackerState;
    std::shared_ptr<SFileTransferSide> m_pFileTransfer;

    std::unique_ptr<CLiveViewersMap> m_pLiveViewers;
    struct SClientStreams;
    struct SClientStreamsDeleter {
        void operator()(SClientStreams* p) const;
    };
    std::unique_ptr<SClientStreams, SClientStreamsDeleter> m_pClientStreams;
    std::unique_ptr<SPlaybackState, SPlaybackStateDeleter> m_pPlayback;

    // The announcements of StartSocialNetworkBroadcast, by the request context their conversations
    // carry (messages/SocialNetworkManager.cpp); kept for the manager's life.
    struct SSocialBroadcasts;
    struct SSocialBroadcastsDeleter {
        void operator()(SSocialBroadcasts* pState) const;
    };
    static SSocialBroadcasts* NewSocialBroadcasts();
    std::unique_ptr<SSocialBroadcasts, SSocialBroadcastsDeleter> m_pSocialBroadcasts{NewSocialBroadcasts()};
    std::atomic<int32_t> m_iMultiplePacketsReserveMargin{0};
    std::atomic<int64_t> m_llDepartedPacketsHoldUs{kDefaultDepartedPacketsHoldUs};
    std::atomic<bool> m_bAcceptUnsecuredPacketSessions{true};
    std::atomic<bool> m_bStreamDistribution{true};
    std::atomic<bool> m_bPacketPoolDump{false};
    struct SOutsideClientStreams;
    struct SOutsideClientStreamsDeleter {
        void operator()(SOutsideClientStreams* p) const;
    };
    std::unique_ptr<SOutsideClientStreams, SOutsideClientStreamsDeleter> m_pOutsideClientStreams;
};
