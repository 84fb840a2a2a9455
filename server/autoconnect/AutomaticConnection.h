#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "connection/MessagingProtocolManager.h"
#include "connection/PreferredConnection.h"
#include "foundation/IScheduler.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "network/NetworkAddressChangesListener.h"

class CConnectionContextsSet;
class CGuestMonitorChannel;
class CMessagingConnectionContext;
class CMonitorIdentification;
class INetworkConnectionsProvider;
class IXMLLogger;

// What an automatic connection needs of the relay server's manager. The manager
// (CMessagingProtocolManagement) implements it and hands itself to SetProtocolManagement. Counted.
// Every operation may be called from any thread, with no lock of the automatic connection held.
class IAutomaticConnectionHost : public virtual ISticky {
  public:
    // True while the manager refuses new connections (it is closing).
    virtual bool IsClosing() = 0;
    // The base timeout T in seconds given to every new context (SetTimeouts).
    virtual int32_t GetBaseTimeout() = 0;
    // The manager as its connection contexts see it (StartTCPClientConnection); not counted.
    virtual IMessagingProtocolManager* GetMessagingManager() = 0;
    // The scheduler on which the automatic connection runs its deferred work; not counted. Null: the
    // work runs at once on the calling thread.
    virtual IScheduler* GetAutomaticConnectionScheduler() = 0;
    // Tells `pListener` every known local address of `pProvider` (its HandleNewNetworkAddress).
    virtual void CheckUnusedLocalAddresses(INetworkConnectionsProvider* pProvider,
                                           INetworkAddressChangesListener* pListener) = 0;
    // Removes `pListener` from the address-change listeners of `pProvider`.
    virtual void RemoveAddressChangesListener(INetworkConnectionsProvider* pProvider,
                                              INetworkAddressChangesListener* pListener) = 0;
    // The automatic connection that served guest `pChannel` ends: the guest leaves the device streams
    // it watched and the guest monitors.
    virtual void ReleaseGuestMonitorChannel(CGuestMonitorChannel* pChannel) = 0;
};

// Transports of an automatic connection (the names are the ones logged).
enum EAutomaticTransport : int32_t { atAny = 0, atTCP = 1, atUDP = 2 };

// The relay server core's connection, as a client, to another relay server through every suitable
// local address. Registered as an address-change listener of its provider, it opens a connection
// context to the server through each local address whose interface ranks at least as well as the
// connection in use (rank: lower is preferred), keeps the connections of the best rank and drops the
// others (unless keep-all), reconnects through the remaining addresses when its connections are lost,
// and tells the sending side which of its parallel connections to use.
//
// Always created as AutoDeleteThreadObjectImpl<CAutomaticConnection>. Thread-safety: address changes
// come from the network-changes thread and the manager's threads, state changes from the contexts'
// threads (with that context's conversation lock held), preferred-connection queries from senders. The
// object's state is guarded by its own lock, which is never held while it calls a context, the
// contexts set, the provider or the manager. Disconnects and address replays decided while a context
// reports its state run afterwards as a scheduled task on the host's scheduler ("automatic connection
// work"), so no context is ever disconnected while another context's conversation lock is held by the
// reporting thread. The deferred work runs one pass at a time, in the order it was decided; a pass
// that finds more work queued takes it too.
//
// Without keep-all, of several connections of the best rank only the one that reported itself
// connected last (the newest) disconnects the others: the replacement decided for an older one is
// dropped once a newer one has reported, so two connections that come up together never disconnect
// each other. A context disconnected by this object's work reports nothing afterwards (its listener
// is cleared with its resources), so the work forgets every connection that is no longer held by the
// contexts set; when none is left the local addresses are replayed, as when the last one ends.
class CAutomaticConnection : public IConnectionProbe,
                             public INetworkAddressChangesListener,
                             public IHasPreferredConnectionContext {
  public:
    // Stores the settings; nothing starts until the object is registered with the provider and told
    // addresses. `pContexts` (not counted) must outlive the object's last Disconnect.
    CAutomaticConnection(CConnectionContextsSet* pContexts, INetworkConnectionsProvider* pProvider,
                         const char* szServerName, uint32_t dwTCPPort, uint32_t dwUDPPort, int32_t iTransport,
                         int32_t iConnectionOption, bool bKeepAll, bool bSecure);
    ~CAutomaticConnection() override;
    CAutomaticConnection(const CAutomaticConnection&) = delete;
    CAutomaticConnection& operator=(const CAutomaticConnection&) = delete;

    // Setters used by the manager when it creates the object (any thread, before or after start).
    // Takes a reference to the new host and releases the old one.
    void SetProtocolManagement(IAutomaticConnectionHost* pHost);
    void SetLogger(IXMLLogger* pLogger);
    // Replaces the identity given to every new context (copied; null clears).
    void SetMonitorIdentification(const CMonitorIdentification* pIdentification);
    // Told (context, local address, priority, connected) when the first connection comes up and when
    // the last one goes. Counted; null clears.
    void SetConnectionObserver(IConnectionProbe* pObserver);
    // The guest monitor channel the connections serve (a client stream pushed through every local
    // address): each new context gets its id and writes to its send buffer, and counts one more user
    // of it; Disconnect hands it to the host to clean up. Counted; null clears (nothing cleaned up).
    void SetGuestMonitorChannel(CGuestMonitorChannel* pChannel);

    // IConnectionProbe (trace "AC::HCSC"): a context this object made became connected or not.
    void HandleConnectionStateChange(CMessagingConnectionContext* pContext, const char* szLocalAddress,
                                     int32_t iPriority, bool bConnected) override;
    // IConnectionProbe: true while another context of this object is connected.
    bool IsReachedThroughAnother(CMessagingConnectionContext* pContext) override;

    // INetworkAddressChangesListener.
    // Trace "AC::Disc": stops following addresses, disconnects every context it opened (connected or
    // still trying, so that none reconnects afterwards), forgets them, drops the host, the observer and
    // the identity. Idempotent.
    void Disconnect() override;
    // Trace "AC::HNI": a local address came up; may open a connection through it.
    void HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider, const char16_t* wszInterfaceName,
                                 int32_t iType, int32_t iRank, const char* szAddress) override;
    // After the first pass over the local addresses: when none of them may reach the server (a server
    // on another host, and only loopback addresses here), logs so once at the failure level, since no
    // attempt is made until such an address comes up (then one is made as usual). Trace "AC::TNAR".
    void TellIfNoAddressMayReach();
    // Trace "AC::HLAL": a local address went away; its connection is dropped.
    void HandleLostNetworkAddresses(INetworkConnectionsProvider* pProvider, const char16_t* wszInterfaceName,
                                    int32_t iType, int32_t iRank, const char* szAddress) override;

    // IHasPreferredConnectionContext: the preferred-connection queries of the sending side, which a
    // context learns when it reports itself connected (and forgets when it reports the end).
    // With fewer than two connections: `pCurrent` (holder untouched); else the most appropriate one,
    // stored counted in `holder`. Trace "AC::GPCC".
    CMessagingConnectionContext* GetPreferredConnectionContext(
        CMessagingConnectionContext* pCurrent, CStickyPtr<CMessagingConnectionContext>& holder) override;
    // Mean of the connections' queue fill ratios within [0, 1]; -1.0 when none is known.
    double GetAverageQueueSize() override;
    // The smallest output queue delay among the connections; 0 when none.
    int64_t GetSumOfQueueDelayTimes() override;
    // The number of connections by local address.
    int32_t GetConnectionsCount() override;

    // State, for the manager's pages and for tests.
    int32_t GetCurrentPriority();
    size_t GetConnectedCount();
    bool IsConnectedContextId(uint32_t dwContextId);
    // Whether deferred work (disconnects, replays, observer notices) is queued or running.
    bool HasPendingWork();

    // The choice among several connections (trace "LACM::GMAC"): the smallest round-trip + queue delay
    // when a delay is known, else the smallest weighted write queue, else a random one. Exposed for
    // tests; any thread.
    struct SConnectionLoad {
        int32_t iWriteQueueLength = 0;
        int64_t llRoundTripTimeUs = 0;
        int64_t llOutputQueueDelay = 0;
    };
    // Returns the index of the chosen entry (0 for an empty list); `pszStage` receives the stage name.
    static size_t ChooseMostAppropriate(const std::vector<SConnectionLoad>& loads, const char** pszStage);

  private:
    // A counted context reference that can be copied and dropped without touching the context's own
    // count: under this object's lock only pins are copied or dropped, never a context's count (which
    // is guarded by the context's conversation lock, held by a context that reports its state).
    using CContextPin = std::shared_ptr<const CStickyPtr<CMessagingConnectionContext>>;
    static CContextPin Pin(CMessagingConnectionContext* pContext) {
        return std::make_shared<const CStickyPtr<CMessagingConnectionContext>>(pContext);
    }

    // Work decided under the lock and done after it (or in the deferred task).
    struct SWork {
        std::vector<CContextPin> disconnect;  // DisconnectIfMatches each
        std::vector<uint32_t> disconnectIds;  // looked up by id in the set, then disconnected
        CContextPin keepByPriority;           // DisconnectByPriority keeping it
        int32_t iPriorityOfKept = 0;
        std::string strKeptLocalAddress;
        bool bReplay = false;
        bool bNotifyObserver = false;
        CContextPin observed;
        std::vector<CContextPin> dropped;  // pins taken out of the map, dropped with the work
        std::string strObservedAddress;
        int32_t iObservedPriority = -1;
        bool bObservedConnected = false;
        bool Empty() const {
            return disconnect.empty() && disconnectIds.empty() && !keepByPriority && !bReplay &&
                   !bNotifyObserver;
        }
    };
    void DoWork(SWork& work);
    // Runs the queued work until none is left; the caller set m_bWorkRunning.
    void RunQueuedWork();
    // Without keep-all: the newest connection of the best rank disconnects the others, unless a newer
    // one reported itself connected since this work was decided, or it is gone itself.
    void ReplaceByPriority(const SWork& work, IXMLLogger* pLogger);
    // Forgets the connected contexts that the contexts set no longer holds or that no longer hold
    // their resources; when that leaves none connected, does what the end of the last one does.
    void ForgetVanishedContexts();
    // Queues `work` for the deferred task (without a scheduler it runs at once on the calling thread,
    // unless a pass is under way, which then takes it). `bCounted`: the caller counted it in
    // m_iRunningWork when it decided it; it stops counting there once queued.
    void Defer(SWork&& work, bool bCounted = false);
    void TaskRunDeferred(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2, bool* pbReschedule);
    void AbortDeferred(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2);
    // Creates, starts and adds the context for one local address; false when it could not be started.
    bool OpenContext(const char16_t* wszInterfaceName, int32_t iType, int32_t iRank, const char* szAddress);
    // Notes a context this object opened, so that Disconnect ends it too; disconnects it at once when
    // this object was disconnected meanwhile.
    void RememberOpenedContext(uint32_t dwContextId);
    CStickyPtr<IAutomaticConnectionHost> GetHost();
    CStickyPtr<IXMLLogger> GetLogger();

    CMutualExclusion m_mutex;  // guards every member below that changes after construction
    CStickyPtr<IAutomaticConnectionHost> m_pHost;
    CConnectionContextsSet* m_pContexts;
    INetworkConnectionsProvider* m_pProvider;
    CStickyPtr<IConnectionProbe> m_pObserver;
    CStickyPtr<IXMLLogger> m_pLogger;
    std::set<uint32_t> m_setConnectedContexts;
    // Every context this object opened and the contexts set may still hold (pruned as new ones open).
    std::set<uint32_t> m_setOpenedContexts;
    std::unique_ptr<CMonitorIdentification> m_pMonitorIdentification;
    CStickyPtr<CGuestMonitorChannel> m_pGuestMonitorChannel;
    // Counted, so that a context the set already dropped stays valid until this object forgets it.
    std::map<std::string, CContextPin> m_mapByLocalAddress;
    int32_t m_iTransport;
    int32_t m_iConnectionOption;
    bool m_bKeepAll;
    std::string m_strServerName;
    uint32_t m_dwTCPPort;
    uint32_t m_dwUDPPort;
    int32_t m_iCurrentPriority = -1;
    // Without keep-all: the id of the context that reported itself connected last; only its own
    // replacement work disconnects the connections of its rank.
    uint32_t m_dwNewestId = 0;
    bool m_bNewest = false;  // m_dwNewestId is set
    bool m_bSecure;
    bool m_bDisconnected = false;
    bool m_bAddressMayReach = false;  // a local address offered so far may reach the server

    std::vector<SWork> m_deferred;  // m_mutex
    bool m_bTaskScheduled = false;  // m_mutex
    bool m_bWorkRunning = false;    // m_mutex: a pass over the queued work is under way
    bool m_bAborted = false;        // m_mutex: the scheduler dropped the task; nothing is replayed
    int32_t m_iRunningWork = 0;     // m_mutex: work decided and not yet queued
    CScheduledTaskMethod<CAutomaticConnection> m_taskDeferred;
    CStickyPtr<IScheduler> m_pTaskScheduler;  // the scheduler the pending task runs on
};
