#include "server/collections/MonitorChannelsMap.h"

#include <climits>
#include <utility>

#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "network/OutputGathering.h"
#include "network/SharedBytes.h"
#include "server/collections/AccessLists.h"
#include "server/collections/AccessProfile.h"

namespace {

// The statuses of one device a thread keeps back during its output batch, for one map and send class,
// and the kept view of the device. One per thread, reused from batch to batch; registered with the
// batch (COutputGatheringScope::Defer) when it first keeps a status in it. Only its thread uses it.
class CPendingStatusFanOut : public IDeferredOutput {
  public:
    // Keeps the status; first sends what is kept when it belongs to another map, device or send class
    // or the text would pass the bound. False, with nothing kept, when the device's view cannot be kept
    // or no batch is open.
    bool Keep(CMonitorChannelsMap* pMap, IMonitoredDevice* pDevice, const void* pText, int32_t iLength,
              uint32_t dwSendClass) {
        const uint64_t qwBatch = COutputGatheringScope::CurrentBatch();
        if (qwBatch == 0) return false;
        const int32_t iDeviceId = pDevice->GetMonitoredDeviceId();
        if (!m_ends.empty() &&
            (m_pMap != pMap || m_iDeviceId != iDeviceId || m_dwSendClass != dwSendClass ||
             m_text.size() + static_cast<size_t>(iLength) > static_cast<size_t>(CMonitorChannelsMap::kMaxPendingStatusBytes)))
            Send();
        if (m_ends.empty()) {
            // The first status of the device keeps its view; the device is the same for the rest.
            if (pDevice->KeepMonitoredDevice(m_device) == nullptr) return false;
            m_pMap = pMap;
            m_iDeviceId = iDeviceId;
            m_dwSendClass = dwSendClass;
        }
        if (m_qwDeferredBatch != qwBatch) {
            if (!COutputGatheringScope::Defer(this)) {
                m_device = nullptr;
                m_pMap = nullptr;
                return false;
            }
            m_qwDeferredBatch = qwBatch;
        }
        m_text.append(static_cast<const char*>(pText), static_cast<size_t>(iLength));
        m_ends.push_back(static_cast<int32_t>(m_text.size()));
        return true;
    }

    // Sends what is kept through its map and forgets it.
    void Send() {
        if (m_ends.empty()) return;
        TRACE_FRAME("PSFO::S");
        // Taken out first: a send that comes back here finds nothing kept.
        CMonitorChannelsMap* pMap = m_pMap;
        CStickyPtr<IKeptMonitoredDevice> device = std::move(m_device);
        std::vector<int32_t> ends;
        ends.swap(m_ends);
        m_pMap = nullptr;
        // One contiguous copy for every monitor (one piece of each one's output); none when out of
        // memory, and then every monitor marks the device for its newest status.
        CStickyPtr<CSharedBytes> texts = MakeSticky<CSharedBytes>(m_text.data(), static_cast<int32_t>(m_text.size()));
        m_text.clear();  // keeps its room for the next batch
        pMap->SendStatusesToMonitors(texts.Get(), ends.data(), static_cast<int32_t>(ends.size()), device.Get(),
                                     m_dwSendClass);
    }

    // Forgets what is kept for `pMap`, unsent.
    void Drop(const CMonitorChannelsMap* pMap) {
        if (m_ends.empty() || m_pMap != pMap) return;
        m_ends.clear();
        m_text.clear();
        m_device = nullptr;
        m_pMap = nullptr;
    }

    // IDeferredOutput: the batch ends (or its dispatch handles something else); no longer registered.
    void SendDeferredOutput() override {
        m_qwDeferredBatch = 0;
        Send();
    }

  private:
    CMonitorChannelsMap* m_pMap = nullptr;
    CStickyPtr<IKeptMonitoredDevice> m_device;
    int32_t m_iDeviceId = 0;
    uint32_t m_dwSendClass = 0;
    std::string m_text;            // the statuses, one after another
    std::vector<int32_t> m_ends;   // where each status ends in m_text; empty: nothing kept
    uint64_t m_qwDeferredBatch = 0;  // the batch this is registered with; 0: none
};

thread_local CStickyPtr<CPendingStatusFanOut> t_pendingStatuses;

CPendingStatusFanOut* ThreadPendingStatuses() {
    if (!t_pendingStatuses) t_pendingStatuses = MakeSticky<CPendingStatusFanOut>();
    return t_pendingStatuses.Get();
}

}  // namespace

CMonitorChannelsMap::CMonitorChannelsMap(const CAccessLists& lists, const CAccessProfile& profile)
    : m_lists(lists), m_profile(profile) {}

CMonitorChannelsMap::~CMonitorChannelsMap() {
    if (t_pendingStatuses) t_pendingStatuses->Drop(this);
    LeaveAllMonitors();
}

int32_t CMonitorChannelsMap::AddMonitorChannel(CMonitorChannel* pChannel) {
    if (pChannel == nullptr) return 0;
    CMutualExclusionLock lock(m_mutex);
    const int32_t iMonitorId = ++m_iLastMonitorId;
    pChannel->SetMonitorId(iMonitorId);
    m_channels[iMonitorId] = pChannel;
    return iMonitorId;
}

CMonitorChannel* CMonitorChannelsMap::FindMonitorChannel(int32_t iMonitorId,
                                                         CStickyPtr<CMonitorChannel>& holder) const {
    CMutualExclusionLock lock(m_mutex);
    const auto it = m_channels.find(iMonitorId);
    holder = it == m_channels.end() ? nullptr : it->second.Get();
    return holder.Get();
}

bool CMonitorChannelsMap::LeaveMonitorChannel(int32_t iMonitorId, IMonitorChannelHost* pHost) {
    TRACE_FRAME("MCM::LMC");
    CStickyPtr<CMonitorChannel> channel;
    {
        CMutualExclusionLock lock(m_mutex);
        const auto it = m_channels.find(iMonitorId);
        if (it == m_channels.end()) return false;
        channel = std::move(it->second);
        m_channels.erase(it);
    }
    // The calls end through the manager's command path, which may look monitors up: not under the lock.
    channel->DisconnectAllDeviceCalls(pHost);
    channel->SetConnectionContext(nullptr);
    return true;
}

void CMonitorChannelsMap::LeaveAllMonitors() {
    std::map<int32_t, CStickyPtr<CMonitorChannel>> channels;
    CMutualExclusionLock lock(m_mutex);
    channels.swap(m_channels);
    lock.Unlock();  // the channels are released outside the lock
}

int32_t CMonitorChannelsMap::GetCount() const {
    CMutualExclusionLock lock(m_mutex);
    return static_cast<int32_t>(m_channels.size());
}

CMonitorChannelsVector CMonitorChannelsMap::GetSnapshot() const {
    CMonitorChannelsVector snapshot;
    CMutualExclusionLock lock(m_mutex);
    snapshot.reserve(m_channels.size());
    for (const auto& [iMonitorId, channel] : m_channels) snapshot.push_back(channel);
    return snapshot;
}

std::vector<CMonitorChannelsMap::SChosenMonitor> CMonitorChannelsMap::SelectMonitorsOfDevice(
    IMonitoredDevice* pDevice) const {
    const int32_t iDeviceId = pDevice != nullptr ? pDevice->GetMonitoredDeviceId() : 0;
    std::vector<SChosenMonitor> chosen;
    CMutualExclusionLock lock(m_mutex);
    chosen.reserve(m_channels.size());
    for (const auto& [iMonitorId, channel] : m_channels) {
        CStickyPtr<IMonitorConversation> conversation;
        int32_t iLevel = kAccessForbidden;
        if (channel->GetConversationAndDeviceAccess(iDeviceId, m_lists, m_profile, conversation, iLevel) == nullptr)
            continue;
        if (pDevice != nullptr && pDevice->IsConnectedThrough(conversation.Get())) continue;
        if (!conversation->IsRelayEnabled()) continue;
        if (iDeviceId != 0) {
            if (!conversation->IsMonitorMessageReady() || conversation->IsDirectConnectionMode())
                continue;
            if (!IsAccessLevelAtLeast(iLevel, kSendSelectionLevel)) continue;
            // A monitor not yet told about the device is sent the whole device, which carries this news.
            if (conversation->QueueDeviceToSend(static_cast<uint32_t>(iDeviceId)) != 0) continue;
        }
        chosen.push_back({channel, std::move(conversation)});
    }
    return chosen;
}

int32_t CMonitorChannelsMap::SendMessageToMonitors(const void* pText, int32_t iLength,
                                                   IMonitoredDevice* pDevice, uint32_t dwSendClass) {
    TRACE_FRAME("MCM::SMTM");
    SendPendingStatuses();
    int32_t iCount = 0;
    for (const SChosenMonitor& monitor : SelectMonitorsOfDevice(pDevice))
        if (monitor.conversation->SendMessageByFormat(pText, iLength, dwSendClass)) ++iCount;
    return iCount;
}

int32_t CMonitorChannelsMap::SendStatusToMonitors(const void* pText, int32_t iLength, IMonitoredDevice* pDevice,
                                                  uint32_t dwSendClass, int32_t* piParked) {
    TRACE_FRAME("MCM::SSTM");
    if (piParked != nullptr) *piParked = 0;
    if (pDevice == nullptr) return 0;
    if (iLength > 0 && iLength < kMaxPendingStatusBytes && COutputGatheringScope::CurrentBatch() != 0 &&
        ThreadPendingStatuses()->Keep(this, pDevice, pText, iLength, dwSendClass))
        return 0;
    SendPendingStatuses();
    const int32_t iDeviceId = pDevice->GetMonitoredDeviceId();
    int32_t iCount = 0;
    const std::vector<SChosenMonitor> chosen = SelectMonitorsOfDevice(pDevice);
    // The text is made once for several monitors, and each conversation that can queues it without
    // a copy of its own; one monitor takes the copy into its queue at once.
    CStickyPtr<CSharedBytes> shared;
    if (chosen.size() > 1) {
        shared = MakeSticky<CSharedBytes>(pText, iLength);
        if (shared->GetLength() != iLength) shared = nullptr;  // no memory: every monitor copies
    }
    for (const SChosenMonitor& monitor : chosen) {
        if (monitor.channel->SendStatusToMonitor(iDeviceId, monitor.conversation.Get(), pText, iLength,
                                                 dwSendClass, shared.Get()))
            ++iCount;
        else if (piParked != nullptr)
            ++*piParked;
    }
    return iCount;
}

int32_t CMonitorChannelsMap::SendStatusesToMonitors(ISharedBytes* pTexts, const int32_t* piEnds, int32_t iCount,
                                                    IMonitoredDevice* pDevice, uint32_t dwSendClass) {
    TRACE_FRAME("MCM::SSSTM");
    if (pDevice == nullptr || iCount < 1 || piEnds == nullptr) return 0;
    const int32_t iDeviceId = pDevice->GetMonitoredDeviceId();
    // Texts that could not be made (no memory) count as refused: each selected monitor marks the
    // device and gets its newest status later.
    if (pTexts != nullptr && pTexts->GetLength() != piEnds[iCount - 1]) pTexts = nullptr;
    int32_t iTook = 0;
    for (const SChosenMonitor& monitor : SelectMonitorsOfDevice(pDevice))
        if (monitor.channel->SendStatusesToMonitor(iDeviceId, monitor.conversation.Get(), pTexts, piEnds, iCount,
                                                   dwSendClass))
            ++iTook;
    return iTook;
}

void CMonitorChannelsMap::SendPendingStatuses() {
    if (t_pendingStatuses) t_pendingStatuses->Send();
}

bool CMonitorChannelsMap::ResendParkedStatuses(const std::function<bool(int32_t, std::string&)>& buildStatus,
                                               uint32_t dwSendClass, IXMLLogger* pLogger) {
    TRACE_FRAME("MCM::RPS");
    SendPendingStatuses();  // nothing overtakes the statuses this thread keeps back
    bool bWaiting = false;
    for (const CStickyPtr<CMonitorChannel>& channel : GetSnapshot()) {
        const std::vector<int32_t> ids = channel->TakeParkedStatuses();
        std::vector<int32_t> left;
        bool bRefused = false;
        for (int32_t iDeviceId : ids) {
            if (bRefused) {
                left.push_back(iDeviceId);
                continue;
            }
            // A device gone or no longer visible to the monitor has nothing to send.
            std::string text;
            if (!channel->IsDeviceAccessAllowed(iDeviceId, m_lists, m_profile, kSendSelectionLevel) ||
                !buildStatus(iDeviceId, text) || text.empty() || text.size() > static_cast<size_t>(INT32_MAX))
                continue;
            if (!channel->SendMessageToMonitor(text.data(), static_cast<int32_t>(text.size()), dwSendClass)) {
                bRefused = true;
                left.push_back(iDeviceId);
            }
        }
        if (!left.empty()) {
            channel->ReturnParkedStatuses(left);
            bWaiting = true;
            continue;
        }
        uint32_t dwReplaced = 0;
        uint32_t dwParked = 0;
        if (channel->TakeFinishedParkingEpisode(dwReplaced, dwParked) && IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
            CXMLLogMessage message(u"Device statuses replaced while the monitor's queue was full");
            message.AddParameter(u"Monitor ID", channel->GetMonitorId());
            message.AddParameter(u"Devices", dwParked);
            message.AddParameter(u"Replaced", dwReplaced);
            message.Log(pLogger, kLogLevelNormal);
        }
    }
    return bWaiting;
}

int32_t CMonitorChannelsMap::SendMessageToMonitors(const void* pText, int32_t iLength, int32_t iDeviceId,
                                                   uint32_t dwSendClass) {
    TRACE_FRAME("MCM::SMTM2");
    SendPendingStatuses();
    CMonitorChannelsVector snapshot;
    {
        CMutualExclusionLock lock(m_mutex);
        for (const auto& [iMonitorId, channel] : m_channels) {
            CStickyPtr<IMonitorConversation> conversation;
            if (channel->GetConnectionContext(conversation) == nullptr || !conversation->IsRelayEnabled())
                continue;
            if (iDeviceId != 0 && conversation->IsServerSide()) {
                if (!conversation->IsMonitorMessageReady() || conversation->IsDirectConnectionMode())
                    continue;
                if (!channel->IsDeviceAccessAllowed(iDeviceId, m_lists, m_profile, kSendSelectionLevel))
                    continue;
                if (conversation->QueueDeviceToSend(static_cast<uint32_t>(iDeviceId)) != 0) continue;
            }
            snapshot.push_back(channel);
        }
    }
    int32_t iCount = 0;
    for (const CStickyPtr<CMonitorChannel>& channel : snapshot)
        if (channel->SendMessageToMonitor(pText, iLength, dwSendClass)) ++iCount;
    return iCount;
}

int32_t CMonitorChannelsMap::SendDevicePacketToMonitors(SBinaryPacketFields* pPacket,
                                                        IMonitoredDevice* pDevice, int32_t iPermission) {
    TRACE_FRAME("MCM::SDPTM");
    SendPendingStatuses();
    if (pPacket == nullptr) return 0;
    const int32_t iDeviceId = pDevice != nullptr ? pDevice->GetMonitoredDeviceId() : 0;
    const int32_t iRequired = GetCommandAccessLevel(iPermission);
    CMonitorChannelsVector snapshot;
    {
        CMutualExclusionLock lock(m_mutex);
        for (const auto& [iMonitorId, channel] : m_channels) {
            if (pDevice != nullptr && channel->SharesConnectionWithDevice(pDevice)) continue;
            CStickyPtr<IMonitorConversation> conversation;
            if (channel->GetConnectionContext(conversation) == nullptr || !conversation->IsRelayEnabled() ||
                !conversation->CanSendFileData() || conversation->IsDirectConnectionMode())
                continue;
            if (channel->IsDeviceAccessAllowed(iDeviceId, m_lists, m_profile, iRequired))
                snapshot.push_back(channel);
        }
    }
    for (const CStickyPtr<CMonitorChannel>& channel : snapshot) channel->SendDevicePacketToMonitor(pPacket);
    return static_cast<int32_t>(snapshot.size());
}

int32_t CMonitorChannelsMap::SendCaptureDeviceToMonitors(IMonitoredDevice* pDevice) {
    TRACE_FRAME("MCM::SCDTM");
    SendPendingStatuses();
    if (pDevice == nullptr) return 0;
    const int32_t iDeviceId = pDevice->GetMonitoredDeviceId();
    int32_t iCount = 0;
    CMutualExclusionLock lock(m_mutex);
    for (const auto& [iMonitorId, channel] : m_channels) {
        if (channel->SharesConnectionWithDevice(pDevice)) continue;
        CStickyPtr<IMonitorConversation> conversation;
        if (channel->GetConnectionContext(conversation) == nullptr || !conversation->IsRelayEnabled() ||
            !conversation->CanSendFileData() || conversation->IsDirectConnectionMode())
            continue;
        if (!channel->IsDeviceAccessAllowed(iDeviceId, m_lists, m_profile, kSendSelectionLevel)) continue;
        conversation->QueueDeviceToSend(static_cast<uint32_t>(iDeviceId));
        ++iCount;
    }
    return iCount;
}

void CMonitorChannelsMap::ConnectMonitorsPeersWithDevice(IMonitoredDevice* pDevice,
                                                         IMonitorChannelHost* pHost) {
    TRACE_FRAME("MCM::CMPWD");
    SendPendingStatuses();
    if (pDevice == nullptr || pHost == nullptr || GetCount() == 0) return;
    CStickyPtr<IMonitorConversation> deviceConversation;
    if (pDevice->GetDefaultConversation(deviceConversation) == nullptr) return;
    std::vector<CStickyPtr<IMonitorConversation>> monitors;
    {
        CMutualExclusionLock lock(m_mutex);
        for (const auto& [iMonitorId, channel] : m_channels) {
            CStickyPtr<IMonitorConversation> conversation;
            if (channel->GetConnectionContext(conversation) != nullptr &&
                conversation->IsDirectConnectionMode())
                monitors.push_back(conversation);
        }
    }
    for (const CStickyPtr<IMonitorConversation>& monitor : monitors)
        pHost->ConnectPeers(deviceConversation.Get(), monitor.Get());
}
