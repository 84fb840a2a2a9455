// Questions about devices asked by the media, recording and web parts of the server, the vocabulary
// tables, the message text builders and the packets pool dump page.
#include <cstring>
#include <string>
#include <vector>

#include "connection/MessageBuffer.h"
#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLElement.h"
#include "foundation/XMLNamespace.h"
#include "media/MediaStream.h"
#include "media/MediaStreamsMap.h"
#include "recording/MediaRecordersCollection.h"
#include "recording/UploadAgentsCollection.h"
#include "records/BinaryPacketsPool.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/XMLAble.h"
#include "server/MessagingProtocolManagement.h"
#include "server/channels/CaptureDeviceChannel.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "server/collections/CaptureDeviceHandlersVector.h"
#include "server/collections/MonitorHandlersVector.h"

namespace {

constexpr int32_t kChannelTypeVideo = 1;
constexpr int32_t kChannelTypeAudio = 2;
constexpr int32_t kChannelTypeSerialPort = 13;
constexpr int32_t kVideoBitsPerPacket = 8192;  // a video packet carries about 1 KB
constexpr int32_t kAudioSamplesPerPacket = 1024;
constexpr int32_t kMinimumSerialPacketRate = 10;  // packets per second a serial port is given at least

constexpr const char16_t* kChannelTypeNames[] = {
    u"Undefined",   u"Video",       u"Audio",           u"Playback Video", u"Playback Audio",    u"Mixed",
    u"Video Out",   u"Audio Out",   u"End Of Stream",   u"ECG Stream",     u"Diagnostic Stream", u"General",
    u"Temperature", u"Serial Port", u"Serial Port Out",
};

struct SCodecRow {
    int32_t iId;
    int32_t iMediaKind;       // 1 video, 2 audio, 0 none
    int32_t iRTPPayloadType;  // -1 none
    const char16_t* wszName;
};

// Scanned in order; id 2 has a second name ("G711") that a lookup by id never returns.
constexpr SCodecRow kCodecs[] = {
    {0, 0, -1, u"Undefined"}, {1, 2, 8, u"PCMA"}, {2, 2, 0, u"PCMU"},    {2, 2, 0, u"G711"},
    {4, 2, 10, u"PCM"},       {5, 2, 96, u"AAC"}, {6, 1, 26, u"JPEG"},   {7, 1, 97, u"H264"},
    {8, 1, 98, u"VP8"},       {9, 1, 99, u"VP9"}, {10, 1, 100, u"HEVC"},
};

constexpr const char kPoolPageHead[] =
    "<html><head><title>Binary Packets Pool Dump</title></head><body><p><h1>Binary Packets Pool Dump</h1>";
constexpr const char kPoolPageTail[] = "</p></body></html>";
constexpr int32_t kPoolPageSize = 32'768;
constexpr int32_t kPoolTableLimit = 32'668;  // the table's room before the head is taken off

}  // namespace

const char16_t* CMessagingProtocolManagement::GetChannelTypeName(int32_t iType) {
    if (iType < 0 || iType >= static_cast<int32_t>(std::size(kChannelTypeNames))) return nullptr;
    return kChannelTypeNames[iType];
}

const char16_t* CMessagingProtocolManagement::GetCodecName(int32_t iCodec) {
    for (const SCodecRow& row : kCodecs) {
        if (row.iId == iCodec) return row.wszName;
    }
    return nullptr;
}

int32_t CMessagingProtocolManagement::EstimatePacketRateFromStatus(const CCaptureDeviceStatus& status,
                                                                   int32_t iChannelType,
                                                                   int32_t iChannelIndex) {
    switch (iChannelType) {
        case kChannelTypeVideo:
            return status.GetVideoBitrate(iChannelIndex, 0) / kVideoBitsPerPacket +
                   status.GetVideoFrameRate(iChannelIndex, 0);
        case kChannelTypeAudio:
            return status.GetAudioSampleRate(iChannelIndex) / kAudioSamplesPerPacket;
        case kChannelTypeSerialPort:
            // A serial port's bytes travel in media packets of at most the status's MaxPacketSize
            // bytes: its baud rate (bits per second) / (8 x that size) packets per second.
            return EstimateSerialPacketRate(status.GetSerialPortBaudRate(iChannelIndex),
                                            status.MaxPacketSize);
        default:
            return 0;
    }
}

int32_t CMessagingProtocolManagement::EstimateSerialPacketRate(int32_t iRate, int32_t iDivisor) {
    if (iDivisor <= 0) return kMinimumSerialPacketRate;
    const int64_t llRate = static_cast<int64_t>(iRate) / (8 * static_cast<int64_t>(iDivisor));
    return llRate < kMinimumSerialPacketRate ? kMinimumSerialPacketRate : static_cast<int32_t>(llRate);
}

int32_t CMessagingProtocolManagement::EstimatePacketRate(int32_t iDeviceId, int32_t iChannelType,
                                                         int32_t iChannelIndex) {
    CCaptureDeviceStatus status;
    if (!GetLastDeviceStatus(iDeviceId, &status)) return 0;
    return EstimatePacketRateFromStatus(status, iChannelType, iChannelIndex);
}

bool CMessagingProtocolManagement::GetCodec(int32_t iDeviceId, int32_t iChannelType, int32_t iChannelIndex,
                                            int32_t* piCodec0, int32_t* piCodec1) {
    CCaptureDeviceStatus status;
    if (!GetLastDeviceStatus(iDeviceId, &status)) return false;
    if (iChannelType == kChannelTypeVideo) {
        if (piCodec0 != nullptr) *piCodec0 = status.GetVideoCompressionAlgorithm(iChannelIndex, 0);
        if (piCodec1 != nullptr) *piCodec1 = status.GetVideoCompressionAlgorithm(iChannelIndex, 1);
    } else if (iChannelType == kChannelTypeAudio) {
        const int32_t iCodec = status.GetAudioCompressionAlgorithm(iChannelIndex);
        if (piCodec0 != nullptr) *piCodec0 = iCodec;
        if (piCodec1 != nullptr) *piCodec1 = iCodec;
    }
    return true;
}

int32_t CMessagingProtocolManagement::GetNumberOfDeviceChannels(int32_t iDeviceId) {
    // The conversations a remote device is reached through; a stream asks for missing packets of a
    // device with more than one. Local and unknown devices have none.
    CStickyPtr<CCaptureDeviceChannel> channel;
    if (!m_pDeviceChannels || m_pDeviceChannels->FindDevice(iDeviceId, channel) == nullptr) return 0;
    return static_cast<int32_t>(channel->GetConnections().size());
}

namespace {

// The targets of the media stream of (device, channel type, channel index): the first set (kind 0:
// the server's own receivers, such as the recorders) and the second (monitors and players). False
// when the stream does not exist.
bool CountStreamTargets(CMediaStreamsMap* pStreams, int32_t iDeviceId, int32_t iChannelType,
                        int32_t iChannelIndex, int32_t* piFirst, int32_t* piSecond,
                        CStickyPtr<CMediaStream>* pHolder = nullptr) {
    CStickyPtr<CMediaStream> stream;
    if (pStreams == nullptr || pStreams->GetMediaStream({iDeviceId, iChannelType, iChannelIndex}, stream) == nullptr)
        return false;
    int32_t iKind1 = 0, iKind2 = 0;
    stream->CountTargets(piFirst, &iKind1, &iKind2);
    *piSecond = iKind1 + iKind2;
    if (pHolder != nullptr) *pHolder = std::move(stream);
    return true;
}

}  // namespace

bool CMessagingProtocolManagement::GetNumberOfDeviceAudioVideoChannels(const CCaptureDeviceStatus& status,
                                                                       int32_t* piRecorded, int32_t* piLive) {
    if (piRecorded != nullptr) *piRecorded = 0;
    if (piLive != nullptr) *piLive = 0;
    for (int32_t i = 0; i < static_cast<int32_t>(status.VideoChannels.size()); ++i) {
        int32_t iFirst = 0, iSecond = 0;
        if (!CountStreamTargets(GetMediaStreamsMap(), status.DeviceID, kChannelTypeVideo, i, &iFirst, &iSecond))
            continue;
        if (iFirst > 0 && piRecorded != nullptr) ++*piRecorded;
        if (iSecond > 0 && piLive != nullptr) ++*piLive;
    }
    return true;
}

int32_t CMessagingProtocolManagement::GetDeviceMaxVideoFrameRate(const CCaptureDeviceStatus& status) {
    // The lowest frame rate any watched encoder runs at: live viewers take encoder 0, the server's own
    // receivers encoder 1 (encoder 0 when the channel has a single encoder).
    int32_t iLowest = -1;
    const auto take = [&iLowest](int32_t iRate) {
        if (iLowest < 0 || iRate < iLowest) iLowest = iRate;
    };
    for (int32_t i = 0; i < static_cast<int32_t>(status.VideoChannels.size()); ++i) {
        int32_t iFirst = 0, iSecond = 0;
        if (!CountStreamTargets(GetMediaStreamsMap(), status.DeviceID, kChannelTypeVideo, i, &iFirst, &iSecond))
            continue;
        if (iSecond > 0) take(status.GetVideoFrameRate(i, 0));
        if (iFirst > 0) take(status.GetVideoFrameRate(i, status.UsesSingleEncoder(i) ? 0 : 1));
    }
    return iLowest;
}

bool CMessagingProtocolManagement::GetDeviceStreamsRateStatistics(const CCaptureDeviceStatus& status,
                                                                  uint32_t* pdwA, uint32_t* pdwB,
                                                                  uint32_t* pdwC, bool bReset) {
    // Kept, resent and lost packets of the streaming video channels that live viewers watch; with
    // `bReset` every streaming channel's counters start again, watched or not.
    for (int32_t i = 0; i < static_cast<int32_t>(status.VideoChannels.size()); ++i) {
        if (!status.IsVideoChannelStreaming(i)) continue;
        int32_t iFirst = 0, iSecond = 0;
        CStickyPtr<CMediaStream> stream;
        if (!CountStreamTargets(GetMediaStreamsMap(), status.DeviceID, kChannelTypeVideo, i, &iFirst, &iSecond,
                                &stream))
            continue;
        if (iSecond == 0 && !bReset) continue;
        uint32_t dwKept = 0, dwResent = 0, dwLost = 0;
        stream->GetRouteStatistics(&dwKept, &dwResent, &dwLost, bReset);
        if (iSecond == 0) continue;
        if (pdwA != nullptr) *pdwA += dwKept;
        if (pdwB != nullptr) *pdwB += dwResent;
        if (pdwC != nullptr) *pdwC += dwLost;
    }
    return true;
}

bool CMessagingProtocolManagement::CollectMediaStreamCounters(int32_t iDeviceId, int32_t iChannelType,
                                                              int32_t iChannelIndex, int32_t* piA,
                                                              int32_t* piB) {
    int32_t iFirst = 0, iSecond = 0;
    if (!CountStreamTargets(GetMediaStreamsMap(), iDeviceId, iChannelType, iChannelIndex, &iFirst, &iSecond))
        return false;
    if (piA != nullptr) *piA += iFirst;
    if (piB != nullptr) *piB += iSecond;
    return true;
}

bool CMessagingProtocolManagement::MakeMediaPacketKey(int32_t iDeviceId, int32_t iChannelIndex,
                                                      uint32_t dwPacketIndex, int64_t llTime,
                                                      SMediaPacketKey* pKey) {
    if (pKey == nullptr) return false;
    int64_t llLocalTime = llTime;
    if (!IsLocalDevice(iDeviceId)) {
        // A remote device stamps its packets with its own clock: its channel maps them to ours.
        CStickyPtr<CCaptureDeviceChannel> channel;
        if (!m_pDeviceChannels || m_pDeviceChannels->FindDevice(iDeviceId, channel) == nullptr) return false;
        llLocalTime = channel->MapDeviceTime(llTime);
    }
    pKey->qwTimeId = static_cast<uint64_t>(llLocalTime);
    pKey->dwPacketIndex = dwPacketIndex;
    pKey->iChannelIndex = iChannelIndex;
    return true;
}

int32_t CMessagingProtocolManagement::FindChannelRecording(int32_t iDeviceId, int32_t iVideoChannel,
                                                           int32_t iAudioChannel, bool bManual) {
    // The servers this process reaches the device through (conversations it opened) tell their
    // recordings ("Media Recording Status"); the first that records those channels answers.
    CStickyPtr<CCaptureDeviceChannel> channel;
    if (!m_pDeviceChannels || m_pDeviceChannels->FindDevice(iDeviceId, channel) == nullptr) return -1;
    for (const auto& context : channel->GetConnections()) {
        if (!context || context->IsServerSide()) continue;
        SConversationPeer peer;
        if (!GetContextPeer(context.Get(), &peer)) continue;
        const int32_t iFound =
            FindRecordingIdentifier(peer.recordings, iDeviceId, iVideoChannel, iAudioChannel, bManual);
        if (iFound >= 0) return iFound;
    }
    return -1;
}

bool CMessagingProtocolManagement::GetMediaRecordingStatus(int32_t iDeviceId, int32_t iVideoChannel,
                                                           int32_t iAudioChannel, bool bManual,
                                                           int32_t* piServer, int32_t* piChannel,
                                                           int32_t* piDevice) {
    TRACE_FRAME("MPM::GMRS");
    int32_t iServer = -1, iChannel = -1, iDevice = -1;
    // This server's own recording of those channels: the recorders collection's list.
    if (CMediaRecordersCollection* pRecorders = GetMediaRecordersCollection()) {
        RecordingsList recordings;
        pRecorders->GetStatus(&recordings);
        iServer = FindRecordingIdentifier(recordings, iDeviceId, iVideoChannel, iAudioChannel, bManual);
    }
    bool bKnown = false;
    if (IsLocalDevice(iDeviceId)) {
        // A local device records through this server: its recording is the server's.
        iDevice = iServer;
        bKnown = true;
    } else {
        // A remote device reports its own recordings in its status.
        CCaptureDeviceStatus status;
        if (GetLastDeviceStatus(iDeviceId, &status)) {
            iDevice =
                FindRecordingIdentifier(status.Recordings, iDeviceId, iVideoChannel, iAudioChannel, bManual);
            bKnown = true;
        }
        iChannel = FindChannelRecording(iDeviceId, iVideoChannel, iAudioChannel, bManual);
    }
    if (piServer != nullptr) *piServer = iServer;
    if (piChannel != nullptr) *piChannel = iChannel;
    if (piDevice != nullptr) *piDevice = iDevice;
    return bKnown;
}

bool CMessagingProtocolManagement::ReduceSendLimit(bool bFlagA, bool bFlagB, bool bUnused) {
    (void)bUnused;
    // A choked path makes the file uploads give way: every upload's send window shrinks by a quarter.
    if (!bFlagA && !bFlagB) return false;
    CUploadAgentsCollection* pUploads = GetUploadAgents();
    return pUploads != nullptr && pUploads->ReduceSendLimit();
}

bool CMessagingProtocolManagement::RestoreSendLimit(bool bFlagA, bool bFlagB, bool bUnused) {
    (void)bUnused;
    // Whether some upload still runs with a window below its full size.
    if (!bFlagA && !bFlagB) return false;
    CUploadAgentsCollection* pUploads = GetUploadAgents();
    return pUploads != nullptr && pUploads->HasReducedSendLimit();
}

void CMessagingProtocolManagement::SetStorageFreeSpaceState(int32_t iState) {
    if (iState == m_iStorageFreeSpaceState) return;
    m_iStorageFreeSpaceState = iState;
    if (m_pDeviceHandlers) m_pDeviceHandlers->HandleStorageFunctionalState(iState);
}

void CMessagingProtocolManagement::DistributeDeviceStatus(const CCaptureDeviceStatus& status) {
    TRACE_FRAME("MPM::DDS");
    if (IsReleased()) return;
    // A local device's status: its streams (those of channels now disabled end), the local receivers,
    // then its monitors.
    if (CMediaStreamsMap* pStreams = GetMediaStreamsMap())
        pStreams->AcceptCaptureDeviceStatus(status, GetMediaDeviceChannels(), false);
    if (m_pMonitorHandlers) m_pMonitorHandlers->BroadcastDeviceStatus(status);
    CCaptureDeviceStatus copy = status;
    std::string text;
    if (CreateXMLMessageString(copy, &text)) SendTextToDeviceMonitors(text, nullptr, status.DeviceID);
}

void CMessagingProtocolManagement::DistributeDeviceRules(const CCaptureDeviceRules& rules) {
    TRACE_FRAME("MPM::DDR");
    if (IsReleased()) return;
    if (m_pMonitorHandlers) m_pMonitorHandlers->BroadcastDeviceRules(rules);
    CCaptureDeviceRules copy = rules;
    std::string text;
    if (CreateXMLMessageString(copy, &text)) SendTextToDeviceMonitors(text, nullptr, rules.DeviceID);
}

bool CMessagingProtocolManagement::ReadRecordWithAttachment(CMessagingConnectionContext* pContext,
                                                            IXMLAble& record, SMessageBuffer* pBuffer) {
    TRACE_FRAME("MPM::RRWA");
    if (pContext == nullptr || pBuffer == nullptr || !pBuffer->xmlCurrentElement.IsValid()) return false;
    record.FromXML(pBuffer->xmlCurrentElement);
    const uint8_t** ppData = nullptr;
    const uint8_t* pDeclared = nullptr;
    ppData = &pDeclared;
    const int32_t iLength = record.GetBinaryData(ppData);
    // Only records that carry no attachment are read this way (the monitor identification); one that
    // declares an attachment is refused, as its bytes never reach this path: the records that carry
    // attachments are read by their own handlers from the message's data block.
    return iLength <= 0;
}

bool CMessagingProtocolManagement::SendBinaryPacketsPoolDumpPage(CMessagingConnectionContext* pContext,
                                                                 bool bSendBody) {
    TRACE_FRAME("MPM::SBPPDP");
    if (pContext == nullptr) return false;
    std::vector<char> page(kPoolPageSize, '\0');
    int32_t iUsed = static_cast<int32_t>(std::strlen(kPoolPageHead));
    std::memcpy(page.data(), kPoolPageHead, static_cast<size_t>(iUsed));
    if (m_pBinaryPacketsPool) {
        iUsed += m_pBinaryPacketsPool->WriteHTMLStatus(page.data() + iUsed, kPoolTableLimit - iUsed);
    }
    const int32_t iTail = static_cast<int32_t>(std::strlen(kPoolPageTail));
    std::memcpy(page.data() + iUsed, kPoolPageTail, static_cast<size_t>(iTail));
    iUsed += iTail;
    return pContext->SendHTTPContent("text/html", false, page.data(), iUsed, bSendBody);
}

CXMLElementRef CMessagingProtocolManagement::XmlCreateMessageRoot(CXMLElement& document) {
    return document.CreateRoot(u"qvx:Message", kQvxNamespaceURI);
}

bool CMessagingProtocolManagement::CreateXMLMessageString(IXMLAble& record, std::string* pText) {
    if (pText == nullptr) return false;
    CXMLElement document;
    CXMLElementRef root = XmlCreateMessageRoot(document);
    if (!root.IsValid()) return false;
    record.ToXML(root);
    pText->clear();
    return document.ToUTF8Text(*pText);
}

bool CMessagingProtocolManagement::PrepareMessage(IXMLAble& record, std::string& bytes) {
    if (!CreateXMLMessageString(record, &bytes)) return false;
    const uint8_t* pData = nullptr;
    const uint8_t** ppData = &pData;
    const int32_t iLength = record.GetBinaryData(ppData);
    if (iLength > 0 && ppData != nullptr && *ppData != nullptr) {
        bytes.push_back('\0');
        bytes.append(reinterpret_cast<const char*>(*ppData), static_cast<size_t>(iLength));
    }
    return true;
}
