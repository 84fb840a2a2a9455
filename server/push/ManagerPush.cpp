// The manager's push notifications: the page "/fcm", protocol messages to devices through the push
// client, and what the push client and the push devices map report back.
#include <string>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "connection/context/ConversationLock.h"
#include "foundation/Encodings.h"
#include "foundation/JSONObject.h"
#include "foundation/TraceFrame.h"
#include "foundation/URLParametersMap.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceEvent.h"
#include "records/MonitorMessage.h"
#include "records/BinaryPacketFields.h"
#include "server/MessagingProtocolManagement.h"
#include "server/collections/AccessLists.h"
#include "server/collections/AccessProfile.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "server/collections/ConnectionContextsSet.h"
#include "server/manager/ManagerCollections.h"
#include "server/messages/MonitorSide.h"
#include "server/push/FCMCallbacks.h"
#include "server/channels/MonitorChannel.h"
#include "server/push/FCMClients.h"
#include "server/push/FCMDevice.h"
#include "server/push/FCMDevicesMap.h"

namespace {

// This reason and the next only reach the "Reason" parameter of the log entry that DeviceRemoved
// writes; no code branches on them.
constexpr char kReasonNewParameters[] = "new connection with different parameters";
constexpr char kReasonUnreachable[] = "device unreachable error from FCM";
constexpr int32_t kDeviceDisconnectionMessage = 2;  // monitor message "Device Disconnection"
constexpr int32_t kDisconnectionPriority = 4;
constexpr int32_t kBinaryPacketFirstByte = 'Q';  // of the packet magic "QVX"
constexpr int32_t kZlibFirstByte = 0x78;         // CMF of a zlib stream with a 32 KiB window
constexpr uint32_t kExternalPacketPurpose = 58;  // pool purpose of a packet read from outside

// The result is that of sending the reply, not the outcome of the request, so
// HandleFCMClientRequest can return true for a request it refused.
bool ReplyOK(CMessagingConnectionContext* pContext) {
    return pContext->SendHTTPTextReply(200, "OK");
}
// Every refusal of the page gets this same plain 400. The cause is not told to the requester;
// where it is recorded at all, it is in the log.
bool ReplyBadRequest(CMessagingConnectionContext* pContext) {
    return pContext->SendHTTPTextReply(400, "Bad Request");
}

}  // namespace

// The push clients and devices map, and the manager's two push callbacks. Members in this order: the
// devices map (which sends through the clients) goes first.
struct CMessagingProtocolManagement::SPushState final : public IFCMAppCallback, public IFCMDevicesCallback {
    // Members are built in declaration order, so `clients` already exists when its address goes to
    // `devices`. The callback is set last, once both members are complete.
    explicit SPushState(CMessagingProtocolManagement* pOwner) : pManager(pOwner), devices(&clients, this) {
        clients.SetCallback(this);
    }
    // The client calls this with none of its own locks held, so the manager may send or look up
    // devices from inside the call.
    void MessageFromDevice(const std::string& strApplication, const std::string& strToken,
                           const CJSONObjectPtr& data) override {
        pManager->MessageFromDevice(strApplication, strToken, data);
    }
    void DeviceUnreachable(const std::string& strApplication, const std::string& strToken) override {
        pManager->DeviceUnreachable(strApplication, strToken);
    }
    // Removals that the devices map reports itself come through here. For ids handed back by
    // SetDevice and RemoveDevice, the manager calls its own DeviceRemoved directly.
    void DeviceRemoved(int32_t iDeviceId, const char* szReason) override {
        pManager->DeviceRemoved(iDeviceId, szReason);
    }

    // Not owned: the manager owns this state through m_pPush, so the pointer stays good for as
    // long as the state lives.
    CMessagingProtocolManagement* pManager;
    // Must stay declared before `devices`: destruction runs in reverse order, and the map holds a
    // pointer to the clients.
    CFCMClients clients;
    CFCMDevicesMap devices;
};

// Defined here because SPushState is a complete type only in this file; code that just sees its
// declaration could not delete it properly.
void CMessagingProtocolManagement::SPushStateDeleter::operator()(SPushState* pState) const {
    delete pState;
}

// Until this has run, m_pPush is null and the other push methods do nothing, return null, zero or
// false, or answer 400. The device channels map must exist before the call, otherwise it is not
// linked to the push devices here.
void CMessagingProtocolManagement::InitializePush() {
    m_pPush.reset(new SPushState(this));
    // The clients need the scheduler for their delayed reconnection attempts; a client without one
    // does not retry.
    m_pPush->clients.SetScheduler(GetScheduler());
    m_pPush->clients.SetLogger(m_pLogger.Get());
    m_pPush->devices.SetLogger(m_pLogger.Get());
    // A device whose last conversation closes keeps its channel while it is registered here.
    if (m_pDeviceChannels) m_pDeviceChannels->SetPushDevices(&m_pPush->devices);
}

// Ends the sessions but keeps the state alive, because a client must outlive the events of its
// session. Call it before m_pPush is destroyed, and destroy that only once the polling threads
// have stopped.
void CMessagingProtocolManagement::DisconnectPush() {
    if (m_pPush) m_pPush->clients.DisconnectAll();
}

// A call before InitializePush has no effect; InitializePush then takes whatever logger m_pLogger
// holds at that time.
void CMessagingProtocolManagement::SetPushLogger(IXMLLogger* pLogger) {
    if (!m_pPush) return;
    m_pPush->clients.SetLogger(pLogger);
    m_pPush->devices.SetLogger(pLogger);
}

// The manager keeps ownership. Callers must handle null, which means push has not been
// initialized.
CFCMClients* CMessagingProtocolManagement::GetPushClients() const {
    return m_pPush ? &m_pPush->clients : nullptr;
}

CFCMDevicesMap* CMessagingProtocolManagement::GetPushDevicesMap() const {
    return m_pPush ? &m_pPush->devices : nullptr;
}

// Before InitializePush the path is dropped, not remembered for later, so the call has to come
// after it.
void CMessagingProtocolManagement::SetPushDevicesFile(const std::u16string& wstrPath) {
    TRACE_FRAME("MPM::SPDF");
    if (!m_pPush) return;
    m_pPush->devices.SetFilePath(wstrPath);
    // Load is given only the scheduler, so the path has to be set first.
    m_pPush->devices.Load(GetScheduler());
}

bool CMessagingProtocolManagement::IsPushDevice(int32_t iDeviceId) {
    return m_pPush && m_pPush->devices.HasDevice(iDeviceId);
}

// JSON cannot carry raw bytes, so they travel as Base64 text in the member "data", the same form
// that MessageFromDevice decodes. The three bytes "QVX", for example, become {"data": "UVZY"}. A
// true result doesn't mean the device has received the message.
bool CMessagingProtocolManagement::EnqueueFCMDataMessage(const std::u16string& wstrApplication,
                                                         const std::string& strToken, const void* pData,
                                                         int32_t iLength) {
    TRACE_FRAME("MPM::EFCMDM");
    // A null pointer is refused even with length 0, while a valid pointer with length 0 passes and
    // sends an empty "data" member.
    if (!m_pPush || IsReleased() || pData == nullptr || iLength < 0) return false;
    const std::string encoded =
        Base64EncodeToString(static_cast<const uint8_t*>(pData), static_cast<size_t>(iLength));
    // One byte already gives four Base64 characters, so empty text for a non-empty input can only
    // mean that the encoding failed.
    if (encoded.empty() && iLength > 0) return false;
    CJSONObjectPtr data = CJSONObjectPtr::Create();
    data.SetMemberUTF8(u"data", encoded);
    // The null notification leaves that member out, which makes this a pure data message.
    return m_pPush->clients.EnqueueDeviceMessage(WideToUTF8(wstrApplication), strToken, CJSONObjectPtr(),
                                                 data);
}

// The name is widened here and turned back into UTF-8 by the other overload, so that the checks
// and the encoding exist only once.
bool CMessagingProtocolManagement::EnqueueFCMDataMessage(const std::string& strApplication,
                                                         const std::string& strToken, const void* pData,
                                                         int32_t iLength) {
    return EnqueueFCMDataMessage(UTF8ToWide(strApplication), strToken, pData, iLength);
}

// Handles a message that came by another way than the conversation's own connection, such as a
// push message, as if the conversation had read it. The kind is told from the first byte alone.
// The result is false when that byte is unknown or when the chosen handler did not accept the
// bytes.
bool CMessagingProtocolManagement::ProcessExternalBinaryMessage(CMessagingConnectionContext* pContext,
                                                                const uint8_t* pData, int32_t iLength) {
    TRACE_FRAME("MPM::PEBM");
    if (pContext == nullptr || IsReleased()) return false;
    // A real byte is 0 to 255, so -1 for null or empty input cannot match a case below and shows
    // up as such in the log.
    const int32_t iFirst = pData != nullptr && iLength > 0 ? pData[0] : -1;
    bool bHandled = false;
    {
        // The handlers behind the dispatch expect the conversation's lock, as for a reading pass.
        CConversationLock conversation(pContext);
        // The three values are distinct: '<' is 60, 'Q' is 81 and 0x78 is 120. A message starting
        // with '{' matches none of them, is logged with First-Char 123 and gives false.
        switch (iFirst) {
            case '<':
                bHandled = pContext->HandleExternalXML(pData, iLength);
                break;
            case kBinaryPacketFirstByte:
                bHandled = ProcessExternalPacket(pContext, pData, iLength);
                break;
            case kZlibFirstByte:
                bHandled = pContext->HandleExternalCompressedMessage(pData, iLength);
                break;
            default:
                break;
        }
    }
    // The inner block has ended, so the conversation's lock is already released while the failure
    // is logged.
    if (!bHandled && IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(u"Failed to handle external binary message");
        message.AddParameter(u"First-Char", iFirst);
        message.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    return bHandled;
}

// Runs under the conversation's lock and with at least one byte, both ensured by
// ProcessExternalBinaryMessage. The packet comes from a pool, so each way out must either give it
// back or have left it with the code that kept it.
bool CMessagingProtocolManagement::ProcessExternalPacket(CMessagingConnectionContext* pContext,
                                                         const uint8_t* pData, int32_t iLength) {
    SBinaryPacketFields* pPacket = AllocateBinaryPacket(kExternalPacketPurpose);
    if (pPacket == nullptr) return false;
    // The bytes are the caller's: a packet that is kept must own its copy.
    if (pPacket->Parse(pData, static_cast<uint32_t>(iLength)) != bpprValid || !pPacket->m_bValid ||
        !pPacket->MakeBufferOwned()) {
        pPacket->ReturnToPool();
        return false;
    }
    // ProcessContextPacket clears the flag when it keeps the packet, and from then on the packet
    // must not be touched here. The flag is separate from the result: a packet that was not
    // handled still goes back to the pool while the flag is true.
    bool bReturnToPool = true;
    const bool bHandled = ProcessContextPacket(pContext, pPacket, bReturnToPool);
    if (bReturnToPool) pPacket->ReturnToPool();
    return bHandled;
}

// Serves the form posted to the page in stages: required fields, action, device id and host,
// password, and only then the action itself, so a request refused earlier changes nothing. A null
// context or a released manager gives false with no reply sent.
bool CMessagingProtocolManagement::HandleFCMClientRequest(CMessagingConnectionContext* pContext,
                                                          const uint8_t* pBody, int32_t iLength) {
    TRACE_FRAME("MPM::HFCMCR");
    if (pContext == nullptr || IsReleased()) return false;
    if (!m_pPush) return ReplyBadRequest(pContext);
    IXMLLogger* pLogger = m_pLogger.Get();
    CURLParametersMap fields;
    // Without a body the map stays empty, and the request ends at the check for required fields
    // below.
    if (pBody != nullptr && iLength > 0)
        fields.FromBuffer(reinterpret_cast<const char*>(pBody), static_cast<size_t>(iLength));
    std::string action;
    std::string application;
    std::string token;
    fields.GetString("action", action);
    fields.GetString("appname", application);
    fields.GetString("token", token);
    // The strings start empty, so a missing field and an empty one are treated alike.
    if (action.empty() || application.empty() || token.empty()) {
        if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
            CXMLLogMessage message(u"Invalid FCM request");
            message.AddParameter(u"Action", action);
            message.AddParameter(u"Application", application);
            message.AddParameter(u"Token", token);
            message.Log(pLogger, kLogLevelNormal);
        }
        return ReplyBadRequest(pContext);
    }
    // The comparison is exact and case-sensitive: "Connect" is refused. Whatever is neither
    // "connect" nor "disconnect" further down is therefore "set-device".
    if (action != "connect" && action != "disconnect" && action != "set-device") {
        if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
            CXMLLogMessage message(u"Invalid FCM action request");
            message.AddParameter(u"Action", action);
            message.AddParameter(u"Application", application);
            message.AddParameter(u"Token", token);
            message.Log(pLogger, kLogLevelNormal);
        }
        return ReplyBadRequest(pContext);
    }

    // Every action speaks for a device: its id and password are checked first.
    const int32_t iDeviceId = fields.GetInt("device_id", 0);
    std::string password;
    fields.GetString("password", password);
    const char* szHost = pContext->GetRequestHost();
    // A std::string must not be built from a null pointer, and the request may have no host.
    const std::string host = szHost != nullptr ? szHost : "";
    // Only "set-device" needs the host, because it stores the address under which the device
    // reached this server.
    if (iDeviceId < 1 || (action == "set-device" && host.empty())) {
        if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
            CXMLLogMessage message(u"Invalid FCM set device request");
            message.AddParameter(u"Application", application);
            message.AddParameter(u"Token", token);
            message.AddParameter(u"Device", iDeviceId);
            message.AddParameter(u"Host", host);
            message.Log(pLogger, kLogLevelNormal);
        }
        return ReplyBadRequest(pContext);
    }
    // The class depends on the side of the connection, the remote address, the requested host and
    // the server's own addresses. The password check takes it into account together with the
    // access lists and the profile.
    const EConversationClass eClass =
        ClassifyConversation(!IsServerSideContext(pContext), pContext->GetRemoteAddress().c_str(), szHost,
                             GetServersAddress().c_str());
    // Without access lists or a profile nothing can be checked, so the device is refused rather
    // than let in.
    if (!m_pAccessLists || !m_pAccessProfile ||
        !CheckConversationDevicePassword(eClass, iDeviceId, UTF8ToWide(password.data(), password.size()),
                                         *m_pAccessLists, *m_pAccessProfile)) {
        if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
            CXMLLogMessage message(u"FCM Device Rejection (internal permissions)");
            message.AddParameter(u"Device ID", iDeviceId);
            pContext->AddRemoteAddressParameter(message);
            message.Log(pLogger, kLogLevelNormal);
        }
        return ReplyBadRequest(pContext);
    }
    // The connection is opened through the provider that serves this conversation, or through the
    // server's own when the conversation has none.
    INetworkConnectionsProvider* pProvider =
        pContext->GetNetworkProvider() != nullptr ? pContext->GetNetworkProvider() : m_pServerProvider;

    if (action == "connect") {
        // Connecting comes first, so a failure leaves no push conversation behind.
        if (!m_pPush->clients.Connect(pProvider, application)) return ReplyBadRequest(pContext);
        if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
            CXMLLogMessage message(u"Connecting to a device as an FCM client");
            message.AddParameter(u"App", application);
            message.AddParameter(u"Token", token);
            message.Log(pLogger, kLogLevelNormal);
        }
        // Creates the conversation, or finds it if the request is repeated, under application and
        // token. MessageFromDevice looks it up by the same pair and drops messages for which there
        // is none.
        if (m_pConnectionContextsSet)
            m_pConnectionContextsSet->FindOrAddFCMConnectionContext(this, pLogger, application, token);
        return ReplyOK(pContext);
    }
    if (action == "disconnect") {
        // Holds a reference to the conversation, so that it stays valid while it is used below.
        CStickyPtr<CMessagingConnectionContext> holder;
        CMessagingConnectionContext* pPushContext =
            m_pConnectionContextsSet
                ? m_pConnectionContextsSet->GetFCMConnectionContext(application, token, holder)
                : nullptr;
        if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
            CXMLLogMessage message(u"Disconnecting from a device as an FCM client");
            message.AddParameter(u"App", application);
            message.AddParameter(u"Token", token);
            message.AddParameter(u"Has-Context", pPushContext != nullptr ? "Yes" : "No");
            message.Log(pLogger, kLogLevelNormal);
        }
        // Only this conversation ends; the application's push session is left open. If there was
        // no conversation the reply is still OK, so the request can be repeated. A non-null
        // context also proves that the set exists.
        if (pPushContext != nullptr) m_pConnectionContextsSet->DisconnectContext(pPushContext);
        return ReplyOK(pContext);
    }

    // "set-device".
    const std::string address = host.substr(0, host.find(':'));
    // A host of ":8080" passes the earlier test for an empty host but leaves no address.
    if (address.empty()) return ReplyBadRequest(pContext);
    // Connecting before SetDevice means that no registration is stored when the session cannot be
    // started.
    if (!m_pPush->clients.Connect(pProvider, application)) return ReplyBadRequest(pContext);
    int32_t iPreviousId = 0;
    m_pPush->devices.SetDevice(GetScheduler(), application, token, address, iDeviceId, iPreviousId);
    // A positive id names the device whose entry gave way to this one. It is reported as removed,
    // and the request succeeds without the limit check below.
    if (iPreviousId > 0) {
        DeviceRemoved(iPreviousId, kReasonNewParameters);
        return ReplyOK(pContext);
    }
    // A device that is not connected yet would be one more streaming application: with the limit
    // reached, the registration stays stored but the device is told no.
    CStickyPtr<CCaptureDeviceChannel> channel;
    const bool bHasChannel = m_pDeviceChannels && m_pDeviceChannels->FindDevice(iDeviceId, channel) != nullptr;
    const int32_t iLimit = GetStreamingAppLimitForPush();
    // A negative limit means no limit. With a limit of 4, a device without a channel gets OK while
    // 3 applications are counted and 400 at 4; a device that has a channel gets OK in both cases.
    if (!bHasChannel && iLimit >= 0 && GetStreamingAppCount() >= iLimit) return ReplyBadRequest(pContext);
    return ReplyOK(pContext);
}

// Sorts upstream messages into two kinds. With a "data" member it is a Base64 message for the
// conversation of this application and token; without one it is a device's response, which goes to
// the devices map.
void CMessagingProtocolManagement::MessageFromDevice(const std::string& strApplication,
                                                     const std::string& strToken,
                                                     const CJSONObjectPtr& data) {
    TRACE_FRAME("MPM::MFD");
    if (!m_pPush || IsReleased()) return;
    IXMLLogger* pLogger = m_pLogger.Get();
    std::string encoded;
    if (!data.GetMemberUTF8(u"data", encoded)) {
        m_pPush->devices.HandleResponse(strApplication, strToken, data);
        return;
    }
    const std::vector<uint8_t> bytes = Base64DecodeToBytes(encoded.data(), encoded.size());
    // The size is passed on as int32_t, so anything larger must stop here. An empty result covers
    // both failed decoding and empty data.
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT32_MAX)) {
        if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
            CXMLLogMessage message(u"FCM XMPP data decode error");
            message.AddParameter(u"App", strApplication);
            message.AddParameter(u"Token", strToken);
            message.Log(pLogger, kLogLevelNormal);
        }
        return;
    }
    CStickyPtr<CMessagingConnectionContext> holder;
    CMessagingConnectionContext* pContext =
        m_pConnectionContextsSet
            ? m_pConnectionContextsSet->GetFCMConnectionContext(strApplication, strToken, holder)
            : nullptr;
    if (pContext == nullptr) {
        if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
            CXMLLogMessage message(u"FCM message from device but no context");
            message.AddParameter(u"App", strApplication);
            message.AddParameter(u"Token", strToken);
            message.Log(pLogger, kLogLevelNormal);
        }
        return;
    }
    // The result can be ignored because a failure is logged inside. The conversation's lock is
    // taken there as well, so it is not taken here.
    ProcessExternalBinaryMessage(pContext, bytes.data(), static_cast<int32_t>(bytes.size()));
}

// Undoes one thing per report. If the token has an open conversation, that is disconnected and the
// devices map is not touched; otherwise the token's registration is removed, if there is one.
void CMessagingProtocolManagement::DeviceUnreachable(const std::string& strApplication,
                                                     const std::string& strToken) {
    TRACE_FRAME("MPM::DU");
    if (!m_pPush || IsReleased()) return;
    IXMLLogger* pLogger = m_pLogger.Get();
    // Built before the outcome is known, because the branches add to it. It is logged at the end,
    // so it follows the "FCM Device Removed" entry written by DeviceRemoved.
    CXMLLogMessage message(u"FCM Device unreachable");
    message.AddParameter(u"App", strApplication);
    message.AddParameter(u"Token", strToken);
    CStickyPtr<CMessagingConnectionContext> holder;
    CMessagingConnectionContext* pContext =
        m_pConnectionContextsSet
            ? m_pConnectionContextsSet->GetFCMConnectionContext(strApplication, strToken, holder)
            : nullptr;
    if (pContext != nullptr) {
        m_pConnectionContextsSet->DisconnectContext(pContext);
        message.AddParameter(u"Context", "Disconnected");
    } else {
        const int32_t iDeviceId = m_pPush->devices.RemoveDevice(strApplication, strToken);
        // An id that is not positive means the token was not registered; then there is nothing to
        // announce.
        if (iDeviceId > 0) {
            message.AddParameter(u"Device-ID", iDeviceId);
            DeviceRemoved(iDeviceId, kReasonUnreachable);
        }
    }
    if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) message.Log(pLogger, kLogLevelNormal);
}

// Common end for a push device that left the map, whether the map reports it, another registration
// displaced it or it became unreachable. Monitors and local receivers are told only if its channel
// went too; otherwise the removal is just logged.
void CMessagingProtocolManagement::DeviceRemoved(int32_t iDeviceId, const char* szReason) {
    TRACE_FRAME("MPM::DR");
    if (IsReleased()) return;
    IXMLLogger* pLogger = m_pLogger.Get();
    int32_t iStreamApps = 0;
    const bool bChannelRemoved = DropPushOnlyDeviceChannel(iDeviceId, iStreamApps);
    if (bChannelRemoved) {
        // The device was listed only for its push entry: monitors and local receivers learn it left.
        SMonitorMessage message;
        message.Type = kDeviceDisconnectionMessage;
        message.DeviceID = iDeviceId;
        DistributeMonitorMessage(message, kDisconnectionPriority);
        SCaptureDeviceEvent event;
        event.Type = CCaptureDeviceChannel::kDeviceDisconnectedEvent;
        event.DeviceID = iDeviceId;
        AcceptCaptureDeviceEvent(event);
    }
    if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
        CXMLLogMessage message(u"FCM Device Removed");
        message.AddParameter(u"Device-ID", iDeviceId);
        message.AddParameter(u"Reason", szReason != nullptr ? szReason : "");
        message.AddParameter(u"Channel-Removed", bChannelRemoved);
        message.AddParameter(u"Stream-Apps-Lost", iStreamApps);
        message.Log(pLogger, kLogLevelNormal);
    }
}

// Removes the channel if the channels map agrees to, then corrects the manager's totals. On false
// nothing has changed and iStreamApps is 0.
bool CMessagingProtocolManagement::DropPushOnlyDeviceChannel(int32_t iDeviceId, int32_t& iStreamApps) {
    // Set before the early return, because DeviceRemoved logs the value in either case.
    iStreamApps = 0;
    int32_t iTrackers = 0;
    if (!m_pDeviceChannels || !m_pDeviceChannels->HandleFCMDeviceRemoved(iDeviceId, iTrackers)) return false;
    // The trackers went with the channel: a total of 7 with 2 on this device becomes 5.
    m_iTrackerCount -= iTrackers;
    iStreamApps = ReleaseStreamingAppDevice(iDeviceId);
    return true;
}

void CMessagingProtocolManagement::HandlePushConnectionTermination(CMessagingConnectionContext* pContext) {
    // Commands for push devices carry the conversation that asked for them as their callback.
    if (m_pPush && pContext != nullptr)
        m_pPush->devices.HandleConnectionTermination(static_cast<ILink*>(pContext));
}

// False means that the device is not registered for push and the command has not been stored, so
// the caller still has to deal with it.
bool CMessagingProtocolManagement::StoreCommandForPushDevice(const SCaptureDeviceCommand& command,
                                                             CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::SCFPD");
    if (!m_pPush) return false;
    // Keeps the device alive during the call, even if its entry leaves the map meanwhile.
    CStickyPtr<CFCMDevice> device;
    if (m_pPush->devices.FindDevice(command.DeviceID, device) == nullptr) return false;
    // Stays empty when there is no conversation or when it does not belong to a monitor.
    std::u16string userName;
    CStickyPtr<CMonitorChannel> monitor;
    if (pContext != nullptr && GetContextMonitorChannel(pContext, monitor) != nullptr)
        monitor->GetActiveUserName(userName);
    device->NotifyDeviceAndStoreCommand(&m_pPush->clients, command, pContext, userName);
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(u"Command stored for FCM device");
        message.AddParameter(u"Device-ID", command.DeviceID);
        message.AddParameter(u"Command", command.GetTypeName());
        message.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    return true;
}

// Counterpart of StoreCommandForPushDevice: hands the commands stored for the device to the given
// conversation. A device without a push registration gives 0.
int32_t CMessagingProtocolManagement::DeliverPendingPushCommands(int32_t iDeviceId,
                                                                  CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::DPPC");
    if (!m_pPush || pContext == nullptr) return 0;
    CStickyPtr<CFCMDevice> device;
    if (m_pPush->devices.FindDevice(iDeviceId, device) == nullptr) return 0;
    return device->SendPendingDeviceCommands(pContext);
}

// Gives -1, read by HandleFCMClientRequest as no limit, when there is no monitor side.
int32_t CMessagingProtocolManagement::GetStreamingAppLimitForPush() const {
    if (!m_pMonitorSide) return -1;
    // The limit is shared state, so it is read under its lock. The caller gets a copy, which may
    // be outdated by the time it is compared.
    CMutualExclusionLock lock(m_pMonitorSide->mutexStates);
    return m_pMonitorSide->iStreamingAppLimit;
}
