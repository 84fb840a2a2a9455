#pragma once
#include <cstdint>
#include <map>
#include <set>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "recording/PlaybackAgent.h"
#include "recording/PlaybackHost.h"

struct SCaptureDeviceCommand;
struct SMonitorMessage;
class IScheduler;

// The relay server's register of playback agents: creates them for "Initialize Playback" (36) and
// "Initialize Abstract Playback" (103), forwards the other playback commands (37-43, 72, 93, 96, 99) to
// the agent whose id is the command's Index, closes an agent 60 s after the last command that named it,
// and carries the maximum packet data size of every agent.
//
// Created as AutoDeleteThreadObjectImpl<CPlaybackAgentsCollection>; a pending timeout task holds a
// reference. Thread-safe: one lock guards the map and the settings; agents are called outside it through
// counted references.
class CPlaybackAgentsCollection : public virtual ISticky {
  public:
    static constexpr int64_t kAgentTimeoutUs = 60'000'000;
    static constexpr int32_t kDefaultMaxPacketDataSize = 1000;

    explicit CPlaybackAgentsCollection(IPlaybackHost* pHost);
    ~CPlaybackAgentsCollection() override;
    CPlaybackAgentsCollection(const CPlaybackAgentsCollection&) = delete;
    CPlaybackAgentsCollection& operator=(const CPlaybackAgentsCollection&) = delete;

    // Executes a playback command. `iDeliveryMode` is how the agent's packets reach the asking monitor
    // (1 a local monitor handler, 2 a monitor channel). False for a type outside the playback family or
    // a command the agent refused; true otherwise (also when no agent has that id).
    bool HandlePlaybackCommand(const SCaptureDeviceCommand& command, int32_t iDeliveryMode);
    // Creates, opens and positions an agent for the command's Directory (relative to the root of its
    // StorageSource) and Name. Null (nothing kept) when the limit is reached, the directory is not a
    // safe relative path, the name is not a plain file name or the recording cannot be opened.
    CPlaybackAgent* CreateNewAgent(const SCaptureDeviceCommand& command, int32_t iDeliveryMode,
                                   CStickyPtr<CPlaybackAgent>& holder);
    // Finds the recording of SourceDeviceID that covers the command's Time (or now − NumberOfSeconds)
    // and creates its agent at that moment. Null when none; `pNotFound` is then filled ("Abstract
    // Playback Not Found") and `*pbFilled` set, unless the request had no usable time.
    CPlaybackAgent* CreateAgentForAbstractPlayback(const SCaptureDeviceCommand& command,
                                                   int32_t iDeliveryMode, CStickyPtr<CPlaybackAgent>& holder,
                                                   SMonitorMessage* pNotFound, bool* pbFilled);
    CPlaybackAgent* GetAgent(uint32_t dwId, CStickyPtr<CPlaybackAgent>& holder);
    // Removes and closes the agent. False when there is none of that id.
    bool DeleteAgent(uint32_t dwId);
    // Stores the size and gives it to every agent.
    void SetMaxPacketDataSize(int32_t iSize);
    int32_t GetMaxPacketDataSize();
    // The number of agents allowed at once (negative: no limit, the default).
    void SetMaxAgents(int32_t iCount);
    size_t GetAgentCount();
    // Closes every agent and empties the map.
    void StopAllPlaybacks();
    // StopAllPlaybacks, cancels the timeouts and drops the host.
    void ReleaseAllResources();

  private:
    static void TimeoutTask(IScheduler* pScheduler, uintptr_t c1, uintptr_t c2, bool* pbReschedule);
    static void ReleaseTask(IScheduler* pScheduler, uintptr_t c1, uintptr_t c2);
    CPlaybackAgent* CreateAgent(const SCaptureDeviceCommand& command, int32_t iDeliveryMode,
                                const std::u16string& directory, const std::u16string& fullPath,
                                int32_t iPositionSeconds, CStickyPtr<CPlaybackAgent>& holder);

    CMutualExclusion m_mutex;
    CStickyPtr<IPlaybackHost> m_pHost;
    std::map<uint32_t, CStickyPtr<CPlaybackAgent>> m_agents;
    std::set<uint32_t> m_timeouts;  // agents with a pending timeout task
    uint32_t m_dwLastId = 0;
    int32_t m_iMaxPacketDataSize = kDefaultMaxPacketDataSize;
    int32_t m_iMaxAgents = -1;
};
