// What an RTSP guest receives from the distribution: the SDP answer of its DESCRIBE once the stream
// headers are known, then RTP packets, interleaved on its conversation or as UDP datagrams.
#include <algorithm>
#include <cstring>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "foundation/MemBlock.h"
#include "foundation/TextFormat.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "media/MediaStream.h"
#include "media/MediaStreamsMap.h"
#include "media/RTPFramePackets.h"
#include "media/RTPPacketizer.h"
#include "media/SessionDescription.h"
#include "network/OutputGathering.h"
#include "platform/Clock.h"
#include "records/BinaryPacketInfo.h"
#include "records/CaptureDeviceStatus.h"
#include "server/MessagingProtocolManagement.h"
#include "server/streaming/GuestBatchMemory.h"
#include "server/streaming/GuestMediaBlocks.h"
#include "server/streaming/GuestState.h"
#include "server/streaming/RTSPTrackPorts.h"

namespace {

constexpr int32_t kCodecAAC = 5;
constexpr int32_t kCodecH264 = 7;
constexpr uint32_t kFlagParameterSet = 0x10;

// The peer address text of the conversation (the SDP's connection address is this side's).
std::string LocalAddressOf(CMessagingConnectionContext* pContext) {
    const std::string& local = pContext->GetLocalAddressText();
    return local.empty() ? std::string("0.0.0.0") : local;
}

// The RTP source of a guest's track (its RTP packets and its sender reports): from the device, the
// track's media type (1 video, 2 audio) and the guest's channel index of that type.
uint32_t TrackSSRC(CGuestMonitorChannel* pChannel, int32_t iTrack) {
    const bool bVideo = iTrack == CGuestMonitorChannel::kVideoTrack;
    const uint32_t dwType = bVideo ? 1 : 2;
    const uint32_t dwIndex =
        static_cast<uint32_t>(bVideo ? pChannel->GetVideoIndex() : pChannel->GetAudioIndex());
    return (static_cast<uint32_t>(pChannel->GetDeviceId()) << 8) ^ (dwType << 4) ^ dwIndex ^ 0x51560000u;
}

// The Content-Base of a DESCRIBE answer for the request URL `strURL` (untrusted: as the player wrote
// it): the URL ending in "/"; empty (no header) when it holds anything but visible ASCII or is
// longer than kMaxContentBaseLength.
constexpr size_t kMaxContentBaseLength = 1024;
std::string ContentBaseOf(const std::string& strURL) {
    if (strURL.empty() || strURL.size() >= kMaxContentBaseLength) return {};
    for (const char c : strURL)
        if (c <= ' ' || c > '~') return {};
    return strURL.back() == '/' ? strURL : strURL + "/";
}

}  // namespace

bool CMessagingProtocolManagement::BuildSDP(CGuestMonitorChannel* pChannel, std::string* pSDP) {
    if (pChannel == nullptr || pSDP == nullptr) return false;
    CMessagingConnectionContext* context = pChannel->PeekConnectionContext();  // not counted: see the guest
    if (context == nullptr) return false;
    *pSDP = sdp::BuildSessionPart(LocalAddressOf(context));
    return true;
}

int32_t CMessagingProtocolManagement::GetMP4StreamHeader(int32_t iDeviceId, int32_t iChannelType,
                                                         int32_t iChannelIndex, int32_t iStream,
                                                         CMemBlockPtr& header, bool& bHeaderKnown) {
    CMediaStreamsMap* pStreams = GetGuestMediaStreams(this);
    const SMediaStreamKey key{iDeviceId, iChannelType, iChannelIndex};
    const int32_t iLength =
        pStreams ? static_cast<int32_t>(pStreams->CopyElementaryStreamHeader(key, iStream, header)) : 0;
    if (!IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) return iLength;
    if (iLength > 0 && !bHeaderKnown) {
        CXMLLogMessage message(u"Found missing requested MP4 stream header");
        message.AddParameter(u"Device", iDeviceId);
        message.AddParameter(u"Channel-Type", iChannelType);
        message.AddParameter(u"Channel-Index", iChannelIndex);
        message.AddParameter(u"Stream-Dest", iStream);
        message.Log(m_pLogger.Get(), kLogLevelNormal);
        bHeaderKnown = true;
    } else if (iLength <= 0 && bHeaderKnown) {
        CCaptureDeviceStatus status;
        const bool bHasStatus = GetLastDeviceStatus(iDeviceId, &status);
        CXMLLogMessage message(u"Missing requested MP4 stream header");
        message.AddParameter(u"Device", iDeviceId);
        message.AddParameter(u"Channel-Type", iChannelType);
        message.AddParameter(u"Channel-Index", iChannelIndex);
        message.AddParameter(u"Stream-Dest", iStream);
        message.AddParameter(u"Has Status", bHasStatus);
        if (iChannelType == 1 || iChannelType == 2) {
            message.AddParameter(u"Channel enabled",
                                 bHasStatus && status.IsMediaChannelEnabled(iChannelType, iChannelIndex));
        }
        message.Log(m_pLogger.Get(), kLogLevelNormal);
        bHeaderKnown = false;
    }
    return iLength;
}

bool CMessagingProtocolManagement::SendVideoStreamHeader(CGuestMonitorChannel* pChannel, bool bFlag,
                                                         std::string* pSDP) {
    (void)bFlag;
    if (pChannel == nullptr || !pChannel->HasVideo()) return false;
    if (pChannel->GetProtocolType() != CGuestMonitorChannel::dkRTSP) {
        return SendGuestProtocolStreamHeader(pChannel, 1);
    }
    CMessagingConnectionContext* context = pChannel->PeekConnectionContext();  // not counted: see the guest
    if (pSDP == nullptr || context == nullptr) return false;
    CMemBlockPtr record;
    bool bKnown = true;
    const int32_t iLength =
        GetMP4StreamHeader(pChannel->GetDeviceId(), 1, pChannel->GetVideoIndex(), 0, record, bKnown);
    if (iLength <= 0) return false;
    CCaptureDeviceStatus status;
    const bool bStatus = GetLastDeviceStatus(pChannel->GetDeviceId(), &status);
    SSDPVideoSection section;
    const int32_t iIndex = pChannel->GetVideoIndex();
    section.strAddress = LocalAddressOf(context);
    section.iPayloadType =
        PayloadTypeOfCodec(bStatus ? status.GetVideoCompressionAlgorithm(iIndex, 0) : kCodecH264, false);
    section.iBitRateKbps = bStatus ? status.GetVideoBitrate(iIndex, 0) / 1000 : 0;
    section.iFrameRate = bStatus ? status.GetVideoFrameRate(iIndex, 0) : 0;
    section.iClockRate = pChannel->GetClockRate(1);
    if (bStatus) status.GetVideoImageSize(iIndex, 0, section.iWidth, section.iHeight);
    // A fresh server port per section; the sender stays the track's for SETUP and the media.
    section.iServerPort = GetGuestMonitorChannelsMap()->GetNextServerPort();
    std::string text;
    if (!sdp::AppendH264Section(section, record.GetData(), static_cast<uint32_t>(iLength), &text))
        return false;
    pChannel->SetTrackServerPort(CGuestMonitorChannel::kVideoTrack, section.iServerPort);
    // A client stream names its ports in its own SETUP: they exist from here on. A player's are made by
    // its SETUP, and only for a track it takes over UDP.
    if (IsRTSPClientStreamGuest(pChannel))
        EnsureRTSPTrackSender(context, pChannel, CGuestMonitorChannel::kVideoTrack);
    pSDP->append(text);
    return true;
}

bool CMessagingProtocolManagement::SendAudioStreamHeader(CGuestMonitorChannel* pChannel, bool bFlag,
                                                         std::string* pSDP) {
    (void)bFlag;
    if (pChannel == nullptr || !pChannel->HasAudio()) return false;
    if (pChannel->GetProtocolType() != CGuestMonitorChannel::dkRTSP) {
        return SendGuestProtocolStreamHeader(pChannel, 2);
    }
    CMessagingConnectionContext* context = pChannel->PeekConnectionContext();  // not counted: see the guest
    if (pSDP == nullptr || context == nullptr) return false;
    CCaptureDeviceStatus status;
    const bool bStatus = GetLastDeviceStatus(pChannel->GetDeviceId(), &status);
    const int32_t iIndex = pChannel->GetAudioIndex();
    const int32_t iCodec = bStatus ? status.GetAudioCompressionAlgorithm(iIndex) : kCodecAAC;
    SSDPAudioSection section;
    section.strAddress = LocalAddressOf(context);
    section.iPayloadType = PayloadTypeOfCodec(iCodec, true);
    section.iBitRateKbps = bStatus ? status.GetAudioBitrate(iIndex) / 1000 : 0;
    section.iSampleRate = pChannel->GetAudioSampleRate();
    section.iChannels = pChannel->GetAudioChannels();
    section.iServerPort = GetGuestMonitorChannelsMap()->GetNextServerPort();
    std::string text;
    if (iCodec == kCodecAAC || section.iPayloadType == 96) {
        CMemBlockPtr config;
        bool bKnown = true;
        const int32_t iLength = GetMP4StreamHeader(pChannel->GetDeviceId(), 2, iIndex, 0, config, bKnown);
        if (iLength < 2) return false;
        if (!sdp::AppendAACSection(section, config.GetData(), static_cast<uint32_t>(iLength), &text))
            return false;
    } else if (!sdp::AppendPlainAudioSection(section, &text)) {
        return false;
    }
    pChannel->SetTrackServerPort(CGuestMonitorChannel::kAudioTrack, section.iServerPort);
    if (IsRTSPClientStreamGuest(pChannel))
        EnsureRTSPTrackSender(context, pChannel, CGuestMonitorChannel::kAudioTrack);
    pSDP->append(text);
    return true;
}

bool CMessagingProtocolManagement::SendGuestSDP(CGuestMonitorChannel* pChannel) {
    TRACE_FRAME("MPM::SGSDP");
    std::string text;
    if (!BuildSDP(pChannel, &text)) return false;
    // One CNAME for both tracks: players associate the tracks' reports by it to line them up.
    if (CMessagingConnectionContext* pContext = pChannel->PeekConnectionContext()) {
        pChannel->GetRTCP().SetCNAME(
            FormatString("qvx-%d@%s", pChannel->GetId(), LocalAddressOf(pContext).c_str()));
    }
    pChannel->SetFlag(CGuestMonitorChannel::gfVideoHeaderSent | CGuestMonitorChannel::gfAudioHeaderSent |
                          CGuestMonitorChannel::gfReferenceTimeSet,
                      false);
    // Audio section first (track 1), then video (track 2); both must be known before answering.
    if (pChannel->HasAudio() && !SendAudioStreamHeader(pChannel, true, &text)) return false;
    pChannel->SetFlag(CGuestMonitorChannel::gfAudioHeaderSent, pChannel->HasAudio());
    if (pChannel->HasVideo() && !SendVideoStreamHeader(pChannel, true, &text)) return false;
    pChannel->SetFlag(CGuestMonitorChannel::gfVideoHeaderSent, pChannel->HasVideo());
    CMessagingConnectionContext* context = pChannel->PeekConnectionContext();  // not counted: see the guest
    if (context == nullptr) return false;
    // A client stream's guest announces its SDP to the outside server instead.
    if (IsRTSPClientStreamGuest(pChannel)) {
        if (!SendRTSPAnnounce(pChannel, text)) return false;
        pChannel->SetFlag(CGuestMonitorChannel::gfSDPSent, true);
        return true;
    }
    // The DESCRIBE's CSeq is the guest's own copy: the conversation's reader may be reading the next
    // request while this answer goes out. The tracks' controls ("trackID=1") are relative to the
    // Content-Base, the DESCRIBE URL as a folder, so that players set up ".../name.sdp/trackID=1"
    // rather than resolving them against the URL's parent path.
    const std::string strBase = ContentBaseOf(pChannel->GetDescribeURL());
    std::string reply = FormatString("RTSP/1.0 200 OK\r\nCSeq: %d\r\n", pChannel->GetPendingCSeq());
    if (!strBase.empty()) reply += "Content-Base: " + strBase + "\r\n";
    reply += FormatString("Content-Type: application/sdp\r\nContent-Length: %d\r\n\r\n",
                          static_cast<int32_t>(text.size()));
    reply += text;
    if (!context->SendMessage(reply.data(), static_cast<int32_t>(reply.size()), nullptr)) return false;
    pChannel->SetFlag(CGuestMonitorChannel::gfSDPSent, true);
    return true;
}

namespace {

// The RTP packets of the frame the distribution is handing to guests on this thread, laid out for the
// frame's first RTSP guest of a transport and used by the others (GuestFrameNumber): one slot for
// interleaved guests, one for UDP guests (their payload limits differ).
struct SSharedRTPFrame {
    uint64_t qwFrame = 0;  // GuestFrameNumber() of the layout; 0: none
    const uint8_t* pFrom = nullptr;
    int32_t iFromSize = 0;
    uint8_t uchPayloadType = 0;
    uint32_t dwSSRC = 0;
    uint32_t dwTimestamp = 0;
    bool bValid = false;
    CRTPFramePackets packets;
    // The layout's copy in the thread's batch memory (what staged output points at), and its batch.
    uint64_t qwBatch = 0;
    const uint8_t* pBatchCopy = nullptr;
};

SSharedRTPFrame& SharedRTPFrame(bool bInterleaved) {
    thread_local SSharedRTPFrame frames[2];
    return frames[bInterleaved ? 0 : 1];
}

// The frame's packets as `track` cuts them, laid out once per frame; null when the frame cannot be
// sent (empty, or audio that is neither AAC with its ADTS header nor another codec sent as it is).
SSharedRTPFrame* LayOutRTPFrame(bool bInterleaved, const SRTPTrackParameters& track, bool bVideo,
                                int32_t iCodec, const uint8_t* pData, int32_t iSize, uint32_t dwTimestamp) {
    SSharedRTPFrame& frame = SharedRTPFrame(bInterleaved);
    const uint64_t qwFrame = GuestFrameNumber();
    if (frame.qwFrame == qwFrame && frame.pFrom == pData && frame.iFromSize == iSize &&
        frame.uchPayloadType == track.uchPayloadType && frame.dwSSRC == track.dwSSRC &&
        frame.dwTimestamp == dwTimestamp)
        return frame.bValid ? &frame : nullptr;
    frame.qwFrame = qwFrame;
    frame.pFrom = pData;
    frame.iFromSize = iSize;
    frame.uchPayloadType = track.uchPayloadType;
    frame.dwSSRC = track.dwSSRC;
    frame.dwTimestamp = dwTimestamp;
    frame.qwBatch = 0;
    frame.pBatchCopy = nullptr;
    if (bVideo) {
        frame.bValid = frame.packets.LayOutH264(track, pData, iSize, dwTimestamp);
    } else {
        int32_t iHeader = 0, iFrameLength = iSize;
        if (rtp::ReadADTSHeader(pData, iSize, &iHeader, &iFrameLength)) {
            const int32_t iPayload = std::min(iSize, iFrameLength) - iHeader;
            frame.bValid = frame.packets.LayOutAAC(track, pData + iHeader, iPayload, dwTimestamp);
        } else {
            frame.bValid =
                iCodec != kCodecAAC && frame.packets.LayOutPlainAudio(track, pData, iSize, dwTimestamp);
        }
    }
    return frame.bValid ? &frame : nullptr;
}

// The layout of `frame` where staged output may point at it until the batch `qwBatch` ends (the
// thread's batch memory, copied there once per batch); null when the batch memory has no room.
const uint8_t* BatchCopyOf(SSharedRTPFrame& frame, uint64_t qwBatch) {
    if (frame.qwBatch == qwBatch && frame.pBatchCopy != nullptr) return frame.pBatchCopy;
    uint8_t* pCopy = CGuestBatchMemory::ForThisThread(qwBatch).Allocate(frame.packets.Size());
    if (pCopy != nullptr) std::memcpy(pCopy, frame.packets.Data(), static_cast<size_t>(frame.packets.Size()));
    frame.qwBatch = qwBatch;
    frame.pBatchCopy = pCopy;
    return pCopy;
}

}  // namespace

void CMessagingProtocolManagement::WriteRTSPGuestMedia(CGuestMonitorChannel* pChannel, CMediaStream* pStream,
                                                       const SMediaPacketInfo& info, const uint8_t* pData,
                                                       int32_t iSize, bool bWholeFrame) {
    TRACE_FRAME("MPM::WRGM");
    if (!pChannel->HasFlag(CGuestMonitorChannel::gfSDPSent) && !SendGuestSDP(pChannel)) return;
    if (pChannel->GetState() != CGuestMonitorChannel::gsPlaying) return;
    const uint32_t dwType = info.m_dwMediaType;
    const bool bVideo = dwType == 1 || dwType == 3;
    const int32_t iTrack = bVideo ? CGuestMonitorChannel::kVideoTrack : CGuestMonitorChannel::kAudioTrack;
    const int64_t llTime = static_cast<int64_t>(info.m_qwTimestamp);
    // Video starts at a decodable point: pictures before the first parameter sets after PLAY would only
    // give the player decoding errors.
    if (bVideo && (info.m_dwFlags & kFlagParameterSet) && info.m_dwPayloadLength > 4)
        pChannel->SetFlag(CGuestMonitorChannel::gfStartPointSeen, true);
    // Only whole frames go out, on both transports: a fragment waits for the stream's assembly, and the
    // assembled frame is cut into packets once, with FU-A start and end bits where a unit is split.
    if (!bWholeFrame) return;
    // Video at its presentation time: the frame's composition offset from its picture order (0 when
    // the pictures are output in decode order).
    const int64_t llPresentation = bVideo ? llTime + pStream->GetFrameComposition() : llTime;
    int64_t llReference = 0;
    if (!pChannel->GetReferenceTime(&llReference)) {
        // The guest's first frame. Both tracks begin at one instant: a guest that set its video up
        // starts at its first video start point (the audio before it is left out: players cannot line
        // up audio with pictures that come seconds later, and stumble over the gap), any other at
        // its first packet.
        const bool bWaitsForVideo =
            pChannel->HasVideo() && pChannel->IsTrackSetUp(CGuestMonitorChannel::kVideoTrack);
        if (bWaitsForVideo && !(bVideo && pChannel->HasFlag(CGuestMonitorChannel::gfStartPointSeen))) return;
        if (!pChannel->AreClocksStarted()) pChannel->RestartClocks();
        pChannel->SetStartTime(llPresentation);
        pChannel->SetReferenceTime(llTime);
        llReference = llTime;
    }
    if (!bVideo && llTime < pChannel->GetStartTime()) return;  // before the guest's start: left out
    CStickyPtr<IXMLLogger> logger;
    const auto guestLogger = [&] { return logger ? logger.Get() : pChannel->GetLogger(logger); };
    if (llTime < llReference) {
        if (IsLogLevelEnabled(guestLogger(), kLogLevelNormal)) {
            CXMLLogMessage message(u"Packet timestamp before reference timestamp");
            message.AddParameter(u"Reference timestamp",
                                 FormatString("%llX", static_cast<long long>(llReference)));
            message.AddParameter(u"Packet timestamp", FormatString("%llX", static_cast<long long>(llTime)));
            message.AddParameter(u"Channel Type", GetChannelTypeName(static_cast<int32_t>(dwType)));
            message.Log(guestLogger(), kLogLevelNormal);
        }
        return;
    }
    // After a lost frame video waits for the next start point; audio is never held back.
    if (bVideo && !pChannel->HasFlag(CGuestMonitorChannel::gfStartPointSeen)) return;
    const bool bInterleaved = pChannel->GetTransport() == CGuestMonitorChannel::gtConnection;
    SRTPTrackParameters track;
    const int32_t iCodec = pStream->GetCodec(0);
    track.uchPayloadType = static_cast<uint8_t>(PayloadTypeOfCodec(iCodec, !bVideo));
    track.dwSSRC = TrackSSRC(pChannel, iTrack);
    track.iMaxPayload = bInterleaved ? rtp::kMaxInterleavedPayload : rtp::kDefaultUDPPayload;
    const int32_t iInterleave = bInterleaved ? pChannel->GetInterleaveChannel(iTrack) : -1;
    if (bInterleaved && (iInterleave < 0 || iInterleave > 255)) return;  // the track was not set up
    const uint32_t dwTimestamp =
        rtp::TimestampOf(llPresentation, pChannel->GetClockRate(static_cast<int32_t>(dwType)));

    CStickyPtr<IPacketsSender> sender;
    if (!bInterleaved && pChannel->GetTrackSender(iTrack, sender) == nullptr) {
        if (IsLogLevelEnabled(guestLogger(), kLogLevelNormal)) {
            CXMLLogMessage message(u"Missing guest monitor packets sender");
            message.AddParameter(u"Monitor ID", pChannel->GetId());
            message.Log(guestLogger(), kLogLevelNormal);
        }
        return;
    }
    // Sender reports go ahead of this packet whenever they are due (the first ones before the guest's
    // first packet), for every track the guest has set up, all made at one instant: each gives the
    // wallclock of that instant and its track's RTP time of it, so that players line audio and video
    // up. One more follows a track's first packets.
    CRTCPSession& rtcp = pChannel->GetRTCP();
    thread_local std::vector<uint8_t> report;
    const int64_t llNow = platform::MonotonicMicroseconds();
    const auto sendReport = [&](int32_t iReportTrack, bool bFirstMedia) {
        const bool bReportVideo = iReportTrack == CGuestMonitorChannel::kVideoTrack;
        if (!(bReportVideo ? pChannel->HasVideo() : pChannel->HasAudio())) return;
        const int32_t iReportChannel = bInterleaved ? pChannel->GetInterleaveChannel(iReportTrack) : -1;
        if (bInterleaved && (iReportChannel < 0 || iReportChannel >= 255)) return;
        const int32_t iClockRate = pChannel->GetClockRate(bReportVideo ? 1 : 2);
        const uint32_t dwSSRC = TrackSSRC(pChannel, iReportTrack);
        if (!(bFirstMedia
                  ? rtcp.TakeFirstMediaReport(iReportTrack, dwSSRC, llPresentation, iClockRate, llNow,
                                              &report)
                  : rtcp.TakeDueReport(iReportTrack, dwSSRC, llPresentation, iClockRate, llNow, &report)))
            return;
        if (!bInterleaved) {
            rtcp.SendOverUDP(iReportTrack, report.data(), static_cast<int32_t>(report.size()));
            return;
        }
        // On the channel after the track's RTP channel; a report that finds no room is simply lost. It
        // goes straight to the connection while nothing is queued (no send buffer memory for it).
        const uint16_t wLength = static_cast<uint16_t>(report.size());
        const uint8_t prefix[rtp::kInterleavedPrefixSize] = {0x24, static_cast<uint8_t>(iReportChannel + 1),
                                                             static_cast<uint8_t>(wLength >> 8),
                                                             static_cast<uint8_t>(wLength)};
        const void* pieces[2] = {prefix, report.data()};
        const int32_t lengths[2] = {static_cast<int32_t>(sizeof(prefix)),
                                    static_cast<int32_t>(report.size())};
        pChannel->WriteGathered(pieces, lengths, 2);
    };
    sendReport(CGuestMonitorChannel::kAudioTrack, false);
    sendReport(CGuestMonitorChannel::kVideoTrack, false);

    // The frame's packets, laid out once for all its guests; this guest's differ only in the
    // interleave channel and the sequence numbers.
    SSharedRTPFrame* pFrame = LayOutRTPFrame(bInterleaved, track, bVideo, iCodec, pData, iSize, dwTimestamp);
    if (pFrame == nullptr) return;
    const CRTPFramePackets& packets = pFrame->packets;
    const int32_t iCount = packets.Count();
    uint16_t wSequence = pChannel->GetSequence(iTrack);
    // Each block holds the 4-byte prefix and the 12-byte RTP header before its payload octets.
    constexpr int32_t kOverhead = rtp::kInterleavedPrefixSize + rtp::kHeaderSize;
    int32_t iPacketsSent = 0, iOctetsSent = 0;
    bool bWritten = true;
    if (!bInterleaved) {
        thread_local std::vector<uint8_t> datagram;
        for (int32_t i = 0; i < iCount; ++i) {
            const uint8_t* pRTP = packets.Data() + packets.Offset(i) + rtp::kInterleavedPrefixSize;
            datagram.assign(pRTP, pRTP + packets.Length(i) - rtp::kInterleavedPrefixSize);
            CRTPFramePackets::SetSequence(datagram.data(), wSequence++);
            sender->Send(datagram.data(), static_cast<int32_t>(datagram.size()), nullptr, 0);
            ++iPacketsSent;
            iOctetsSent += packets.Length(i) - kOverhead;
        }
    } else {
        // Each packet as two pieces: the guest's own first bytes and the rest of the shared layout.
        // In a dispatch of socket input both lie in the dispatch's memory and the packets are staged
        // (they leave with the guest's other output of the dispatch in one write); otherwise they are
        // written at once (or queued in the guest's send buffer).
        const uint64_t qwBatch = COutputGatheringScope::CurrentBatch();
        const uint8_t* pShared = packets.Data();
        uint8_t* pOwn = nullptr;
        if (qwBatch != 0) {
            if (const uint8_t* pCopy = BatchCopyOf(*pFrame, qwBatch)) {
                pOwn = CGuestBatchMemory::ForThisThread(qwBatch).Allocate(static_cast<int64_t>(iCount) *
                                                                          CRTPFramePackets::kGuestBytes);
                if (pOwn != nullptr) pShared = pCopy;
            }
        }
        const bool bStaged = pOwn != nullptr;
        thread_local std::vector<uint8_t> own;
        if (!bStaged) {
            own.resize(static_cast<size_t>(iCount) * CRTPFramePackets::kGuestBytes);
            pOwn = own.data();
        }
        constexpr int32_t kPacketsPerBlock = CGuestMonitorChannel::kMaxStagedPieces / 2;
        for (int32_t iFirst = 0; iFirst < iCount && bWritten; iFirst += kPacketsPerBlock) {
            const int32_t iPackets = std::min(kPacketsPerBlock, iCount - iFirst);
            const void* pieces[CGuestMonitorChannel::kMaxStagedPieces];
            int32_t lengths[CGuestMonitorChannel::kMaxStagedPieces];
            int32_t iOctets = 0;
            for (int32_t k = 0; k < iPackets; ++k) {
                const int32_t i = iFirst + k;
                const uint8_t* pBlock = pShared + packets.Offset(i);
                uint8_t* pGuest = pOwn + static_cast<size_t>(i) * CRTPFramePackets::kGuestBytes;
                CRTPFramePackets::WriteGuestBytes(pBlock, static_cast<uint8_t>(iInterleave), wSequence++,
                                                  pGuest);
                pieces[2 * k] = pGuest;
                lengths[2 * k] = CRTPFramePackets::kGuestBytes;
                pieces[2 * k + 1] = pBlock + CRTPFramePackets::kGuestBytes;
                lengths[2 * k + 1] = packets.Length(i) - CRTPFramePackets::kGuestBytes;
                iOctets += packets.Length(i) - kOverhead;
            }
            bWritten = bStaged ? pChannel->StageGathered(pieces, lengths, 2 * iPackets, bVideo)
                               : pChannel->WriteGathered(pieces, lengths, 2 * iPackets);
            if (!bWritten) break;
            iPacketsSent += iPackets;
            iOctetsSent += iOctets;
        }
        if (!bWritten && IsLogLevelEnabled(guestLogger(), kLogLevelNormal)) {
            CXMLLogMessage message(u"Cannot write RTP TCP block");
            message.AddParameter(u"Channel Type", GetChannelTypeName(static_cast<int32_t>(dwType)));
            message.AddParameter(u"Output", "Sending Buffer");
            message.AddParameter(u"Block size", packets.Size());
            message.AddParameter(u"Allocation errors", pChannel->GetReservationFailures());
            message.Log(guestLogger(), kLogLevelNormal);
        }
    }
    pChannel->SetSequence(iTrack, wSequence);
    rtcp.CountSent(iTrack, iPacketsSent, iOctetsSent);
    if (iPacketsSent > 0) sendReport(iTrack, true);
    // Drained as far as the conversation takes it now; the rest goes when its output drains. Staged
    // output leaves at the dispatch's end, and nothing is queued behind it.
    if (bInterleaved && !pChannel->HasStagedOutput()) pChannel->FlushSendBuffer();
    pChannel->CountSentData(iSize);
}
