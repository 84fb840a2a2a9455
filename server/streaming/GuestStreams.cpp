// The guests' place among the media streams' targets.
#include "foundation/TraceFrame.h"
#include "media/MediaStream.h"
#include "media/MediaStreamsMap.h"
#include "server/messages/MonitorStreams.h"
#include "server/streaming/GuestState.h"

namespace {

constexpr int32_t kTargetKindGuest = 2;
constexpr int32_t kChannelTypeVideo = 1;
constexpr int32_t kChannelTypeAudio = 2;

}  // namespace

CMediaStreamsMap* GetGuestMediaStreams(CMessagingProtocolManagement* pManager) {
    return pManager ? pManager->GetMediaStreamsMap() : nullptr;
}

// Starts or stops the guest as a target of its video and audio streams. A failed connect of one
// track makes the result false but neither ends the loop nor undoes the other track; a stop that
// passes the checks below returns true.
bool JoinGuestStreams(CMessagingProtocolManagement* pManager, CGuestMonitorChannel* pChannel, bool bStart) {
    TRACE_FRAME("MPM::JGS");
    CMediaStreamsMap* pStreams = GetGuestMediaStreams(pManager);
    if (pStreams == nullptr || pChannel == nullptr || pChannel->GetId() <= 0) return false;
    // Live viewers join as kind 2 as well, with negative ids, so the positive id demanded above
    // keeps a guest from matching one of them.
    const SMediaStreamTarget target{kTargetKindGuest, pChannel->GetId()};
    bool bJoined = true;
    const int32_t kinds[2][2] = {{kChannelTypeVideo, pChannel->GetVideoIndex()},
                                 {kChannelTypeAudio, pChannel->GetAudioIndex()}};
    for (const auto& kind : kinds) {
        // A negative index means the guest has no track of this kind: indexes 0 and -1 join video
        // channel 0 and no audio.
        if (kind[1] < 0) continue;
        const SMediaStreamKey key{pChannel->GetDeviceId(), kind[0], kind[1]};
        if (bStart) {
            bool bHadNoTarget = false, bSetWasEmpty = false;
            CStickyPtr<CMediaStream> stream;
            CStickyPtr<IXMLLogger> logger;
            if (pStreams->Connect(key, target, &bHadNoTarget, &bSetWasEmpty, pChannel->GetLogger(logger),
                                  CMediaStream::kDefaultMaxPacketAgeUs, stream) == nullptr) {
                bJoined = false;
            }
        } else {
            // Looked up while the guest is still a target, and used once the guest has left the
            // stream.
            const int32_t iRecordingId = FindTrafficRecording(pManager, key);
            bool bNoTarget = false, bSetEmpty = false;
            pStreams->DisconnectTarget(key, target, &bNoTarget, &bSetEmpty);
            EndTrafficRecordingIfUnwatched(pManager, key, iRecordingId);
        }
    }
    return bJoined;
}

// bAudio counts just for a codec that is not listed: 3 gives 96 for audio and 97 for video, the
// same types as codecs 5 and 7.
int32_t PayloadTypeOfCodec(int32_t iCodec, bool bAudio) {
    switch (iCodec) {
        case 1:
            return 8;
        case 2:
            return 0;
        case 4:
            return 10;
        case 5:
            return 96;
        case 6:
            return 26;
        case 7:
            return 97;
        case 8:
            return 98;
        case 9:
            return 99;
        case 10:
            return 100;
        default:
            return bAudio ? 96 : 97;
    }
}
