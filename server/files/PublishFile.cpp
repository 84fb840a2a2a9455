// File publishing through the manager: the server schedules a peer's "Publish File" request onto its
// storage scheduler; the requester registers its publications and sends the request.
#include <string>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "records/MaintenanceMessage.h"
#include "server/collections/ConnectionContextsSet.h"
#include "server/files/HTTPFileTransferSide.h"

namespace {

constexpr uint32_t kPublishRequestPriority = 4;

// One publish request waiting for the storage scheduler: the conversation that delivered it
// (counted), the request and a copy of its attachment. Deletes itself after its run or its abort.
class CPublishFileTask final : public IScheduledTask {
  public:
    CPublishFileTask(CMessagingProtocolManagement* pManager, CMessagingConnectionContext* pContext,
                     const SMaintenanceMessage& message)
        : m_pManager(pManager), m_context(pContext), m_message(message) {
        if (message.BinaryData != nullptr && message.BinaryDataSize > 0)
            m_attachment.assign(message.BinaryData, message.BinaryData + message.BinaryDataSize);
        m_message.BinaryData = m_attachment.empty() ? nullptr : m_attachment.data();
        m_message.BinaryDataSize = static_cast<int32_t>(m_attachment.size());
    }

    void Execute(IScheduler*, uintptr_t, uintptr_t, bool*) override {
        m_pManager->ExecutePublishFile(m_context.Get(), m_message);
        delete this;
    }
    void Abort(IScheduler*, uintptr_t, uintptr_t) override { delete this; }

  private:
    CMessagingProtocolManagement* m_pManager;  // not counted: its release aborts the task first
    CStickyPtr<CMessagingConnectionContext> m_context;
    SMaintenanceMessage m_message;
    std::vector<uint8_t> m_attachment;
};

}  // namespace

bool CMessagingProtocolManagement::PublishFile(const SMaintenanceMessage& message,
                                               CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::PF");
    if (IsReleased()) return false;
    // The file is written on the storage scheduler's thread, not on the network thread that read it.
    IScheduler* pScheduler = GetStorageScheduler();
    if (pScheduler == nullptr) return false;
    auto* pTask = new CPublishFileTask(this, pContext, message);
    if (!pScheduler->Schedule(0, "publish file", pTask, nullptr, nullptr, 0, 0)) {
        delete pTask;
        return false;
    }
    return true;
}

int32_t CMessagingProtocolManagement::PublishFileToServer(CMessagingConnectionContext* pContext,
                                                          IFilePublisherCB* pCallback, uint32_t dwCookie,
                                                          const std::u16string& wstrFolder,
                                                          const std::u16string& wstrName,
                                                          const uint8_t* pData, int32_t iLength) {
    TRACE_FRAME("MPM::PFTS");
    if (pContext == nullptr || pCallback == nullptr || !m_pFileTransfer || iLength < 0 ||
        (iLength > 0 && pData == nullptr))
        return 0;
    CRemoteFilePublishingMap& publications = m_pFileTransfer->publications;
    const int32_t iToken = publications.AddPublication(pCallback, dwCookie, pContext);
    if (iToken == 0) return 0;
    SMaintenanceMessage request;
    request.Type = kMaintenancePublishFile;
    request.ReceiveToken = iToken;
    request.Directory = wstrFolder;
    request.FileName = wstrName;
    request.BinaryData = pData;
    request.BinaryDataSize = iLength;
    // The text, a zero byte and the file's bytes travel as one message.
    std::string bytes;
    if (!PrepareMessage(request, bytes) || bytes.size() > static_cast<size_t>(INT32_MAX) ||
        !pContext->SendMessageByFormat(bytes.data(), static_cast<int32_t>(bytes.size()), nullptr,
                                       kPublishRequestPriority)) {
        // Not sent: no reply will come.
        SMaintenanceMessage dropped;
        dropped.Type = kMaintenanceFilePublished;
        dropped.ReceiveToken = iToken;
        dropped.Result = -1;
        publications.HandlePublishReply(dropped);
        return 0;
    }
    return iToken;
}

int32_t CMessagingProtocolManagement::PublishDeviceFile(IFilePublisherCB* pCallback, uint32_t dwCookie,
                                                        const std::u16string& wstrName, const uint8_t* pData,
                                                        int32_t iLength) {
    TRACE_FRAME("MPM::PDF");
    CConnectionContextsSet* pSet = GetConnectionContextsSet();
    if (pSet == nullptr || IsReleased()) return 0;
    const CConnectionContextsSet::CSnapshot snapshot(*pSet);
    for (const CStickyPtr<CMessagingConnectionContext>& context : snapshot.Contexts()) {
        if (!context || context->IsServerSide()) continue;
        const int32_t iFormat = context->GetConnectionFormat();
        if (iFormat != cfBinary && iFormat != cfXML)
            continue;
        return PublishFileToServer(context.Get(), pCallback, dwCookie, u"", wstrName, pData, iLength);
    }
    return 0;
}

void CMessagingProtocolManagement::ForgetFilePublisher(IFilePublisherCB* pCallback) {
    if (m_pFileTransfer) m_pFileTransfer->publications.ForgetCallback(pCallback);
}
