#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "foundation/IScheduler.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/XMLLogger.h"
#include "network/NetworkRelatedEntities.h"

class IConnectionContextsSet;
class INetworkConnectionsProvider;

// The relay server core's entry to listening: one CNetworkRelatedEntities per connections provider,
// created on first use, and the scheduled "Network Changes Test" that every 3 seconds refreshes the
// interface lists and the local addresses (listeners opened and closed, address-change listeners
// told, relay connections on a vanished address disconnected).
//
// Operations that "find" do nothing for an unknown provider; "find or add" create its entity.
// Thread-safe: the map's lock guards only the map; entity operations run outside it on a counted
// reference, and the test and the deletion act on counted snapshots.
class CNetworkProvidersMap {
public:
    static constexpr int64_t kNetworkChangesTestPeriodUs = 3'000'000;  // the test reruns every 3 s
    static constexpr const char* kNetworkChangesTestName = "Network Changes Test";

    CNetworkProvidersMap();
    // Removes the test task from the scheduler it was last scheduled on, then releases every entity
    // (each disconnecting what it holds) and the logger. The test must not be running on another
    // thread at that time (stop the polling thread first).
    ~CNetworkProvidersMap();
    CNetworkProvidersMap(const CNetworkProvidersMap&) = delete;
    CNetworkProvidersMap& operator=(const CNetworkProvidersMap&) = delete;

    // Removes the test task from `pScheduler` and schedules it again `llDelayUs` from now. The core
    // calls it with 3,000,000 when it starts and with 0 when told of a network change. The scheduler is
    // held counted until the map goes.
    void ScheduleNetworkChangesTest(IScheduler* pScheduler, int64_t llDelayUs);
    // Removes the test task from the scheduler it was scheduled on, if any.
    void CancelNetworkChangesTest();
    // The test itself: refreshes every entity's interface list and addresses. True when any changed
    // ("Network changes detected", level 2).
    bool TestNetworkChanges();

    bool StartDatagramListener(INetworkConnectionsProvider* pProvider, const char16_t* wszInterfaceName,
                               const char* szListenAddress, uint32_t& dwPort, IPacketParser* pParser);
    void StopDatagramListener(INetworkConnectionsProvider* pProvider, const char16_t* wszInterfaceName,
                              const char* szAddress, uint32_t dwPort);
    bool FindOrAddPacketsReceiver(INetworkConnectionsProvider* pProvider, const char16_t* wszInterfaceName,
                                  const char* szAddress, IPacketParser* pParser);
    CStickyPtr<IPacketsSender> CreateSender(INetworkConnectionsProvider* pProvider, const char16_t* wszInterfaceName,
                                            const char* szAddress);
    // 0 for an unknown provider.
    uint32_t GetDatagramListenerPortForAddress(INetworkConnectionsProvider* pProvider,
                                               const char16_t* wszInterfaceName, const char* szAddress);
    void SetMainServer(INetworkConnectionsProvider* pProvider, IConnectionsListener* pServer);
    void AddAddressChangesListener(INetworkConnectionsProvider* pProvider, INetworkAddressChangesListener* pListener);
    void RemoveAddressChangesListener(INetworkConnectionsProvider* pProvider,
                                      INetworkAddressChangesListener* pListener);
    void CallUponLocalAddresses(INetworkConnectionsProvider* pProvider, INetworkAddressChangesListener* pListener);
    // Disconnects every entity (servers, listeners, address-change listeners) and empties the map.
    void DeleteAllEntities();

    void SetLogger(IXMLLogger* pLogger);
    // The relay server's contexts set, passed to every entity created afterwards (not counted).
    void SetConnectionContextsSet(IConnectionContextsSet* pContextsSet);
    void SetAutomatic(bool bAutomatic);

    // The entity of `pProvider`, counted; created (with the current local addresses read at once) when
    // missing. Null for a null provider.
    CStickyPtr<CNetworkRelatedEntities> FindOrAddProvider(INetworkConnectionsProvider* pProvider);
    // The entity of `pProvider`, counted, or null.
    CStickyPtr<CNetworkRelatedEntities> FindProvider(INetworkConnectionsProvider* pProvider);
    size_t GetCount();

private:
    void ExecuteTest(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2, bool* pbReschedule);
    std::vector<CStickyPtr<CNetworkRelatedEntities>> Snapshot();
    CStickyPtr<IXMLLogger> GetLogger();

    std::map<INetworkConnectionsProvider*, CStickyPtr<CNetworkRelatedEntities>> m_entities;
    CMutualExclusion m_mutex;
    bool m_bAutomatic = true;
    IConnectionContextsSet* m_pContextsSet = nullptr;
    CStickyPtr<IXMLLogger> m_pLogger;
    CScheduledTaskMethod<CNetworkProvidersMap> m_testTask;
    CStickyPtr<IScheduler> m_pScheduler;  // where the test task was last scheduled
};
