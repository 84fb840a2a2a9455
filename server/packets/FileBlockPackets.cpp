// File block packets: blocks of a file sent by a node or a device to a download agent of the server,
// or by a device to a monitor through the server, and the close and end packets of such transfers.
//
// Layouts (little-endian, after "QVX", the type byte and the version byte; see records/):
//   14 node file block    5 file id, 9 offset (u64), 17 CRC-32, 21 payload length, 25 payload
//   15 device file block  5 monitor list, then file size (u64), device id, file id, offset (u64),
//                         CRC-32, payload length, payload
//   22 / 23 device file close / end   5 monitor list, then file id, device id
//   24 node file end      5 file id
#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "records/BinaryPacketFields.h"
#include "records/FileBlockCRC.h"
#include "server/channels/MonitorChannel.h"
#include "server/collections/MonitorChannelsMap.h"
#include "recording/MediaRecordersCollection.h"
#include "server/packets/FileBlockAgents.h"
#include "server/packets/TrackerState.h"

namespace {

constexpr int32_t kAgentFinished = 1;      // final state of a download that stored the whole file
constexpr int32_t kAgentClosedByPeer = 3;  // final state of a download its sender closed

void LogAgentMiss(IXMLLogger* pLogger, uint32_t dwType, uint32_t dwAgentId) {
    if (!IsLogLevelEnabled(pLogger, kLogLevelDetail)) return;
    CXMLLogMessage message(u"File block without a matching download agent");
    message.AddParameter(u"Packet-Type", dwType);
    message.AddParameter(u"Agent-ID", dwAgentId);
    message.Log(pLogger, kLogLevelDetail);
}

}  // namespace

void CMessagingProtocolManagement::SetFileBlockAgents(IFileBlockAgents* pAgents) {
    InitializeTrackerPackets();
    m_pTrackerState->pFileAgents.store(pAgents);
}

int64_t CMessagingProtocolManagement::GetCorruptFileBlocks() const {
    return m_pTrackerState ? m_pTrackerState->llCorruptFileBlocks.load() : 0;
}

bool CMessagingProtocolManagement::CheckFileBlockCRC(const SBinaryPacketFields* pPacket,
                                                     const char16_t* wszFailure) {
    if (HasValidFileBlockCRC(*pPacket)) return true;
    if (m_pTrackerState) ++m_pTrackerState->llCorruptFileBlocks;
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
        CXMLLogMessage message(wszFailure);
        message.Log(m_pLogger.Get(), kLogLevelFailure);
    }
    return false;
}

bool CMessagingProtocolManagement::HandleFileBlockPacket(CMessagingConnectionContext* pContext,
                                                         SBinaryPacketFields* pPacket, bool& bReturnToPool) {
    TRACE_FRAME("MPM::HFBP");
    bReturnToPool = true;
    if (pPacket == nullptr) return false;
    const uint32_t dwType = pPacket->m_bptPacketType;
    if (dwType != bptNodeFileBlock && dwType != bptDeviceFileBlock && dwType != bptDeviceFileStop &&
        dwType != bptDeviceFileBlocksReady && dwType != bptNodeFileBlocksReady)
        return false;
    if (IsReleased() || pContext == nullptr) return true;
    switch (dwType) {
        case bptNodeFileBlock:
            HandleNodeFileBlock(pContext, pPacket);
            return true;
        case bptNodeFileBlocksReady: {
            IFileBlockAgents* pAgents = m_pTrackerState ? m_pTrackerState->pFileAgents.load() : nullptr;
            CStickyPtr<IFileBlockDownloadAgent> agent;
            if (pAgents == nullptr || pAgents->FindDownloadAgent(pPacket->FileID, agent) == nullptr ||
                agent->GetContextId() != pContext->GetContextId()) {
                LogAgentMiss(m_pLogger.Get(), dwType, pPacket->FileID);
                return true;
            }
            agent->EndTransfer();
            if (agent->IsFinished()) pAgents->CloseDownloadAgent(pPacket->FileID, kAgentFinished);
            return true;
        }
        default:
            break;
    }
    // Device file packets (15, 22, 23): to the first listed monitor, or to a download of the server.
    const int32_t iDeviceId = static_cast<int32_t>(pPacket->DeviceID);
    const bool bDeviceVerified = VerifyContextForDevice(iDeviceId, pContext);
    if (!pPacket->m_vItems.empty()) {
        // Only the device's own conversation may send its file data to a monitor.
        if (!bDeviceVerified) return true;
        ForwardDeviceFilePacketToMonitor(pPacket, bReturnToPool);
        return true;
    }
    IFileBlockAgents* pAgents = m_pTrackerState ? m_pTrackerState->pFileAgents.load() : nullptr;
    CStickyPtr<IFileBlockDownloadAgent> agent;
    if (pAgents == nullptr || pAgents->FindDownloadAgent(pPacket->FileID, agent) == nullptr ||
        agent->GetDeviceId() != iDeviceId) {
        LogAgentMiss(m_pLogger.Get(), dwType, pPacket->FileID);
        return true;
    }
    // The device's own conversation, or the conversation the download was started on.
    if (!bDeviceVerified && agent->GetContextId() != pContext->GetContextId()) return true;
    switch (dwType) {
        case bptDeviceFileBlock:
            HandleDeviceFileBlockToServer(pPacket);
            break;
        case bptDeviceFileStop:
            pAgents->CloseDownloadAgent(pPacket->FileID, kAgentClosedByPeer);
            break;
        default:  // bptDeviceFileBlocksReady
            agent->EndTransfer();
            break;
    }
    return true;
}

bool CMessagingProtocolManagement::HandleNodeFileBlock(CMessagingConnectionContext* pContext,
                                                       SBinaryPacketFields* pPacket) {
    TRACE_FRAME("MPM::HNFB");
    IFileBlockAgents* pAgents = m_pTrackerState ? m_pTrackerState->pFileAgents.load() : nullptr;
    CStickyPtr<IFileBlockDownloadAgent> agent;
    if (pAgents == nullptr || pAgents->FindDownloadAgent(pPacket->FileID, agent) == nullptr ||
        agent->GetContextId() != pContext->GetContextId()) {
        LogAgentMiss(m_pLogger.Get(), pPacket->m_bptPacketType, pPacket->FileID);
        return false;
    }
    if (!CheckFileBlockCRC(pPacket, u"CRC verification failure for node file block!")) return false;
    // Blocks are written at once: this server sets no storage scheduler to move the writes off the
    // reading thread.
    agent->HandleFileBlock(pPacket->Offset, pPacket->m_pPayloadPtr, pPacket->m_iPayloadLength);
    if (agent->IsFinished()) pAgents->CloseDownloadAgent(pPacket->FileID, kAgentFinished);
    return true;
}

bool CMessagingProtocolManagement::SaveDeferredFileBlock(SBinaryPacketFields* pPacket) {
    TRACE_FRAME("MPM::SDFB");
    IFileBlockAgents* pAgents = m_pTrackerState ? m_pTrackerState->pFileAgents.load() : nullptr;
    CStickyPtr<IFileBlockDownloadAgent> agent;
    if (pPacket == nullptr || pAgents == nullptr || pAgents->FindDownloadAgent(pPacket->FileID, agent) == nullptr) {
        if (pPacket != nullptr) LogAgentMiss(m_pLogger.Get(), pPacket->m_bptPacketType, pPacket->FileID);
        return false;
    }
    agent->HandleFileBlock(pPacket->Offset, pPacket->m_pPayloadPtr, pPacket->m_iPayloadLength);
    if (!agent->IsFinished()) return true;
    pAgents->CloseDownloadAgent(pPacket->FileID, kAgentFinished);
    // A finished download may have filled the storage: the recorders make room when they are set to.
    if (CMediaRecordersCollection* pRecorders = GetMediaRecordersCollection()) pRecorders->RemoveOldFilesIfNeeded();
    return true;
}

bool CMessagingProtocolManagement::HandleDeviceFileBlockToServer(SBinaryPacketFields* pPacket) {
    TRACE_FRAME("MPM::HDFBS");
    IFileBlockAgents* pAgents = m_pTrackerState ? m_pTrackerState->pFileAgents.load() : nullptr;
    CStickyPtr<IFileBlockDownloadAgent> agent;
    if (pAgents == nullptr || pAgents->FindDownloadAgent(pPacket->FileID, agent) == nullptr) return false;
    if (!CheckFileBlockCRC(pPacket, u"CRC verification failure for device file block!")) return false;
    const uint64_t qwBase = agent->GetBaseOffset();
    if (pPacket->Size >= qwBase) agent->SetFileSize(pPacket->Size - qwBase);
    agent->HandleFileBlock(pPacket->Offset, pPacket->m_pPayloadPtr, pPacket->m_iPayloadLength);
    if (agent->IsFinished()) pAgents->CloseDownloadAgent(pPacket->FileID, kAgentFinished);
    return true;
}

bool CMessagingProtocolManagement::ForwardDeviceFilePacketToMonitor(SBinaryPacketFields* pPacket,
                                                                    bool& bReturnToPool) {
    TRACE_FRAME("MPM::FDFPM");
    const int32_t iMonitorId = static_cast<int32_t>(pPacket->m_vItems.front());
    pPacket->m_vItems.erase(pPacket->m_vItems.begin());
    CStickyPtr<CMonitorChannel> channel;
    CMonitorChannelsMap* pMap = GetMonitorChannelsMap();
    if (pMap == nullptr || pMap->FindMonitorChannel(iMonitorId, channel) == nullptr) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(u"Failed to find monitor channel for device file block");
            message.AddParameter(u"Monitor-ID", iMonitorId);
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return false;
    }
    if (!pPacket->CreatePacketFromInfo()) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
            CXMLLogMessage message(u"Failed to create packet for device file block!");
            message.Log(m_pLogger.Get(), kLogLevelFailure);
        }
        return false;
    }
    // Kept: the packet goes back to its pool when its one send completes (or is refused).
    pPacket->m_bSending = true;
    pPacket->m_iPendingSends = 1;
    pPacket->m_ebpsPacketStatus.store(ebpsSendOnce, std::memory_order_release);
    bReturnToPool = false;
    return SendDevicePacketToMonitor(channel.Get(), pPacket);
}
