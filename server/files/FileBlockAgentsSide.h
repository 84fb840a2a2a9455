#pragma once
// The manager's download agents as the file block routes and the agents themselves see them: the
// routes find agents through IFileBlockAgents; the agents' requests and acknowledgements leave through
// IFileDownloadTransport as block request and acknowledgement packets or "Request File Content"
// messages on the conversation the download runs on.
#include <cstdint>

#include "recording/DownloadAgentsCollection.h"
#include "recording/FileTransferHost.h"
#include "server/packets/FileBlockAgents.h"

class CMessagingProtocolManagement;
class CMessagingConnectionContext;

class CManagerFileBlockAgents final : public IFileBlockAgents, public IFileDownloadTransport {
  public:
    // The most one "Request File Content" asks for; the peer's request gate refuses more. Larger
    // ranges come in several requests (or as binary block requests, which carry 64-bit sizes).
    static constexpr int64_t kMaxMessageRequestBytes = 16 * 1024 * 1024;

    // `pManager` and `pHost` (not counted) outlive this object.
    CManagerFileBlockAgents(CMessagingProtocolManagement* pManager, IFileTransferHost* pHost);

    // IFileBlockAgents. Any thread.
    IFileBlockDownloadAgent* FindDownloadAgent(uint32_t dwAgentId,
                                               CStickyPtr<IFileBlockDownloadAgent>& holder) override;
    void CloseDownloadAgent(uint32_t dwAgentId, int32_t iFinalState) override;

    // IFileDownloadTransport: `pContextKey` is the download's CMessagingConnectionContext, which the
    // agent holds counted. Called without the agent's lock.
    bool SendChunkRequest(const void* pContextKey, const SRequest& request) override;
    bool SendAcknowledgements(const void* pContextKey, uint32_t dwTransferId, uint32_t dwDeviceId,
                              const int64_t* pllOffsets, int32_t iCount) override;

    CDownloadAgentsCollection downloads;

  private:
    // The "Request File Content" command to the device of `request`.
    bool SendDeviceChunkRequest(const SRequest& request);

    CMessagingProtocolManagement* m_pManager;
};
