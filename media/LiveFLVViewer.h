#pragma once
#include <cstdint>
#include <vector>

#include "media/FLVTags.h"
#include "media/RTMPCommands.h"

// One whole frame of a device stream as a live viewer takes it. Flags as the media packets carry them:
// 0x08 key frame, 0x10 the frame carries the codec's parameter sets (a start point).
struct SLiveMediaFrame {
    bool m_bVideo = true;
    int64_t m_llTimeUs = 0;  // the packet time, microseconds
    uint32_t m_dwFlags = 0;
    const uint8_t* m_pData = nullptr;  // H.264 in Annex B form, or AAC with its ADTS header
    uint32_t m_dwLength = 0;
    // Video: presentation − decode time, µs (0 when the pictures are output in decode order). Goes into
    // the tag's composition time, in the viewer's milliseconds.
    int64_t m_llCompositionUs = 0;
};

// One FLV tag for a viewer: type, timestamp relative to the viewer's start, body.
struct SLiveTag {
    uint8_t m_bType = kFLVTagVideo;
    uint32_t m_dwTimestampMs = 0;
    FLVBytes m_body;
};

// What one live FLV or RTMP viewer receives of a device's video and/or audio: the decoder
// configurations first, then one tag per whole frame, from the viewer's own start point on.
//
// A viewer with a video track starts at the first video frame that can be decoded on its own (an IDR
// slice, or a frame flagged as carrying the parameter sets) once the video configuration is known;
// audio waits for that start too, so both begin together. An audio-only viewer starts at its first
// audio frame once the audio configuration is known. The start frame's time becomes the viewer's
// time 0; a frame before it is dropped. When the viewer's output cannot take a video tag
// (DropVideo), video waits for the next start point while audio goes on.
//
// Not thread-safe: one distribution thread feeds one viewer at a time.
class CLiveFLVViewer {
  public:
    CLiveFLVViewer(bool bVideo, bool bAudio) : m_bVideo(bVideo), m_bAudio(bAudio) {}

    // The stream's decoder configurations (AVC decoder configuration record; 2-byte AAC configuration).
    // Copied; a change after the start sends the new configuration before the next frame.
    void SetVideoConfiguration(const uint8_t* pRecord, uint32_t dwLength);
    void SetAudioConfiguration(const uint8_t* pConfig, uint32_t dwLength);

    // Appends to `tags` what this viewer gets for `frame`: pending decoder configurations, then the
    // frame's tag. Returns the number of tags appended (0: the frame is not for this viewer yet, or
    // malformed).
    int32_t TakeFrame(const SLiveMediaFrame& frame, std::vector<SLiveTag>& tags);
    // The viewer's output could not take its last video tag: video resumes at the next start point.
    void DropVideo() { m_bVideoFlowing = false; }
    // The viewer's output could not take tags that carried decoder configurations: they go again
    // before the next frame.
    void ResendConfigurations() {
        m_bVideoConfigurationSent = false;
        m_bAudioConfigurationSent = false;
    }
    // Forgets the start and the sent configurations (a new play on the same conversation).
    void Reset();

    bool HasStarted() const { return m_bStarted; }
    bool HasVideo() const { return m_bVideo; }
    bool HasAudio() const { return m_bAudio; }

  private:
    bool m_bVideo;
    bool m_bAudio;
    bool m_bStarted = false;
    bool m_bVideoFlowing = false;
    int64_t m_llStartUs = 0;
    FLVBytes m_videoConfiguration;
    FLVBytes m_audioConfiguration;
    bool m_bVideoConfigurationSent = false;
    bool m_bAudioConfigurationSent = false;
    FLVBytes m_scratch;
};

// The forms a viewer's tags travel in.
// HTTP-FLV: one HTTP chunk per tag ("\r\n%X\r\n" with the tag's whole length, then the tag).
void AppendHTTPFLVTag(FLVBytes& out, const SLiveTag& tag);
// RTMP: one media message per tag (format 0 header with the absolute timestamp on chunk stream 4 for
// video and 5 for audio, message stream `dwStreamID`), cut into chunks of `iChunkSize`.
bool AppendRTMPMediaMessage(FLVBytes& out, const SLiveTag& tag, uint32_t dwStreamID, int32_t iChunkSize);
