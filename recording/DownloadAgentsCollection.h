#pragma once
#include <cstdint>
#include <map>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "recording/FileDownloadAgent.h"
#include "recording/FileTransferHost.h"

// The relay server's register of file download agents. Each new agent gets the next transfer id (from
// 1, never reused while the collection lives), which the sender echoes in every block. Agents are ended
// outside the collection's lock, after they left the map. Any thread.
class CDownloadAgentsCollection {
  public:
    static constexpr uint32_t kDefaultMaxPacketDataSize = 800;

    // `pHost` and `pTransport` (not counted) outlive the collection.
    CDownloadAgentsCollection(IFileTransferHost* pHost, IFileDownloadTransport* pTransport);
    ~CDownloadAgentsCollection();
    CDownloadAgentsCollection(const CDownloadAgentsCollection&) = delete;
    CDownloadAgentsCollection& operator=(const CDownloadAgentsCollection&) = delete;

    // The transfer mode (0-3) every new agent takes.
    void SetTransferMode(uint32_t dwMode);
    // A new agent in the map, counted for the caller; null after ReleaseAllResources.
    CStickyPtr<CFileDownloadAgent> CreateAgent();
    CStickyPtr<CFileDownloadAgent> GetAgent(uint32_t dwId);
    // Removes the agent; outside the lock, when `dwFinalState` is not 0, sets it (3 becomes 5 when
    // bytes arrived) and ends the transfer. Nothing for an unknown id.
    void CloseAgent(uint32_t dwId, uint32_t dwFinalState);
    // Every agent bound to that conversation is removed and its transfer ended (final state 3).
    void HandleConnectionTermination(const void* pContextKey);
    void RollPerSecondCounters();
    // Ends every agent's transfer and empties the map.
    void ReleaseAllResources();
    size_t GetCount() const;

  private:
    mutable CMutualExclusion m_mutex;
    std::map<uint32_t, CStickyPtr<CFileDownloadAgent>> m_agents;
    uint32_t m_dwLastId = 0;
    uint32_t m_dwTransferMode = 0;
    bool m_bReleased = false;
    IFileTransferHost* m_pHost;
    IFileDownloadTransport* m_pTransport;
};
