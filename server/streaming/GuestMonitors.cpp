// The manager's guest viewers: creation from a stream name, the map, the conversations' guests and
// their end.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "media/GuestMonitorChannelsMap.h"
#include "records/CaptureDeviceStatus.h"
#include "server/MessagingProtocolManagement.h"
#include "platform/Clock.h"
#include "server/streaming/GuestMediaBlocks.h"
#include "server/streaming/GuestState.h"
#include "server/streaming/StreamTargets.h"

namespace {

constexpr int32_t kGuestAccessLevel = 5;  // "Passive": watching and hearing

// The number that a stream-name part holds: digits only, 1 to 9 of them; -1 otherwise.
int32_t PartNumber(const std::string& part) {
    if (part.empty() || part.size() > 9) return -1;
    int32_t value = 0;
    for (char c : part) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

bool ParseGuestStreamName(const std::string& strName, SGuestStreamName* pName) {
    if (pName == nullptr || strName.empty() || strName.size() > 200) return false;
    *pName = SGuestStreamName();
    std::vector<std::string> parts;
    size_t begin = 0;
    for (;;) {
        const size_t end = strName.find('_', begin);
        parts.push_back(strName.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        const bool bHasNext = i + 1 < parts.size();
        if (part == "device" || part == "camera" || part == "mic") {
            const int32_t iNumber = bHasNext ? PartNumber(parts[i + 1]) : -1;
            if (iNumber < 0) return false;
            if (part == "device") {
                pName->iDeviceId = iNumber;
            } else if (iNumber < 1) {
                return false;  // channel numbers count from 1
            } else if (part == "camera") {
                pName->iVideoIndex = iNumber - 1;
            } else {
                pName->iAudioIndex = iNumber - 1;
            }
            ++i;
        } else if (part == "tcp") {
            pName->iTransport = CGuestMonitorChannel::gtConnection;
        } else if (part == "udp") {
            pName->iTransport = CGuestMonitorChannel::gtUDP;
        } else if (part == "no" && bHasNext && parts[i + 1] == "multicast") {
            pName->bMulticastAllowed = false;
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

void CMessagingProtocolManagement::SGuestStateDeleter::operator()(SGuestState* pState) const {
    delete pState;
}

void CMessagingProtocolManagement::InitializeGuestMonitors() {
    m_pGuests.reset(new SGuestState());
    m_pGuests->pMap = std::make_unique<CGuestMonitorChannelsMap>();
}

void CMessagingProtocolManagement::StartGuestHousekeeping(int64_t llDelayUs) {
    if (!m_pGuests || !m_pScheduler || m_pGuests->bHousekeepingQueued.exchange(true)) return;
    m_pScheduler->Schedule(llDelayUs, "guest housekeeping", nullptr,
                           &CMessagingProtocolManagement::GuestHousekeepingTask, nullptr,
                           reinterpret_cast<uintptr_t>(this), 0);
}

void CMessagingProtocolManagement::GuestHousekeepingTask(IScheduler* pScheduler, uintptr_t context1,
                                                         uintptr_t context2, bool* pbReschedule) {
    (void)pScheduler;
    (void)context2;
    (void)pbReschedule;  // the next run is queued anew, at the time this one finds
    auto* pManager = reinterpret_cast<CMessagingProtocolManagement*>(context1);
    if (pManager->IsReleased() || !pManager->m_pGuests) return;  // not queued again: the manager is going
    const int64_t llNowUs = platform::MonotonicMicroseconds();
    int64_t llNextUs = INT64_MAX;
    pManager->DrainIdleGuests(llNowUs, &llNextUs);
    const int64_t llDelayUs =
        llNextUs == INT64_MAX
            ? kGuestPendingIdleUs
            : std::clamp(llNextUs - llNowUs, kGuestHousekeepingMinDelayUs, kGuestPendingIdleUs);
    // Again while guests exist; with none, the program at rest is not woken for it, and the next guest
    // starts it. Cleared before the map is read: a guest added meanwhile either is seen here or, finding
    // the mark cleared, starts a run itself (one run is queued either way).
    SGuestState& guests = *pManager->m_pGuests;
    guests.bHousekeepingQueued.store(false);
    if (guests.pMap->GetCount() > 0) pManager->StartGuestHousekeeping(llDelayUs);
}

int32_t CMessagingProtocolManagement::DrainIdleGuests(int64_t llNowUs, int64_t* pllNextCheckUs) {
    TRACE_FRAME("MPM::DIG");
    if (pllNextCheckUs) *pllNextCheckUs = INT64_MAX;
    if (!m_pGuests) return 0;
    int32_t iMoved = 0;
    int64_t llNextUs = INT64_MAX;
    for (const CStickyPtr<CGuestMonitorChannel>& guest : m_pGuests->pMap->GetChannels(nullptr)) {
        if (guest->GetPendingCount() == 0) continue;
        const int64_t llIdleAtUs = guest->GetLastMediaActivity() + kGuestPendingIdleUs;
        if (llNowUs < llIdleAtUs) {
            llNextUs = std::min(llNextUs, llIdleAtUs);
            continue;
        }
        CMutualExclusionLock mediaLock(guest->GetMediaLock());
        iMoved += MoveGuestPendingBlocks(guest.Get(), m_pLogger.Get());
        guest->FlushSendBuffer();
        if (guest->GetPendingCount() > 0) llNextUs = std::min(llNextUs, llNowUs + kGuestHousekeepingPeriodUs);
    }
    if (pllNextCheckUs) *pllNextCheckUs = llNextUs;
    return iMoved;
}

void CMessagingProtocolManagement::ReleaseGuestMonitors() {
    if (!m_pGuests) return;
    if (m_pScheduler)
        m_pScheduler->RemoveTaskWithContexts(nullptr, &CMessagingProtocolManagement::GuestHousekeepingTask,
                                             reinterpret_cast<uintptr_t>(this), 0);
    std::vector<CStickyPtr<CGuestMonitorChannel>> guests = m_pGuests->pMap->GetChannels(nullptr);
    for (const CStickyPtr<CGuestMonitorChannel>& guest : guests) {
        SendStreamCommandToDevice(nullptr, guest.Get(), false);
        guest->SetConnectionContext(nullptr);
    }
    m_pGuests->pMap->ReleaseAllChannels();
    {
        CMutualExclusionLock lock(m_pGuests->mutex);
        m_pGuests->conversationGuests.clear();
        m_pGuests->conversationRequests.clear();
    }
}

CGuestMonitorChannelsMap* CMessagingProtocolManagement::GetGuestMonitorChannelsMap() const {
    return m_pGuests ? m_pGuests->pMap.get() : nullptr;
}

CGuestMonitorChannel* CMessagingProtocolManagement::FindGuestMonitorChannel(
    int32_t iId, CStickyPtr<CGuestMonitorChannel>& holder) {
    CGuestMonitorChannelsMap* pMap = GetGuestMonitorChannelsMap();
    if (pMap == nullptr || iId <= 0) {
        holder = nullptr;
        return nullptr;
    }
    return pMap->FindChannel(iId, holder);
}

int32_t CMessagingProtocolManagement::GetConversationGuestId(CMessagingConnectionContext* pContext) {
    if (!m_pGuests || pContext == nullptr) return 0;
    CMutualExclusionLock lock(m_pGuests->mutex);
    const auto it = m_pGuests->conversationGuests.find(pContext->GetContextId());
    return it == m_pGuests->conversationGuests.end() ? 0 : it->second;
}

int32_t CMessagingProtocolManagement::AddGuestMonitor(CMessagingConnectionContext* pContext,
                                                      const std::string& strName, int32_t* piVideoIndex,
                                                      int32_t* piAudioIndex,
                                                      CStickyPtr<CGuestMonitorChannel>& channel) {
    TRACE_FRAME("MPM::AGM");
    channel = nullptr;
    SGuestStreamName name;
    if (pContext == nullptr || !m_pGuests || !ParseGuestStreamName(strName, &name) || name.iDeviceId <= 0 ||
        (name.iVideoIndex < 0 && name.iAudioIndex < 0)) {
        return agNotFound;
    }
    if (!pContext->CanUserAccessDevice(static_cast<uint32_t>(name.iDeviceId), kGuestAccessLevel)) {
        return agNotAuthorised;
    }
    if (!IsDeviceKnown(name.iDeviceId)) return agNotFound;
    CCaptureDeviceStatus status;
    if (GetLastDeviceStatus(name.iDeviceId, &status) &&
        (name.iVideoIndex >= static_cast<int32_t>(status.VideoChannels.size()) ||
         name.iAudioIndex >= static_cast<int32_t>(status.AudioChannels.size()))) {
        return agNotFound;
    }
    CStickyPtr<CGuestMonitorChannel> guest =
        MakeSticky<CGuestMonitorChannel>(name.iDeviceId, name.iVideoIndex, name.iAudioIndex);
    guest->SetMulticastAllowed(name.bMulticastAllowed);
    if (name.iTransport != CGuestMonitorChannel::gtNone) guest->SetTransport(name.iTransport);
    guest->SetLogger(m_pLogger.Get());
    guest->SetStreamName(strName);
    guest->SetConnectionContext(pContext);
    const int32_t iId = AddGuestMonitorChannel(guest.Get());
    {
        CMutualExclusionLock lock(m_pGuests->mutex);
        const uint32_t dwContext = pContext->GetContextId();
        const auto it = m_pGuests->conversationGuests.find(dwContext);
        if (it != m_pGuests->conversationGuests.end() && it->second != iId) {
            // A second DESCRIBE on one conversation replaces its guest; the older one leaves.
            m_pGuests->replacedGuests.push_back(it->second);
        }
        m_pGuests->conversationGuests[dwContext] = iId;
    }
    pContext->SetRTSPSession(iId);
    pContext->SetOutputStreamBuffer(guest->GetSendBuffer());
    if (piVideoIndex) *piVideoIndex = name.iVideoIndex;
    if (piAudioIndex) *piAudioIndex = name.iAudioIndex;
    channel = guest;
    // Guests replaced on their conversation stop receiving media.
    std::vector<int32_t> replaced;
    {
        CMutualExclusionLock lock(m_pGuests->mutex);
        replaced.swap(m_pGuests->replacedGuests);
    }
    for (int32_t iOld : replaced) {
        CStickyPtr<CGuestMonitorChannel> old;
        if (FindGuestMonitorChannel(iOld, old)) {
            SendStreamCommandToDevice(pContext, old.Get(), false);
            old->SetConnectionContext(nullptr);
            m_pGuests->pMap->RemoveChannel(iOld);
        }
    }
    return agCreated;
}

int32_t CMessagingProtocolManagement::AddGuestMonitorChannel(CGuestMonitorChannel* pChannel) {
    TRACE_FRAME("MPM::AGMC");
    CGuestMonitorChannelsMap* pMap = GetGuestMonitorChannelsMap();
    if (pChannel == nullptr || pMap == nullptr) return 0;
    pChannel->SetState(CGuestMonitorChannel::gsSetUp);
    const int32_t iDeviceId = pChannel->GetDeviceId();
    const bool bLog = IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal);
    CCaptureDeviceStatus status;
    if (GetLastDeviceStatus(iDeviceId, &status)) {
        if (pChannel->HasVideo()) {
            const int32_t iRate = status.GetVideoFrameRate(pChannel->GetVideoIndex(), 0);
            if (iRate < 1 && bLog) {
                CXMLLogMessage message(u"Invalid video frame rate when adding guest monitor channel");
                message.AddParameter(u"Device ID", iDeviceId);
                message.AddParameter(u"Frame rate", iRate);
                message.Log(m_pLogger.Get(), kLogLevelNormal);
            }
            pChannel->SetVideoFrameRate(iRate);
        }
        if (pChannel->HasAudio()) {
            const int32_t iRate = status.GetAudioSampleRate(pChannel->GetAudioIndex());
            if (iRate < 1 && bLog) {
                CXMLLogMessage message(u"Invalid audio sample rate when adding guest monitor channel");
                message.AddParameter(u"Device ID", iDeviceId);
                message.AddParameter(u"Sample rate", iRate);
                message.Log(m_pLogger.Get(), kLogLevelNormal);
            }
            pChannel->SetAudioSampleRate(iRate);
            const int32_t iChannels = status.GetAudioNumberOfChannels(pChannel->GetAudioIndex());
            if (iChannels > 0) pChannel->SetAudioChannels(iChannels);
        }
    } else if (bLog) {
        CXMLLogMessage message(u"No device status when adding guest monitor channel");
        message.AddParameter(u"Device ID", iDeviceId);
        message.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    const int32_t iId = pMap->AddChannel(pChannel);
    if (iId > 0) StartGuestHousekeeping();
    return iId;
}

void CMessagingProtocolManagement::ReleaseConversationGuests(CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::RCG");
    if (!m_pGuests || pContext == nullptr) return;
    {
        CMutualExclusionLock lock(m_pGuests->mutex);
        m_pGuests->conversationGuests.erase(pContext->GetContextId());
    }
    for (const CStickyPtr<CGuestMonitorChannel>& guest : m_pGuests->pMap->GetChannels(pContext)) {
        SendStreamCommandToDevice(pContext, guest.Get(), false);
        guest->SetState(CGuestMonitorChannel::gsSetUp);
        guest->ClearConnectionContext(pContext);
        m_pGuests->pMap->RemoveChannel(guest->GetId());
    }
    pContext->SetOutputStreamBuffer(nullptr);
}

void CMessagingProtocolManagement::ReleaseGuestMonitorChannel(CGuestMonitorChannel* pChannel) {
    TRACE_FRAME("MPM::RGMC");
    if (!m_pGuests || pChannel == nullptr || pChannel->GetId() <= 0) return;
    SendStreamCommandToDevice(nullptr, pChannel, false);
    pChannel->SetState(CGuestMonitorChannel::gsSetUp);
    m_pGuests->pMap->RemoveChannel(pChannel->GetId());
}

void CMessagingProtocolManagement::EndConversationGuests(CMessagingConnectionContext* pContext) {
    if (!m_pGuests || pContext == nullptr) return;
    ReleaseConversationGuests(pContext);
    CMutualExclusionLock lock(m_pGuests->mutex);
    m_pGuests->conversationRequests.erase(pContext->GetContextId());
}

void CMessagingProtocolManagement::FlushConversationGuests(CMessagingConnectionContext* pContext) {
    if (!m_pGuests || pContext == nullptr) return;
    const int32_t iId = GetConversationGuestId(pContext);
    CStickyPtr<CGuestMonitorChannel> guest;
    if (iId > 0 && FindGuestMonitorChannel(iId, guest)) guest->FlushSendBuffer();
}

int32_t CMessagingProtocolManagement::WriteSharedOutput(CMessagingConnectionContext* pContext, const void* pData,
                                                       int32_t iLength) {
    TRACE_FRAME("MPM::WSO");
    // A player's conversation shares its output with its guest's media: the RTSP answers, the RTMP
    // control messages and command results, and whatever else the conversation sends go into the
    // guest's send buffer as whole blocks, written under the media lock like every media block, so
    // that none lands inside a block the connection has taken only in part and none races the
    // buffer's bookkeeping. Of the client streams to outside servers (conversations this side opened),
    // the RTSP ones share their output likewise: their requests (ANNOUNCE, SETUP, RECORD, keep-alives)
    // go behind the interleaved RTP queued before them. The others keep their own path. Lock order: the
    // caller's conversation lock (when held), the guests' mutex and the map's lock one after the other,
    // the client streams' lock alone (or under the media lock, as the distribution's ANNOUNCE takes
    // it), then the media lock, the flush lock and the conversation's send lock, as the distribution
    // takes them; nothing here calls out to another object under the media lock but the guest's own
    // buffer and the conversation's connection.
    if (pContext == nullptr || !m_pGuests) return soNotShared;
    CStickyPtr<CGuestMonitorChannel> guest;
    if (FindConversationGuest(pContext, guest) == nullptr || guest->PeekConnectionContext() != pContext)
        return soNotShared;
    if (!pContext->IsServerSide() &&
        (guest->GetProtocolType() != CGuestMonitorChannel::dkRTSP || !IsRTSPClientStreamGuest(guest.Get())))
        return soNotShared;
    CMutualExclusionLock mediaLock(guest->GetMediaLock());
    // Straight to the connection while nothing is queued (the send buffer then takes no memory for an
    // answer), else queued behind the blocks before it.
    const void* pieces[1] = {pData};
    const int32_t lengths[1] = {iLength};
    const bool bWritten = guest->WriteGathered(pieces, lengths, 1);
    guest->FlushSendBuffer();
    return bWritten ? soWritten : soRefused;
}

bool CMessagingProtocolManagement::SendStreamCommandToDevice(CMessagingConnectionContext* pContext,
                                                             CGuestMonitorChannel* pChannel, bool bStart) {
    TRACE_FRAME("MPM::SSCTD");
    (void)pContext;
    if (pChannel == nullptr || pChannel->GetId() <= 0) return false;
    const std::string strId = std::to_string(pChannel->GetId());
    return ChangeViewerStreams(
        this, SViewerStreams{pChannel->GetDeviceId(), pChannel->GetVideoIndex(), pChannel->GetAudioIndex()},
        SMediaStreamTarget{2, pChannel->GetId()}, bStart, std::u16string(strId.begin(), strId.end()));
}

CGuestMonitorChannel* CMessagingProtocolManagement::FindConversationGuest(
    CMessagingConnectionContext* pContext, CStickyPtr<CGuestMonitorChannel>& holder) {
    return FindGuestMonitorChannel(GetConversationGuestId(pContext), holder);
}

int32_t CMessagingProtocolManagement::AddRTMPGuest(CMessagingConnectionContext* pContext,
                                                   const std::string& strName,
                                                   CStickyPtr<CGuestMonitorChannel>& guest) {
    TRACE_FRAME("MPM::ARG");
    // Stream names are matched without regard to case, as the RTSP and HTTP paths are.
    std::string strLower = strName;
    for (char& c : strLower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const int32_t iResult = AddGuestMonitor(pContext, strLower, nullptr, nullptr, guest);
    if (iResult != agCreated || !guest) {
        guest = nullptr;
        return iResult == agCreated ? agNotFound : iResult;
    }
    guest->SetProtocolType(CGuestMonitorChannel::dkRTMP);
    return agCreated;
}

void CMessagingProtocolManagement::SetGuestStreaming(CMessagingConnectionContext* pContext,
                                                     CGuestMonitorChannel* pChannel, bool bStart) {
    if (pChannel == nullptr) return;
    // Only a change joins or leaves: a second play, or a stop after a pause, changes nothing.
    if (pChannel->ExchangeFlag(CGuestMonitorChannel::gfStreamsJoined, bStart) == bStart) return;
    SendStreamCommandToDevice(pContext, pChannel, bStart);
}
