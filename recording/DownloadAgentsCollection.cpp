/*
 * Creates download agents, finds them by id and ends them, with one mutex guarding the map, the id
 * counter, the mode and the released flag. Calls that end agents or roll their counters take the
 * pointers under the lock, drop it and only then call the agents, so a slow or re-entrant agent
 * does not block the register.
 */
#include "recording/DownloadAgentsCollection.h"

#include <vector>

#include "foundation/TraceFrame.h"

namespace {

constexpr uint32_t kFinalGivenUp = 3;

}  // namespace

CDownloadAgentsCollection::CDownloadAgentsCollection(IFileTransferHost* pHost,
                                                     IFileDownloadTransport* pTransport)
    : m_pHost(pHost), m_pTransport(pTransport) {}

CDownloadAgentsCollection::~CDownloadAgentsCollection() {
    ReleaseAllResources();
}

void CDownloadAgentsCollection::SetTransferMode(uint32_t dwMode) {
    CMutualExclusionLock lock(m_mutex);
    m_dwTransferMode = dwMode;
}

CStickyPtr<CFileDownloadAgent> CDownloadAgentsCollection::CreateAgent() {
    CMutualExclusionLock lock(m_mutex);
    // Tested under the same lock that sets the flag, so no agent can enter the map once it has
    // been emptied for good.
    if (m_bReleased) return CStickyPtr<CFileDownloadAgent>();
    CStickyPtr<CFileDownloadAgent> agent(new AutoDeleteThreadObjectImpl<CFileDownloadAgent>());
    const uint32_t dwId = ++m_dwLastId;
    agent->SetTransferId(dwId);
    agent->SetScheduler(m_pHost != nullptr ? m_pHost->GetTaskScheduler() : nullptr);
    agent->SetLogger(m_pHost != nullptr ? m_pHost->GetLogger() : nullptr);
    agent->SetTransport(m_pTransport);
    agent->SetMaxPacketDataSize(kDefaultMaxPacketDataSize);
    agent->SetTransferMode(m_dwTransferMode);
    m_agents.emplace(dwId, agent);
    return agent;
}

CStickyPtr<CFileDownloadAgent> CDownloadAgentsCollection::GetAgent(uint32_t dwId) {
    CMutualExclusionLock lock(m_mutex);
    const auto found = m_agents.find(dwId);
    return found == m_agents.end() ? CStickyPtr<CFileDownloadAgent>() : found->second;
}

void CDownloadAgentsCollection::CloseAgent(uint32_t dwId, uint32_t dwFinalState) {
    CStickyPtr<CFileDownloadAgent> agent;
    {
        CMutualExclusionLock lock(m_mutex);
        const auto found = m_agents.find(dwId);
        if (found == m_agents.end()) return;
        // Taking the entry out under the lock means that of two calls for one id only the first
        // ends the transfer; the second finds nothing.
        agent = std::move(found->second);
        m_agents.erase(found);
    }
    // The state goes in before the transfer ends; 0 leaves the agent's own state alone.
    if (dwFinalState != 0) agent->SetFinalState(dwFinalState);
    agent->EndTransfer();
}

void CDownloadAgentsCollection::HandleConnectionTermination(const void* pContextKey) {
    TRACE_FRAME("DAC::HCT");
    std::vector<CStickyPtr<CFileDownloadAgent>> ended;
    {
        CMutualExclusionLock lock(m_mutex);
        for (auto it = m_agents.begin(); it != m_agents.end();) {
            if (it->second->GetContextKey() == pContextKey) {
                ended.push_back(std::move(it->second));
                // The erase returns the next entry, so the iterator is advanced by hand only when
                // an entry stays.
                it = m_agents.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& agent : ended) {
        agent->SetFinalState(kFinalGivenUp);
        agent->EndTransfer();
    }
}

void CDownloadAgentsCollection::RollPerSecondCounters() {
    std::vector<CStickyPtr<CFileDownloadAgent>> agents;
    {
        CMutualExclusionLock lock(m_mutex);
        // Each copy holds a count, so an agent closed meanwhile stays alive through its roll.
        for (auto& entry : m_agents) agents.push_back(entry.second);
    }
    for (auto& agent : agents) agent->RollPerSecondCounters();
}

void CDownloadAgentsCollection::ReleaseAllResources() {
    TRACE_FRAME("DAC::RelAlRes");
    std::map<uint32_t, CStickyPtr<CFileDownloadAgent>> agents;
    {
        CMutualExclusionLock lock(m_mutex);
        m_bReleased = true;
        agents.swap(m_agents);
    }
    // No final state is set here, unlike on a terminated connection. A repeated call, such as the
    // destructor's after an explicit release, finds an empty map and ends nothing.
    for (auto& entry : agents) entry.second->EndTransfer();
}

size_t CDownloadAgentsCollection::GetCount() const {
    CMutualExclusionLock lock(m_mutex);
    return m_agents.size();
}
