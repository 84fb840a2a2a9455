// Monitors joining and leaving their devices' media streams through their stream commands.
#include "server/messages/MonitorStreams.h"

#include <string>

#include "connection/ConnectionFormats.h"
#include "connection/MessagingConnectionContext.h"
#include "device/CaptureDeviceHandler.h"
#include "foundation/MemBlock.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "media/MediaStream.h"
#include "media/MediaStreamsMap.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceStatus.h"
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
    if (bHadNoTarget) return EJoin::NewStream;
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
            *pbAnswered =
                JoinStream(pManager, pMap, KeyOf(command, command.Index), target, monitor.Get(), true) !=
                EJoin::NewStream;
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
            bool bNoTarget = false;
            bool bSetEmpty = false;
            pMap->DisconnectTarget(key, target, &bNoTarget, &bSetEmpty);
            // The device stops the channel only when nobody else watches it.
            if (!bNoTarget && bSetEmpty) TellLocalDevice(pManager, key, target.Kind, false);
            *pbAnswered = !bNoTarget;
            return true;
        }
        default: {  // kCommandStopAllStreams
            CMediaStreamsMap::KeyList keys;
            pMap->DisconnectTargetDevice(target, command.DeviceID, keys);
            for (const SMediaStreamKey& key : keys) ReleaseDeviceStream(pManager, key);
            *pbAnswered = true;
            return true;
        }
    }
}

void LeaveMonitorStreams(CMessagingProtocolManagement* pManager, int32_t iMonitorId) {
    TRACE_FRAME("MPM::LMS");
    CMediaStreamsMap* pMap = pManager != nullptr ? pManager->GetMediaStreamsMap() : nullptr;
    if (pMap == nullptr || iMonitorId <= 0) return;
    CMediaStreamsMap::KeyList keys;
    pMap->DisconnectTargetFromAllStreams(SMediaStreamTarget{kMonitorStreamTargetKind, iMonitorId}, keys);
    for (const SMediaStreamKey& key : keys) ReleaseDeviceStream(pManager, key);
}

void ReleaseDeviceStream(CMessagingProtocolManagement* pManager, const SMediaStreamKey& key) {
    if (pManager == nullptr) return;
    pManager->SendStreamCommandToDevice(key.DeviceID, key.ChannelType, key.ChannelIndex, false);
}
