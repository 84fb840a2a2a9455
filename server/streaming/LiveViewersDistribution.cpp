// The live viewers' part of the manager: their collection's life, the frames they receive and the
// end of their conversations.
#include "connection/MessagingConnectionContext.h"
#include "foundation/MemBlock.h"
#include "foundation/TraceFrame.h"
#include "media/MediaStream.h"
#include "records/BinaryPacketInfo.h"
#include "server/MessagingProtocolManagement.h"
#include "server/streaming/LiveViewers.h"

void CMessagingProtocolManagement::InitializeLiveViewers() {
    auto viewers = std::make_unique<CLiveViewersMap>();
    viewers->SetMetadataSender([this](CMessagingConnectionContext* pContext, int32_t iDeviceId) {
        return SendRTMPMetadataCommand(pContext, iDeviceId);
    });
    m_pLiveViewers = std::move(viewers);
    InitializeClientStreams();
}

void CMessagingProtocolManagement::ReleaseLiveViewers() {
    if (m_pLiveViewers) m_pLiveViewers->Clear();
}

CLiveViewersMap* CMessagingProtocolManagement::GetLiveViewers() const {
    return m_pLiveViewers.get();
}

void CMessagingProtocolManagement::HandleLiveViewersConnectionTermination(
    CMessagingConnectionContext* pContext) {
    if (!m_pLiveViewers) return;
    // A client stream whose connection was lost lives on with its conversation, which connects again and
    // publishes afresh: its viewer waits, out of play, and the device streams stop meanwhile. It goes
    // with the conversation's end (a stop, the manager's release).
    if (pContext != nullptr && pContext->IsActive() && IsClientStreamConversation(pContext)) {
        if (std::shared_ptr<CLiveViewersMap::SViewer> viewer = m_pLiveViewers->Find(pContext)) {
            {
                CMutualExclusionLock lock(viewer->m_lock);
                viewer->m_bPlaying = false;
            }
            StartLiveViewerStreams(*viewer, false);
        }
        return;
    }
    std::shared_ptr<CLiveViewersMap::SViewer> viewer = m_pLiveViewers->Remove(pContext);
    if (viewer) StartLiveViewerStreams(*viewer, false);
    HandleClientStreamTermination(pContext);
}

int32_t CMessagingProtocolManagement::DistributeLiveFrame(const SMediaStreamKey& key,
                                                          const SLiveMediaFrame& frame,
                                                          const uint8_t* pConfig, uint32_t dwConfigLength) {
    if (!m_pLiveViewers || IsReleased()) return 0;
    return m_pLiveViewers->Distribute(key, frame, pConfig, dwConfigLength, m_pLogger.Get());
}

int32_t CMessagingProtocolManagement::DistributeLiveViewerMedia(CMediaStream* pStream,
                                                                const SMediaPacketInfo& info) {
    TRACE_FRAME("MPM::DLVM");
    // Whole packets only: a fragment belongs to the stream's one assembly, which the guest
    // distribution runs (and which hands its frames to the viewers itself).
    if (pStream == nullptr || (info.m_dwFlags & 0x03) != 0x03 || info.m_pPayload == nullptr) return 0;
    SLiveMediaFrame frame;
    frame.m_llTimeUs = static_cast<int64_t>(info.m_qwTimestamp);
    frame.m_dwFlags = info.m_dwFlags;
    frame.m_pData = info.m_pPayload;
    frame.m_dwLength = info.m_dwPayloadLength;
    CMemBlockPtr config;
    const uint32_t dwConfig = pStream->CopyElementaryStreamHeader(0, config);
    return DistributeLiveFrame(pStream->GetKey(), frame, dwConfig > 0 ? config.GetData() : nullptr, dwConfig);
}
