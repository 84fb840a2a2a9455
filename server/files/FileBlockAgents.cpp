// Binary file transfers through the manager: the download agents behind the file block routes, their
// block requests and acknowledgements, the file block replies (33 block request, 37 acknowledgement,
// 55 multiple acknowledgement) to the upload agents, and a peer's "Request File Content" served in
// blocks.
//
// Reply layouts (little-endian, after "QVX", the type byte and the version byte; see records/):
//   33  5 id list, then device id, transfer id, offset (u64), size (u64; 0 = to the end)
//   37  5 id list, then device id, transfer id, block offset (u64)
//   55  5 id list, then device id, transfer id, count (u16), count x block offset (u64)
#include <climits>
#include <string>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "device/CaptureDeviceHandler.h"
#include "foundation/PathNames.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "recording/StoredFilePath.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketTypes.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MaintenanceMessage.h"
#include "server/channels/CaptureDeviceChannel.h"
#include "server/channels/MonitorChannel.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "server/files/HTTPFileTransferSide.h"

namespace {

constexpr uint32_t kMessagePriority = 4;
constexpr uint32_t kModeBinaryAfterAllSent = 3;  // requests as block request packets once all went out
// A longer batch is refused whole by SendAcknowledgements, not split, so callers have to keep to
// this size.
constexpr int32_t kMaxAcknowledgementsPerPacket = 100;
// Matches mode 2 of SendFileBlockReplyPacket, which looks at the mode only when it gets no
// context. The calls in this file pass one, so DeviceID keeps its meaning as a device id there.
constexpr uint32_t kReplyByContextId = 2;
constexpr int32_t kMachineRoleDevice = 1;  // a command for the device's own storage

// The key has to come from a pointer of exactly this class; the cast from void checks nothing, and
// a key made from a pointer to a base class could give a wrong address.
CMessagingConnectionContext* ContextOfKey(const void* pContextKey) {
    return const_cast<CMessagingConnectionContext*>(
        static_cast<const CMessagingConnectionContext*>(pContextKey));
}

// A download agent as the file block routes see it. Holds the agent counted.
class CDownloadAgentView : public IFileBlockDownloadAgent {
  public:
    explicit CDownloadAgentView(CStickyPtr<CFileDownloadAgent> agent) : m_agent(std::move(agent)) {}
    uint32_t GetContextId() override {
        const CMessagingConnectionContext* pContext = ContextOfKey(m_agent->GetContextKey());
        // 0 stands for an agent that has no conversation.
        return pContext != nullptr ? pContext->GetContextId() : 0;
    }
    int32_t GetDeviceId() override { return static_cast<int32_t>(m_agent->GetDeviceId()); }
    uint64_t GetBaseOffset() override { return static_cast<uint64_t>(m_agent->GetStartOffset()); }
    void SetFileSize(uint64_t qwSize) override {
        // The agent keeps sizes signed. A larger value would turn negative in the cast, so it is
        // ignored and the agent's size stays as it was.
        if (qwSize <= static_cast<uint64_t>(INT64_MAX)) m_agent->SetFileSize(static_cast<int64_t>(qwSize));
    }
    // False means the block was refused before the agent saw it, because its offset or length does
    // not fit the agent's signed types. True means only that the block was handed over, not that
    // it was written.
    bool HandleFileBlock(uint64_t qwOffset, const uint8_t* pData, uint32_t dwLength) override {
        if (qwOffset > static_cast<uint64_t>(INT64_MAX) || dwLength > static_cast<uint32_t>(INT32_MAX))
            return false;
        m_agent->HandleFileBlock(static_cast<int64_t>(qwOffset), pData, static_cast<int32_t>(dwLength));
        return true;
    }
    void EndTransfer() override { m_agent->HandleAllBlocksSent(); }
    bool IsFinished() override { return m_agent->IsFinished(); }

  private:
    CStickyPtr<CFileDownloadAgent> m_agent;
};

// Writes the lowest byte first whatever the byte order of the host: 0x0102 becomes 02 01 followed
// by six zero bytes.
void WriteUInt64LE(uint8_t* p, uint64_t value) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

CManagerFileBlockAgents::CManagerFileBlockAgents(CMessagingProtocolManagement* pManager,
                                                 IFileTransferHost* pHost)
    : downloads(pHost, this), m_pManager(pManager) {}

IFileBlockDownloadAgent* CManagerFileBlockAgents::FindDownloadAgent(
    uint32_t dwAgentId, CStickyPtr<IFileBlockDownloadAgent>& holder) {
    CStickyPtr<CFileDownloadAgent> agent = downloads.GetAgent(dwAgentId);
    if (!agent) return nullptr;
    // Each call wraps the agent in a new view, so two results for one agent are different pointers
    // and cannot be compared. The view lives in `holder`, which the caller must keep while it uses
    // the returned pointer. When no agent is found, `holder` is left as it was.
    holder = MakeSticky<CDownloadAgentView>(std::move(agent));
    return holder.Get();
}

void CManagerFileBlockAgents::CloseDownloadAgent(uint32_t dwAgentId, int32_t iFinalState) {
    downloads.CloseAgent(dwAgentId, static_cast<uint32_t>(iFinalState));
}

// Asks for the next part of a file in one of three ways, tried in this order: a block request
// packet when the request wants binary packets, a command when a device is named, otherwise a
// "Request File Content" message to the peer itself. A true result says that the request was
// passed on for sending, not that data will follow.
bool CManagerFileBlockAgents::SendChunkRequest(const void* pContextKey, const SRequest& request) {
    TRACE_FRAME("MFBA::SCR");
    CMessagingConnectionContext* pContext = ContextOfKey(pContextKey);
    // Negative values are refused first, because the packet fields are unsigned and would carry
    // them as huge offsets and sizes.
    if (pContext == nullptr || request.llOffset < 0 || request.llSize < 0) return false;
    if (request.bBinaryPackets) {
        SBinaryPacketFields packet;
        packet.m_bptPacketType = bptFileChunkRequest;
        packet.DeviceID = request.dwDeviceId;
        packet.FileID = request.dwTransferId;
        packet.Offset = static_cast<uint64_t>(request.llOffset);
        packet.ChunkSize = static_cast<uint64_t>(request.llSize);
        return m_pManager->SendFileBlockReplyPacket(&packet, pContext,
                                                    static_cast<int32_t>(kReplyByContextId));
    }
    // This path uses the context only for the null test above; the command is addressed by device
    // id, not by conversation.
    if (request.dwDeviceId != 0) return SendDeviceChunkRequest(request);
    // The message carries 32-bit offsets and sizes.
    if (request.llOffset > INT32_MAX) return false;
    SMaintenanceMessage message;
    message.Type = kMaintenanceRequestFileContent;
    message.Directory = request.wstrDirectory;
    message.FileName = request.wstrName;
    message.Offset = static_cast<int32_t>(request.llOffset);
    // The size is cut to the cap before it is narrowed to 32 bits. The offset has no such way out,
    // as cutting it would fetch the wrong bytes, so a large one was refused above.
    message.Size = static_cast<int32_t>(request.llSize < kMaxMessageRequestBytes ? request.llSize
                                                                                 : kMaxMessageRequestBytes);
    // The transfer id travels as the token. ServeNodeFileRequest casts it back to unsigned, so ids
    // above INT32_MAX keep their bits through the two casts.
    message.ReceiveToken = static_cast<int32_t>(request.dwTransferId);
    message.FileTransferCategory = static_cast<int32_t>(request.dwKind);
    // The length is passed on as a signed 32-bit number, hence the limit on the encoded message.
    std::string bytes;
    if (!m_pManager->PrepareMessage(message, bytes) || bytes.size() > static_cast<size_t>(INT32_MAX))
        return false;
    return pContext->SendMessageByFormat(bytes.data(), static_cast<int32_t>(bytes.size()), nullptr,
                                         kMessagePriority);
}

bool CManagerFileBlockAgents::SendDeviceChunkRequest(const SRequest& request) {
    TRACE_FRAME("MFBA::SDCR");
    // The command takes both ids as signed values; a larger one would arrive negative and match
    // nothing, so it is refused here.
    if (request.dwDeviceId > static_cast<uint32_t>(INT32_MAX) ||
        request.dwTransferId > static_cast<uint32_t>(INT32_MAX))
        return false;
    // A device is asked with the "Request File Content" command, aimed at the device's own storage.
    // The chain starts empty: the device's side puts the id of the conversation it came by in front
    // and copies the ids after that one into its blocks, so that blocks without ids come back to this
    // server's download agents (blocks with ids go on to monitors).
    SCaptureDeviceCommand command;
    command.Type = kCommandRequestFileContent;
    command.DeviceID = static_cast<int32_t>(request.dwDeviceId);
    command.MachineRole = kMachineRoleDevice;
    command.ReceiveToken = static_cast<int32_t>(request.dwTransferId);
    command.StorageSource = static_cast<int32_t>(request.dwKind);
    command.Directory = request.wstrDirectory;
    command.Name = request.wstrName;
    command.Position = request.llOffset;
    // The device's request gate refuses more than one request's cap; the rest is asked for later.
    command.Size = request.llSize < kMaxMessageRequestBytes ? request.llSize : kMaxMessageRequestBytes;
    return m_pManager->SendCommandToDevice(command, nullptr);
}

bool CManagerFileBlockAgents::SendAcknowledgements(const void* pContextKey, uint32_t dwTransferId,
                                                   uint32_t dwDeviceId, const int64_t* pllOffsets,
                                                   int32_t iCount) {
    TRACE_FRAME("MFBA::SA");
    CMessagingConnectionContext* pContext = ContextOfKey(pContextKey);
    // An empty batch is a failure too, so callers should not call without offsets.
    if (pContext == nullptr || pllOffsets == nullptr || iCount <= 0 || iCount > kMaxAcknowledgementsPerPacket)
        return false;
    SBinaryPacketFields packet;
    packet.DeviceID = dwDeviceId;
    packet.FileID = dwTransferId;
    // Declared outside the branch because the packet only points to these bytes: they have to last
    // until the send at the end.
    std::vector<uint8_t> offsets;
    if (iCount == 1) {
        // A single offset goes in the packet's own Offset field. In spite of its name, this type
        // is treated as an acknowledgement by HandleDeviceFileBlockReplyPacket.
        packet.m_bptPacketType = bptFileBlockRequest;
        packet.Offset = static_cast<uint64_t>(pllOffsets[0]);
    } else {
        packet.m_bptPacketType = bptFileBlocksRequest;
        // Eight bytes for each offset: three offsets take 24 bytes and the third starts at byte
        // 16.
        offsets.resize(8 * static_cast<size_t>(iCount));
        for (int32_t i = 0; i < iCount; ++i)
            WriteUInt64LE(offsets.data() + 8 * i, static_cast<uint64_t>(pllOffsets[i]));
        packet.Count = static_cast<uint32_t>(iCount);
        packet.BlockOffsets = offsets.data();
    }
    return m_pManager->SendFileBlockReplyPacket(&packet, pContext, static_cast<int32_t>(kReplyByContextId));
}

bool CManagerFileTransferHost::CanSendFileData(uint32_t dwContextId) {
    // Keeps the conversation alive while it is being asked; an unknown id counts as unable to
    // send.
    CStickyPtr<CMessagingConnectionContext> holder;
    CMessagingConnectionContext* pContext = m_pManager->FindConnectionContextById(dwContextId, holder);
    return pContext != nullptr && pContext->IsAvailableForFileData();
}

void CMessagingProtocolManagement::InitializeFileDownloads() {
    if (!m_pFileTransfer) return;
    // The mode is set before the agents are registered, so a route cannot reach the collection
    // while it still has its initial mode.
    m_pFileTransfer->blocks.downloads.SetTransferMode(kModeBinaryAfterAllSent);
    SetFileBlockAgents(&m_pFileTransfer->blocks);
}

CDownloadAgentsCollection* CMessagingProtocolManagement::GetDownloadAgents() const {
    return m_pFileTransfer ? &m_pFileTransfer->blocks.downloads : nullptr;
}

void CMessagingProtocolManagement::SetFileDownloadMode(uint32_t dwMode) {
    // A mode above the highest known one is ignored without notice and the current one stays in
    // force.
    if (m_pFileTransfer && dwMode <= kModeBinaryAfterAllSent)
        m_pFileTransfer->blocks.downloads.SetTransferMode(dwMode);
}

uint32_t CMessagingProtocolManagement::StartFileDownload(CMessagingConnectionContext* pContext, int32_t iKind,
                                                         const std::u16string& wstrDirectory,
                                                         const std::u16string& wstrName,
                                                         int64_t llStartOffset, int64_t llSize,
                                                         IRandomPositionWriter* pWriter,
                                                         IFileDownloadProgressInterface* pProgress) {
    TRACE_FRAME("MPM::SFD");
    // These refusals come before an agent exists, so returning 0 leaves nothing to clean up.
    if (pContext == nullptr || pWriter == nullptr || IsReleased() || !m_pFileTransfer || llStartOffset < 0 ||
        llSize < 0)
        return 0;
    CStickyPtr<CFileDownloadAgent> agent = m_pFileTransfer->blocks.downloads.CreateAgent();
    if (!agent) return 0;
    const uint32_t dwId = agent->GetTransferId();
    // The context is passed twice, as the connection and as the key that ContextOfKey later turns
    // back into a context.
    agent->SetConnectionContext(pContext, pContext, pContext->HasPacketStream());
    // Device id 0 marks a file of the peer itself, which makes SendChunkRequest use the message
    // form when packets are not binary.
    agent->SetDeviceId(0);
    agent->SetTarget(static_cast<uint32_t>(iKind), wstrDirectory, wstrName, llStartOffset);
    agent->SetWriter(pWriter);
    agent->SetProgressInterface(pProgress);
    agent->SetFileSize(llSize);
    // Tested once the size is known and before any request goes out. A download with nothing to
    // fetch is closed at once, yet its id is returned, so a nonzero result can name an agent that
    // has already ended.
    if (agent->IsComplete()) {
        m_pFileTransfer->blocks.downloads.CloseAgent(dwId, 1);
        return dwId;
    }
    // Comes last because requests may go out from here on, and they need the target, writer and
    // size set above.
    agent->StartTransfer();
    return dwId;
}

uint32_t CMessagingProtocolManagement::StartDeviceFileDownload(int32_t iDeviceId, int32_t iKind,
                                                               const std::u16string& wstrDirectory,
                                                               const std::u16string& wstrName,
                                                               int64_t llStartOffset, int64_t llSize,
                                                               IRandomPositionWriter* pWriter,
                                                               IFileDownloadProgressInterface* pProgress) {
    TRACE_FRAME("MPM::SDFD");
    // Stricter than StartFileDownload: only two kinds are accepted, and the directory and name
    // must pass the path checks before a device is asked for them.
    if (iDeviceId < 1 || pWriter == nullptr || IsReleased() || !m_pFileTransfer || llStartOffset < 0 ||
        llSize < 0 || (iKind != kPurposeRecordings && iKind != kPurposeDownloads) ||
        !IsSafeRelativePath(wstrDirectory) || !IsPlainStoredFileName(wstrName))
        return 0;
    // The download runs on the device's conversation: its blocks arrive there and the block requests
    // and acknowledgements go back on it.
    CStickyPtr<CCaptureDeviceChannel> channel;
    if (!m_pDeviceChannels || m_pDeviceChannels->FindDevice(iDeviceId, channel) == nullptr) return 0;
    CConnectionContextsList::ContextRef connection;
    // The reference in `connection` keeps the conversation alive until the agent has been given
    // it. A device that is known but has no conversation yields 0.
    if (channel->GetDefaultConnection(connection) == nullptr) return 0;
    CMessagingConnectionContext* pContext = connection.Get();
    CStickyPtr<CFileDownloadAgent> agent = m_pFileTransfer->blocks.downloads.CreateAgent();
    if (!agent) return 0;
    const uint32_t dwId = agent->GetTransferId();
    agent->SetConnectionContext(pContext, pContext, pContext->HasPacketStream());
    // The nonzero id sends later requests through SendDeviceChunkRequest, unless the agent uses
    // binary packets; those carry the id in DeviceID.
    agent->SetDeviceId(static_cast<uint32_t>(iDeviceId));
    agent->SetTarget(static_cast<uint32_t>(iKind), wstrDirectory, wstrName, llStartOffset);
    agent->SetWriter(pWriter);
    agent->SetProgressInterface(pProgress);
    // A size of 0 means that the caller does not know it. It is not passed on, and the transfer
    // starts without the completeness test that StartFileDownload makes; the size can still arrive
    // through CDownloadAgentView::SetFileSize.
    if (llSize > 0) agent->SetFileSize(llSize);
    agent->StartTransfer();
    return dwId;
}

void CMessagingProtocolManagement::CloseFileDownload(uint32_t dwTransferId, uint32_t dwFinalState) {
    if (m_pFileTransfer) m_pFileTransfer->blocks.downloads.CloseAgent(dwTransferId, dwFinalState);
}

bool CMessagingProtocolManagement::SendFileTransferPacketOnContext(CMessagingConnectionContext* pContext,
                                                                   SBinaryPacketFields* pPacket) {
    if (pContext == nullptr || pPacket == nullptr) return false;
    // A packet marked valid goes out with the bytes it already has. Whoever changes its fields
    // must clear m_bValid first, or the change is not sent.
    if (!pPacket->m_bValid && !pPacket->CreatePacketFromInfo()) return false;
    if (pContext->GetConnectionFormat() == cfBinary || pContext->HasPacketStream())
        return pContext->SendPacketDirect(pPacket, false);
    // The message form needs the whole packet in one buffer, so a packet whose payload is kept
    // elsewhere can only use the direct path above.
    if (!pPacket->m_bInlinePayload || pPacket->m_pBuffer == nullptr) return false;
    // An XML conversation carries the packet as the attachment of a "Binary Packet" message.
    SMaintenanceMessage message;
    message.Type = kMaintenanceBinaryPacket;
    message.BinaryData = pPacket->m_pBuffer;
    message.BinaryDataSize = static_cast<int32_t>(pPacket->m_iPacketLength);
    std::string bytes;
    if (!PrepareMessage(message, bytes) || bytes.size() > static_cast<size_t>(INT32_MAX)) return false;
    return pContext->SendMessageByFormat(bytes.data(), static_cast<int32_t>(bytes.size()), nullptr,
                                         kMessagePriority);
}

bool CMessagingProtocolManagement::SendFileTransferPacketToContext(uint32_t dwContextId,
                                                                   SBinaryPacketFields* pPacket) {
    // Holds the conversation for the length of the send, even if it is dropped from the manager's
    // list meanwhile.
    CStickyPtr<CMessagingConnectionContext> holder;
    CMessagingConnectionContext* pContext = FindConnectionContextById(dwContextId, holder);
    return pContext != nullptr && SendFileTransferPacketOnContext(pContext, pPacket);
}

bool CMessagingProtocolManagement::SendFileBlockReplyPacket(SBinaryPacketFields* pPacket,
                                                            CMessagingConnectionContext* pContext,
                                                            int32_t iMode) {
    TRACE_FRAME("MPM::SFBRP");
    if (pPacket == nullptr || IsReleased()) return false;
    CStickyPtr<CMessagingConnectionContext> holder;
    // The mode matters only without a context. Mode 1 takes DeviceID as a device and picks its
    // least loaded conversation; mode 2 takes it as the id of the conversation itself. Any other
    // mode finds nothing and fails.
    if (pContext == nullptr) {
        if (iMode == 1) {
            CCaptureDeviceChannelsMap::ChannelRef channel;
            CCaptureDeviceChannelsMap* pChannels = GetDeviceChannelsMap();
            if (pChannels == nullptr ||
                pChannels->FindDevice(static_cast<int32_t>(pPacket->DeviceID), channel) == nullptr)
                return false;
            pContext = channel->GetLeastLoadedConnection(holder);
        } else if (iMode == 2) {
            pContext = FindConnectionContextById(pPacket->DeviceID, holder);
            // The field held a conversation id, which the receiver would mistake for a device.
            // With 0, a peer running HandleDeviceFileBlockReplyPacket looks among its own upload
            // agents instead of passing the packet on.
            pPacket->DeviceID = 0;
        }
        if (pContext == nullptr) return false;
    }
    // Forces the bytes to be built again from the fields, as DeviceID may have just changed and
    // earlier bytes would still hold the old value.
    pPacket->m_bValid = false;
    if (!pPacket->CreatePacketFromInfo()) return false;
    return SendFileTransferPacketOnContext(pContext, pPacket);
}

bool CMessagingProtocolManagement::HandleDeviceFileBlockReplyPacket(CMessagingConnectionContext* pContext,
                                                                    SBinaryPacketFields* pPacket,
                                                                    bool& bReturnToPool) {
    TRACE_FRAME("MPM::HDFBRP");
    // Stays true on every path, so the packet goes back to the caller and no pointer to it may be
    // kept after the return.
    bReturnToPool = true;
    if (pContext == nullptr || pPacket == nullptr || IsReleased() || !m_pFileTransfer) return false;
    const uint32_t dwType = pPacket->m_bptPacketType;
    if (dwType != bptFileChunkRequest && dwType != bptFileBlockRequest && dwType != bptFileBlocksRequest)
        return false;
    const int32_t iDeviceId = static_cast<int32_t>(pPacket->DeviceID);
    CStickyPtr<ICaptureDeviceHandler> local;
    // Device id 0 (a file of this node) and devices attached here skip this branch and go on to
    // the upload agents below.
    if (iDeviceId != 0 && FindLocalDeviceHandler(iDeviceId, local) == nullptr) {
        // For a remote device: on to the device's least loaded conversation, with the asking
        // monitor's id appended so that the device's answer finds its way back.
        CCaptureDeviceChannelsMap::ChannelRef channel;
        CCaptureDeviceChannelsMap* pChannels = GetDeviceChannelsMap();
        if (pChannels == nullptr || pChannels->FindDevice(iDeviceId, channel) == nullptr) return false;
        CCaptureDeviceChannelsMap::ChannelRef own;
        // When the asking conversation belongs to the device itself, forwarding would send the
        // device its own packet back, so it is refused.
        if (GetDeviceChannelForContext(iDeviceId, pContext, own) != nullptr) return false;
        CStickyPtr<CMessagingConnectionContext> device;
        if (channel->GetLeastLoadedConnection(device) == nullptr) return false;
        // Checked before the append, so the list cannot grow past the limit: one that is already
        // full is refused, not cut.
        if (pPacket->m_vItems.size() >= kBinaryPacketMaxMonitors) return false;
        CStickyPtr<CMonitorChannel> monitor;
        GetContextMonitorChannel(pContext, monitor);
        // A list of {5} from monitor 9 becomes {5, 9}. A conversation without a monitor channel
        // adds 0, which keeps one entry for each hop.
        pPacket->m_vItems.push_back(monitor ? static_cast<uint32_t>(monitor->GetMonitorId()) : 0u);
        // The list has grown, so bytes built earlier no longer match the packet.
        pPacket->m_bValid = false;
        if (!pPacket->CreatePacketFromInfo()) return false;
        return SendFileTransferPacketOnContext(device.Get(), pPacket);
    }
    // The conversation, the id list and the transfer id must all match: the same FileID used on
    // another conversation belongs to a different upload.
    CStickyPtr<CFileUploadAgent> agent = m_pFileTransfer->uploads.FindAgentByIdList(
        pContext->GetContextId(), pPacket->m_vItems, pPacket->FileID);
    if (!agent) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage log(u"Failed to find matching upload agent");
            log.AddParameter(u"Packet-Type", dwType);
            log.AddParameter(u"Token", pPacket->FileID);
            log.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return false;
    }
    switch (dwType) {
        case bptFileChunkRequest:
            // The agent is told of the request before the range test, so this call happens even
            // when the request is then refused.
            agent->HandleRequest();
            // The packet has unsigned 64-bit values and the agent signed ones; anything larger
            // would become a negative position or size.
            if (pPacket->Offset > static_cast<uint64_t>(INT64_MAX) ||
                pPacket->ChunkSize > static_cast<uint64_t>(INT64_MAX))
                return false;
            if (!agent->SetUploadLocation(static_cast<int64_t>(pPacket->Offset),
                                          static_cast<int64_t>(pPacket->ChunkSize)))
                return false;
            return agent->StartUpload();
        case bptFileBlockRequest:
            return agent->HandleBlockAck(static_cast<int64_t>(pPacket->Offset));
        // Only bptFileBlocksRequest can get here, as the type test at the top lets three types
        // through. The agent gives no result for a batch, so true means delivered.
        default:
            agent->HandleMultipleBlocksAck(static_cast<int32_t>(pPacket->Count), pPacket->BlockOffsets);
            return true;
    }
}

bool CMessagingProtocolManagement::ServeNodeFileRequest(CMessagingConnectionContext* pContext,
                                                        const SMaintenanceMessage& message) {
    TRACE_FRAME("MPM::SNFR");
    if (pContext == nullptr || IsReleased() || !m_pFileTransfer) return false;
    CUploadAgentsCollection& uploads = m_pFileTransfer->uploads;
    const std::vector<uint32_t> noIds;
    const uint32_t dwToken = static_cast<uint32_t>(message.ReceiveToken);
    // Looks for an agent that an earlier request with the same token left behind. A downloader
    // that asks for a file in several capped parts is thus served by one agent.
    CStickyPtr<CFileUploadAgent> agent = uploads.FindAgentByIdList(pContext->GetContextId(), noIds, dwToken);
    if (agent) {
        agent->HandleRequest();
    } else {
        agent = uploads.CreateAgent();
        if (!agent) {
            if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
                CXMLLogMessage log(u"Upload agent creation failure for node");
                pContext->AddRemoteAddressParameter(log);
                log.Log(m_pLogger.Get(), kLogLevelNormal);
            }
            return false;
        }
        agent->SetProtocol(CFileUploadAgent::kProtocolBinary);
        // Stores the same conversation, empty id list and token that FindAgentByIdList searches
        // by, so that later requests and acknowledgements find this agent.
        agent->SetBinaryPeer(pContext->GetContextId(), 0, noIds, dwToken);
    }
    // The order matters and each step runs only if the one before it succeeded: the file is
    // opened, the range is set on it, then sending starts.
    if (agent->Open(message.FileTransferCategory, message.Directory, message.FileName) &&
        agent->SetUploadLocation(message.Offset, message.Size) && agent->StartUpload())
        return true;
    // The end is sent before the close, while the agent can still address the peer. A reused agent
    // is closed too, so a failed later part ends the whole upload and not just that request.
    agent->SendFileEnd();
    uploads.CloseAgent(agent->GetIndex());
    return false;
}
