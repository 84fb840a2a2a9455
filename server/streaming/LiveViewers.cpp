/*
 * Keeps the list of live viewers, keyed by conversation, and turns a device stream's frames into
 * blocks of bytes for the viewers that watch it. A viewer is listed first and gets media once the
 * command handlers set its playing flag. Distribution copies the matching viewers under the list's
 * lock, releases it, then formats and queues under one viewer's lock at a time. The two locks must
 * not be nested the other way: the metadata sender looks the viewer up in the list while that
 * viewer's lock is held.
 */
#include "server/streaming/LiveViewers.h"

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"

namespace {

// Sends the RTMP messages that precede a player's first media: play start, sample access, data
// start (message stream of the play) and buffer ready for stream 1.
bool SendPlayStart(CMessagingConnectionContext* pContext, uint32_t dwStreamID) {
    // Stops at the first message that cannot be built or sent. The caller then leaves
    // m_bPlayStartSent false, so the whole sequence is tried again with a later frame.
    RTMPBytes body;
    const uint32_t dwClient = pContext->GetContextId();
    if (!BuildRTMPPlayStart(dwClient, 0, &body) ||
        !pContext->SendRTMPCommand(dwStreamID, body.data(), static_cast<uint32_t>(body.size())))
        return false;
    if (!BuildRTMPSampleAccess(&body) ||
        !pContext->SendRTMPCommand(dwStreamID, body.data(), static_cast<uint32_t>(body.size())))
        return false;
    if (!BuildRTMPDataStart(&body) ||
        !pContext->SendRTMPCommand(dwStreamID, body.data(), static_cast<uint32_t>(body.size())))
        return false;
    // Stream 1 is the id that createStream is answered with and that a play's stream begin names.
    return pContext->SendRTMPBufferReady(1);
}

}  // namespace

// When the conversation is already listed, its viewer comes back unchanged and the kind, device,
// indexes and name passed here are ignored.
std::shared_ptr<CLiveViewersMap::SViewer> CLiveViewersMap::Add(CMessagingConnectionContext* pContext,
                                                               int32_t iKind, int32_t iDeviceId,
                                                               int32_t iVideoIndex, int32_t iAudioIndex,
                                                               const std::string& strName) {
    // The conversation is counted before the list's lock is taken: counting takes the conversation's
    // own lock, which its reading thread holds while it looks viewers up.
    auto viewer = std::make_shared<SViewer>();
    // No viewer lock is needed for these fields: other threads cannot reach the viewer until it is
    // in the list.
    viewer->m_pContext = pContext;
    viewer->m_iKind = iKind;
    viewer->m_iDeviceId = iDeviceId;
    viewer->m_iVideoIndex = iVideoIndex;
    viewer->m_iAudioIndex = iAudioIndex;
    viewer->m_strName = strName;
    viewer->m_viewer = CLiveFLVViewer(iVideoIndex >= 0, iAudioIndex >= 0);
    {
        // Search and insertion share one hold of the lock, so two calls for one conversation
        // cannot both insert.
        CMutualExclusionLock lock(m_lock);
        for (const auto& existing : m_viewers)
            if (existing->m_pContext.Get() == pContext) return existing;  // `viewer` goes outside the lock
        // Wraps long before it could meet a guest id (those are positive).
        m_iLastTargetId = m_iLastTargetId <= -0x3FFFFFFF ? -1 : m_iLastTargetId - 1;
        // The first viewer gets -1 and the second -2; after -1073741823 the count starts again at
        // -1.
        viewer->m_iTargetId = m_iLastTargetId;
        m_viewers.push_back(viewer);
    }
    return viewer;
}

// The shared pointer keeps the viewer alive even if it is removed meanwhile; fields that change
// during play still need the viewer's own lock.
std::shared_ptr<CLiveViewersMap::SViewer> CLiveViewersMap::Find(CMessagingConnectionContext* pContext) {
    CMutualExclusionLock lock(m_lock);
    for (const auto& viewer : m_viewers)
        if (viewer->m_pContext.Get() == pContext) return viewer;
    return nullptr;
}

std::shared_ptr<CLiveViewersMap::SViewer> CLiveViewersMap::Remove(CMessagingConnectionContext* pContext) {
    CMutualExclusionLock lock(m_lock);
    for (auto it = m_viewers.begin(); it != m_viewers.end(); ++it) {
        if ((*it)->m_pContext.Get() != pContext) continue;
        // Copied before the erase, which makes `it` invalid and would otherwise drop what may be
        // the last reference under the list's lock.
        std::shared_ptr<SViewer> viewer = *it;
        m_viewers.erase(it);
        return viewer;
    }
    return nullptr;
}

void CLiveViewersMap::Clear() {
    // Declared outside the locked block, so the viewers are let go after the lock is released. A
    // distribution that already copied some of them can still finish with them.
    std::vector<std::shared_ptr<SViewer>> viewers;
    {
        CMutualExclusionLock lock(m_lock);
        viewers.swap(m_viewers);
    }
}

size_t CLiveViewersMap::Size() {
    CMutualExclusionLock lock(m_lock);
    return m_viewers.size();
}

std::vector<std::shared_ptr<CLiveViewersMap::SViewer>> CLiveViewersMap::Snapshot() {
    CMutualExclusionLock lock(m_lock);
    return m_viewers;
}

size_t CLiveViewersMap::CountPlaying() {
    size_t count = 0;
    // Counts over a copy, so that no viewer's lock is taken under the list's lock; the result may
    // be out of date on return.
    for (const auto& viewer : Snapshot()) {
        CMutualExclusionLock lock(viewer->m_lock);
        if (viewer->m_bPlaying) ++count;
    }
    return count;
}

int32_t CLiveViewersMap::Distribute(const SMediaStreamKey& key, const SLiveMediaFrame& frame,
                                    const uint8_t* pConfig, uint32_t dwConfigLength, IXMLLogger* pLogger) {
    TRACE_FRAME("LVM::D");
    const bool bVideo = key.ChannelType == 1;
    if (!bVideo && key.ChannelType != 2) return 0;
    std::vector<std::shared_ptr<SViewer>> targets;
    {
        CMutualExclusionLock lock(m_lock);
        for (const auto& viewer : m_viewers) {
            // Add fills in the device and indexes before listing the viewer, so they are read here
            // without its lock. An absent track, index -1, matches no real channel.
            if (viewer->m_iDeviceId != key.DeviceID) continue;
            if ((bVideo ? viewer->m_iVideoIndex : viewer->m_iAudioIndex) != key.ChannelIndex) continue;
            targets.push_back(viewer);
        }
    }
    SLiveMediaFrame whole = frame;
    // The stream's key decides the kind, whatever the caller left in the frame.
    whole.m_bVideo = bVideo;
    int32_t iReached = 0;
    std::vector<SLiveTag> tags;
    FLVBytes block;
    for (const auto& viewer : targets) {
        CMutualExclusionLock lock(viewer->m_lock);
        // Checked under the viewer's lock, as a pause may have come since the list was copied.
        if (!viewer->m_bPlaying || !viewer->m_pContext) continue;
        CMessagingConnectionContext* pContext = viewer->m_pContext.Get();
        if (bVideo)
            viewer->m_viewer.SetVideoConfiguration(pConfig, dwConfigLength);
        else
            viewer->m_viewer.SetAudioConfiguration(pConfig, dwConfigLength);
        tags.clear();
        // Nothing to send to this viewer for this frame, which counts neither as sent nor as
        // dropped.
        if (viewer->m_viewer.TakeFrame(whole, tags) == 0) continue;
        if (viewer->m_iKind == lvkRTMP && !viewer->m_bPlayStartSent) {
            // One write for the play start and the metadata (the viewer's lock keeps other writers out).
            CMessagingConnectionContext::CRTMPGathering preamble(pContext);
            if (!SendPlayStart(pContext, viewer->m_dwMessageStreamID)) continue;
            if (m_sendMetadata) m_sendMetadata(pContext, viewer->m_iDeviceId);
            if (!preamble.Send()) continue;
            // Set only after the gathered write succeeded; a new play command clears it, so the
            // preamble goes out again.
            viewer->m_bPlayStartSent = true;
        }
        block.clear();
        for (const SLiveTag& tag : tags) {
            // Viewers and publishers share the RTMP form. The chunk size is read for each tag
            // because a play command changes it.
            if (viewer->m_iKind != lvkHTTPFLV)
                AppendRTMPMediaMessage(block, tag, viewer->m_dwMessageStreamID,
                                       static_cast<int32_t>(pContext->GetRTMPOutgoingChunkSize()));
            else
                AppendHTTPFLVTag(block, tag);
        }
        // Only a whole block is queued: a part would break the player's stream.
        if (block.size() > pContext->GetAvailableWriteQueueLength() ||
            !pContext->SendMessage(block.data(), static_cast<int32_t>(block.size()), nullptr)) {
            // A block of 5000 bytes with room for 4000 is dropped whole. For video, later frames
            // may depend on the lost one, so the viewer is told; audio simply goes on with its
            // next frame.
            ++viewer->m_qwBlocksDropped;
            if (bVideo) viewer->m_viewer.DropVideo();
            // A lost configuration tag (AVC or AAC packet type 0) must reach the player before its next
            // frame.
            for (const SLiveTag& tag : tags)
                if (tag.m_body.size() > 1 && tag.m_body[1] == 0) viewer->m_viewer.ResendConfigurations();
            if (IsLogLevelEnabled(pLogger, kLogLevelChatter)) {
                CXMLLogMessage message(u"Live viewer frame dropped");
                message.AddParameter(u"Device", static_cast<int64_t>(key.DeviceID));
                message.AddParameter(u"Size", static_cast<int64_t>(block.size()));
                message.Log(pLogger, kLogLevelChatter);
            }
            continue;
        }
        ++viewer->m_qwBlocksSent;
        ++iReached;
    }
    return iReached;
}
