#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "device/forwarding/UDPAgent.h"
#include "foundation/IScheduler.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/XMLLogger.h"

// The UDP tunnels of one device and their idle clock: an agent that neither sent nor received a
// datagram for kIdleTicksLimit ticks (one a second) is removed.
// Counted (MakeSticky); every operation is thread-safe. Agents are found under the lock and used
// after it with a counted reference.
class CUDPAgentsCollection : public virtual ISticky {
  public:
    static constexpr int64_t kIdleTickPeriodUs = 1'000'000;  // "UDP Agents Idle Counter" period
    static constexpr int32_t kIdleTicksLimit = 60;           // idle ticks that remove an agent

    // `pLogger` is counted (may be null).
    explicit CUDPAgentsCollection(IXMLLogger* pLogger = nullptr);
    // Replaces the logger (counted; null: no log).
    void SetLogger(IXMLLogger* pLogger);
    ~CUDPAgentsCollection() override;
    CUDPAgentsCollection(const CUDPAgentsCollection&) = delete;
    CUDPAgentsCollection& operator=(const CUDPAgentsCollection&) = delete;

    // A packet of type 65 for `rule`: finds the agent of (rule number, session, monitor list) or
    // makes one (logging "Adding UDP agent for forwarding rule."), then sends the packet's payload
    // through it. False when no agent could be made (no receiver opened). The caller keeps the packet.
    bool ForwardPacket(const SBinaryPacketFields& packet, IDeviceMessagingManager* pRelay,
                       INetworkConnectionsProvider* pProvider, const SForwardingRule& rule);
    // One idle tick: every agent's counter goes up by one and those reaching kIdleTicksLimit are
    // removed (logged "UDP agent forwarding rule timeout -> will be removed.").
    void TaskAction();
    // Puts the idle tick on `pScheduler` ("UDP Agents Idle Counter", every kIdleTickPeriodUs); the
    // scheduled run holds a reference to the collection. False without a scheduler or when already
    // scheduled.
    bool ScheduleIdleCounter(IScheduler* pScheduler);
    // Removes the idle tick from the scheduler it was put on (a run under way does not reschedule).
    void UnscheduleIdleCounter();
    // Closes and removes every agent.
    void Clear();
    size_t GetCount() const;
    // The agent of `key`, or null (tests).
    CStickyPtr<CUDPAgent> Find(const SUDPAgentKey& key) const;

  private:
    static void IdleTask(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2, bool* pbReschedule);
    static void IdleAbort(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2);

    CStickyPtr<IXMLLogger> GetLogger() const;

    mutable CMutualExclusion m_lock;  // guards the agents, the logger and the scheduler
    CStickyPtr<IXMLLogger> m_pLogger;
    std::vector<CStickyPtr<CUDPAgent>> m_agents;
    CStickyPtr<IScheduler> m_pScheduler;
    std::atomic<bool> m_bScheduled{false};
};
