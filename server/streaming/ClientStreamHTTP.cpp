// HTTP client streams: this side uploads a device's channels to an outside HTTP server as one endless
// FLV file in a chunked POST body.
//
// Session: TCP connect -> the request head and the first chunk (the FLV file header) -> the live
// viewer of the conversation plays: from the next decodable frame on, each FLV tag goes as its own
// chunk ("\r\n%X\r\n" + tag, the leading CR LF ending the previous chunk). Stopping the stream sends
// the zero-length chunk before the conversation closes.
#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "media/RTSPClientRequests.h"
#include "server/MessagingProtocolManagement.h"
#include "server/streaming/ClientStreamAddress.h"
#include "server/streaming/ClientStreamRTSPHTTPState.h"
#include "server/streaming/LiveViewers.h"

uint32_t CMessagingProtocolManagement::StartHTTPStreamToServer(const SClientStreamAddress& address,
                                                               int32_t iDeviceId, int32_t iVideoIndex,
                                                               int32_t iAudioIndex) {
    TRACE_FRAME("MPM::SHSTS");
    if (!m_pLiveViewers) return 0;
    SOutsideClientStream entry;
    entry.iFormat = cfHTTP;
    entry.strHost = address.strHost;
    entry.dwPort = address.dwPort;
    entry.strPath = address.strPath;
    entry.strUser = address.strUser;
    entry.strPassword = address.strPassword;
    entry.iDeviceId = iDeviceId;
    entry.iVideoIndex = iVideoIndex;
    entry.iAudioIndex = iAudioIndex;
    std::string strHead;
    if (!httpflv::BuildClientStreamHead(entry.strHost, entry.dwPort, entry.strPath, entry.strUser,
                                        entry.strPassword, iVideoIndex >= 0, iAudioIndex >= 0, &strHead)) {
        LogXMLTextIfLevel(m_pLogger.Get(), kLogLevelFailure, u"Invalid client stream address");
        return 0;
    }
    CStickyPtr<CMessagingConnectionContext> context = CreateOutsideClientStream(address, entry, nullptr);
    if (!context) return 0;
    m_pLiveViewers->Add(context.Get(), CLiveViewersMap::lvkHTTPFLV, iDeviceId, iVideoIndex, iAudioIndex,
                        address.strPath);
    context->OnSchedulerPeriod();  // starts the connection attempt
    return context->GetContextId();
}

int32_t CMessagingProtocolManagement::StartHTTPClientStream(CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::SHCS");
    if (pContext == nullptr || !m_pOutsideClientStreams || !m_pLiveViewers || IsReleased()) return -1;
    std::string strHead;
    {
        CMutualExclusionLock lock(m_pOutsideClientStreams->lock);
        const auto it = m_pOutsideClientStreams->streams.find(pContext->GetContextId());
        if (it == m_pOutsideClientStreams->streams.end() || it->second.iFormat != cfHTTP) return -1;
        const SOutsideClientStream& stream = it->second;
        if (!httpflv::BuildClientStreamHead(stream.strHost, stream.dwPort, stream.strPath, stream.strUser,
                                            stream.strPassword, stream.iVideoIndex >= 0,
                                            stream.iAudioIndex >= 0, &strHead))
            return 0;
    }
    std::shared_ptr<CLiveViewersMap::SViewer> viewer = m_pLiveViewers->Find(pContext);
    if (!viewer) return 0;
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelDetail)) {
        CXMLLogMessage message(u"HTTP Client Connect");
        pContext->AddRemoteAddressParameter(message);
        message.Log(m_pLogger.Get(), kLogLevelDetail);
    }
    bool bSent = false;
    {
        // Each session is a new upload: the file header, the decoder configurations and a start point.
        CMutualExclusionLock lock(viewer->m_lock);
        viewer->m_bPlaying = false;
        viewer->m_viewer.Reset();
        bSent = pContext->SendMessage(strHead.data(), static_cast<int32_t>(strHead.size()), nullptr);
        viewer->m_bPlaying = bSent;
    }
    if (bSent) StartLiveViewerStreams(*viewer, true);
    return bSent ? 1 : 0;
}

void CMessagingProtocolManagement::EndHTTPClientStream(CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::EHCS");
    if (!m_pLiveViewers) return;
    std::shared_ptr<CLiveViewersMap::SViewer> viewer = m_pLiveViewers->Find(pContext);
    if (!viewer) return;
    {
        // Under the viewer's lock no frame can slip in behind the body's end.
        CMutualExclusionLock lock(viewer->m_lock);
        if (!viewer->m_bPlaying) return;
        viewer->m_bPlaying = false;
        const std::string end = httpflv::kEndOfChunkedBody;
        pContext->SendMessage(end.data(), static_cast<int32_t>(end.size()), nullptr);
    }
    if (m_pOutsideClientStreams) {
        CMutualExclusionLock lock(m_pOutsideClientStreams->lock);
        const auto it = m_pOutsideClientStreams->streams.find(pContext->GetContextId());
        if (it != m_pOutsideClientStreams->streams.end()) it->second.bEnded = true;
    }
}
