#pragma once
#include <cstdint>

#include "foundation/Sticky.h"

// What the file block routes of the relay server need of its file download agents, in the server's
// terms. The manager's download agents implement it (CManagerFileBlockAgents); tests may set a double.

// One download of the server: the blocks of one file arriving from a node or a device. Counted.
// Called on the reading thread of the conversation the blocks arrive on.
class IFileBlockDownloadAgent : public virtual ISticky {
  public:
    // The id of the conversation a node download runs on (node blocks must arrive on it).
    virtual uint32_t GetContextId() = 0;
    // The device a device download reads from (device blocks must carry it).
    virtual int32_t GetDeviceId() = 0;
    // The file offset at which this download began (a device's file size counts from it).
    virtual uint64_t GetBaseOffset() = 0;
    virtual void SetFileSize(uint64_t qwSize) = 0;
    // Stores `dwLength` bytes at `qwOffset` of the file (the bytes are the caller's; copy what is
    // kept). False when the block cannot be taken (out of range, write failure).
    virtual bool HandleFileBlock(uint64_t qwOffset, const uint8_t* pData, uint32_t dwLength) = 0;
    // The sender reports that every block went out.
    virtual void EndTransfer() = 0;
    // Whether the whole file arrived and was stored.
    virtual bool IsFinished() = 0;
};

// The collection of the server's download agents.
class IFileBlockAgents {
  public:
    // The agent of `dwAgentId`, counted into `holder`; null when there is none.
    virtual IFileBlockDownloadAgent* FindDownloadAgent(uint32_t dwAgentId,
                                                       CStickyPtr<IFileBlockDownloadAgent>& holder) = 0;
    // Ends and removes the agent with `iFinalState` (1 finished, 3 closed by the sender).
    virtual void CloseDownloadAgent(uint32_t dwAgentId, int32_t iFinalState) = 0;

  protected:
    virtual ~IFileBlockAgents() = default;
};
