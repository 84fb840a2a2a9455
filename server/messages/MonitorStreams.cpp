// Monitors joining and leaving their devices' media streams through their stream commands.
#include "server/messages/MonitorStreams.h"

#include <string>
#include <vector>

#include "connection/ConnectionFormats.h"
#include "connection/MessagingConnectionContext.h"
#include "device/CaptureDeviceHandler.h"
#include "foundation/MemBlock.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "media/MediaStream.h"
#include "media/MediaStreamsMap.h"
#include "recording/MediaRecordersCollection.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MediaRecorderConfiguration.h"
#include "records/MonitorMessage.h"
#include "server/MessagingProtocolManagement.h"
#include "server/channels/MonitorChannel.h"
#include "server/collections/MonitorChannelsMap.h"
#include "server/streaming/StreamTargets.h"

namespace {

constexpr int32_t kMessageSetMP4StreamHeader = 6;
constexpr uint32_t kMonitorSendLevel = 4;
constexpr int32_t kStreamHeaderOfMonitors = 0;  // the elementary stream header the monitor targets get

enum class EJoin {
    Dropped,    // unknown device, channel not enabled, or no room for another stream
    NewStream,  // the stream had no target before: the device must start the channel
    Joined,     // the stream was already fed: the server answers
};

constexpr int32_t kChannelTypeVideo = 1;
constexpr int32_t kChannelTypeAudio = 2;
constexpr int32_t kRecorderTargetKind = 0;  // the kind the server's recorders join streams as

// Whether the recorder configuration asks for a recording of every stream monitors start.
bool RecordsMediaTraffic(CMessagingProtocolManagement* pManager) {
    const CMediaRecorderConfiguration* pConfiguration = pManager->GetMediaRecorderConfiguration();
    return pConfiguration != nullptr && pConfiguration->RecordMediaTraffic;
}

// A traffic recording: the recording the server started for the stream `key` when monitors began
// to watch it (its id is kept in the stream's identifier slot).
struct STrafficRecording {
    SMediaStreamKey key;
    int32_t iRecordingId = -1;
};
using TrafficRecordings = std::vector<STrafficRecording>;

// Starts the server's recording of the video or audio channel of a stream that monitors begin to
// watch (reason "monitor"), and keeps its id in the stream. Other media types are not recorded.
void StartTrafficRecording(CMessagingProtocolManagement* pManager, const SMediaStreamKey& key,
                           CMediaStream* pStream) {
    CMediaRecordersCollection* pRecorders = pManager->GetMediaRecordersCollection();
    if (pRecorders == nullptr || pStream == nullptr) return;
    if (key.ChannelType != kChannelTypeVideo && key.ChannelType != kChannelTypeAudio) return;
    SCaptureDeviceCommand start;
    start.Type = kCommandStartRecording;
    start.DeviceID = key.DeviceID;
    start.MediaType = key.ChannelType;
    start.Index = key.ChannelIndex;
    if (key.ChannelType == kChannelTypeVideo)
        start.VideoChannel = key.ChannelIndex;
    else
        start.AudioChannel = key.ChannelIndex;
    const int32_t iRecordingId = pRecorders->SetRecording(start, kRecordReasonMonitor);
    if (iRecordingId >= 0) pStream->SetIdentifier(iRecordingId);
}

// The traffic recordings of the streams of device `iDeviceId` (every device for 0), read before
// monitors leave those streams: a stream that empties is erased with its identifier.
TrafficRecordings FindTrafficRecordings(CMessagingProtocolManagement* pManager, CMediaStreamsMap* pMap,
                                        int32_t iDeviceId) {
    TrafficRecordings found;
    CMediaRecordersCollection* pRecorders = pManager->GetMediaRecordersCollection();
    if (pRecorders == nullptr) return found;
    RecordingsList recordings;
    pRecorders->GetStatus(&recordings);
    for (const SRecordingInfo& recording : recordings) {
        if (iDeviceId != 0 && recording.DeviceID != iDeviceId) continue;
        const int32_t channels[2][2] = {{kChannelTypeVideo, recording.VideoChannel},
                                        {kChannelTypeAudio, recording.AudioChannel}};
        for (const auto& channel : channels) {
            if (channel[1] < 0) continue;
            const SMediaStreamKey key{recording.DeviceID, channel[0], channel[1]};
            CStickyPtr<CMediaStream> stream;
            if (pMap->GetMediaStream(key, stream) != nullptr &&
                stream->GetIdentifier() == recording.Identifier)
                found.push_back(STrafficRecording{key, recording.Identifier});
        }
    }
    return found;
}

// Ends the traffic recordings that no monitor watches any more: the stream is gone (its last target
// left: a local device's stream, which the recorders do not join) or the recorders are its only target
// left (they join the streams of network devices as kind 0, the kind of no other target). Ending the
// recording makes the recorders leave the stream, and the device is asked to stop the channel when
// nobody else watches it; a recording kept for another reason (a manual start) goes on without the
// "monitor" reason. Without this the recorders would keep the device's channel streaming forever.
void EndUnwatchedTrafficRecordings(CMessagingProtocolManagement* pManager, CMediaStreamsMap* pMap,
                                   const TrafficRecordings& recordings) {
    CMediaRecordersCollection* pRecorders = pManager->GetMediaRecordersCollection();
    if (pRecorders == nullptr) return;
    for (const STrafficRecording& recording : recordings) {
        CStickyPtr<CMediaStream> stream;
        if (pMap->GetMediaStream(recording.key, stream) != nullptr) {
            if (stream->GetIdentifier() != recording.iRecordingId || stream->GetTotalTargets() != 1 ||
                stream->GetNumberOfTargets(kRecorderTargetKind) != 1)
                continue;
            stream->SetIdentifier(-1);
        }
        pRecorders->StopRecording(recording.iRecordingId, true, kRecordReasonMonitor);
    }
}

// The stream's stored codec header, when it has one, as a "Set MP4 Stream Header" message to the
// monitor, so that it can decode the packets that follow.
void SendStreamHeaderToMonitor(CMessagingProtocolManagement* pManager, CMediaStreamsMap* pMap,
                               const SMediaStreamKey& key, CMonitorChannel* pMonitor) {
    CMemBlockPtr header;
    const uint32_t dwLength = pMap->CopyElementaryStreamHeader(key, kStreamHeaderOfMonitors, header);
    if (dwLength == 0 || header.GetData() == nullptr || dwLength > header.GetSize()) return;
    SMonitorMessage message;
    message.Type = kMessageSetMP4StreamHeader;
    message.DeviceID = key.DeviceID;
    message.MediaType = key.ChannelType;
    message.Index = key.ChannelIndex;
    message.BinaryData = header.GetData();
    message.BinaryDataSize = static_cast<int32_t>(dwLength);
    std::string bytes;
    if (!pManager->PrepareMessage(message, bytes) || bytes.empty()) return;
    pMonitor->SendMessageToMonitor(bytes.data(), static_cast<int32_t>(bytes.size()), kMonitorSendLevel);
}

// Tells a device of this process that a stream gained its first or lost its last target of a kind.
// Asks the device to stop the channel of `key` that nobody watches any more: a local device through its
// handler, with the command context of the conversation that asked (`pContext`), a remote one on its
// default conversation.
void StopUnwatchedChannel(CMessagingProtocolManagement* pManager, const SMediaStreamKey& key,
                          CMessagingConnectionContext* pContext) {
    CStickyPtr<ICaptureDeviceHandler> handler;
    if (pManager->FindLocalDeviceHandler(key.DeviceID, handler) == nullptr) {
        ReleaseDeviceStream(pManager, key);
        return;
    }
    SCaptureDeviceCommand stop;
    stop.Type = kCommandStopStreaming;
    stop.DeviceID = key.DeviceID;
    stop.MediaType = key.ChannelType;
    stop.Index = key.ChannelIndex;
    handler->HandleCommand(pContext, &stop);
}

void TellLocalDevice(CMessagingProtocolManagement* pManager, const SMediaStreamKey& key, int32_t iKind,
                     bool bOn) {
    CStickyPtr<ICaptureDeviceHandler> handler;
    if (pManager->FindLocalDeviceHandler(key.DeviceID, handler) != nullptr)
        handler->OnChannelEvent(key.ChannelType, key.ChannelIndex, iKind, bOn);
}

EJoin JoinStream(CMessagingProtocolManagement* pManager, CMediaStreamsMap* pMap, const SMediaStreamKey& key,
                 const SMediaStreamTarget& target, CMonitorChannel* pMonitor, bool bRefreshEncoder) {
    CCaptureDeviceStatus status;
    if (key.ChannelIndex < 0 || !pManager->GetLastDeviceStatus(key.DeviceID, &status) ||
        !status.IsMediaChannelEnabled(key.ChannelType, key.ChannelIndex))
        return EJoin::Dropped;
    bool bHadNoTarget = false;
    bool bSetWasEmpty = false;
    CStickyPtr<CMediaStream> stream;
    if (pMap->Connect(key, target, &bHadNoTarget, &bSetWasEmpty, pManager->GetLogger(),
                      CMediaStream::kDefaultMaxPacketAgeUs, stream) == nullptr) {
        if (IsLogLevelEnabled(pManager->GetLogger(), kLogLevelNormal)) {
            CXMLLogMessage message(u"No room for another media stream");
            message.AddParameter(u"Device ID", key.DeviceID);
            message.AddParameter(u"Monitor-ID", target.Identity);
            message.Log(pManager->GetLogger(), kLogLevelNormal);
        }
        return EJoin::Dropped;
    }
    SendStreamHeaderToMonitor(pManager, pMap, key, pMonitor);
    if (bHadNoTarget) {
        // The first watcher of the channel: the server records what the channel carries while it is
        // watched, when its recorder configuration asks for it.
        if (RecordsMediaTraffic(pManager)) StartTrafficRecording(pManager, key, stream.Get());
        return EJoin::NewStream;
    }
    if (bSetWasEmpty) {
        TellLocalDevice(pManager, key, target.Kind, true);
    } else if (bRefreshEncoder && stream->GetNumberOfTargets(target.Kind) <= kMaxTargetsForEncoderRefresh) {
        // A monitor that joins a running stream soon gets a frame it can start from.
        SendRefreshEncoder(pManager, key);
    }
    return EJoin::Joined;
}

// Whether the monitor is still logged in after it joined streams. One that left meanwhile (its
// departure may have run between its command's check and its joining) leaves the streams it joined
// again, so that no stream keeps feeding a monitor that is gone; the start then stays here.
bool IsStillInMap(CMessagingProtocolManagement* pManager, CMonitorChannel* pMonitor) {
    CMonitorChannelsMap* pMonitors = pManager->GetMonitorChannelsMap();
    CStickyPtr<CMonitorChannel> inMap;
    if (pMonitors != nullptr && pMonitors->FindMonitorChannel(pMonitor->GetMonitorId(), inMap) == pMonitor)
        return true;
    LeaveMonitorStreams(pManager, pMonitor->GetMonitorId());
    return false;
}

SMediaStreamKey KeyOf(const SCaptureDeviceCommand& command, int32_t iIndex) {
    return SMediaStreamKey{command.DeviceID, command.MediaType, iIndex};
}

// "Send Media Headers" for a device of this process: the server holds the device's streams and sends
// the stored header of the command's channel to the requesting monitor itself (a conversation of
// another format, or no conversation, gets nothing, but the command is answered all the same). A
// network device is asked itself: not handled here.
bool AnswerSendMediaHeaders(CMessagingProtocolManagement* pManager, const SCaptureDeviceCommand& command,
                            CMessagingConnectionContext* pContext, bool* pbAnswered) {
    if (pManager == nullptr || pbAnswered == nullptr || !pManager->IsLocalDevice(command.DeviceID))
        return false;
    *pbAnswered = true;
    CMediaStreamsMap* pMap = pManager->GetMediaStreamsMap();
    CStickyPtr<CMonitorChannel> monitor;
    if (pMap == nullptr || pContext == nullptr) return true;
    const int32_t iFormat = pContext->GetConnectionFormat();
    if ((iFormat != cfXML && iFormat != cfBinary) ||
        pManager->GetContextMonitorChannel(pContext, monitor) == nullptr)
        return true;
    SendStreamHeaderToMonitor(pManager, pMap, KeyOf(command, command.Index), monitor.Get());
    return true;
}

}  // namespace

bool FilterMonitorStreamCommand(CMessagingProtocolManagement* pManager, SCaptureDeviceCommand& command,
                                CMessagingConnectionContext* pContext, bool* pbAnswered) {
    TRACE_FRAME("MPM::FMSC");
    switch (command.Type) {
        case kCommandStartStreaming:
        case kCommandStopStreaming:
        case kCommandStartStreamingMultipleChannels:
        case kCommandStopAllStreams:
            break;
        case kCommandSendMediaHeaders:
            return AnswerSendMediaHeaders(pManager, command, pContext, pbAnswered);
        default:
            return false;
    }
    if (pManager == nullptr || pContext == nullptr || pbAnswered == nullptr) return false;
    const int32_t iFormat = pContext->GetConnectionFormat();
    if (iFormat != cfXML && iFormat != cfBinary) return false;
    CMediaStreamsMap* pMap = pManager->GetMediaStreamsMap();
    CStickyPtr<CMonitorChannel> monitor;
    if (pMap == nullptr || pManager->GetContextMonitorChannel(pContext, monitor) == nullptr) return false;
    const SMediaStreamTarget target{kMonitorStreamTargetKind, monitor->GetMonitorId()};

    switch (command.Type) {
        case kCommandStartStreaming:
            // A new stream goes on to the device; a dropped command and a joined stream stop here.
            *pbAnswered = JoinStream(pManager, pMap, KeyOf(command, command.Index), target, monitor.Get(),
                                     true) != EJoin::NewStream;
            if (!IsStillInMap(pManager, monitor.Get())) *pbAnswered = true;
            return true;
        case kCommandStartStreamingMultipleChannels: {
            bool bAnyNew = false;
            for (int32_t iIndex : command.Indices)
                bAnyNew = JoinStream(pManager, pMap, KeyOf(command, iIndex), target, monitor.Get(), false) ==
                              EJoin::NewStream ||
                          bAnyNew;
            *pbAnswered = !bAnyNew;
            if (!IsStillInMap(pManager, monitor.Get())) *pbAnswered = true;
            return true;
        }
        case kCommandStopStreaming: {
            const SMediaStreamKey key = KeyOf(command, command.Index);
            TrafficRecordings recordings;
            {
                CStickyPtr<CMediaStream> stream;
                const int32_t iRecordingId =
                    pMap->GetMediaStream(key, stream) != nullptr ? stream->GetIdentifier() : -1;
                if (iRecordingId >= 0) recordings.push_back(STrafficRecording{key, iRecordingId});
            }
            bool bNoTarget = false;
            bool bSetEmpty = false;
            pMap->DisconnectTarget(key, target, &bNoTarget, &bSetEmpty);
            // The device stops the channel only when nobody else watches it.
            if (!bNoTarget && bSetEmpty) TellLocalDevice(pManager, key, target.Kind, false);
            *pbAnswered = !bNoTarget;
            // When the server's own recording is all that is left of the stream, it ends, and the
            // channel stops at the device with it.
            EndUnwatchedTrafficRecordings(pManager, pMap, recordings);
            return true;
        }
        default: {  // kCommandStopAllStreams
            const TrafficRecordings recordings = FindTrafficRecordings(pManager, pMap, command.DeviceID);
            CMediaStreamsMap::KeyList keys;
            pMap->DisconnectTargetDevice(target, command.DeviceID, keys);
            for (const SMediaStreamKey& key : keys) StopUnwatchedChannel(pManager, key, pContext);
            EndUnwatchedTrafficRecordings(pManager, pMap, recordings);
            *pbAnswered = true;
            return true;
        }
    }
}

void LeaveMonitorStreams(CMessagingProtocolManagement* pManager, int32_t iMonitorId) {
    TRACE_FRAME("MPM::LMS");
    CMediaStreamsMap* pMap = pManager != nullptr ? pManager->GetMediaStreamsMap() : nullptr;
    if (pMap == nullptr || iMonitorId <= 0) return;
    const TrafficRecordings recordings = FindTrafficRecordings(pManager, pMap, 0);
    CMediaStreamsMap::KeyList keys;
    pMap->DisconnectTargetFromAllStreams(SMediaStreamTarget{kMonitorStreamTargetKind, iMonitorId}, keys);
    for (const SMediaStreamKey& key : keys) ReleaseDeviceStream(pManager, key);
    EndUnwatchedTrafficRecordings(pManager, pMap, recordings);
}

int32_t FindTrafficRecording(CMessagingProtocolManagement* pManager, const SMediaStreamKey& key) {
    CMediaStreamsMap* pMap = pManager != nullptr ? pManager->GetMediaStreamsMap() : nullptr;
    if (pMap == nullptr || key.DeviceID <= 0) return -1;
    for (const STrafficRecording& recording : FindTrafficRecordings(pManager, pMap, key.DeviceID))
        if (recording.key == key) return recording.iRecordingId;
    return -1;
}

void EndTrafficRecordingIfUnwatched(CMessagingProtocolManagement* pManager, const SMediaStreamKey& key,
                                    int32_t iRecordingId) {
    TRACE_FRAME("MPM::ETRIU");
    CMediaStreamsMap* pMap = pManager != nullptr ? pManager->GetMediaStreamsMap() : nullptr;
    if (pMap == nullptr || iRecordingId < 0) return;
    EndUnwatchedTrafficRecordings(pManager, pMap, TrafficRecordings{STrafficRecording{key, iRecordingId}});
}

void ReleaseDeviceStream(CMessagingProtocolManagement* pManager, const SMediaStreamKey& key) {
    if (pManager == nullptr) return;
    pManager->SendStreamCommandToDevice(key.DeviceID, key.ChannelType, key.ChannelIndex, false);
}
