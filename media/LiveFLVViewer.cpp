/*
 * Turns live frames into timestamped FLV tags and writes such tags as HTTP chunks or RTMP
 * messages. The setters store decoder configurations and mark changed ones unsent; TakeFrame puts
 * unsent ones in front of the next frame it accepts. Output begins at a frame a decoder can start
 * from, whose time becomes timestamp 0. Both kinds of frame build their body in m_scratch, which
 * is copied into the tag at the end.
 */
#include "media/LiveFLVViewer.h"

#include <algorithm>

#include "foundation/TraceFrame.h"

namespace {

bool SameBytes(const FLVBytes& held, const uint8_t* p, uint32_t length) {
    // The lengths are compared first, so std::equal never reads past the given bytes.
    return held.size() == length && std::equal(held.begin(), held.end(), p);
}

}  // namespace

void CLiveFLVViewer::SetVideoConfiguration(const uint8_t* pRecord, uint32_t dwLength) {
    // An unchanged record keeps its sent flag, so repeating it does not make another configuration
    // tag.
    if (pRecord == nullptr || dwLength == 0 || SameBytes(m_videoConfiguration, pRecord, dwLength)) return;
    m_videoConfiguration.assign(pRecord, pRecord + dwLength);
    m_bVideoConfigurationSent = false;
}

void CLiveFLVViewer::SetAudioConfiguration(const uint8_t* pConfig, uint32_t dwLength) {
    // Only the first two bytes are kept and compared; a change after them counts as no change.
    if (pConfig == nullptr || dwLength < 2 || SameBytes(m_audioConfiguration, pConfig, 2)) return;
    m_audioConfiguration.assign(pConfig, pConfig + 2);
    m_bAudioConfigurationSent = false;
}

void CLiveFLVViewer::Reset() {
    // The stored configurations survive, so the next start can send them again without the setters
    // being called.
    m_bStarted = false;
    m_bVideoFlowing = false;
    m_llStartUs = 0;
    m_bVideoConfigurationSent = false;
    m_bAudioConfigurationSent = false;
}

int32_t CLiveFLVViewer::TakeFrame(const SLiveMediaFrame& frame, std::vector<SLiveTag>& tags) {
    TRACE_FRAME("LFV::TF");
    if (frame.m_pData == nullptr || frame.m_dwLength == 0) return 0;
    if (frame.m_bVideo ? !m_bVideo : !m_bAudio) return 0;

    bool bStartPoint = false;
    if (frame.m_bVideo) {
        bool bHasIDR = false;
        const bool bKey = (frame.m_dwFlags & 0x08) != 0;
        if (!BuildFLVVideoFrameBody(frame.m_pData, frame.m_dwLength, bKey, &m_scratch, &bHasIDR)) return 0;
        // Video can start only when its configuration is known, as the decoder needs that before
        // the first picture.
        bStartPoint = !m_videoConfiguration.empty() && (bHasIDR || (frame.m_dwFlags & 0x10) != 0);
        // 0x17 is FLV's key frame type 1 with codec 7 (AVC); an IDR found in the data counts even
        // when the frame's flag did not say key.
        if (bHasIDR) m_scratch[0] = 0x17;
        if (!m_bVideoFlowing && !bStartPoint) return 0;
    } else {
        if (!BuildFLVAudioFrameBody(frame.m_pData, frame.m_dwLength, &m_scratch)) return 0;
        // Audio may open the output only for a viewer without video; otherwise it is dropped until
        // a video start point sets the time base.
        bStartPoint = !m_bVideo && !m_audioConfiguration.empty();
        if (!m_bStarted && !bStartPoint) return 0;
    }
    if (!m_bStarted) {
        m_bStarted = true;
        m_llStartUs = frame.m_llTimeUs;
    }
    // An earlier frame would give a negative time, which the unsigned timestamp would turn into a
    // huge one.
    if (frame.m_llTimeUs < m_llStartUs) return 0;
    if (frame.m_bVideo) m_bVideoFlowing = true;
    const int64_t llRelative = frame.m_llTimeUs - m_llStartUs;
    const uint32_t dwTimestamp = static_cast<uint32_t>(llRelative / 1000);
    if (frame.m_bVideo && frame.m_llCompositionUs > 0 && m_scratch.size() >= kFLVVideoBodyHeaderLength) {
        // Timestamp plus composition time is the presentation time, rounded as the timestamp is.
        const int64_t llMs = std::clamp<int64_t>(
            (llRelative + frame.m_llCompositionUs) / 1000 - llRelative / 1000, 0, 0x7FFFFF);
        // The composition time is 24 bits, high byte first, hence the clamp to the largest
        // positive signed value. With 33,400 µs elapsed and an offset of 40,700 µs, 74 - 33 gives
        // 41 ms, where dividing the offset alone would give 40.
        m_scratch[2] = static_cast<uint8_t>(llMs >> 16);
        m_scratch[3] = static_cast<uint8_t>(llMs >> 8);
        m_scratch[4] = static_cast<uint8_t>(llMs);
    }

    int32_t iAdded = 0;
    // The configuration goes out with the first accepted frame of either kind and shares its
    // timestamp. The flag is set only after a successful build, so a failure is tried again at the
    // next frame.
    if (m_bAudio && !m_bAudioConfigurationSent && !m_audioConfiguration.empty()) {
        SLiveTag tag{kFLVTagAudio, dwTimestamp, {}};
        if (BuildFLVAudioConfigBody(m_audioConfiguration.data(), 2, &tag.m_body)) {
            tags.push_back(std::move(tag));
            ++iAdded;
            m_bAudioConfigurationSent = true;
        }
    }
    // A record replaced in mid-stream also passes here, ahead of the first frame that follows it.
    if (m_bVideo && !m_bVideoConfigurationSent && !m_videoConfiguration.empty()) {
        SLiveTag tag{kFLVTagVideo, dwTimestamp, {}};
        if (BuildFLVVideoConfigBody(m_videoConfiguration.data(),
                                    static_cast<uint32_t>(m_videoConfiguration.size()), &tag.m_body)) {
            tags.push_back(std::move(tag));
            ++iAdded;
            m_bVideoConfigurationSent = true;
        }
    }
    // Audio before its configuration is known cannot be decoded: it waits.
    if (!frame.m_bVideo && !m_bAudioConfigurationSent) return iAdded;
    tags.push_back(SLiveTag{frame.m_bVideo ? kFLVTagVideo : kFLVTagAudio, dwTimestamp, m_scratch});
    // The count includes the configuration tags added above.
    return iAdded + 1;
}

void AppendHTTPFLVTag(FLVBytes& out, const SLiveTag& tag) {
    const uint32_t dwLength = static_cast<uint32_t>(tag.m_body.size());
    // The chunk length must cover the whole tag, not just its body: a 100-byte body with FLV's
    // 11-byte header and 4-byte trailing size makes 115.
    AppendHTTPChunkLine(out, dwLength + kFLVTagHeaderLength + kFLVPreviousTagSizeLength);
    AppendFLVTag(out, tag.m_bType, tag.m_dwTimestampMs, tag.m_body.data(), dwLength);
}

bool AppendRTMPMediaMessage(FLVBytes& out, const SLiveTag& tag, uint32_t dwStreamID, int32_t iChunkSize) {
    const bool bVideo = tag.m_bType == kFLVTagVideo;
    // RTMP carries type, time and length in its own header, so the body goes out without the FLV
    // tag header.
    const SRTMPChunkHeader header(bVideo ? kRTMPChunkStreamVideo : kRTMPChunkStreamAudio, tag.m_dwTimestampMs,
                                  static_cast<uint32_t>(tag.m_body.size()),
                                  bVideo ? kRTMPTypeVideo : kRTMPTypeAudio, dwStreamID);
    return AppendRTMPMessage(out, header, tag.m_body.data(), static_cast<uint32_t>(tag.m_body.size()),
                             iChunkSize);
}
