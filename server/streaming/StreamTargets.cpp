// Live viewers, guest monitors and the server's recorders as targets of their device's streams, and
// the stream commands that start and stop the device's channels for them.
#include "server/streaming/StreamTargets.h"

#include <vector>

#include "foundation/TraceFrame.h"
#include "media/MediaStream.h"
#include "media/MediaStreamsMap.h"
#include "records/CaptureDeviceCommand.h"
#include "server/MessagingProtocolManagement.h"
#include "server/messages/MonitorStreams.h"

namespace {

constexpr int32_t kChannelTypeVideo = 1;
constexpr int32_t kChannelTypeAudio = 2;
constexpr int32_t kTargetKindGuest = 2;
constexpr int32_t kMaxRefreshingTargets = 5;  // joins beyond this many targets of a kind refresh nothing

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

// Adds `target` to the stream of `key`. Returns false when the map refused it; `*pbFirst` tells
// whether the stream had no target before (the device must be asked to start the channel);
// `*pbRefresh` (when given) whether the channel streams already for at least one other target of the
// same kind and for at most kMaxRefreshingTargets of them: the newcomer waits for the device's next
// key frame, which a "Refresh Encoder" brings sooner.
bool Join(CMediaStreamsMap* pMap, CMessagingProtocolManagement* pManager, const SMediaStreamKey& key,
          const SMediaStreamTarget& target, bool* pbFirst, bool* pbRefresh = nullptr) {
    bool bHadNoTarget = false, bSetWasEmpty = false;
    CStickyPtr<CMediaStream> stream;
    const bool bJoined = pMap->Connect(key, target, &bHadNoTarget, &bSetWasEmpty, pManager->GetLogger(),
                                       CMediaStream::kDefaultMaxPacketAgeUs, stream) != nullptr;
    *pbFirst = bJoined && bHadNoTarget;
    if (pbRefresh != nullptr) {
        int32_t iFirstSet = 0, iKind1 = 0, iKind2 = 0;
        if (bJoined && !bHadNoTarget && !bSetWasEmpty) stream->CountTargets(&iFirstSet, &iKind1, &iKind2);
        const int32_t iSameKind = target.Kind == 0 ? iFirstSet : target.Kind == 1 ? iKind1 : iKind2;
        *pbRefresh = iSameKind > 1 && iSameKind <= kMaxRefreshingTargets;
    }
    return bJoined;
}

// Removes `target` from the stream of `key`; true when the stream has no target now (the device may
// stop the channel). A target that was not there leaves the others alone: false.
// A traffic recording a monitor started that only this target outstayed ends with it.
bool Leave(CMessagingProtocolManagement* pManager, CMediaStreamsMap* pMap, const SMediaStreamKey& key,
           const SMediaStreamTarget& target) {
    const int32_t iRecordingId = FindTrafficRecording(pManager, key);
    bool bNoTarget = false, bSetEmpty = false;
    pMap->DisconnectTarget(key, target, &bNoTarget, &bSetEmpty);
    EndTrafficRecordingIfUnwatched(pManager, key, iRecordingId);
    return bNoTarget;
}

bool IsMediaChannel(int32_t iMediaType) {
    return iMediaType == kChannelTypeVideo || iMediaType == kChannelTypeAudio;
}

}  // namespace

void SendRefreshEncoder(CMessagingProtocolManagement* pManager, const SMediaStreamKey& key) {
    SCaptureDeviceCommand command;
    command.Type = kCommandRefreshEncoder;
    command.DeviceID = key.DeviceID;
    command.MediaType = key.ChannelType;
    command.Index = key.ChannelIndex;
    pManager->SendCommandToDevice(command, nullptr);
}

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
        bool bRefresh = false;
        if (bStart) {
            bDone = Join(pMap, pManager, key, target, &bTell, &bRefresh) && bDone;
        } else {
            bTell = Leave(pManager, pMap, key, target);
        }
        if (bTell) SendStreamCommand(pManager, key, bStart, strChain);
        // A viewer that joins a video channel streaming for other viewers asks for a key frame.
        if (bRefresh && target.Kind == kTargetKindGuest && channel[0] == kChannelTypeVideo)
            SendRefreshEncoder(pManager, key);
    }
    return bDone;
}

bool SendStreamCommandAsTarget(CMessagingProtocolManagement* pManager, SCaptureDeviceCommand& command,
                               const SMediaStreamTarget& target) {
    TRACE_FRAME("MPM::SSCAT");
    if (pManager == nullptr) return false;
    CMediaStreamsMap* pMap = pManager->GetMediaStreamsMap();
    const bool bStream = command.Type == kCommandStartStreaming || command.Type == kCommandStopStreaming ||
                         command.Type == kCommandStartStreamingMultipleChannels;
    if (pMap == nullptr || !bStream || !IsMediaChannel(command.MediaType) || command.DeviceID <= 0)
        return pManager->SendCommandToDevice(command, nullptr);
    switch (command.Type) {
        case kCommandStartStreaming: {
            if (command.Index < 0) return false;
            const SMediaStreamKey key{command.DeviceID, command.MediaType, command.Index};
            bool bFirst = false;
            if (!Join(pMap, pManager, key, target, &bFirst)) return false;
            if (!bFirst || pManager->SendCommandToDevice(command, nullptr)) return true;
            // The device was not asked: the join is undone, so that the next start asks it again.
            Leave(pManager, pMap, key, target);
            return false;
        }
        case kCommandStopStreaming:
            if (command.Index < 0) return false;
            if (!Leave(pManager, pMap, SMediaStreamKey{command.DeviceID, command.MediaType, command.Index},
                       target))
                return true;
            return pManager->SendCommandToDevice(command, nullptr);
        default: {  // Start Streaming Multiple Channels
            bool bDone = true;
            std::vector<int32_t> fresh;
            for (const int32_t index : command.Indices) {
                if (index < 0) continue;
                bool bFirst = false;
                bDone = Join(pMap, pManager, SMediaStreamKey{command.DeviceID, command.MediaType, index},
                             target, &bFirst) &&
                        bDone;
                if (bFirst) fresh.push_back(index);
            }
            if (fresh.empty()) return bDone;
            SCaptureDeviceCommand started = command;
            started.Indices = fresh;
            if (pManager->SendCommandToDevice(started, nullptr)) return bDone;
            for (const int32_t index : fresh)
                Leave(pManager, pMap, SMediaStreamKey{command.DeviceID, command.MediaType, index}, target);
            return false;
        }
    }
}

void LeaveDeviceStream(CMessagingProtocolManagement* pManager, int32_t iDeviceId, int32_t iMediaType,
                       int32_t iIndex, const SMediaStreamTarget& target) {
    CMediaStreamsMap* pMap = pManager ? pManager->GetMediaStreamsMap() : nullptr;
    if (pMap == nullptr || !IsMediaChannel(iMediaType) || iIndex < 0) return;
    Leave(pManager, pMap, SMediaStreamKey{iDeviceId, iMediaType, iIndex}, target);
}

int32_t RequestDeviceStreamsAgain(CMessagingProtocolManagement* pManager, int32_t iDeviceId) {
    TRACE_FRAME("MPM::RDSA");
    CMediaStreamsMap* pMap = pManager ? pManager->GetMediaStreamsMap() : nullptr;
    if (pMap == nullptr || iDeviceId <= 0 || pManager->IsReleased()) return 0;
    CMediaStreamsMap::KeyList keys;
    if (pMap->GetDeviceStreamsStatus(iDeviceId, keys) == 0) return 0;
    int32_t iSent = 0;
    for (const int32_t iMediaType : {kChannelTypeVideo, kChannelTypeAudio}) {
        SCaptureDeviceCommand command;
        command.Type = kCommandStartStreamingMultipleChannels;
        command.DeviceID = iDeviceId;
        command.MediaType = iMediaType;
        for (const SMediaStreamKey& key : keys)
            if (key.ChannelType == iMediaType && key.ChannelIndex >= 0)
                command.Indices.push_back(key.ChannelIndex);
        if (!command.Indices.empty() && pManager->SendCommandToDevice(command, nullptr)) ++iSent;
    }
    return iSent;
}

bool CMessagingProtocolManagement::SendStreamCommandToDevice(int32_t iDeviceId, int32_t iChannelType,
                                                             int32_t iChannelIndex, bool bStart) {
    TRACE_FRAME("MPM::SSCTD");
    if (IsReleased()) return false;
    return SendStreamCommand(this, SMediaStreamKey{iDeviceId, iChannelType, iChannelIndex}, bStart, u"");
}
