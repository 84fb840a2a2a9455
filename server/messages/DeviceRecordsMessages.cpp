// Device configuration, status, status extension and rules messages of remote capture devices.
#include <string>

#include "connection/MessageBuffer.h"
#include "connection/MessagingConnectionContext.h"
#include "device/CaptureDeviceHandler.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "media/MediaStreamsMap.h"
#include "platform/Clock.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/MaintenanceMessage.h"
#include "server/MessagingProtocolManagement.h"
#include "server/channels/EarthTimeSource.h"
#include "server/collections/AccessLists.h"
#include "server/collections/AccessProfile.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "server/collections/CaptureDeviceHandlersVector.h"
#include "server/collections/MonitorChannelsMap.h"
#include "server/collections/MonitorHandlersVector.h"
#include "server/messages/DeviceMonitoredView.h"
#include "server/messages/LoginPacing.h"

namespace {

constexpr uint32_t kMonitorSendClass = 4;  // device news go to monitors as reliable messages
constexpr uint32_t kPriorityNormal = 4;    // the send class of the server's own messages
constexpr int32_t kDeviceConnectedEvent = 25;
constexpr uint32_t kStreamingApplicationType = 15;  // a peer's "Node Attributes" type of the mobile streamer

bool HasCurrentElement(CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) {
    return pContext != nullptr && pBuffer != nullptr && pBuffer->xmlCurrentElement.IsValid();
}

}  // namespace

int32_t CMessagingProtocolManagement::SendTextToDeviceMonitors(const std::string& text,
                                                               CCaptureDeviceChannel* pChannel,
                                                               int32_t iDeviceId) {
    CMonitorChannelsMap* pMonitors = GetMonitorChannelsMap();
    if (pMonitors == nullptr || text.empty() || text.size() > static_cast<size_t>(INT32_MAX)) return 0;
    const int32_t iLength = static_cast<int32_t>(text.size());
    if (pChannel == nullptr)
        return pMonitors->SendMessageToMonitors(text.data(), iLength, iDeviceId, kMonitorSendClass);
    CDeviceMonitoredView view(pChannel);
    return pMonitors->SendMessageToMonitors(text.data(), iLength, &view, kMonitorSendClass);
}

int32_t CMessagingProtocolManagement::SendStatusToDeviceMonitors(const std::string& text,
                                                                 CCaptureDeviceChannel* pChannel,
                                                                 int32_t iDeviceId) {
    CMonitorChannelsMap* pMonitors = GetMonitorChannelsMap();
    if (pMonitors == nullptr || pChannel == nullptr || text.empty() || text.size() > static_cast<size_t>(INT32_MAX))
        return 0;
    CDeviceMonitoredView view(pChannel, SKnownDeviceId{iDeviceId});
    int32_t iParked = 0;
    return pMonitors->SendStatusToMonitors(text.data(), static_cast<int32_t>(text.size()), &view, kMonitorSendClass,
                                           &iParked);
}

bool CMessagingProtocolManagement::ResendParkedDeviceStatuses(CMonitorChannelsMap* pMonitors) {
    if (pMonitors == nullptr) return false;
    return pMonitors->ResendParkedStatuses(
        [this](int32_t iDeviceId, std::string& text) {
            CCaptureDeviceStatus status;
            return GetLastDeviceStatus(iDeviceId, &status) && CreateXMLMessageString(status, &text);
        },
        kMonitorSendClass, m_pLogger.Get());
}

bool CMessagingProtocolManagement::CheckDeviceLogin(CCaptureDeviceChannel* pChannel,
                                                    CMessagingConnectionContext* pContext) {
    if (!m_pAccessLists || !m_pAccessProfile) return false;
    const CCaptureDeviceConfiguration configuration = pChannel->GetConfiguration();
    // The peer of a datagram conversation is its datagram address (a TCP one's remote address).
    std::string strPeer;
    pContext->GetRemoteAddressText(strPeer);
    const std::string strServers = GetServersAddress();
    const EConversationClass eClass =
        ClassifyConversation(!pContext->IsServerSide(), strPeer.c_str(), nullptr, strServers.c_str());
    SAccessDefaults defaults = m_pAccessProfile->GetDefaults(eClass);
    if (m_pAccessLists->FindDevicePassword(configuration.DeviceID) >= 0) {
        // A device the lists name always proves its password, whoever the peer is.
        defaults.bTrusted = false;
    } else if (defaults.bTrusted) {
        defaults.bAcceptUnknownDevices = true;
    }
    return m_pAccessLists->CheckDevicePassword(configuration.DeviceID, configuration.Password, defaults);
}

void CMessagingProtocolManagement::RefuseDeviceLogin(CMessagingConnectionContext* pContext, int32_t iDeviceId) {
    CountLoginFailure(pContext);
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(kDevicePermissionsRefusalText);
        message.AddParameter(u"Device ID", iDeviceId);
        pContext->AddRemoteAddressParameter(message);
        message.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    // The device is told why (the same words whether the id is unknown or the password wrong), so that
    // its program can say so and introduce it again later, as after the devices limit.
    SMaintenanceMessage refusal;
    refusal.Type = kMaintenanceError;
    refusal.Error = kDevicePermissionsRefusalText;
    pContext->SendXMLMessage(refusal, kPriorityNormal);
}

bool CMessagingProtocolManagement::AdmitDeviceLoginStart(CMessagingConnectionContext* pContext,
                                                         const std::string& strStart) {
    TRACE_FRAME("MPM::ADLS");
    if (IsReleased() || !m_pDeviceChannels || !IsContextRelayEnabled(pContext)) return false;
    if (!pContext->IsServerSide()) return true;
    // Paced as the whole configuration would be: before its address's turn it is refused unchecked.
    if (!TakeLoginTurn(pContext)) {
        pContext->CountUncheckedLoginRefusal(platform::MonotonicMicroseconds(), CLoginPacing::kConversationDelayUs,
                                             CLoginPacing::kMaxUncheckedPerConversation);
        return false;
    }
    CXMLElement document;
    const CXMLElementRef root = document.LoadFromText(strStart);
    const CXMLElementRef element = root.IsValid() ? root.GetFirstChild() : CXMLElementRef();
    if (!element.IsValid()) {
        LogXMLTextIfLevel(m_pLogger.Get(), kLogLevelDetail, u"Invalid message (1)");
        return false;
    }
    CStickyPtr<CCaptureDeviceChannel> channel = MakeSticky<CCaptureDeviceChannel>();
    channel->SetConfiguration(element);
    const int32_t iDeviceId = channel->GetDeviceID();
    if (iDeviceId <= 0 || IsLocalDevice(iDeviceId)) {
        LogXMLTextIfLevel(m_pLogger.Get(), kLogLevelNormal, u"Invalid device identifier");
        return false;
    }
    if (!CheckDeviceLogin(channel.Get(), pContext)) {
        RefuseDeviceLogin(pContext, iDeviceId);  // told as for a whole one; the conversation then closes
        return false;
    }
    pContext->NoteDeviceLoginAdmitted(iDeviceId);
    return true;
}

void CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage(CMessagingConnectionContext* pContext,
                                                                    SMessageBuffer* pBuffer) {
    TRACE_FRAME("MPM::HCDCM");
    // A configuration admitted by its start (AdmitDeviceLoginStart) has taken its login turn.
    const int32_t iAdmitted = pContext != nullptr ? pContext->TakeAdmittedDeviceLogin() : 0;
    if (IsReleased() || !HasCurrentElement(pContext, pBuffer) || !m_pDeviceChannels ||
        !IsContextRelayEnabled(pContext))
        return;
    // A device's password is paced like a user's: a configuration that comes before its address's
    // turn is refused at once, unchecked and unlogged (the device tries again, as after any refusal),
    // so that a guessing peer costs little and cannot flood the log. A conversation that keeps sending
    // them faster than a device ever does is closed instead of read to its end.
    if (pContext->IsServerSide() && iAdmitted == 0 && !TakeLoginTurn(pContext)) {
        pContext->CountUncheckedLoginRefusal(platform::MonotonicMicroseconds(),
                                             CLoginPacing::kConversationDelayUs,
                                             CLoginPacing::kMaxUncheckedPerConversation);
        return;
    }
    CStickyPtr<CCaptureDeviceChannel> channel = MakeSticky<CCaptureDeviceChannel>();
    channel->AddConnection(pContext);
    channel->SetConfiguration(pBuffer->xmlCurrentElement);
    channel->SetLogger(m_pLogger.Get());
    // The device's clock is mapped to ours through the pairs its status extensions carry.
    if (m_pEarthTime) channel->SetTimeSource(MakeSticky<CEarthTimeSource>(m_pEarthTime.Get()).Get());
    const int32_t iDeviceId = channel->GetDeviceID();
    if (iDeviceId <= 0) {
        LogXMLTextIfLevel(m_pLogger.Get(), kLogLevelNormal, u"Invalid device identifier");
        channel->RemoveConnection(pContext);
        return;
    }
    if (IsLocalDevice(iDeviceId)) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(u"Handling config for a local device");
            message.AddParameter(u"Device ID", iDeviceId);
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        channel->RemoveConnection(pContext);
        return;
    }
    const bool bServerSide = pContext->IsServerSide();
    bool bPasswordsRemoved = false;
    if (bServerSide) {
        if (!CheckDeviceLogin(channel.Get(), pContext)) {
            channel->RemoveConnection(pContext);
            RefuseDeviceLogin(pContext, iDeviceId);
            return;
        }
        // The passwords never stay in the server and never reach a monitor.
        CCaptureDeviceConfiguration configuration = channel->GetConfiguration();
        bPasswordsRemoved = configuration.RemovePasswords();
        if (bPasswordsRemoved) channel->SetConfiguration(configuration);
    }
    // A mobile streaming application's device is admitted under the streaming-application limit.
    bool bCountedStreamer = false;
    if (pContext->GetPeerApplicationType() == kStreamingApplicationType &&
        !AllowStreamingAppConnection(channel.Get(), pContext, &bCountedStreamer)) {
        channel->RemoveConnection(pContext);
        return;
    }
    bool bNewConnection = true;
    int32_t iKind = CCaptureDeviceChannelsMap::ekNew;
    const int32_t iLimit = bServerSide ? m_iConcurrentDevicesLimit : -1;
    const bool bAdded =
        m_pDeviceChannels->AddNewCaptureDeviceChannel(iLimit, channel.Get(), pContext, bNewConnection, iKind);
    // A device that was not added, or that was already listed, is not counted a second time.
    if (bCountedStreamer && (!bAdded || iKind != CCaptureDeviceChannelsMap::ekNew))
        ReleaseStreamingAppDevice(iDeviceId);
    if (!bAdded) {
        channel->RemoveConnection(pContext);
        // Over the concurrent devices limit (the map logged it): the device is told why, so that its
        // program can say so and introduce it again later, when a place may be free.
        CStickyPtr<CCaptureDeviceChannel> existing;
        if (iLimit > 0 && m_pDeviceChannels->FindDevice(iDeviceId, existing) == nullptr) {
            SMaintenanceMessage refusal;
            refusal.Type = kMaintenanceError;
            refusal.Error = kConcurrentDevicesLimitText;
            pContext->SendXMLMessage(refusal, kPriorityNormal);
        }
        return;
    }
    pContext->MarkAuthenticated(iDeviceId);  // a device logged in: it may send large messages
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelDetail)) {
        CXMLLogMessage message(u"Found Capture Device");
        message.AddParameter(u"ID", iDeviceId);
        message.AddParameter(u"Prev-State", iKind);
        message.Log(m_pLogger.Get(), kLogLevelDetail);
    }
    // The channel that now stands for the device (the new one, or the one it merged into).
    CStickyPtr<CCaptureDeviceChannel> listed;
    m_pDeviceChannels->FindDevice(iDeviceId, listed);
    if (listed.Get() != channel.Get()) channel->RemoveConnection(pContext);
    if (iKind == CCaptureDeviceChannelsMap::ekNew) {
        SCaptureDeviceEvent event;
        event.Type = kDeviceConnectedEvent;
        event.DeviceID = iDeviceId;
        AcceptCaptureDeviceEvent(event);
    }
    // Commands stored while the device was reachable only by push go to it now.
    if (bServerSide) DeliverPendingPushCommands(iDeviceId, pContext);
    const CCaptureDeviceConfiguration configuration =
        listed ? listed->GetConfiguration() : channel->GetConfiguration();
    if (m_pMonitorHandlers) m_pMonitorHandlers->BroadcastDeviceConfiguration(configuration);
    if (bServerSide) {
        std::string text;
        if (bPasswordsRemoved) {
            CCaptureDeviceConfiguration cleared = configuration;
            if (!CreateXMLMessageString(cleared, &text)) text.clear();
        } else {
            text = pBuffer->strMessageText;
        }
        SendTextToDeviceMonitors(text, listed ? listed.Get() : channel.Get(), iDeviceId);
    }
}

void CMessagingProtocolManagement::HandleCaptureDeviceStatusMessage(CMessagingConnectionContext* pContext,
                                                                    SMessageBuffer* pBuffer) {
    TRACE_FRAME("MPM::HCDSM");
    if (IsReleased() || !HasCurrentElement(pContext, pBuffer) || !m_pDeviceChannels ||
        !IsContextRelayEnabled(pContext))
        return;
    CStickyPtr<CCaptureDeviceChannel> channel;
    CStickyPtr<CDeviceStatusSnapshot> snapshot;
    if (!m_pDeviceChannels->AcceptCaptureDeviceStatus(pContext, pBuffer->xmlCurrentElement, channel,
                                                      snapshot))
        return;
    // Every listener reads the channel's own record; none keeps the reference past its call.
    const CCaptureDeviceStatus& status = snapshot->Status();
    int32_t iDeviceID = status.DeviceID;
    TRACE_VARIABLE("iDeviceID", &iDeviceID, tvtInt32);
    // The streams of channels the status shows disabled end; nothing is asked of the device here.
    if (CMediaStreamsMap* pStreams = GetMediaStreamsMap())
        pStreams->AcceptCaptureDeviceStatus(status, GetMediaDeviceChannels(), false);
    if (m_pMonitorHandlers) m_pMonitorHandlers->BroadcastDeviceStatus(status);
    // A status is state: a monitor whose output is full gets the device's newest status later.
    if (pContext->IsServerSide())
        SendStatusToDeviceMonitors(pBuffer->strMessageText, channel.Get(), iDeviceID);
}

void CMessagingProtocolManagement::HandleCaptureDeviceStatusExtensionMessage(
    CMessagingConnectionContext* pContext, SMessageBuffer* pBuffer) {
    TRACE_FRAME("MPM::HCDSEM");
    if (IsReleased() || !HasCurrentElement(pContext, pBuffer) || !m_pDeviceChannels ||
        !IsContextRelayEnabled(pContext))
        return;
    CStickyPtr<CCaptureDeviceChannel> channel;
    CCaptureDeviceStatusExtension extension;
    if (!m_pDeviceChannels->AcceptCaptureDeviceStatusExtension(pContext, pBuffer->xmlCurrentElement, channel,
                                                               extension))
        return;
    if (m_pMonitorHandlers) m_pMonitorHandlers->BroadcastDeviceStatusExtension(extension);
    SendTextToDeviceMonitors(pBuffer->strMessageText, channel.Get(), extension.DeviceID);
}

void CMessagingProtocolManagement::HandleCaptureDeviceRulesMessage(CMessagingConnectionContext* pContext,
                                                                   SMessageBuffer* pBuffer) {
    TRACE_FRAME("MPM::HCDRM");
    if (IsReleased() || !HasCurrentElement(pContext, pBuffer) || !m_pDeviceChannels ||
        !IsContextRelayEnabled(pContext))
        return;
    CStickyPtr<CCaptureDeviceChannel> channel;
    CCaptureDeviceRules rules;
    if (!m_pDeviceChannels->AcceptCaptureDeviceRules(pContext, pBuffer->xmlCurrentElement, channel, rules))
        return;
    if (m_pMonitorHandlers) m_pMonitorHandlers->BroadcastDeviceRules(rules);
    SendTextToDeviceMonitors(pBuffer->strMessageText, channel.Get(), channel->GetDeviceID());
}
