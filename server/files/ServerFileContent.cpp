// "Request File Content" (59) for the server's own storage: the asking conversation gets the file's
// range in binary blocks from an upload agent, found again by the request's id list and transfer id
// when the peer asks for the next range.
#include "connection/MessagingConnectionContext.h"
#include "foundation/PathNames.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "recording/FileUploadAgent.h"
#include "recording/StoredFilePath.h"
#include "recording/UploadAgentsCollection.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketTypes.h"
#include "records/CaptureDeviceCommand.h"
#include "server/MessagingProtocolManagement.h"

namespace {

constexpr int32_t kRequiredUploadLevel = 5;
constexpr int32_t kMachineRoleDevice = 1;  // the command names the device's own storage

void LogFile(IXMLLogger* pLogger, const char16_t* text, const SCaptureDeviceCommand& command) {
    if (!IsLogLevelEnabled(pLogger, kLogLevelNormal)) return;
    CXMLLogMessage message(text);
    message.AddParameter(u"Directory", command.Directory);
    message.AddParameter(u"Filename", command.Name);
    message.Log(pLogger, kLogLevelNormal);
}

}  // namespace

bool CMessagingProtocolManagement::SendDeviceFileContent(const SCaptureDeviceCommand& command,
                                                         CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::SDFC");
    IXMLLogger* pLogger = m_pLogger.Get();
    // A request for the storage of a device local to this process is the device's side of a download:
    // a refused one is answered with the file end packet, so that the requester's download ends
    // instead of asking again and again.
    const bool bDeviceStorage = command.MachineRole == kMachineRoleDevice && IsLocalDevice(command.DeviceID);
    auto refuse = [&](const char16_t* wszText) {
        LogFile(pLogger, wszText, command);
        if (bDeviceStorage && pContext != nullptr && !IsReleased()) {
            std::vector<int32_t> chain;
            SBinaryPacketFields end;
            end.m_bptPacketType = bptDeviceFileStop;
            if (ParseIdList(command.MonitorsChain, &chain) > 1)
                end.m_vItems.assign(chain.begin() + 1, chain.end());
            end.FileID = static_cast<uint32_t>(command.ReceiveToken);
            end.DeviceID = static_cast<uint32_t>(command.DeviceID);
            SendFileTransferPacketOnContext(pContext, &end);
        }
        return false;
    };
    if (!IsSafeRelativePath(command.Directory)) return refuse(u"Send file invalid relative directory");
    // "." and ".." are no file names: joined to a root they name a folder, or the root's parent.
    if (!IsPlainFileName(command.Name) || !IsPlainStoredFileName(command.Name))
        return refuse(u"Send file invalid file name");
    // Offsets and sizes come from the peer: a negative one, or a size above one request's cap, is
    // refused before anything is opened.
    if (command.Position < 0 || command.Size < 0 || command.Size > kMaxFileRequestBytes)
        return refuse(u"Send file invalid range");
    // The blocks go back on the asking conversation; without one there is nobody to send them to.
    CUploadAgentsCollection* pUploads = GetUploadAgents();
    if (pContext == nullptr || pUploads == nullptr || IsReleased()) return false;
    // A request over a conversation is held to the server file access rule whatever storage role it
    // names, so that no role lets a monitor read files of devices it may not see. The device's side is
    // held to the device's own rule instead: only its recordings and downloads, the file a regular one
    // inside that root once links are resolved, and the requester allowed the command on the device.
    std::u16string path;
    const bool bAllowed =
        bDeviceStorage
            ? (command.StorageSource == kPurposeRecordings || command.StorageSource == kPurposeDownloads) &&
                  ResolveStoredPath(GetFileTransferFolder(command.StorageSource), command.Directory,
                                    command.Name, true, &path)
            : IsLocalServerFileAccessAllowed(pContext, command.StorageSource, command.Directory, command.Name,
                                             u"QVX Download", 0, kRequiredUploadLevel);
    if (!bAllowed ||
        !VerifyFileCommandPermission(command.DeviceID, command.GetRequiredPermission(), pContext))
        return refuse(u"File access for upload was not allowed at server side");
    std::vector<int32_t> chain;
    if (ParseIdList(command.MonitorsChain, &chain) == 0) {
        LogFile(pLogger, u"Empty monitor identification for file upload was rejected.", command);
        return false;
    }
    const std::vector<uint32_t> ids(chain.begin() + 1, chain.end());
    const uint32_t dwTransferId = static_cast<uint32_t>(command.ReceiveToken);
    const uint32_t dwDeviceId = command.DeviceID > 0 ? static_cast<uint32_t>(command.DeviceID) : 0;
    CStickyPtr<CFileUploadAgent> agent =
        pUploads->FindAgentByIdList(pContext->GetContextId(), ids, dwTransferId);
    if (agent) {
        agent->HandleRequest();
    } else {
        agent = pUploads->CreateAgent();
        if (!agent) {
            LogFile(pLogger, u"Upload agent creation failure for device", command);
            return false;
        }
        agent->SetProtocol(CFileUploadAgent::kProtocolBinary);
        agent->SetBinaryPeer(pContext->GetContextId(), dwDeviceId, ids, dwTransferId);
    }
    if (agent->Open(command.StorageSource, command.Directory, command.Name) &&
        agent->SetUploadLocation(command.Position, command.Size) && agent->StartUpload())
        return true;
    agent->SendFileEnd();
    pUploads->CloseAgent(agent->GetIndex());
    return false;
}
