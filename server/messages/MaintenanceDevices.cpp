// Maintenance messages that act on the device channels: a device's own access level, its allowed
// features and its user, the search of devices by name; the exchange of the local feature list
// ("Send Features"), the end of a download the peer could not serve, and when "Node Attributes"
// runs the peer version check.
#include <string>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"
#include "recording/DownloadAgentsCollection.h"
#include "recording/FileDownloadAgent.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/MaintenanceMessage.h"
#include "server/MessagingProtocolManagement.h"
#include "server/channels/CaptureDeviceChannel.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "server/collections/CaptureDeviceHandlersVector.h"
#include "server/collections/MonitorHandlersVector.h"
#include "server/messages/MonitorSide.h"

namespace {

constexpr uint32_t kSendLevel = 4;
constexpr uint32_t kDownloadGivenUp = 3;  // final state of a download the peer refused
// The reader state in which a "Node Attributes" defers the version check (unless the conversation
// runs over a datagram packet stream).
constexpr int32_t kDeferVersionReadState = 2;

// Collects the ids of every local device.
class CLocalDeviceIds final : public IDeviceQueueTarget {
  public:
    bool AcceptsDevice(int32_t) override { return true; }
    void QueueDevice(int32_t iDeviceId) override { ids.push_back(iDeviceId); }
    std::vector<int32_t> ids;
};

// "No on-line device ..." / "Invalid context ..." of a "Device User" message, at level 2.
void LogDeviceUserRefusal(IXMLLogger* pLogger, const char16_t* wszText, const SMaintenanceMessage& message) {
    if (!IsLogLevelEnabled(pLogger, kLogLevelNormal)) return;
    CXMLLogMessage log(wszText);
    log.AddParameter(u"Device ID", message.DeviceID);
    log.AddParameter(u"User name", message.Name);
    log.Log(pLogger, kLogLevelNormal);
}

}  // namespace

void CMessagingProtocolManagement::HandleMaintenanceDeviceAccessLevel(CMessagingConnectionContext* pContext,
                                                                      const SMaintenanceMessage& message) {
    CCaptureDeviceChannelsMap* pMap = GetDeviceChannelsMap();
    CCaptureDeviceChannelsMap::ChannelRef channel;
    if (pMap == nullptr || pMap->FindDevice(message.DeviceID, channel) == nullptr) return;
    // Only a conversation that carries the device speaks for it.
    if (!channel->IsConnectedThrough(pContext)) return;
    channel->SetAccessLevel(message.DeviceAccessLevel);
    if (m_pMonitorHandlers)
        m_pMonitorHandlers->BroadcastDeviceAccessLevel(message.DeviceID, message.DeviceAccessLevel);
}

void CMessagingProtocolManagement::HandleMaintenanceAllowedFeatures(CMessagingConnectionContext* pContext,
                                                                    const SMaintenanceMessage& message) {
    CCaptureDeviceChannelsMap* pMap = GetDeviceChannelsMap();
    CCaptureDeviceChannelsMap::ChannelRef channel;
    if (pMap == nullptr || pMap->FindDevice(message.DeviceID, channel) == nullptr) return;
    // Features widen what the device's users may do: only the device's own conversation adds them.
    if (!channel->IsConnectedThrough(pContext)) return;
    for (int32_t feature : message.DeviceFeatures) channel->AddAllowedFeature(feature);
    pContext->SetDeviceFeatures(message.DeviceFeatures);
}

void CMessagingProtocolManagement::HandleMaintenanceFindDevices(CMessagingConnectionContext* pContext,
                                                                const SMaintenanceMessage& message) {
    CCaptureDeviceChannelsMap* pMap = GetDeviceChannelsMap();
    if (pMap == nullptr) return;
    pMap->QueueFoundDevicesToMonitor(pContext, message.Name, [this, pContext](int32_t iDeviceId) {
        return GetDeviceAccessLevel(iDeviceId, pContext);
    });
}

void CMessagingProtocolManagement::HandleMaintenanceDeviceUser(CMessagingConnectionContext* pContext,
                                                               const SMaintenanceMessage& message) {
    CCaptureDeviceChannelsMap* pMap = GetDeviceChannelsMap();
    CCaptureDeviceChannelsMap::ChannelRef channel;
    if (pMap == nullptr || pMap->FindDevice(message.DeviceID, channel) == nullptr) {
        LogDeviceUserRefusal(m_pLogger.Get(), u"No on-line device for device user message", message);
        return;
    }
    if (!channel->IsConnectedThrough(pContext)) {
        LogDeviceUserRefusal(m_pLogger.Get(), u"Invalid context for device user message", message);
        return;
    }
    channel->SetUserName(message.Name);
}

void CMessagingProtocolManagement::HandleMaintenanceSendFeatures(CMessagingConnectionContext* pContext) {
    if (m_pMonitorSide) {
        CStickyPtr<CConversationMonitorState> state =
            m_pMonitorSide->FindState(pContext->GetContextId(), true);
        if (state) {
            state->bFeaturesRequested.store(true);
            if (state->bSendFeaturesPending.load()) {
                std::vector<std::string> texts;
                if (BuildLocalFeatureMessages(&texts)) pContext->SendXMLTextMessages(texts, kSendLevel);
            }
        }
    }
    // "Ready" goes out on the second of the two events: this one or the version processed.
    if (pContext->MarkPeerFeaturesArrived()) SendReadyMessages(pContext);
}

void CMessagingProtocolManagement::HandleLocalDeviceRefusal(CMessagingConnectionContext* pContext,
                                                            const SMaintenanceMessage& message) {
    TRACE_FRAME("MPM::HLDR");
    // The refusal names no device: each local device this conversation introduced is introduced again
    // every reconnect period (one that is in already is only told its configuration again), so that
    // the refused one gets in once the server has room. Told once per conversation.
    bool bFirst = false;
    std::u16string wstrDevices;
    if (m_pDeviceHandlers) {
        for (int32_t iDeviceId : m_pDeviceHandlers->GetDeviceIds()) {
            if (iDeviceId <= 0) continue;
            bFirst = pContext->NoteDeviceRefused(static_cast<uint32_t>(iDeviceId)) || bFirst;
            if (!wstrDevices.empty()) wstrDevices += u" ";
            wstrDevices += UTF8ToWide(std::to_string(iDeviceId));
        }
    }
    const int32_t iLevel = bFirst ? kLogLevelFailure : kLogLevelDetail;
    if (!IsLogLevelEnabled(m_pLogger.Get(), iLevel)) return;
    CXMLLogMessage log(u"The server refused the device");
    log.AddParameter(u"Device ID", wstrDevices);
    log.AddParameter(u"Reason", message.Error);
    if (message.Error == kDevicePermissionsRefusalText) {
        log.AddParameter(u"Remedy",
                         u"the server's access file must list this device with its password, or accept "
                         u"unknown devices");
    }
    pContext->AddRemoteAddressParameter(log, true);
    log.AddParameter(
        u"Next attempts",
        u"every " + UTF8ToWide(std::to_string(CMessagingConnectionContext::kReconnectPeriods + 1)) + u" s");
    log.Log(m_pLogger.Get(), iLevel);
}

void CMessagingProtocolManagement::HandleMaintenanceFileRequestError(CMessagingConnectionContext* pContext,
                                                                     const SMaintenanceMessage& message) {
    CDownloadAgentsCollection* pDownloads = GetDownloadAgents();
    if (pDownloads == nullptr || message.ReceiveToken == 0) return;
    const uint32_t dwId = message.ReceiveToken;
    CStickyPtr<CFileDownloadAgent> agent = pDownloads->GetAgent(dwId);
    // A peer may end only the downloads it serves.
    if (!agent || agent->GetContextKey() != static_cast<const void*>(pContext)) return;
    CloseFileDownload(dwId, kDownloadGivenUp);
}

bool CMessagingProtocolManagement::TakePeerVersionCheckNow(CMessagingConnectionContext* pContext) {
    const bool bDatagramStream = pContext->HasPacketStream() && pContext->IsDatagramConversation();
    if (pContext->GetReadState() == kDeferVersionReadState && !bDatagramStream) return false;
    return pContext->TakePeerVersionCheck();
}

bool CMessagingProtocolManagement::BuildLocalFeatureMessages(std::vector<std::string>* pTexts) {
    TRACE_FRAME("MPM::BLFM");
    if (pTexts == nullptr || !m_pDeviceHandlers) return false;
    CLocalDeviceIds devices;
    m_pDeviceHandlers->QueueVisibleDevicesToMonitor(&devices);
    bool bBuilt = false;
    for (int32_t iDeviceId : devices.ids) {
        // A local device grants its remote users no feature beyond their access level.
        SMaintenanceMessage features;
        features.Type = kMaintenanceDeviceAllowedFeatures;
        features.DeviceID = iDeviceId;
        std::string text;
        if (!CreateXMLMessageString(features, &text) || text.empty()) continue;
        pTexts->push_back(std::move(text));
        bBuilt = true;
    }
    return bBuilt;
}

void CMessagingProtocolManagement::OfferLocalFeatures(CMessagingConnectionContext* pContext) {
    if (pContext == nullptr || !m_pMonitorSide) return;
    CStickyPtr<CConversationMonitorState> state = m_pMonitorSide->FindState(pContext->GetContextId(), true);
    if (!state) return;
    state->bSendFeaturesPending.store(true);
    if (!state->bFeaturesRequested.load()) return;  // they go with the peer's "Send Features"
    std::vector<std::string> texts;
    if (BuildLocalFeatureMessages(&texts)) pContext->SendXMLTextMessages(texts, kSendLevel);
}
