#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/XMLLogger.h"
#include "media/LiveFLVViewer.h"
#include "media/MediaStreamServices.h"

class CMessagingConnectionContext;

// The live RTMP and HTTP-FLV viewers of the server: one entry per playing conversation, bound to one
// device's video and/or audio channel. The distribution hands each whole frame of a device stream to
// the viewers of that stream; each viewer formats it (RTMP media message or HTTP chunk with an FLV
// tag) and queues it on its conversation only when the conversation's write queue has room for the
// whole block, so a stuck player loses frames (video then waits for the next start point) and never
// holds up the others or the stream.
//
// Thread-safety: the list has its own lock; each viewer has its own lock, held while it formats and
// queues (the order is viewer, then the conversation's connection lock). No conversation is counted
// or released under the list's lock (counting takes the conversation lock, which a reading thread
// holds while it looks viewers up): viewers leave the list as shared pointers that are dropped
// outside it. Frames of a stream come on the stream's delivery thread; commands on the viewer's
// conversation thread.
class CLiveViewersMap {
  public:
    enum EKind : int32_t { lvkRTMP = 1, lvkRTMPPublisher = 2, lvkHTTPFLV = 3 };  // 2: a client stream

    struct SViewer {
        CMutualExclusion m_lock;
        CStickyPtr<CMessagingConnectionContext> m_pContext;
        int32_t m_iKind = lvkRTMP;
        int32_t m_iDeviceId = 0;
        int32_t m_iVideoIndex = -1;
        int32_t m_iAudioIndex = -1;
        uint32_t m_dwMessageStreamID = 1;
        std::string m_strName;
        bool m_bPlaying = false;
        bool m_bPlayStartSent = false;  // RTMP: play start, sample access, data start, buffer ready
        CLiveFLVViewer m_viewer{true, true};
        uint64_t m_qwBlocksSent = 0;
        uint64_t m_qwBlocksDropped = 0;
        // The viewer's identity among its device streams' targets (kind 2): negative, so that it never
        // names a guest monitor channel. Fixed when the viewer is added.
        int32_t m_iTargetId = 0;
        bool m_bStreaming = false;  // joined its device streams; guarded by m_lock
    };

    // Sends onMetaData to an RTMP viewer's conversation (conversation, device id); called once per play,
    // after the play start and before the first decoder configuration, with the viewer's lock held. A
    // failure is not retried (players need no metadata to play). Set before the first viewer is added.
    using MetadataSender = std::function<bool(CMessagingConnectionContext*, int32_t)>;
    void SetMetadataSender(MetadataSender sender) { m_sendMetadata = std::move(sender); }

    // Adds (or returns the existing) viewer of `pContext`. The conversation is counted while listed.
    std::shared_ptr<SViewer> Add(CMessagingConnectionContext* pContext, int32_t iKind, int32_t iDeviceId,
                                 int32_t iVideoIndex, int32_t iAudioIndex, const std::string& strName);
    // The viewer of `pContext`, or null.
    std::shared_ptr<SViewer> Find(CMessagingConnectionContext* pContext);
    // Removes the viewer of `pContext`; returns it (null when there was none).
    std::shared_ptr<SViewer> Remove(CMessagingConnectionContext* pContext);
    // Removes every viewer.
    void Clear();
    size_t Size();
    // The viewers now listed, and how many of them are playing.
    std::vector<std::shared_ptr<SViewer>> Snapshot();
    size_t CountPlaying();

    // One whole frame of the stream `key` (channel type 1 video, 2 audio). `pConfig` is the stream's
    // decoder configuration (AVC record or AAC configuration; may be null while unknown). Returns the
    // number of viewers that received something.
    int32_t Distribute(const SMediaStreamKey& key, const SLiveMediaFrame& frame, const uint8_t* pConfig,
                       uint32_t dwConfigLength, IXMLLogger* pLogger);

  private:
    CMutualExclusion m_lock;
    std::vector<std::shared_ptr<SViewer>> m_viewers;
    int32_t m_iLastTargetId = 0;
    MetadataSender
        m_sendMetadata;  // fixed before the first viewer  // guarded by m_lock; counts down from -1
};
