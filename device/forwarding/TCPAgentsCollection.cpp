/*
 * Keeps the tunnels of a device and steers commands to the first agent that matches. m_lock is
 * held only to read or change the list; sending and closing happen after unlocking, on a counted
 * reference. Removal comes before Close, so the thread that takes an agent out is the one that
 * closes it, and a later call finds nothing.
 */
#include "device/forwarding/TCPAgentsCollection.h"

#include <algorithm>

#include "foundation/TraceFrame.h"

// An open agent holds a counted reference to the collection until its Close, so the last release
// cannot come while open agents are listed.
CTCPAgentsCollection::~CTCPAgentsCollection() {
    DisconnectAll();
}

CStickyPtr<CTCPAgent> CTCPAgentsCollection::CreateAgent(IDeviceMessagingManager* pRelay, IXMLLogger* pLogger,
                                                        const SCaptureDeviceCommand& command) {
    TRACE_FRAME("TCPAC::CA");
    CStickyPtr<CTCPAgent> agent = MakeSticky<CTCPAgent>(pRelay, pLogger, command, this);
    CMutualExclusionLock lock(m_lock);
    // Listed before it connects, so a "Send" can already find it and gets NotReady. Existing
    // agents for the same tunnel are not looked for; lookups take the oldest.
    m_agents.push_back(agent);
    return agent;
}

CStickyPtr<CTCPAgent> CTCPAgentsCollection::TakeMatching(const SCaptureDeviceCommand& command) {
    CMutualExclusionLock lock(m_lock);
    auto it = std::find_if(m_agents.begin(), m_agents.end(),
                           [&](const CStickyPtr<CTCPAgent>& agent) { return agent->Matches(command); });
    if (it == m_agents.end()) return {};
    CStickyPtr<CTCPAgent> agent = std::move(*it);
    m_agents.erase(it);
    return agent;
}

bool CTCPAgentsCollection::FindAgent(const SCaptureDeviceCommand& command) {
    TRACE_FRAME("TCPAC::FA");
    CStickyPtr<CTCPAgent> agent;
    {
        CMutualExclusionLock lock(m_lock);
        for (const auto& candidate : m_agents) {
            if (candidate->Matches(command)) {
                agent = candidate;
                break;
            }
        }
    }
    if (!agent) return false;
    const int32_t length = command.BinaryData != nullptr ? command.BinaryDataSize : 0;
    switch (agent->SendToTarget(command.BinaryData, length)) {
        case EForwardResult::Taken:
            return true;
        case EForwardResult::Stuck:
            // The target stopped reading: this tunnel ends; the device's other tunnels go on.
            CloseAgent(agent.Get());
            // The relay outlives Close, and the local reference keeps the agent alive after the
            // collection let it go.
            agent->ReportDisconnected();
            return false;
        case EForwardResult::NotReady:
        case EForwardResult::Closed:
            return false;
    }
    return false;
}

bool CTCPAgentsCollection::CloseAgentByCommand(const SCaptureDeviceCommand& command) {
    TRACE_FRAME("TCPAC::CABC");
    CStickyPtr<CTCPAgent> agent = TakeMatching(command);
    if (!agent) return false;
    agent->Close();
    return true;
}

void CTCPAgentsCollection::CloseAgent(CTCPAgent* pAgent) {
    TRACE_FRAME("TCPAC::CAg");
    CStickyPtr<CTCPAgent> agent;
    {
        CMutualExclusionLock lock(m_lock);
        auto it = std::find_if(m_agents.begin(), m_agents.end(), [&](const CStickyPtr<CTCPAgent>& candidate) {
            return candidate.Get() == pAgent;
        });
        if (it == m_agents.end()) return;
        agent = std::move(*it);
        m_agents.erase(it);
    }
    agent->Close();
}

void CTCPAgentsCollection::DisconnectAll() {
    TRACE_FRAME("TCPAC::DA");
    std::vector<CStickyPtr<CTCPAgent>> agents;
    {
        CMutualExclusionLock lock(m_lock);
        // The swap empties the list in one step; an agent created afterwards is not closed here.
        agents.swap(m_agents);
    }
    for (auto& agent : agents) agent->Close();
}

size_t CTCPAgentsCollection::GetCount() const {
    CMutualExclusionLock lock(m_lock);
    return m_agents.size();
}
