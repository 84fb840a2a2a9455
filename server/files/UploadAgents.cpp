// The manager's upload agents and file publications: creation, release and a conversation's end.
#include "connection/MessagingConnectionContext.h"
#include "server/files/HTTPFileTransferSide.h"

// Until this has run, the two getters below return null and the release and termination calls do
// nothing. The file side is created before downloads are initialised.
void CMessagingProtocolManagement::InitializeFileTransfer() {
    m_pFileTransfer = std::make_shared<SFileTransferSide>(this);
    InitializeFileDownloads();
}

void CMessagingProtocolManagement::ReleaseFileTransfer() {
    // The side object stays in place after its agents are released, so GetUploadAgents still
    // returns a pointer then; SendDeviceFileContent therefore checks IsReleased as well.
    if (!m_pFileTransfer) return;
    m_pFileTransfer->uploads.ReleaseAllResources();
    m_pFileTransfer->blocks.downloads.ReleaseAllResources();
}

void CMessagingProtocolManagement::HandleFileTransferConnectionTermination(
    CMessagingConnectionContext* pContext) {
    if (!m_pFileTransfer) return;
    // Upload agents are found by the conversation's context id, so they are told when it ends, as
    // are downloads and publications.
    m_pFileTransfer->uploads.HandleConnectionTermination(pContext);
    m_pFileTransfer->blocks.downloads.HandleConnectionTermination(pContext);
    m_pFileTransfer->publications.HandleConnectionDisconnection(pContext);
}

CUploadAgentsCollection* CMessagingProtocolManagement::GetUploadAgents() const {
    // Borrowed pointer into the file side; the caller checks for null.
    return m_pFileTransfer ? &m_pFileTransfer->uploads : nullptr;
}

CRemoteFilePublishingMap* CMessagingProtocolManagement::GetRemoteFilePublishingMap() const {
    return m_pFileTransfer ? &m_pFileTransfer->publications : nullptr;
}
