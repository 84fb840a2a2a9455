// Binary mode of the file upload agent: the window of blocks in flight, the block and control packets,
// block requests and acknowledgements.
//
// A block keeps its bytes in its window slot until it is acknowledged, so a resend costs no new read.
// Only the transfer step reads the file and fills slots (it runs once at a time); acknowledgements and
// requests only mark and free slots under the agent's lock.
#include <algorithm>

#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "recording/FileUploadAgent.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketTypes.h"
#include "records/FileBlockCRC.h"

namespace {

constexpr int64_t kBusyConnectionRetryUs = 5'000;  // a conversation without room is tried again after 5 ms

uint64_t ReadUInt64LE(const uint8_t* p) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

}  // namespace

void CFileUploadAgent::SetBinaryPeer(uint32_t dwContextId, uint32_t dwDeviceId,
                                     const std::vector<uint32_t>& ids, uint32_t dwTransferId) {
    CMutualExclusionLock lock(m_mutex);
    m_dwContextId = dwContextId;
    m_dwDeviceId = dwDeviceId;
    m_ids = ids;
    m_dwTransferId = dwTransferId;
}

bool CFileUploadAgent::MatchesIdList(uint32_t dwContextId, const std::vector<uint32_t>& ids,
                                     uint32_t dwTransferId) const {
    CMutualExclusionLock lock(m_mutex);
    return !m_pWebContext && m_iProtocol == kProtocolBinary && m_dwContextId == dwContextId &&
           m_dwTransferId == dwTransferId && m_ids == ids;
}

uint32_t CFileUploadAgent::GetTransferId() const {
    CMutualExclusionLock lock(m_mutex);
    return m_dwTransferId;
}

void CFileUploadAgent::HandleRequest() {
    TRACE_FRAME("FUA::HR");
    CMutualExclusionLock lock(m_mutex);
    m_iIdleTicks = 0;
    if (m_bAwaitingRequest) {
        m_bAwaitingRequest = false;
        m_bStreamingAllowed = true;
    }
}

void CFileUploadAgent::ResetWindowLocked() {
    m_inFlight.clear();
    for (SUploadFileBlock& block : m_blocks) {
        block.bInUse = false;
        block.bResend = false;
    }
    m_iWindow = kWindowSlots;
}

void CFileUploadAgent::ReleaseSlotLocked(int32_t iSlot) {
    SUploadFileBlock& block = m_blocks[static_cast<size_t>(iSlot)];
    block.bInUse = false;
    block.bResend = false;
    const auto found = std::find(m_inFlight.begin(), m_inFlight.end(), iSlot);
    if (found != m_inFlight.end()) m_inFlight.erase(found);
}

bool CFileUploadAgent::AcknowledgeLocked(int64_t llOffset) {
    // Oldest first: every block sent before the acknowledged one with a lower offset was lost on the
    // way (the receiver acknowledges each block it gets), so it goes again.
    for (auto it = m_inFlight.begin(); it != m_inFlight.end(); ++it) {
        SUploadFileBlock& block = m_blocks[static_cast<size_t>(*it)];
        if (block.llOffset == llOffset) {
            const int32_t iSlot = *it;
            for (auto older = m_inFlight.begin(); older != it; ++older) {
                SUploadFileBlock& previous = m_blocks[static_cast<size_t>(*older)];
                if (previous.llOffset > llOffset) break;
                previous.bResend = true;
            }
            ReleaseSlotLocked(iSlot);
            return true;
        }
    }
    return false;
}

bool CFileUploadAgent::ContinueAfterReleaseLocked(bool bReleased, const char* /*szName*/) {
    if (!bReleased || !m_bActive || m_iProtocol != kProtocolBinary) return false;
    if (m_bStepRunning) {
        m_bContinueRequested = true;
        return false;
    }
    if (m_iState != stPaused || m_bStepScheduled) return false;
    // The step runs on the acknowledging thread at once (RunStepHere): waiting for the storage
    // scheduler's next turn would stall a full window for as long.
    m_iState = stRunning;
    m_bStepScheduled = true;
    AddRef();
    return true;
}

void CFileUploadAgent::RunStepHere() {
    bool bReschedule = false;
    TaskAction(nullptr, 0, 0, &bReschedule);
    if (!bReschedule) return;
    // More to send: the rest goes on the storage scheduler, which the step's reference is kept for.
    CMutualExclusionLock lock(m_mutex);
    if (m_pStorageScheduler && m_pStorageScheduler->Schedule(0, "blocks released -> continue upload",
                                                             &m_taskStep, nullptr, nullptr, 0, 0))
        return;
    m_bStepScheduled = false;
    m_iState = stPaused;
    lock.Unlock();
    Release();
}

bool CFileUploadAgent::HandleBlockAck(int64_t llOffset) {
    TRACE_FRAME("FUA::HBA");
    bool bReleased = false;
    bool bRunHere = false;
    {
        CMutualExclusionLock lock(m_mutex);
        m_iIdleTicks = 0;
        bReleased = AcknowledgeLocked(llOffset);
        bRunHere = ContinueAfterReleaseLocked(bReleased, "block released -> continue upload");
    }
    if (bRunHere) RunStepHere();
    return bReleased;
}

bool CFileUploadAgent::HandleMultipleBlocksAck(int32_t iCount, const uint8_t* pOffsets) {
    TRACE_FRAME("FUA::HMBA");
    if (pOffsets == nullptr || iCount <= 0) return false;
    bool bReleased = false;
    bool bRunHere = false;
    {
        CMutualExclusionLock lock(m_mutex);
        m_iIdleTicks = 0;
        for (int32_t i = 0; i < iCount; ++i)
            bReleased = AcknowledgeLocked(static_cast<int64_t>(ReadUInt64LE(pOffsets + 8 * i))) || bReleased;
        bRunHere = ContinueAfterReleaseLocked(bReleased, "blocks released -> continue upload");
    }
    if (bRunHere) RunStepHere();
    return bReleased;
}

bool CFileUploadAgent::ReduceSendLimit() {
    CMutualExclusionLock lock(m_mutex);
    if (m_iWindow < 2) return false;
    m_iWindow = m_iWindow * 3 / 4;
    return true;
}

bool CFileUploadAgent::HasReducedSendLimit() const {
    CMutualExclusionLock lock(m_mutex);
    return m_iWindow < kWindowSlots;
}

int32_t CFileUploadAgent::GetWindow() const {
    CMutualExclusionLock lock(m_mutex);
    return m_iWindow;
}

int32_t CFileUploadAgent::GetBlocksInFlight() const {
    CMutualExclusionLock lock(m_mutex);
    return static_cast<int32_t>(m_inFlight.size());
}

bool CFileUploadAgent::BuildPacketLocked(uint32_t dwType, int64_t llOffset, const uint8_t* pData,
                                         int32_t iLength, SBinaryPacketFields* pPacket) const {
    const bool bDevice = m_dwDeviceId != 0;
    pPacket->m_bptPacketType = dwType;
    pPacket->FileID = m_dwTransferId;
    pPacket->DeviceID = m_dwDeviceId;
    if (bDevice) pPacket->m_vItems = m_ids;
    if (dwType == bptNodeFileBlock || dwType == bptDeviceFileBlock) {
        pPacket->Offset = static_cast<uint64_t>(llOffset);
        pPacket->Size = static_cast<uint64_t>(m_llFileSize);
        pPacket->m_pPayloadPtr = iLength > 0 ? pData : nullptr;
        pPacket->m_iPayloadLength = static_cast<uint32_t>(iLength > 0 ? iLength : 0);
        pPacket->CRC = iLength > 0 ? ComputeFileBlockCRC(pData, static_cast<uint32_t>(iLength)) : 0;
    }
    return pPacket->CreatePacketFromInfo();
}

bool CFileUploadAgent::SendControlPacketUnlocked(uint32_t dwType) {
    SBinaryPacketFields packet;
    IFileTransferHost* pHost = nullptr;
    uint32_t dwContextId = 0;
    {
        CMutualExclusionLock lock(m_mutex);
        pHost = m_pHost;
        dwContextId = m_dwContextId;
        if (m_dwDeviceId == 0 && dwType == bptDeviceFileBlocksReady) dwType = bptNodeFileBlocksReady;
        if (m_dwDeviceId != 0 && dwType == bptNodeFileBlocksReady) dwType = bptDeviceFileBlocksReady;
        if (m_dwDeviceId == 0 && dwType == bptDeviceFileBlock) dwType = bptNodeFileBlock;
        if (m_dwDeviceId != 0 && dwType == bptNodeFileBlock) dwType = bptDeviceFileBlock;
        if (pHost == nullptr || !BuildPacketLocked(dwType, m_llOffset, nullptr, 0, &packet)) return false;
    }
    return pHost->SendFileTransferPacket(dwContextId, &packet);
}

bool CFileUploadAgent::SendFileEnd() {
    TRACE_FRAME("FUA::SFEP");
    return SendControlPacketUnlocked(bptDeviceFileStop);
}

bool CFileUploadAgent::StartBinaryUpload() {
    bool bEmpty = false;
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_llRemaining == 0) {
            // Nothing to send: one empty block carries the file size, and the agent waits.
            m_iState = stPaused;
            bEmpty = true;
        } else {
            m_bAllSentNotified = false;
            if (!ScheduleStepLocked("start upload")) {
                m_bActive = false;
                return false;
            }
        }
    }
    if (bEmpty) return SendControlPacketUnlocked(bptNodeFileBlock);
    return true;
}

void CFileUploadAgent::BinaryStepLocked(bool* pbReschedule) {
    TRACE_FRAME("FUA::TA");
    IFileTransferHost* pHost = m_pHost;
    const uint32_t dwContextId = m_dwContextId;
    m_mutex.Unlock();
    const bool bRoom = pHost != nullptr && pHost->CanSendFileData(dwContextId);
    m_mutex.Lock();
    if (!m_bActive || m_iState != stRunning) return;
    if (!bRoom) {
        // The conversation's output is full: the step is tried again shortly (nothing else wakes it
        // when no block is in flight).
        m_iState = stPaused;
        if (m_pStorageScheduler && !m_bStepScheduled) {
            m_iState = stRunning;
            AddRef();
            m_bStepScheduled = true;
            m_pStorageScheduler->Schedule(kBusyConnectionRetryUs, "file upload waits for room", &m_taskStep,
                                          nullptr, nullptr, 0, 0);
        }
        return;
    }
    int32_t iResult = srSent;
    for (int32_t i = 0; i < kBlocksPerStep && iResult == srSent; ++i) iResult = SendNextBinaryBlock();
    if (!m_bActive || m_iState != stRunning) return;
    if (iResult == srSent) {
        *pbReschedule = true;
        return;
    }
    m_iState = stPaused;
    const bool bResendWaiting = std::any_of(m_inFlight.begin(), m_inFlight.end(), [this](int32_t iSlot) {
        return m_blocks[static_cast<size_t>(iSlot)].bResend;
    });
    if (iResult == srWouldNotTake && bResendWaiting && m_pStorageScheduler && !m_bStepScheduled) {
        // A block the conversation did not take: tried again shortly, acknowledgements or not.
        m_iState = stRunning;
        AddRef();
        m_bStepScheduled = true;
        m_pStorageScheduler->Schedule(kBusyConnectionRetryUs, "file upload resends", &m_taskStep, nullptr,
                                      nullptr, 0, 0);
        return;
    }
    if (iResult == srNothingLeft && !m_bAllSentNotified) {
        // Every block of the range went out once: the receiver asks for what it misses.
        m_bAllSentNotified = true;
        m_bAwaitingRequest = true;
        m_mutex.Unlock();
        SendControlPacketUnlocked(bptNodeFileBlocksReady);
        m_mutex.Lock();
    } else if (iResult == srCannotRead) {
        m_mutex.Unlock();
        SendControlPacketUnlocked(bptDeviceFileStop);
        m_mutex.Lock();
    }
}

int32_t CFileUploadAgent::SendNextBinaryBlock() {
    TRACE_FRAME("FUA::SNB");
    if (m_pHost == nullptr || m_dwContextId == 0) {
        LogText(kLogLevelNormal, u"File Upload: no connection");
        return srNoConnection;
    }
    if (m_blocks.empty()) m_blocks.resize(kWindowSlots);
    int32_t iSlot = -1;
    for (auto it = m_inFlight.begin(); it != m_inFlight.end(); ++it) {
        if (m_blocks[static_cast<size_t>(*it)].bResend) {
            iSlot = *it;
            // Sent again: it becomes the newest block in flight.
            m_inFlight.erase(it);
            m_inFlight.push_back(iSlot);
            break;
        }
    }
    if (iSlot < 0) {
        // A range asked for again may begin with blocks still in flight (marked for resending): they
        // are not read a second time.
        for (bool bSkipped = true; bSkipped && m_llRemaining > 0;) {
            bSkipped = false;
            for (const int32_t iFlying : m_inFlight) {
                const SUploadFileBlock& flying = m_blocks[static_cast<size_t>(iFlying)];
                if (flying.llOffset == m_llOffset) {
                    m_llOffset += flying.iLength;
                    m_llRemaining = std::max<int64_t>(0, m_llRemaining - flying.iLength);
                    bSkipped = true;
                    break;
                }
            }
        }
        if (m_llRemaining <= 0) return srNothingLeft;
        if (static_cast<int32_t>(m_inFlight.size()) >= m_iWindow) return srWouldNotTake;
        for (int32_t k = 0; k < kWindowSlots; ++k)
            if (!m_blocks[static_cast<size_t>(k)].bInUse) {
                iSlot = k;
                break;
            }
        if (iSlot < 0) {
            LogText(kLogLevelDetail, u"File Upload: no block to send");
            return srWouldNotTake;
        }
        SUploadFileBlock& block = m_blocks[static_cast<size_t>(iSlot)];
        const int64_t llOffset = m_llOffset;
        const int32_t iAsked = static_cast<int32_t>(std::min<int64_t>(m_llRemaining, kBinaryBlockSize));
        // Only the step touches the file and fills slots: the read runs with the lock released.
        block.bInUse = true;
        // Close leaves the file to a running step, so the holder stays while the lock is released.
        CFileAccess* pFile = m_pFile ? &m_pFile->File() : nullptr;
        m_mutex.Unlock();
        int32_t iRead = -1;
        if (pFile != nullptr && pFile->SetPosition(llOffset)) iRead = pFile->Read(block.data.data(), iAsked);
        m_mutex.Lock();
        if (iRead <= 0 || iRead > iAsked) {
            block.bInUse = false;
            LogText(kLogLevelNormal, u"File Upload: cannot read file");
            m_llRemaining = 0;
            return srCannotRead;
        }
        block.iLength = iRead;
        block.llOffset = llOffset;
        block.bResend = false;
        m_inFlight.push_back(iSlot);
        m_llOffset += iRead;
        m_llRemaining -= iRead;
        if (iRead < iAsked) {
            // The file shrank: this block carries the new end as the total size, and the range ends.
            m_llFileSize = m_llOffset;
            m_llRemaining = 0;
        }
        // Before streaming is allowed each request yields one block.
        if (!m_bStreamingAllowed) m_llRemaining = 0;
    }
    SUploadFileBlock& block = m_blocks[static_cast<size_t>(iSlot)];
    block.bResend = false;
    SBinaryPacketFields packet;
    if (!BuildPacketLocked(m_dwDeviceId != 0 ? bptDeviceFileBlock : bptNodeFileBlock, block.llOffset,
                           block.data.data(), block.iLength, &packet))
        return srWouldNotTake;
    const int32_t iLength = block.iLength;
    const int64_t llOffset = block.llOffset;
    IFileTransferHost* pHost = m_pHost;
    const uint32_t dwContextId = m_dwContextId;
    m_mutex.Unlock();
    const bool bSent = pHost->SendFileTransferPacket(dwContextId, &packet);
    m_mutex.Lock();
    if (!bSent) {
        // Not taken: it goes again before any new block once the conversation has room.
        if (block.bInUse && block.llOffset == llOffset) block.bResend = true;
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelDetail)) {
            CXMLLogMessage log(u"Upload file block failed");
            log.AddParameter(u"offset", llOffset);
            log.Log(m_pLogger.Get(), kLogLevelDetail);
        }
        return srWouldNotTake;
    }
    m_iIdleTicks = 0;
    m_qwBytesSent += static_cast<uint64_t>(iLength);
    m_qwBytesThisSecond += static_cast<uint64_t>(iLength);
    return srSent;
}
