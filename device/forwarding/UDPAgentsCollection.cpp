/*
 * Maps incoming packets to UDP agents by key, creating an agent on the first packet and closing it
 * after a run of idle ticks. ForwardPacket and TaskAction change the shared list under m_lock but
 * send, log and close after dropping it. The periodic run holds a reference to the collection, so
 * once ScheduleIdleCounter has succeeded, UnscheduleIdleCounter must be called before the
 * collection can be destroyed.
 */
#include "device/forwarding/UDPAgentsCollection.h"

#include <algorithm>

#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"

CUDPAgentsCollection::CUDPAgentsCollection(IXMLLogger* pLogger) : m_pLogger(pLogger) {}

CUDPAgentsCollection::~CUDPAgentsCollection() {
    Clear();
}

void CUDPAgentsCollection::SetLogger(IXMLLogger* pLogger) {
    // Declared before the lock, so it is destroyed after it: if this was the old logger's last
    // reference, the logger goes away with m_lock already free.
    CStickyPtr<IXMLLogger> previous;
    CMutualExclusionLock lock(m_lock);
    previous = m_pLogger;
    m_pLogger = pLogger;
}

CStickyPtr<IXMLLogger> CUDPAgentsCollection::GetLogger() const {
    CMutualExclusionLock lock(m_lock);
    return m_pLogger;
}

bool CUDPAgentsCollection::ForwardPacket(const SBinaryPacketFields& packet, IDeviceMessagingManager* pRelay,
                                         INetworkConnectionsProvider* pProvider,
                                         const SForwardingRule& rule) {
    TRACE_FRAME("UDPAC::FP");
    SUDPAgentKey key{packet.Channel, packet.FileID, packet.m_vItems};
    CStickyPtr<CUDPAgent> agent;
    CStickyPtr<IXMLLogger> logger;
    bool created = false;
    bool opened = false;
    {
        CMutualExclusionLock lock(m_lock);
        for (const auto& candidate : m_agents) {
            // The whole key must match, monitor order included: lists {1, 2} and {2, 1} give two
            // agents.
            if (candidate->GetKey() == key) {
                agent = candidate;
                break;
            }
        }
        if (!agent) {
            // Made and opened under the lock, so two first datagrams of one tunnel make one agent.
            created = true;
            logger = m_pLogger;
            // The relay, rule and device id are fixed here; later packets with the same key reuse
            // the agent and their own values for these are ignored.
            agent = MakeSticky<CUDPAgent>(pRelay, rule, packet.DeviceID, key);
            opened = agent->SetupReceivers(pProvider);
            // An agent that opened nothing is not listed, so the next packet with this key tries
            // again from scratch.
            if (opened) m_agents.push_back(agent);
        }
    }
    if (created) {
        if (IsLogLevelEnabled(logger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(u"Adding UDP agent for forwarding rule.");
            message.AddParameter(u"Address", rule.Address);
            message.AddParameter(u"Port", rule.PortNumber);
            message.AddParameter(u"Result", opened);
            message.Log(logger.Get(), kLogLevelNormal);
        }
        if (!opened) {
            agent->Close();
            return false;
        }
    }
    // The true below means that an agent was there to take the payload, not that the datagram was
    // delivered.
    agent->SendDatagram(packet.m_pPayloadPtr, static_cast<int32_t>(packet.m_iPayloadLength));
    return true;
}

void CUDPAgentsCollection::TaskAction() {
    TRACE_FRAME("UDPAC::TA");
    std::vector<CStickyPtr<CUDPAgent>> expired;
    {
        CMutualExclusionLock lock(m_lock);
        for (auto it = m_agents.begin(); it != m_agents.end();) {
            // A datagram puts the count back to 0; the next 59 ticks leave the agent listed and
            // the 60th removes it. Equality is enough because an agent leaves the list on the tick
            // that reaches the limit.
            if ((*it)->Tick() == kIdleTicksLimit) {
                expired.push_back(std::move(*it));
                it = m_agents.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Fetched after the block above because GetLogger takes m_lock itself.
    const CStickyPtr<IXMLLogger> logger = GetLogger();
    for (auto& agent : expired) {
        if (IsLogLevelEnabled(logger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(u"UDP agent forwarding rule timeout -> will be removed.");
            message.AddParameter(u"Address", agent->GetRule().Address);
            message.AddParameter(u"Port", agent->GetRule().PortNumber);
            message.Log(logger.Get(), kLogLevelNormal);
        }
        // The agent has already left the list, so a packet with its key arriving now makes a new
        // agent instead of finding this one.
        agent->Close();
    }
}

void CUDPAgentsCollection::IdleTask(IScheduler*, uintptr_t context1, uintptr_t, bool* pbReschedule) {
    auto* self = reinterpret_cast<CUDPAgentsCollection*>(context1);
    if (!self->m_bScheduled.load(std::memory_order_acquire)) {
        // Unscheduled while this run was under way: the run's reference goes.
        *pbReschedule = false;
        // This may be the last reference, so self must not be touched afterwards.
        self->Release();
        return;
    }
    self->TaskAction();
    *pbReschedule = true;  // the run keeps its reference
}

void CUDPAgentsCollection::IdleAbort(IScheduler*, uintptr_t context1, uintptr_t) {
    reinterpret_cast<CUDPAgentsCollection*>(context1)->Release();
}

bool CUDPAgentsCollection::ScheduleIdleCounter(IScheduler* pScheduler) {
    if (pScheduler == nullptr) return false;
    CMutualExclusionLock lock(m_lock);
    if (m_bScheduled.load(std::memory_order_acquire)) return false;
    m_pScheduler = pScheduler;
    // The flag and the reference come before Schedule: a run starting at once would otherwise see
    // false, stop, and release a reference not yet taken.
    m_bScheduled.store(true, std::memory_order_release);
    AddRef();  // held by the queued run; given back by its abort or its last run
    pScheduler->Schedule(kIdleTickPeriodUs, "UDP Agents Idle Counter", nullptr, &IdleTask, &IdleAbort,
                         reinterpret_cast<uintptr_t>(this), 0);
    return true;
}

void CUDPAgentsCollection::UnscheduleIdleCounter() {
    CStickyPtr<IScheduler> scheduler;
    {
        CMutualExclusionLock lock(m_lock);
        if (!m_bScheduled.exchange(false, std::memory_order_acq_rel)) return;
        // Moving the scheduler out clears the member, so a later ScheduleIdleCounter can use
        // another one, and lets the removal run without m_lock.
        scheduler = std::move(m_pScheduler);
    }
    // Either the queued run is removed here (its abort releases), or a run under way sees the flag
    // and releases by itself.
    scheduler->RemoveTaskWithContexts(nullptr, &IdleTask, reinterpret_cast<uintptr_t>(this), 0);
}

// Leaves the idle tick scheduled and the collection usable: a later ForwardPacket can add agents
// again.
void CUDPAgentsCollection::Clear() {
    std::vector<CStickyPtr<CUDPAgent>> agents;
    {
        CMutualExclusionLock lock(m_lock);
        agents.swap(m_agents);
    }
    for (auto& agent : agents) agent->Close();
}

size_t CUDPAgentsCollection::GetCount() const {
    CMutualExclusionLock lock(m_lock);
    return m_agents.size();
}

CStickyPtr<CUDPAgent> CUDPAgentsCollection::Find(const SUDPAgentKey& key) const {
    CMutualExclusionLock lock(m_lock);
    for (const auto& agent : m_agents) {
        // The returned reference keeps the agent object alive, but TaskAction or Clear may close
        // it at the same time.
        if (agent->GetKey() == key) return agent;
    }
    return {};
}
