// The distribution of a device stream's media packets to its guest viewers: frame assembly, the
// headers that must precede media, the wait for a decodable start, and the hand-over to the writer of
// each guest's protocol.
#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/MemBlock.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "media/FLVTags.h"
#include "media/GuestMonitorChannelsMap.h"
#include "media/MediaStream.h"
#include "media/RTPPacketizer.h"
#include "platform/Clock.h"
#include "records/BinaryPacketInfo.h"
#include "server/MessagingProtocolManagement.h"
#include "server/streaming/GuestMediaBlocks.h"
#include "server/streaming/GuestState.h"
#include "server/streaming/LiveViewers.h"

namespace {

constexpr uint32_t kFlagBeginsFrame = 0x01;
constexpr uint32_t kFlagEndsFrame = 0x02;
constexpr uint32_t kFlagKeyFrame = 0x08;
constexpr uint32_t kFlagParameterSet = 0x10;
constexpr int32_t kTargetKindGuest = 2;
constexpr int32_t kStartCodeLength = 4;

bool IsVideoType(uint32_t dwType) {
    return dwType == 1 || dwType == 3;
}
bool IsAudioType(uint32_t dwType) {
    return dwType == 2 || dwType == 4;
}

// The length of the start code a frame begins with: 4 (00 00 00 01), 3 (00 00 01, which encoders
// also put before an access unit's first unit), else 0.
int32_t LeadingStartCodeLength(const uint8_t* p, int32_t iSize) {
    if (iSize >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
    if (iSize >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
    return 0;
}

}  // namespace

void CMessagingProtocolManagement::FeedLiveViewers(CMediaStream* pStream, const SMediaPacketInfo& info,
                                                   const uint8_t* pFrame, int32_t iFrameSize) {
    if (!m_pLiveViewers || m_pLiveViewers->Size() == 0 || pFrame == nullptr || iFrameSize <= 0) return;
    SLiveMediaFrame frame;
    frame.m_llTimeUs = static_cast<int64_t>(info.m_qwTimestamp);
    frame.m_dwFlags = info.m_dwFlags;
    frame.m_pData = pFrame;
    frame.m_dwLength = static_cast<uint32_t>(iFrameSize);
    // The distribution noted the frame's composition offset on the stream just before.
    if (IsVideoType(info.m_dwMediaType)) frame.m_llCompositionUs = pStream->GetFrameComposition();
    thread_local CMemBlockPtr config;
    const uint32_t dwConfig = pStream->CopyElementaryStreamHeader(0, config);
    DistributeLiveFrame(pStream->GetKey(), frame, dwConfig > 0 ? config.GetData() : nullptr, dwConfig);
}

bool CMessagingProtocolManagement::DistributeGuestDeviceMedia(CMediaStream* pStream,
                                                              const SMediaPacketInfo& info,
                                                              SBinaryPacketFields* pPacket) {
    (void)pPacket;
    if (pStream == nullptr) return false;
    // Called with the stream's lock held: the targets are read without taking it again.
    SMediaStreamStatistics statistics;
    pStream->GetStatisticsUnlocked(statistics);
    DistributeGuestDeviceMedia(pStream, info, statistics.Targets);
    return true;
}

void CMessagingProtocolManagement::DistributeGuestDeviceMedia(
    CMediaStream* pStream, const SMediaPacketInfo& info, const std::vector<SMediaStreamTarget>& targets) {
    TRACE_FRAME("MPM::DGDM");
    const uint32_t dwType = info.m_dwMediaType;
    const bool bVideo = IsVideoType(dwType);
    if (pStream == nullptr || (!bVideo && !IsAudioType(dwType)) || !m_pGuests) return;
    if (info.m_pPayload == nullptr || info.m_dwPayloadLength == 0 || info.m_dwPayloadLength > 0x7FFFFFF)
        return;

    // 1. The whole frame: the packet itself, or the frame the stream's assembly completes with it.
    const uint32_t dwFlags = info.m_dwFlags;
    bool bWhole = (dwFlags & (kFlagBeginsFrame | kFlagEndsFrame)) == (kFlagBeginsFrame | kFlagEndsFrame);
    const uint8_t* pFrame = info.m_pPayload;
    int32_t iFrameSize = static_cast<int32_t>(info.m_dwPayloadLength);
    thread_local CMemBlockPtr assembled;
    if (!bWhole && pStream->AssemblePacket(info, assembled)) {
        pFrame = assembled.GetData();
        iFrameSize = static_cast<int32_t>(assembled.GetSize());
        bWhole = pFrame != nullptr && iFrameSize > 0;
    }
    if (dwFlags & kFlagBeginsFrame) pStream->SetFrameStartCount(pStream->GetFrameStartCount() + 1);
    // The frame's composition offset (presentation − decode time), from its picture order: once per
    // frame, at its first packet or at its assembly.
    const int64_t llComposition =
        bVideo ? pStream->NoteVideoComposition(info.m_pPayload, info.m_dwPayloadLength,
                                               (dwFlags & kFlagBeginsFrame) != 0, bWhole ? pFrame : nullptr,
                                               bWhole ? static_cast<uint32_t>(iFrameSize) : 0,
                                               static_cast<int64_t>(info.m_qwTimestamp))
               : 0;
    // The live RTMP and HTTP-FLV viewers take the same whole frame: the stream assembles it once.
    if (bWhole) FeedLiveViewers(pStream, info, pFrame, iFrameSize);

    // 2. The stream's reference and decodable start.
    bool bReferenceValid = false;
    pStream->GetReferenceTime(&bReferenceValid);

    // 3. The FLV-style body header that RTMP and HTTP-FLV put before the payload.
    uint8_t bodyHeader[9] = {0};
    int32_t iBodyHeaderLength = 0;
    int32_t iSkipped = 0;
    int32_t iBodySize = iFrameSize;
    uint8_t uchNALHeader = 0;
    bool bStartPoint = false;       // this packet carries the parameter sets
    bool bWholeStartPoint = false;  // the whole frame the framed guests get is a start point
    int32_t iRawAudioSize = 0;  // audio without AAC's framing (G.711 goes as it comes)
    if (bVideo) {
        const bool bHasStart = (dwFlags & kFlagBeginsFrame) || bWhole;
        const int32_t iCodeLength = bHasStart ? LeadingStartCodeLength(pFrame, iFrameSize) : kStartCodeLength;
        if (bHasStart && iFrameSize > iCodeLength && iCodeLength > 0) {
            uchNALHeader = pFrame[iCodeLength];
        } else if (!pStream->GetAssembledByte(kStartCodeLength, &uchNALHeader)) {
            return;
        }
        if ((dwFlags & kFlagParameterSet) && info.m_dwPayloadLength > 4) {
            pStream->SetDecodableStartSeen(true);
            bStartPoint = true;
        }
        // A frame that comes in pieces says it is a start point in its first piece only: the whole
        // frame its assembly completes is one when that piece was.
        if ((dwFlags & (kFlagBeginsFrame | kFlagEndsFrame)) == kFlagBeginsFrame)
            pStream->SetAssemblingStartPoint(bStartPoint);
        if (bWhole) {
            bWholeStartPoint =
                bStartPoint || ((dwFlags & kFlagBeginsFrame) == 0 && pStream->IsAssemblingStartPoint());
        }
        iSkipped = bHasStart ? iCodeLength : (iFrameSize >= kStartCodeLength ? kStartCodeLength : 0);
        const uint32_t dwNALLength = static_cast<uint32_t>(iFrameSize - iSkipped);
        // A start point is a key frame, whichever piece said so.
        bodyHeader[0] =
            ((dwFlags & kFlagKeyFrame) == 0 && !bWholeStartPoint && bReferenceValid) ? 0x27 : 0x17;
        bodyHeader[1] = 1;  // AVC NALU; the composition time (bytes 2-4) is each guest's
        bodyHeader[5] = static_cast<uint8_t>(dwNALLength >> 24);
        bodyHeader[6] = static_cast<uint8_t>(dwNALLength >> 16);
        bodyHeader[7] = static_cast<uint8_t>(dwNALLength >> 8);
        bodyHeader[8] = static_cast<uint8_t>(dwNALLength);
        iBodyHeaderLength = 9;
    } else {
        pStream->SetDecodableStartSeen(true);
        iRawAudioSize = iFrameSize;
        int32_t iHeader = 0, iFrameLength = 0;
        if (((dwFlags & kFlagBeginsFrame) || bWhole) &&
            rtp::ReadADTSHeader(pFrame, iFrameSize, &iHeader, &iFrameLength)) {
            if (iFrameLength < iFrameSize) iFrameSize = iFrameLength;
            iSkipped = iHeader;
        }
        bodyHeader[0] = 0xAF;
        bodyHeader[1] = 0x01;
        iBodyHeaderLength = 2;
    }
    iBodySize = iBodyHeaderLength + iFrameSize - iSkipped;
    const bool bDecodableSeen = pStream->IsDecodableStartSeen();
    const int64_t llTime = static_cast<int64_t>(info.m_qwTimestamp);

    // 4. Each guest of the list, all looked up under one hold of the guests' lock. A fragment that
    // neither completes a frame nor begins a decodable start concerns no guest: every protocol sends
    // whole frames only (the RTSP writer too), so the guests are not even looked up for it.
    ++GuestFrameNumber();
    if (!bWhole && !bStartPoint) return;
    CGuestMonitorChannelsMap* pGuestsMap = GetGuestMonitorChannelsMap();
    if (pGuestsMap == nullptr) return;
    std::vector<CStickyPtr<CGuestMonitorChannel>> guests;
    guests.reserve(targets.size());
    pGuestsMap->FindChannels(targets, kTargetKindGuest, guests);
    const int64_t llNowUs = platform::MonotonicMicroseconds();  // the packet's handling, for every guest
    for (const CStickyPtr<CGuestMonitorChannel>& channel : guests) {
        const int32_t iKind = channel->GetProtocolType();
        const bool bFramed =
            iKind == CGuestMonitorChannel::dkRTMP || iKind == CGuestMonitorChannel::dkHTTPFLV;
        // A start point is noted before the fragment test: parameter sets come in a frame's first
        // fragment, and the frame they begin reaches RTMP and HTTP-FLV guests only when assembled.
        if (bStartPoint) channel->SetFlag(CGuestMonitorChannel::gfStartPointSeen, true);
        if (bFramed && !bWhole) continue;
        if (channel->GetState() != CGuestMonitorChannel::gsPlaying && iKind != CGuestMonitorChannel::dkRTSP)
            continue;
        CMutualExclusionLock mediaLock(channel->GetMediaLock());
        if (iKind == CGuestMonitorChannel::dkRTSP) {
            WriteRTSPGuestMedia(channel.Get(), pStream, info, bWhole ? pFrame : info.m_pPayload,
                                bWhole ? iFrameSize : static_cast<int32_t>(info.m_dwPayloadLength), bWhole);
            continue;
        }
        if (!bFramed) continue;
        // A viewer more than a key-frame interval and a while behind resumes at this start point
        // (also when the frame came in pieces: the viewer gets it whole, here).
        if (bVideo && bWholeStartPoint && channel->GetState() == CGuestMonitorChannel::gsPlaying)
            channel->SkipBacklogAtStartPoint(llNowUs);
        // RTMP and HTTP-FLV: their headers once, then media from a decodable start on.
        if (!channel->HasFlag(CGuestMonitorChannel::gfRTMPPlayStartSent) ||
            !channel->HasFlag(CGuestMonitorChannel::gfMetadataSent)) {
            if (!SendGuestProtocolPreamble(channel.Get(), llTime)) continue;
        }
        // Each track's decoder configuration precedes its own media only: a device's audio
        // configuration is known from its first audio frame, and video that waited for it would lose
        // its first key frame (and with it everything up to the next one).
        if (channel->HasAudio() && !channel->HasFlag(CGuestMonitorChannel::gfAudioHeaderSent) &&
            SendGuestProtocolStreamHeader(channel.Get(), 2)) {
            channel->SetFlag(CGuestMonitorChannel::gfAudioHeaderSent, true);
        }
        if (channel->HasVideo() && !channel->HasFlag(CGuestMonitorChannel::gfVideoHeaderSent) &&
            SendGuestProtocolStreamHeader(channel.Get(), 1)) {
            channel->SetFlag(CGuestMonitorChannel::gfVideoHeaderSent, true);
        }
        if (!channel->HasFlag(bVideo ? CGuestMonitorChannel::gfVideoHeaderSent
                                     : CGuestMonitorChannel::gfAudioHeaderSent))
            continue;
        // Audio FLV cannot state goes to no RTMP or HTTP-FLV guest (their headers announced none); the
        // form of the guest's audio is decided by now (with its metadata or its HTTP-FLV answer).
        if (!bVideo && channel->GetFLVAudioFormat() <= 0) continue;
        if (!bDecodableSeen) {
            channel->FlushSendBuffer();
            continue;
        }
        // Video begins at a start point (for RTMP too: a player cannot decode the frames before it),
        // and after a lost frame waits for the next one.
        if (bVideo && !channel->HasFlag(CGuestMonitorChannel::gfStartPointSeen)) continue;
        if (!channel->AreClocksStarted()) channel->RestartClocks();
        int64_t llReference = 0;
        if (!channel->GetReferenceTime(&llReference)) {
            channel->SetReferenceTime(llTime);
            llReference = llTime;
        }
        if (llTime < llReference) continue;
        channel->NoteMediaActivity(llNowUs);
        // The composition time in the guest's milliseconds: its timestamp plus it is the presentation
        // time, rounded as the timestamps are.
        uint8_t guestHeader[9];
        std::memcpy(guestHeader, bodyHeader, sizeof(guestHeader));
        if (bVideo && llComposition > 0) {
            const int64_t llRelative = llTime - llReference;
            const int64_t llMs =
                std::clamp<int64_t>((llRelative + llComposition) / 1000 - llRelative / 1000, 0, 0x7FFFFF);
            guestHeader[2] = static_cast<uint8_t>(llMs >> 16);
            guestHeader[3] = static_cast<uint8_t>(llMs >> 8);
            guestHeader[4] = static_cast<uint8_t>(llMs);
        }
        const uint8_t* pBody = pFrame + iSkipped;
        int32_t iBodyLength = iFrameSize - iSkipped, iHeaderLength = iBodyHeaderLength;
        if (!bVideo && channel->GetFLVAudioFormat() != kFLVAudioAAC) {
            // G.711: one byte that states the format, then the samples.
            guestHeader[0] = static_cast<uint8_t>(channel->GetFLVAudioFormat());
            iHeaderLength = 1;
            pBody = pFrame;
            iBodyLength = iRawAudioSize;
        }
        WriteGuestProtocolMedia(channel.Get(), info, pBody, iBodyLength, guestHeader, iHeaderLength, llTime, bWhole);
        channel->CountSentData(iBodySize);
    }

    // 5. A whole frame moves the stream's reference.
    if (bWhole) pStream->SetReferenceTime(llTime);
}
