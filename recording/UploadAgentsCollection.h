#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/XMLLogger.h"
#include "recording/FileTransferHost.h"
#include "recording/FileUploadAgent.h"

class CMessagingConnectionContext;

// The relay server's register of file upload agents: it creates them with their inactivity timeout,
// finds them for the conversations they serve, closes them when they go idle or their connection
// ends, and closes them all when the server releases its resources. Every operation takes the
// collection's lock for its walk and calls the agents outside it. Any thread.
class CUploadAgentsCollection {
  public:
    static constexpr int64_t kIdleTimeBudgetUs = 30'000'000;  // shared by the agents alive at creation

    // `pHost` (not counted) outlives the collection; each new agent takes the host's current logger.
    explicit CUploadAgentsCollection(IFileTransferHost* pHost);
    ~CUploadAgentsCollection();
    CUploadAgentsCollection(const CUploadAgentsCollection&) = delete;
    CUploadAgentsCollection& operator=(const CUploadAgentsCollection&) = delete;

    // Creates an agent with the next index (from 1), the host, the logger and the close callback, with
    // an inactivity timeout of 30 s divided by the number of agents (itself included); the agent is in
    // the map and also counted for the caller. `bCheckWhenRunning`: the agent's activity check is
    // scheduled only once its StartUpload leaves a transfer running (an HTTP reply's agent, which its
    // caller closes in every other case). Null after ReleaseAllResources.
    CStickyPtr<CFileUploadAgent> CreateAgent(bool bCheckWhenRunning = false);
    // The agent bound to HTTP conversation `pContext`, counted; null when none.
    CStickyPtr<CFileUploadAgent> FindAgentByWebContext(CMessagingConnectionContext* pContext);
    CStickyPtr<CFileUploadAgent> GetAgent(int32_t iIndex);
    // The first binary agent (in index order) that sends to conversation `dwContextId` with that
    // transfer id and exactly that id list, counted; null when none matches.
    CStickyPtr<CFileUploadAgent> FindAgentByIdList(uint32_t dwContextId, const std::vector<uint32_t>& ids,
                                                   uint32_t dwTransferId);
    // Removes the agent, then closes it outside the lock and drops the map's reference. Nothing for an
    // unknown index.
    void CloseAgent(int32_t iIndex);
    // Every agent of that conversation is told that its connection ended.
    void HandleConnectionTermination(CMessagingConnectionContext* pContext);
    void RollPerSecondCounters();
    // Asks every agent to cut its window to three quarters; true when any did.
    bool ReduceSendLimit();
    // Whether any agent's window is below 64.
    bool HasReducedSendLimit();
    // Closes every agent and empties the map; later CreateAgent calls return null.
    void ReleaseAllResources();
    size_t GetCount() const;

  private:
    static void CloseCallback(uintptr_t context, int32_t iIndex);

    mutable CMutualExclusion m_mutex;
    std::map<int32_t, CStickyPtr<CFileUploadAgent>> m_agents;
    int32_t m_iLastIndex = 0;
    bool m_bReleased = false;
    IFileTransferHost* m_pHost;
};
