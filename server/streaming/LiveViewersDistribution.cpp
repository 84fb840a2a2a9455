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
    m_pLiveViewers = std::make_unique<CLiveViewersMap>();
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
    if (pStream == nullptr || !m_pLiveViewers || IsReleased() || m_pLiveViewers->Size() == 0) return 0;
    // Players take whole frames only: fragments wait for the stream's assembly.
    SLiveMediaFrame frame;
    frame.m_llTimeUs = static_cast<int64_t>(info.m_qwTimestamp);
    frame.m_dwFlags = info.m_dwFlags;
    CMemBlockPtr assembled;
    if ((info.m_dwFlags & 0x03) == 0x03) {
        frame.m_pData = info.m_pPayload;
        frame.m_dwLength = info.m_dwPayloadLength;
    } else {
        if (!pStream->AssemblePacket(info, assembled)) return 0;
        frame.m_pData = assembled.GetData();
        frame.m_dwLength = assembled.GetSize();
    }
    CMemBlockPtr config;
    const uint32_t dwConfig = pStream->CopyElementaryStreamHeader(0, config);
    return DistributeLiveFrame(pStream->GetKey(), frame, dwConfig > 0 ? config.GetData() : nullptr, dwConfig);
}
