/*
 * Keeps file upload agents in a map ordered by index, guarded by one mutex together with the index
 * counter and the released flag. An agent enters through CreateAgent, which links it back to the
 * collection through its close callback, and leaves through CloseAgent or the final release.
 * Operations that act on agents copy or move counted references out under the lock and make their
 * calls after letting it go, so an agent can call back, for instance to have itself closed, while
 * the lock is free.
 */
#include "recording/UploadAgentsCollection.h"

#include <vector>

#include "foundation/TraceFrame.h"

CUploadAgentsCollection::CUploadAgentsCollection(IFileTransferHost* pHost) : m_pHost(pHost) {}

CUploadAgentsCollection::~CUploadAgentsCollection() {
    ReleaseAllResources();
}

CStickyPtr<CFileUploadAgent> CUploadAgentsCollection::CreateAgent(bool bCheckWhenRunning) {
    CMutualExclusionLock lock(m_mutex);
    // Tested under the lock that also covers the setting of the flag, so no agent can enter the
    // map after ReleaseAllResources has emptied it.
    if (m_bReleased) return CStickyPtr<CFileUploadAgent>();
    CStickyPtr<CFileUploadAgent> agent(new AutoDeleteThreadObjectImpl<CFileUploadAgent>());
    // The counter only goes up, so a late close request for a removed agent finds nothing instead
    // of hitting a newer one.
    const int32_t iIndex = ++m_iLastIndex;
    agent->SetIndex(iIndex);
    agent->SetHost(m_pHost);
    agent->SetLogger(m_pHost != nullptr ? m_pHost->GetLogger() : nullptr);
    // The callback carries a plain address that holds no reference, so the collection must outlive
    // every callback.
    agent->SetCloseCallback(&CUploadAgentsCollection::CloseCallback, reinterpret_cast<uintptr_t>(this));
    // Unsigned division: the budget is shared by the agents alive now and the new one.
    const uint64_t qwShare = static_cast<uint64_t>(kIdleTimeBudgetUs) / (m_agents.size() + 1);
    // With two agents in the map the third gets 30,000,000 / 3 = 10,000,000 us; the two keep the
    // timeout they were given.
    agent->SetMaxIdleTime(static_cast<int64_t>(qwShare), !bCheckWhenRunning);
    m_agents.emplace(iIndex, agent);
    return agent;
}

CStickyPtr<CFileUploadAgent> CUploadAgentsCollection::FindAgentByWebContext(
    CMessagingConnectionContext* pContext) {
    CMutualExclusionLock lock(m_mutex);
    for (auto& entry : m_agents) {
        if (entry.second->IsServing(pContext)) return entry.second;
    }
    return CStickyPtr<CFileUploadAgent>();
}

CStickyPtr<CFileUploadAgent> CUploadAgentsCollection::GetAgent(int32_t iIndex) {
    CMutualExclusionLock lock(m_mutex);
    const auto found = m_agents.find(iIndex);
    return found == m_agents.end() ? CStickyPtr<CFileUploadAgent>() : found->second;
}

void CUploadAgentsCollection::CloseAgent(int32_t iIndex) {
    CStickyPtr<CFileUploadAgent> agent;
    {
        CMutualExclusionLock lock(m_mutex);
        const auto found = m_agents.find(iIndex);
        if (found == m_agents.end()) return;
        // The local reference keeps the agent alive through Close; a second request for the same
        // index, even one raised by Close itself, ends at the lookup above.
        agent = std::move(found->second);
        m_agents.erase(found);
    }
    agent->Close();
}

void CUploadAgentsCollection::HandleConnectionTermination(CMessagingConnectionContext* pContext) {
    TRACE_FRAME("UAC::HCT");
    std::vector<CStickyPtr<CFileUploadAgent>> agents;
    {
        CMutualExclusionLock lock(m_mutex);
        for (auto& entry : m_agents) {
            if (entry.second->IsServing(pContext)) agents.push_back(entry.second);
        }
    }
    for (auto& agent : agents) agent->HandleConnectionTermination();
}

CStickyPtr<CFileUploadAgent> CUploadAgentsCollection::FindAgentByIdList(uint32_t dwContextId,
                                                                        const std::vector<uint32_t>& ids,
                                                                        uint32_t dwTransferId) {
    CMutualExclusionLock lock(m_mutex);
    for (auto& entry : m_agents)
        if (entry.second->MatchesIdList(dwContextId, ids, dwTransferId)) return entry.second;
    return CStickyPtr<CFileUploadAgent>();
}

bool CUploadAgentsCollection::ReduceSendLimit() {
    std::vector<CStickyPtr<CFileUploadAgent>> agents;
    {
        CMutualExclusionLock lock(m_mutex);
        for (auto& entry : m_agents) agents.push_back(entry.second);
    }
    bool bReduced = false;
    // The call stands left of ||, so each agent is asked even after one has reduced; the other way
    // round, short-circuiting would skip the rest.
    for (auto& agent : agents) bReduced = agent->ReduceSendLimit() || bReduced;
    return bReduced;
}

bool CUploadAgentsCollection::HasReducedSendLimit() {
    std::vector<CStickyPtr<CFileUploadAgent>> agents;
    {
        CMutualExclusionLock lock(m_mutex);
        for (auto& entry : m_agents) agents.push_back(entry.second);
    }
    for (auto& agent : agents)
        if (agent->HasReducedSendLimit()) return true;
    return false;
}

void CUploadAgentsCollection::RollPerSecondCounters() {
    std::vector<CStickyPtr<CFileUploadAgent>> agents;
    {
        CMutualExclusionLock lock(m_mutex);
        for (auto& entry : m_agents) agents.push_back(entry.second);
    }
    for (auto& agent : agents) agent->RollPerSecondCounters();
}

void CUploadAgentsCollection::ReleaseAllResources() {
    TRACE_FRAME("UAC::RelAlRes");
    std::map<int32_t, CStickyPtr<CFileUploadAgent>> agents;
    {
        CMutualExclusionLock lock(m_mutex);
        m_bReleased = true;
        // After the swap a CloseAgent call raised by the closes below finds an empty map, and a
        // second release, such as the destructor's, has nothing left to close.
        agents.swap(m_agents);
    }
    for (auto& entry : agents) entry.second->Close();
}

size_t CUploadAgentsCollection::GetCount() const {
    CMutualExclusionLock lock(m_mutex);
    return m_agents.size();
}

void CUploadAgentsCollection::CloseCallback(uintptr_t context, int32_t iIndex) {
    reinterpret_cast<CUploadAgentsCollection*>(context)->CloseAgent(iIndex);
}
