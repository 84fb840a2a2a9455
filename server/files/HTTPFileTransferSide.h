#pragma once
// The manager's file transfer state: the host view the agents see, the upload agents and the
// requester side of file publishing. Made by InitializeFileTransfer; shared by server/files/*.cpp.
#include <memory>

#include "recording/FileTransferHost.h"
#include "recording/RemoteFilePublishingMap.h"
#include "recording/UploadAgentsCollection.h"
#include "server/MessagingProtocolManagement.h"
#include "server/files/FileBlockAgentsSide.h"

// The manager as the agents' host. The manager outlives the agents (its release closes them).
class CManagerFileTransferHost final : public IFileTransferHost {
  public:
    explicit CManagerFileTransferHost(CMessagingProtocolManagement* pManager) : m_pManager(pManager) {}
    std::u16string GetFileTransferFolder(int32_t iKind) override {
        return m_pManager->GetFileTransferFolder(iKind);
    }
    bool IsRecorderWritingFile(const std::u16string& wstrPath) override {
        return m_pManager->IsRecorderWritingFile(wstrPath);
    }
    IScheduler* GetStorageScheduler() override { return m_pManager->GetStorageScheduler(); }
    IScheduler* GetTaskScheduler() override { return m_pManager->GetTaskScheduler(); }
    IXMLLogger* GetLogger() override { return m_pManager->GetLogger(); }
    bool SendFileTransferPacket(uint32_t dwContextId, SBinaryPacketFields* pPacket) override {
        return m_pManager->SendFileTransferPacketToContext(dwContextId, pPacket);
    }
    bool CanSendFileData(uint32_t dwContextId) override;

  private:
    CMessagingProtocolManagement* m_pManager;
};

struct CMessagingProtocolManagement::SFileTransferSide {
    explicit SFileTransferSide(CMessagingProtocolManagement* pManager)
        : host(pManager), uploads(&host), blocks(pManager, &host) {}
    CManagerFileTransferHost host;
    CUploadAgentsCollection uploads;
    CManagerFileBlockAgents blocks;
    CRemoteFilePublishingMap publications;
};
