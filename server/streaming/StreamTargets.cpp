// Live viewers and guest monitors as targets of their device's streams, and the stream commands that
// start and stop the device's channels for them.
#include "server/streaming/StreamTargets.h"

#include "foundation/TraceFrame.h"
#include "media/MediaStream.h"
#include "media/MediaStreamsMap.h"
#include "records/CaptureDeviceCommand.h"
#include "server/MessagingProtocolManagement.h"

namespace {

constexpr int32_t kChannelTypeVideo = 1;
constexpr int32_t kChannelTypeAudio = 2;

// Start Streaming (type 1) or Stop Streaming (type 2) of one device channel, through the manager's
// device command path (the device's connection, its local handler or its push queue).
bool SendStreamCommand(CMessagingProtocolManagement* pManager, const SMediaStreamKey& key, bool bStart,
                       const std::u16string& strChain) {
    if (key.DeviceID <= 0 || key.ChannelIndex < 0) return false;
    SCaptureDeviceCommand command;
    command.Type = bStart ? kCommandStartStreaming : kCommandStopStreaming;
    command.DeviceID = key.DeviceID;
    command.MediaType = key.ChannelType;
    command.Index = key.ChannelIndex;
    command.MonitorsChain = strChain;
    return pManager->SendCommandToDevice(command, nullptr);
}

}  // namespace

bool ChangeViewerStreams(CMessagingProtocolManagement* pManager, const SViewerStreams& streams,
                         const SMediaStreamTarget& target, bool bStart, const std::u16string& strChain) {
    TRACE_FRAME("MPM::CVS");
    CMediaStreamsMap* pMap = pManager ? pManager->GetMediaStreamsMap() : nullptr;
    if (pMap == nullptr || streams.iDeviceId <= 0) return false;
    bool bDone = true;
    const int32_t channels[2][2] = {{kChannelTypeVideo, streams.iVideoIndex},
                                    {kChannelTypeAudio, streams.iAudioIndex}};
    for (const auto& channel : channels) {
        if (channel[1] < 0) continue;
        const SMediaStreamKey key{streams.iDeviceId, channel[0], channel[1]};
        bool bTell = false;
        if (bStart) {
            bool bHadNoTarget = false, bSetWasEmpty = false;
            CStickyPtr<CMediaStream> stream;
            bTell = pMap->Connect(key, target, &bHadNoTarget, &bSetWasEmpty, pManager->GetLogger(),
                                  CMediaStream::kDefaultMaxPacketAgeUs, stream) != nullptr;
            bDone = bDone && bTell;
        } else {
            bool bNoTarget = false, bSetEmpty = false;
            pMap->DisconnectTarget(key, target, &bNoTarget, &bSetEmpty);
            bTell = bNoTarget;
        }
        if (bTell) SendStreamCommand(pManager, key, bStart, strChain);
    }
    return bDone;
}

bool CMessagingProtocolManagement::SendStreamCommandToDevice(int32_t iDeviceId, int32_t iChannelType,
                                                             int32_t iChannelIndex, bool bStart) {
    TRACE_FRAME("MPM::SSCTD");
    if (IsReleased()) return false;
    return SendStreamCommand(this, SMediaStreamKey{iDeviceId, iChannelType, iChannelIndex}, bStart, u"");
}
