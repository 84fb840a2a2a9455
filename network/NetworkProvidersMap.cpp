/*
 * Routes listening and sending requests to the entity that serves a connections provider, and
 * keeps a periodic check for network changes running. A request turns its provider pointer into a
 * counted entity, through FindOrAddProvider where one must exist or FindProvider where absence
 * means there is nothing to do, and then calls that entity with the map's lock released. The check
 * takes its own path: the scheduler calls ExecuteTest, which runs TestNetworkChanges over a
 * snapshot and queues the next run. The logger, contexts set and automatic flag reach an entity at
 * its creation, so they must be set before a provider's first use.
 */
#include "network/NetworkProvidersMap.h"

#include <utility>

#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "network/NetworkConnectionsProvider.h"

// The task is bound to this object's address and nothing is queued yet; the checks begin with
// ScheduleNetworkChangesTest.
CNetworkProvidersMap::CNetworkProvidersMap() : m_testTask(this, &CNetworkProvidersMap::ExecuteTest) {}

CNetworkProvidersMap::~CNetworkProvidersMap() {
    // Comes first because the scheduler holds a pointer to m_testTask, a member that is about to
    // be destroyed.
    CancelNetworkChangesTest();
    // Declared outside the locked block, so the entities are released, and their sockets closed,
    // after the mutex is free. An entity that another holder still counts disconnects when that
    // last reference goes.
    std::map<INetworkConnectionsProvider*, CStickyPtr<CNetworkRelatedEntities>> entities;
    {
        CMutualExclusionLock lock(m_mutex);
        entities.swap(m_entities);
    }
}

void CNetworkProvidersMap::ScheduleNetworkChangesTest(IScheduler* pScheduler, int64_t llDelayUs) {
    TRACE_FRAME("NPM::SNCT");
    // A null scheduler leaves an existing schedule as it was.
    if (pScheduler == nullptr) return;
    CStickyPtr<IScheduler> previous;
    {
        CMutualExclusionLock lock(m_mutex);
        previous = std::exchange(m_pScheduler, CStickyPtr<IScheduler>(pScheduler));
    }
    // Moving to another scheduler must clear the old one, or the test would be queued on both.
    // When the scheduler is unchanged, the next line does the removal.
    if (previous && previous.Get() != pScheduler) previous->RemoveTask(&m_testTask, nullptr);
    pScheduler->RemoveTask(&m_testTask, nullptr);
    // Since the pending entry has just been removed, one run is queued. For example, a call with 0
    // replaces a run due in 2 seconds by an immediate one, and ExecuteTest then queues the next
    // 3,000,000 microseconds later.
    pScheduler->Schedule(llDelayUs, kNetworkChangesTestName, &m_testTask, nullptr, nullptr, 0, 0);
}

void CNetworkProvidersMap::CancelNetworkChangesTest() {
    CStickyPtr<IScheduler> scheduler;
    {
        CMutualExclusionLock lock(m_mutex);
        // Taking the pointer out under the lock makes a repeated cancel do nothing, and RemoveTask
        // is then called without holding the map's lock.
        scheduler = std::exchange(m_pScheduler, CStickyPtr<IScheduler>());
    }
    if (scheduler) scheduler->RemoveTask(&m_testTask, nullptr);
}

void CNetworkProvidersMap::ExecuteTest(IScheduler* pScheduler, uintptr_t /*context1*/, uintptr_t /*context2*/,
                                       bool* /*pbReschedule*/) {
    TestNetworkChanges();
    // Rescheduled by hand, not through the scheduler's flag, so a test run at once after a change
    // notice restores the regular period.
    pScheduler->RemoveTask(&m_testTask, nullptr);
    // The delay counts from the end of the test, so a test lasting 1 second puts about 4 seconds
    // between two starts.
    pScheduler->Schedule(kNetworkChangesTestPeriodUs, kNetworkChangesTestName, &m_testTask, nullptr, nullptr, 0, 0);
}

bool CNetworkProvidersMap::TestNetworkChanges() {
    TRACE_FRAME("NPM::TNC");
    // The snapshot's references keep the entities alive through the loop even if DeleteAllEntities
    // empties the map meanwhile.
    std::vector<CStickyPtr<CNetworkRelatedEntities>> entities = Snapshot();
    bool bAnyList = false;
    for (const auto& entity : entities) bAnyList = bAnyList || entity->HasNetworkInterfaces();
    // Without an interface list an entity has nothing to compare, so when none has one, or the map
    // is empty, the pass ends here.
    if (!bAnyList) return false;
    bool bChanged = false;
    {
        TRACE_FRAME("NEV::TNC");
        for (const auto& entity : entities) {
            // The loop doesn't stop at the first change, because the call also does the
            // refreshing. With three entities and a change in the second, the third is still
            // refreshed and one message is logged.
            if (entity->TestNetworkChanges()) bChanged = true;
        }
    }
    if (bChanged) {
        const CStickyPtr<IXMLLogger> logger = GetLogger();
        if (IsLogLevelEnabled(logger.Get(), kLogLevelNormal)) {
            CXMLLogMessage(u"Network changes detected").Log(logger.Get(), kLogLevelNormal);
        }
    }
    return bChanged;
}

std::vector<CStickyPtr<CNetworkRelatedEntities>> CNetworkProvidersMap::Snapshot() {
    CMutualExclusionLock lock(m_mutex);
    std::vector<CStickyPtr<CNetworkRelatedEntities>> entities;
    entities.reserve(m_entities.size());
    for (const auto& item : m_entities) entities.push_back(item.second);
    return entities;
}

CStickyPtr<IXMLLogger> CNetworkProvidersMap::GetLogger() {
    CMutualExclusionLock lock(m_mutex);
    return m_pLogger;
}

CStickyPtr<CNetworkRelatedEntities> CNetworkProvidersMap::FindOrAddProvider(INetworkConnectionsProvider* pProvider) {
    TRACE_FRAME("NPM::FOAP");
    // Because null is refused here it never becomes a key, so FindProvider needs no null check of
    // its own: the lookup of null just fails.
    if (pProvider == nullptr) return {};
    CStickyPtr<CNetworkRelatedEntities> entity;
    {
        CMutualExclusionLock lock(m_mutex);
        auto found = m_entities.find(pProvider);
        if (found != m_entities.end()) return found->second;
        // Created with the lock still held, so two threads asking for the same new provider can't
        // each make an entity. Only the pointers and the flag are passed in here; the address
        // reading waits until the lock is released.
        entity = MakeSticky<CNetworkRelatedEntities>(pProvider, m_bAutomatic, m_pContextsSet, m_pLogger.Get());
        m_entities.emplace(pProvider, entity);
    }
    // Read the current local addresses at once, outside the map's lock.
    entity->GetAddresses().Rebuild();
    return entity;
}

CStickyPtr<CNetworkRelatedEntities> CNetworkProvidersMap::FindProvider(INetworkConnectionsProvider* pProvider) {
    CMutualExclusionLock lock(m_mutex);
    auto found = m_entities.find(pProvider);
    if (found == m_entities.end()) return {};
    return found->second;
}

size_t CNetworkProvidersMap::GetCount() {
    CMutualExclusionLock lock(m_mutex);
    return m_entities.size();
}

bool CNetworkProvidersMap::StartDatagramListener(INetworkConnectionsProvider* pProvider,
                                                 const char16_t* wszInterfaceName, const char* szListenAddress,
                                                 uint32_t& dwPort, IPacketParser* pParser) {
    const CStickyPtr<CNetworkRelatedEntities> entity = FindOrAddProvider(pProvider);
    // A null provider gives false. The entity stays in the map even if listening fails, so a later
    // attempt reuses it.
    return entity && entity->StartDatagramListener(wszInterfaceName, szListenAddress, dwPort, pParser);
}

void CNetworkProvidersMap::StopDatagramListener(INetworkConnectionsProvider* pProvider,
                                                const char16_t* wszInterfaceName, const char* szAddress,
                                                uint32_t dwPort) {
    const CStickyPtr<CNetworkRelatedEntities> entity = FindProvider(pProvider);
    // Looks up without creating, since making an entity and reading its addresses just to stop
    // nothing would be wasted work.
    if (entity) entity->StopDatagramListener(wszInterfaceName, szAddress, dwPort);
}

bool CNetworkProvidersMap::FindOrAddPacketsReceiver(INetworkConnectionsProvider* pProvider,
                                                    const char16_t* wszInterfaceName, const char* szAddress,
                                                    IPacketParser* pParser) {
    const CStickyPtr<CNetworkRelatedEntities> entity = FindOrAddProvider(pProvider);
    return entity && entity->FindOrAddPacketsReceiver(wszInterfaceName, szAddress, pParser);
}

CStickyPtr<IPacketsSender> CNetworkProvidersMap::CreateSender(INetworkConnectionsProvider* pProvider,
                                                              const char16_t* wszInterfaceName,
                                                              const char* szAddress) {
    const CStickyPtr<CNetworkRelatedEntities> entity = FindOrAddProvider(pProvider);
    if (!entity) return {};
    return entity->CreateSender(wszInterfaceName, szAddress);
}

uint32_t CNetworkProvidersMap::GetDatagramListenerPortForAddress(INetworkConnectionsProvider* pProvider,
                                                                 const char16_t* wszInterfaceName,
                                                                 const char* szAddress) {
    const CStickyPtr<CNetworkRelatedEntities> entity = FindProvider(pProvider);
    return entity ? entity->GetDatagramListenerPortForAddress(wszInterfaceName, szAddress) : 0;
}

void CNetworkProvidersMap::SetMainServer(INetworkConnectionsProvider* pProvider, IConnectionsListener* pServer) {
    const CStickyPtr<CNetworkRelatedEntities> entity = FindOrAddProvider(pProvider);
    // Passing a null server still creates the entity of a provider not seen before.
    if (entity) entity->SetMainServer(pServer);
}

void CNetworkProvidersMap::AddAddressChangesListener(INetworkConnectionsProvider* pProvider,
                                                     INetworkAddressChangesListener* pListener) {
    const CStickyPtr<CNetworkRelatedEntities> entity = FindOrAddProvider(pProvider);
    // For a new provider FindOrAddProvider has already done the first address read, so that read
    // happens before the listener is registered.
    if (entity) entity->GetAddresses().AddListener(pListener);
}

void CNetworkProvidersMap::RemoveAddressChangesListener(INetworkConnectionsProvider* pProvider,
                                                        INetworkAddressChangesListener* pListener) {
    const CStickyPtr<CNetworkRelatedEntities> entity = FindProvider(pProvider);
    if (entity) entity->GetAddresses().RemoveListener(pListener);
}

void CNetworkProvidersMap::CallUponLocalAddresses(INetworkConnectionsProvider* pProvider,
                                                  INetworkAddressChangesListener* pListener) {
    const CStickyPtr<CNetworkRelatedEntities> entity = FindProvider(pProvider);
    if (entity) entity->CallUponLocalAddresses(pListener);
}

void CNetworkProvidersMap::DeleteAllEntities() {
    TRACE_FRAME("NPM::DAE");
    std::map<INetworkConnectionsProvider*, CStickyPtr<CNetworkRelatedEntities>> entities;
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_entities.empty()) return;
        entities.swap(m_entities);
    }
    // Disconnects explicitly instead of relying on the destructor, because a caller may still hold
    // a counted entity. The test task stays scheduled, and a later request for the same provider
    // creates a fresh entity.
    for (const auto& item : entities) item.second->DisconnectEntities();
}

void CNetworkProvidersMap::SetLogger(IXMLLogger* pLogger) {
    // Declared before the lock so that the old logger's release, which may destroy it, happens
    // after unlocking. Entities already in the map keep the logger they were created with.
    CStickyPtr<IXMLLogger> previous;
    CMutualExclusionLock lock(m_mutex);
    previous = std::exchange(m_pLogger, CStickyPtr<IXMLLogger>(pLogger));
    lock.Unlock();
}

void CNetworkProvidersMap::SetConnectionContextsSet(IConnectionContextsSet* pContextsSet) {
    CMutualExclusionLock lock(m_mutex);
    m_pContextsSet = pContextsSet;
}

void CNetworkProvidersMap::SetAutomatic(bool bAutomatic) {
    CMutualExclusionLock lock(m_mutex);
    // An entity's own flag is const, so a change here affects only entities created afterwards.
    m_bAutomatic = bAutomatic;
}
