// onMetaData for a live RTMP viewer: what the device's status and its streams' decoder
// configurations say about the viewer's tracks.
#include "media/RTMPMetadata.h"

#include "connection/MessagingConnectionContext.h"
#include "foundation/DateTime.h"
#include "foundation/MemBlock.h"
#include "foundation/TimeHelpers.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "media/FLVTags.h"
#include "media/MediaStreamsMap.h"
#include "records/CaptureDeviceStatus.h"
#include "server/MessagingProtocolManagement.h"
#include "server/streaming/DeviceRTMPMetadata.h"
#include "server/streaming/LiveViewers.h"

namespace {

// Gives an empty string when there is no streams map or no header yet. The length is passed
// explicitly because the header is binary and may hold zero bytes.
std::string StreamHeader(CMediaStreamsMap* pStreams, const SMediaStreamKey& key) {
    CMemBlockPtr block;
    const uint32_t n = pStreams ? pStreams->CopyElementaryStreamHeader(key, 0, block) : 0;
    return n > 0 ? std::string(reinterpret_cast<const char*>(block.GetData()), n) : std::string();
}

}  // namespace

// Returns 0 for an index outside the device's status, such as -1 for no audio; the metadata
// builder takes 0 as "no audio track".
uint8_t DeviceFLVAudioFormat(const CCaptureDeviceStatus& status, int32_t iAudioIndex) {
    if (iAudioIndex < 0 || iAudioIndex >= static_cast<int32_t>(status.AudioChannels.size())) return 0;
    const SAudioChannelStatus& audio = status.AudioChannels[static_cast<size_t>(iAudioIndex)];
    int32_t iCodec = status.GetAudioCompressionAlgorithm(iAudioIndex);
    // A device that names no codec sends AAC frames with their ADTS headers.
    if (iCodec == 0) iCodec = 5;
    return FLVAudioFormatByte(iCodec, audio.SampleRate, audio.NumberOfChannels);
}

// Fails without a status for the device. A track whose index is not in the status is left out
// instead, and the rest is still built.
bool BuildDeviceRTMPMetadata(CMessagingProtocolManagement* pManager, CMessagingConnectionContext* pContext,
                             int32_t iDeviceId, int32_t iVideoIndex, int32_t iAudioIndex, RTMPBytes* pBody) {
    TRACE_FRAME("BDRM");
    if (pManager == nullptr || pContext == nullptr || pBody == nullptr) return false;
    CCaptureDeviceStatus status;
    if (!pManager->GetLastDeviceStatus(iDeviceId, &status)) return false;

    SRTMPMetadataInfo info;
    info.strTitle = WideToUTF8(status.Name);
    SDateTime now;
    GetLocalDateTime(&now);
    info.strCreationDate = FormatDateTimeA(now);
    info.strAddress = pContext->GetLocalAddressText();
    info.dwSessionId = pContext->GetContextId();
    CMediaStreamsMap* pStreams = pManager->GetMediaStreamsMap();
    const int32_t v = iVideoIndex, a = iAudioIndex;
    const uint8_t audioFormat = DeviceFLVAudioFormat(status, a);
    if (audioFormat != 0) {
        // A format other than 0 proves that the index is in range, so the element exists.
        const SAudioChannelStatus& audio = status.AudioChannels[static_cast<size_t>(a)];
        info.bAudio = true;
        // FLV keeps the sound format in the upper four bits of this byte: 0xAF, used for AAC,
        // gives 10.
        info.iAudioSoundFormat = audioFormat >> 4;
        info.iAudioChannels = audio.NumberOfChannels;
        info.iAudioSampleRate = audio.SampleRate;
        info.iAudioBitrate = audio.Bitrate;
        // Channel type 2 is audio and 1, below, is video. While a stream's configuration is
        // unknown the string is empty and the metadata goes out without waiting for it.
        info.strAACConfig = StreamHeader(pStreams, {iDeviceId, 2, a});
    }
    // With one video channel, index 0 passes while 1 and -1 leave the video out.
    if (v >= 0 && v < static_cast<int32_t>(status.VideoChannels.size())) {
        const SVideoChannelStatus& video = status.VideoChannels[static_cast<size_t>(v)];
        info.bVideo = true;
        info.strVideoDevice = WideToUTF8(video.Name);
        // The figures are those the status reports for the channel's first encoder; they are not
        // measured from the stream.
        info.iFrameRate = video.Encoders[0].FrameRate;
        info.iWidth = video.Encoders[0].Width;
        info.iHeight = video.Encoders[0].Height;
        info.iVideoBitrate = video.Encoders[0].Bitrate;
        info.strAVCRecord = StreamHeader(pStreams, {iDeviceId, 1, v});
    }
    return BuildRTMPMetadata(info, pBody);
}

bool CMessagingProtocolManagement::SendRTMPMetadataCommand(CMessagingConnectionContext* pContext,
                                                           int32_t iDeviceId) {
    TRACE_FRAME("MPM::SRMC");
    if (pContext == nullptr || !m_pLiveViewers || IsReleased()) return false;
    // This takes the list's lock, and during distribution the viewer's lock is already held. Code
    // that holds the list's lock must therefore not wait for a viewer's, or the two could
    // deadlock.
    std::shared_ptr<CLiveViewersMap::SViewer> viewer = m_pLiveViewers->Find(pContext);
    // Refuses a device other than the viewer's own, since the track indexes used below belong to
    // that device.
    if (!viewer || viewer->m_iDeviceId != iDeviceId) return false;
    RTMPBytes body;
    if (!BuildDeviceRTMPMetadata(this, pContext, iDeviceId, viewer->m_iVideoIndex, viewer->m_iAudioIndex,
                                 &body))
        return false;
    uint32_t dwStreamID = 1;
    {
        // The distribution calls this while it holds the viewer's (recursive) lock.
        CMutualExclusionLock lock(viewer->m_lock);
        // Read under the lock because a play command on the conversation's thread may set a new
        // stream id.
        dwStreamID = viewer->m_dwMessageStreamID;
    }
    // Called from the distribution, this message joins the gathered write that began with the play
    // start.
    return pContext->SendRTMPData(dwStreamID, body.data(), static_cast<uint32_t>(body.size()));
}
