// Device events: from remote devices ("qvx:CaptureDeviceEvent"), from code inside the process, and
// their local part (events history, local monitor handlers).
#include <string>

#include "connection/MessageBuffer.h"
#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "media/MediaStreamsMap.h"
#include "platform/Clock.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/Fences.h"
#include "server/MessagingProtocolManagement.h"
#include "server/messages/EventsIntakeGuard.h"
#include "server/channels/EventsHistory.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "server/collections/MonitorChannelsMap.h"
#include "server/collections/MonitorHandlersVector.h"
#include "server/messages/DeviceHistories.h"

namespace {

constexpr int32_t kDeviceOversleepEvent = 27;

// Logs a refused event with its type text, device id and the sender's address (level 2).
void LogEventRejection(IXMLLogger* pLogger, const char16_t* wszText, const std::u16string& type,
                       int32_t iDeviceId, CMessagingConnectionContext* pContext) {
    if (!IsLogLevelEnabled(pLogger, kLogLevelNormal)) return;
    CXMLLogMessage message(wszText);
    message.AddParameter(u"Event Type", type);
    message.AddParameter(u"Device ID", iDeviceId);
    pContext->AddRemoteAddressParameter(message);
    message.Log(pLogger, kLogLevelNormal);
}

}  // namespace

void CMessagingProtocolManagement::HandleCaptureDeviceEvent(CMessagingConnectionContext* pContext,
                                                            SMessageBuffer* pBuffer) {
    TRACE_FRAME("MPM::HCDE");
    if (IsReleased() || pContext == nullptr || pBuffer == nullptr || !pBuffer->xmlCurrentElement.IsValid() ||
        !m_pDeviceChannels || !IsContextRelayEnabled(pContext))
        return;
    const CXMLElementRef element = pBuffer->xmlCurrentElement;
    int32_t iDeviceId = 0;
    if (!element.GetAttributeInt(u"qvx:DeviceID", iDeviceId)) iDeviceId = 0;
    std::u16string type;
    element.GetAttribute(u"qvx:Type", type);
    SCaptureDeviceEvent event;
    event.FromXML(element);
    if (event.Type == 0) {
        LogEventRejection(m_pLogger.Get(), u"Event rejected because event type is unknown.", type, iDeviceId,
                          pContext);
        return;
    }
    if (iDeviceId <= 0) {
        LogEventRejection(m_pLogger.Get(), u"Event rejected because device is unspecified.", type, iDeviceId,
                          pContext);
        return;
    }
    // The record and the routing follow the id the element names.
    event.DeviceID = iDeviceId;
    int32_t eetEventType = event.Type;
    TRACE_VARIABLE("eetEventType", &eetEventType, tvtInt32);
    CStickyPtr<CCaptureDeviceChannel> channel;
    if (m_pDeviceChannels->FindDevice(iDeviceId, channel) == nullptr) {
        if (event.Type == kDeviceOversleepEvent) {
            // Another device's oversleep is recorded only when a logged-in device reports it.
            const bool bRecord =
                AdmitConversationEventToHistory(pContext, event, m_pDeviceChannels->HasDeviceOnConnection(pContext));
            AcceptCaptureDeviceEvent(event, bRecord);
            return;
        }
        // Logged once per conversation; those that follow are counted and logged as a count.
        if (!m_pEventsIntake || m_pEventsIntake->CountOfflineRejection(
                                    pContext, platform::MonotonicMicroseconds(), m_pLogger.Get()))
            LogEventRejection(m_pLogger.Get(), u"Event rejected because device is offline", type, iDeviceId,
                              pContext);
        return;
    }
    if (!channel->IsConnectedThrough(pContext)) {
        LogEventRejection(m_pLogger.Get(), u"Event rejected because of invalid device context", type,
                          iDeviceId, pContext);
        return;
    }
    // The device's records follow the event. Records of one device are written from the thread that
    // reads its conversation; the channel's copies keep readers consistent meanwhile.
    CCaptureDeviceStatus status = channel->GetStatus();
    status.ApplyDeviceEvent(event);
    channel->SetStatusRecord(status);
    CCaptureDeviceRules rules = channel->GetRules();
    rules.ApplyDeviceEvent(event);
    channel->SetRulesRecord(rules);
    CCaptureDeviceStatusExtension extension = channel->GetStatusExtension();
    if (extension.ApplyDeviceEvent(event)) channel->SetStatusExtensionRecord(extension);
    std::vector<SFence> fences = channel->GetInformationList();
    if (ApplyZoneEvent(fences, event)) channel->SetInformationList(fences);

    AcceptCaptureDeviceEvent(event, AdmitConversationEventToHistory(pContext, event, true));
    SendTextToDeviceMonitors(pBuffer->strMessageText, channel.Get(), iDeviceId);
}

bool CMessagingProtocolManagement::AdmitConversationEventToHistory(CMessagingConnectionContext* pContext,
                                                                   const SCaptureDeviceEvent& event,
                                                                   bool bLoggedInDevice) {
    if (!m_pEventsIntake || !ShouldRecordDeviceEvents(*this)) return bLoggedInDevice;
    return m_pEventsIntake->AdmitToHistory(pContext, bLoggedInDevice, event, platform::MonotonicMicroseconds(),
                                           m_pLogger.Get());
}

bool CMessagingProtocolManagement::DistributeDeviceEvent(const SCaptureDeviceEvent& event) {
    TRACE_FRAME("MPM::DDE");
    if (IsReleased()) return false;
    AcceptCaptureDeviceEvent(event);
    CMonitorChannelsMap* pMonitors = GetMonitorChannelsMap();
    if (pMonitors == nullptr || pMonitors->GetCount() == 0) return true;
    CStickyPtr<CCaptureDeviceChannel> channel;
    if (m_pDeviceChannels) m_pDeviceChannels->FindDevice(event.DeviceID, channel);
    SCaptureDeviceEvent copy = event;
    std::string text;
    if (!CreateXMLMessageString(copy, &text)) return false;
    SendTextToDeviceMonitors(text, channel.Get(), event.DeviceID);
    return true;
}

void CMessagingProtocolManagement::AcceptCaptureDeviceEvent(const SCaptureDeviceEvent& event, bool bRecord) {
    TRACE_FRAME("MPM::ACDE");
    // The device's streams first: a channel the event disables loses its stream.
    if (CMediaStreamsMap* pStreams = GetMediaStreamsMap()) pStreams->AcceptCaptureDeviceEvent(event);
    // The events history (the server's, or the device's own with separate device folders): without a
    // data root it writes nothing.
    if (bRecord && ShouldRecordDeviceEvents(*this)) {
        CStickyPtr<CCaptureDeviceChannel> holder;
        if (CEventsHistory* pHistory = FindDeviceEventsHistory(*this, event.DeviceID, holder))
            pHistory->LogEvent(event, true);
    }
    if (m_pMonitorHandlers) m_pMonitorHandlers->BroadcastDeviceEvent(event);
}
