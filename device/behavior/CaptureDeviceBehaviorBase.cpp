/*
 * Runs the life cycle of a capture device and carries its events, status and text messages upward.
 * Changes gather as bits in one atomic mask; RequestStatusUpdate adds bits and, while the device
 * runs, UpdateDeviceStatus takes them and sends the parts they name. The Post helpers fill an
 * event and hand it to DistributeEvent, which adds the device ID. Sending needs the messaging
 * manager, which SetMessagingManagement supplies and Terminate drops. Text messages only enter a
 * queue here, guarded by m_lock.
 */
#include "device/CaptureDeviceBehaviorBase.h"

#include <string>

#include "foundation/IScheduler.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"
#include "foundation/XMLNamespace.h"

namespace {

// Monitor message types the base sends.
constexpr int32_t kMonitorMessageCallResponse = 23;
constexpr int32_t kMonitorMessageDeviceGeofences = 29;

// Every monitor message from the device side is distributed with this mode.
constexpr int32_t kDeviceSendMode = 4;

// Maximal packet data size bounds (both ends allowed).
constexpr int32_t kMinMaxPacketDataSize = 200;
constexpr int32_t kMaxMaxPacketDataSize = 1000;

}  // namespace

CCaptureDeviceBehaviorBase::CCaptureDeviceBehaviorBase()
    : m_pWebClientAgents(MakeSticky<CWebClientUploadAgents>()),
      m_pTcpAgents(MakeSticky<CTCPAgentsCollection>()),
      m_pUdpAgents(MakeSticky<CUDPAgentsCollection>()) {
    // The uptime counts from construction, and SendTimeAlive reports it. The terminate event
    // starts unset and is set by Terminate.
    m_uptime.Start();
    m_terminateEvent.Reset();
}

CCaptureDeviceBehaviorBase::~CCaptureDeviceBehaviorBase() {
    // Streaming agents still registered are ended; their contexts may live on with the extensions.
    m_pWebClientAgents->Clear();
    // Terminate makes the same three calls; repeating them here covers a device destroyed without
    // having been terminated.
    m_pTcpAgents->DisconnectAll();
    m_pUdpAgents->UnscheduleIdleCounter();
    m_pUdpAgents->Clear();
    for (CStickyPtr<IMediaOutputStream>& stream : m_mediaOutputStreams) {
        if (stream) stream->Stop();
    }
    m_mediaOutputStreams.clear();
}

void CCaptureDeviceBehaviorBase::LogText(int32_t level, const char16_t* text) const {
    // The level is tested first, so no message object is built when the logger would not take it.
    if (IsLogLevelEnabled(m_pLogger.Get(), level)) CXMLLogMessage(text).Log(m_pLogger.Get(), level);
}

void CCaptureDeviceBehaviorBase::LogUnimplemented(int32_t type) const {
    if (!IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) return;
    CXMLLogMessage message(u"Unimplemented device command");
    message.AddParameter(u"Type", type);
    message.Log(m_pLogger.Get(), kLogLevelNormal);
}

void CCaptureDeviceBehaviorBase::SetMessagingManagement(IDeviceMessagingManager* pManager) {
    m_pManager = pManager;
}

void CCaptureDeviceBehaviorBase::SetLogger(IXMLLogger* pLogger) {
    // The SMS publisher may be absent, hence the check; the datagram agents exist from
    // construction.
    if (m_pSMSFilePublisher) m_pSMSFilePublisher->SetLogger(pLogger);
    m_pLogger = pLogger;
    m_pUdpAgents->SetLogger(pLogger);
}

void CCaptureDeviceBehaviorBase::RegisterWebExtension(const std::u16string& name, int32_t deviceAccessLevel,
                                                      IWebServerExtension* pExtension) {
    // One lock covers both lists: m_webServices keeps the extension itself, the configuration
    // carries just its name and access level.
    CMutualExclusionLock lock(m_lock);
    m_webServices.push_back(SDeviceWebService{pExtension, name, deviceAccessLevel});
    m_configuration.WebInterfaces.push_back(SWebInterfaceInfo{name, deviceAccessLevel});
}

void CCaptureDeviceBehaviorBase::NotifyStatusChange(bool bState) {
    // 11 is 8 + 2 + 1 and 9 is 8 + 1, so a true state adds the bit worth 2 to the two bits
    // requested either way.
    RequestStatusUpdate(bState ? 11u : 9u);
}

void CCaptureDeviceBehaviorBase::HandleOutgoingMedia(const SMediaPacketInfo*) {}

// Passes on only video events of a listed channel that does not use a single encoder; the rest is
// dropped silently.
void CCaptureDeviceBehaviorBase::OnChannelEvent(int32_t iMediaType, int32_t iChannelIndex,
                                                int32_t iTargetKind, bool bOn) {
    constexpr int32_t kMediaTypeVideo = 1;
    if (iMediaType != kMediaTypeVideo) return;
    const int32_t count = static_cast<int32_t>(m_status.VideoChannels.size());
    if (iChannelIndex < 0 || iChannelIndex >= count) return;
    if (m_status.UsesSingleEncoder(iChannelIndex)) return;
    HandleVideoChannelEvent(iChannelIndex, iTargetKind, bOn ? 1 : 0);
}

void CCaptureDeviceBehaviorBase::CountIncomingPacket() {
    ++m_iIncomingPackets;
}

void CCaptureDeviceBehaviorBase::HandleBinaryPacket(SBinaryPacketFields* pPacket) {
    constexpr int32_t kPacketTypeForwardedDatagram = 65;
    if (pPacket != nullptr && pPacket->m_bptPacketType == kPacketTypeForwardedDatagram)
        HandleUDPDatagramPacket(pPacket);
}

// The order matters. The flag and the event come first, so that waiting threads learn of the end
// before anything is taken apart. Tasks, file publisher and probe are removed while the manager is
// still there to do it, and m_pManager is cleared last. On a second call the manager is null and
// those steps are skipped.
void CCaptureDeviceBehaviorBase::Terminate() {
    m_bTerminating = true;
    m_terminateEvent.Set();
    UnscheduleTasks();
    // The handlers' own tasks go too (a preparation keeps them): a terminated device is never called back.
    if (IScheduler* scheduler = m_pManager ? m_pManager->GetScheduler() : nullptr) {
        const auto self = reinterpret_cast<uintptr_t>(this);
        // The restore tasks carry the device pointer and a port number as contexts, so each output
        // port needs its own removal.
        RemoveTask(scheduler, &EnableModemsTask);
        for (size_t port = 0; port < m_status.OutputPorts.size(); ++port)
            scheduler->RemoveTaskWithContexts(nullptr, &RestoreOutputPortTask, self, port);
    }
    // The media stream receivers end (an input thread waiting on one wakes and sees it), and the
    // forwarding tunnels (they hold the relay manager). The modem set is emptied outside any lock: the
    // modems are released one by one.
    for (const auto& receiver : m_mediaStreamReceivers)
        if (receiver) receiver->Terminate();
    m_pTcpAgents->DisconnectAll();
    m_pUdpAgents->UnscheduleIdleCounter();
    m_pUdpAgents->Clear();
    std::map<int32_t, CStickyPtr<IDeviceModem>> modems;
    // The swap empties m_modems at once and the count drops to zero before the modems are
    // released, so QueueSMSToImagePhones already reports that there is no modem while they go.
    modems.swap(m_modems);
    m_iModemCount.store(0);
    modems.clear();
    // A publication still waiting would answer into the SMS publisher, which goes with this device.
    if (m_pManager && m_pSMSFilePublisher) m_pManager->ForgetFilePublisher(m_pSMSFilePublisher.get());
    // The flag limits the removal to a probe that was registered, and to one time.
    if (m_pManager && m_bProbeRegistered) {
        m_pManager->RemoveActiveConnectionsProbe(this);
        m_bProbeRegistered = false;
    }
    m_pManager = nullptr;
}


// True means a real change: the current size is refused like one out of bounds, so a repeated
// command causes no status update.
bool CCaptureDeviceBehaviorBase::SetMaximalPacketDataSize(int32_t size) {
    if (size < kMinMaxPacketDataSize || size > kMaxMaxPacketDataSize || size == m_status.MaxPacketSize)
        return false;
    m_status.MaxPacketSize = size;
    RequestStatusUpdate(kStatusChangeStatus | kStatusChangeConfiguration);
    return true;
}

void CCaptureDeviceBehaviorBase::SendCallResponse(const std::u16string& name, bool enable,
                                                  const std::u16string& monitorsChain,
                                                  int32_t sourceDeviceId) {
    // Only a request with `enable` set is answered, and the answer itself goes out with Enable
    // false.
    if (!enable || !m_pManager) return;
    SMonitorMessage message;
    message.Type = kMonitorMessageCallResponse;
    message.DeviceID = m_iDeviceId;
    message.MonitorsChain = monitorsChain;
    message.Name = name;
    message.SourceDeviceID = sourceDeviceId;
    message.Enable = false;
    m_pManager->DistributeMonitorMessage(message, kDeviceSendMode);
}

void CCaptureDeviceBehaviorBase::RestartStopwatch() {
    m_restartStopwatch.Start();
}

// --- Events and status upward.

void CCaptureDeviceBehaviorBase::DistributeEvent(SCaptureDeviceEvent& event) {
    // Without a manager the event is dropped, not kept for later. The ID is written into the
    // caller's event, which is why the helpers below leave it out.
    if (!m_pManager) return;
    event.DeviceID = m_iDeviceId;
    m_pManager->DistributeDeviceEvent(event);
}

void CCaptureDeviceBehaviorBase::PostDeviceEvent(int32_t type, int32_t index, int32_t value) {
    SCaptureDeviceEvent event;
    event.Type = type;
    event.Index = index;
    event.Value = value;
    DistributeEvent(event);
}

void CCaptureDeviceBehaviorBase::PostDeviceEventWithFlag(int32_t type, int32_t index, bool flag) {
    PostDeviceEvent(type, index, flag ? 1 : 0);
}

void CCaptureDeviceBehaviorBase::PostDeviceEventWithDouble(int32_t type, int32_t index, double value) {
    SCaptureDeviceEvent event;
    event.Type = type;
    event.Index = index;
    event.DoubleValue = value;
    DistributeEvent(event);
}

void CCaptureDeviceBehaviorBase::PostDeviceTextEvent(int32_t type, int32_t index,
                                                     const std::u16string& text) {
    SCaptureDeviceEvent event;
    event.Type = type;
    event.Index = index;
    event.Name = text;
    DistributeEvent(event);
}

void CCaptureDeviceBehaviorBase::PostDeviceNamedValueEvent(int32_t type, const std::u16string& name,
                                                           int32_t value) {
    SCaptureDeviceEvent event;
    event.Type = type;
    event.Name = name;
    event.Value = value;
    DistributeEvent(event);
}

void CCaptureDeviceBehaviorBase::RequestStatusUpdate(uint32_t bits) {
    // Bits from several calls are joined without loss. While the device is not running they stay
    // in the mask, and the next update takes them together: 1 and 8 requested apart become 9.
    m_uStatusChangeMask.fetch_or(bits);
    if (m_bRunning) UpdateDeviceStatus();
}

void CCaptureDeviceBehaviorBase::UpdateDeviceStatus() {
    // Reading and clearing are one atomic step, so a bit set by another thread during the sends
    // below is kept for the next update.
    const uint32_t mask = m_uStatusChangeMask.exchange(0);
    if (!m_pManager) return;
    // The recorders' state is fetched into m_status first, so that the status sent on the next
    // line already carries it.
    if (mask & kStatusChangeRecorders) m_pManager->GetRecordersStatus(m_status);
    if (mask & kStatusChangeStatus) m_pManager->DistributeDeviceStatus(m_status);
    if (mask & kStatusChangeRules) m_pManager->DistributeDeviceRules(m_rules);
    if (mask & kStatusChangeGeofences) {
        CXMLElement document;
        CXMLElementRef root = document.CreateRoot(u"qvx:Fences", kQvxNamespaceURI);
        SerializeFenceList(m_fences, root, true);
        std::string text;
        if (!document.ToUTF8Text(text)) return;
        SMonitorMessage message;
        message.Type = kMonitorMessageDeviceGeofences;
        message.DeviceID = m_iDeviceId;
        // BinaryData points into `text`, so the string has to live until the message has been
        // distributed.
        message.BinaryData = reinterpret_cast<const uint8_t*>(text.data());
        message.BinaryDataSize = static_cast<int32_t>(text.size());
        m_pManager->DistributeMonitorMessage(message, kDeviceSendMode);
    }
}

void CCaptureDeviceBehaviorBase::QueueSMSMessage(const std::u16string& phoneNumber, int32_t kind,
                                                 const std::u16string& text) {
    CMutualExclusionLock lock(m_lock);
    m_smsQueue.push_back(SQueuedSMS{phoneNumber, text, kind});
}

// Returns the number of messages queued, 0 when no phone entry takes images, or -1 when there are
// recipients but no modem. Recipients are tested first, so a device with neither gives 0.
int32_t CCaptureDeviceBehaviorBase::QueueSMSToImagePhones(const std::u16string& text) {
    std::vector<std::u16string> numbers;
    for (const STargetPhoneEntry& entry : m_status.PhoneEntries) {
        if (entry.SendImage) numbers.push_back(entry.PhoneNumber);
    }
    if (numbers.empty()) return 0;
    if (m_iModemCount.load() == 0) return -1;
    for (const std::u16string& number : numbers) QueueSMSMessage(number, 0, text);
    return static_cast<int32_t>(numbers.size());
}

int32_t CCaptureDeviceBehaviorBase::PublishFileBySMS(const std::u16string& name, const uint8_t* pData,
                                                     int32_t length) {
    // A missing manager or publisher gives 0; otherwise the manager's result is passed through.
    // The manager gets a raw pointer to the publisher, which is why Terminate makes it forget that
    // pointer.
    if (!m_pManager || !m_pSMSFilePublisher) return 0;
    return m_pManager->PublishDeviceFile(m_pSMSFilePublisher.get(), 0, name, pData, length);
}

void CCaptureDeviceBehaviorBase::SendPhoneTextWarning(const std::u16string& text) {
    if (!m_status.PhoneTextEnable) return;
    // MinimalTime is in seconds: 30 becomes 30,000,000 microseconds. It is widened before the
    // multiplication, since 2,148 seconds would already overflow 32 bits.
    const int64_t minimalTimeUs = static_cast<int64_t>(m_rules.MinimalTime) * 1'000'000;
    // A stopwatch that is not running blocks nothing, so the first warning goes out at once.
    if (m_smsStopwatch.IsRunning() && !m_smsStopwatch.HasElapsed(minimalTimeUs)) return;
    if (m_status.PhoneEntries.empty()) return;
    // The signature is PhoneText, else "From " with the device name, else "From " with the ID:
    // device 7 with neither text nor name signs as "From 7".
    std::u16string sender = m_status.PhoneText;
    if (sender.empty())
        sender = u"From " + (m_status.Name.empty() ? UTF8ToWide(std::to_string(m_iDeviceId)) : m_status.Name);
    for (const STargetPhoneEntry& entry : m_status.PhoneEntries) {
        QueueSMSMessage(entry.PhoneNumber, 0, entry.Name + u",\n" + sender + u"\n" + text + u"\n");
    }
    // Started only after messages were queued, so a call that returned early begins no new waiting
    // period.
    m_smsStopwatch.Start();
}

std::vector<SQueuedSMS> CCaptureDeviceBehaviorBase::GetQueuedSMS() const {
    // The caller gets a copy made under the lock; the queue keeps its entries.
    CMutualExclusionLock lock(m_lock);
    return std::vector<SQueuedSMS>(m_smsQueue.begin(), m_smsQueue.end());
}

bool CCaptureDeviceBehaviorBase::SendTimeAlive() {
    constexpr int32_t kTimeAliveKind = 27;
    if (!m_pManager) return false;
    // Whole minutes, rounded down: 119 seconds give 1.
    const int64_t minutes = m_uptime.GetElapsedMicroseconds() / kMicrosecondsPerMinute;
    if (!m_timeAlivePacket.CreateDeviceMinutesPacket(static_cast<uint32_t>(m_iDeviceId),
                                                     static_cast<uint32_t>(minutes)))
        return false;
    return m_pManager->DistributeDevicePacketToRelevantMonitors(m_iDeviceId, &m_timeAlivePacket,
                                                                kTimeAliveKind, false);
}
