/*
 * Stores commands for a device that is not connected, announces them through the push clients, and
 * hands them over once a connection exists. NotifyDeviceAndStoreCommand fills the queue and
 * SendPendingDeviceCommands drains it. Separately, CountPing and HandlePong track whether the
 * device still answers, and XMLExchange saves or restores the identity that addresses it, without
 * the queue or the counters.
 */
#include "server/push/FCMDevice.h"

#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TimeHelpers.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLNamespace.h"
#include "records/CaptureDeviceCommand.h"
#include "server/push/FCMClients.h"

namespace {

constexpr uint32_t kPendingCommandSendFlags = 4;  // reliable message packets on datagram links

}  // namespace

CFCMDevice::CFCMDevice(const std::string& strApplication, const std::string& strToken,
                       const std::string& strServerAddress, int32_t iDeviceId)
    : m_strApplication(strApplication),
      m_strToken(strToken),
      m_strServerAddress(strServerAddress),
      m_iDeviceId(iDeviceId) {}

// The command is queued before the push goes out, so a device that connects on seeing the
// notification finds it waiting. A false result concerns only the notification: the queue is not
// rolled back.
bool CFCMDevice::NotifyDeviceAndStoreCommand(CFCMClients* pClients, const SCaptureDeviceCommand& command,
                                             ISticky* pCallback, const std::u16string& strUserName) {
    TRACE_FRAME("FCMDev::NDASC");
    std::u16string text;
    std::u16string icon;
    std::u16string sound;
    std::u16string commandId;
    command.GetNotificationText(text, icon, sound, commandId);
    // The identical-command rule and the append under one hold of the queue: two requesters that
    // queue the same setting at once leave one of them pending, never both.
    bool bEnqueue = true;
    m_commands.CheckAndEnqueue(command, pCallback, bEnqueue);
    // No text means this command type has no visible notification; it just waits in the queue,
    // which counts as success.
    if (text.empty()) return true;
    CJSONObjectPtr notification = CJSONObjectPtr::Create();
    notification.SetMemberUTF8(u"title", m_strApplication);
    // Text "Restart" and user "ann" give the body "Restart from ann".
    notification.SetMemberString(u"body", text + u" from " + strUserName);
    notification.SetMemberString(u"icon", icon);
    notification.SetMemberString(u"sound", sound);
    notification.SetMemberString(u"command_id", commandId);
    notification.SetMemberString(u"user_name", strUserName);
    return pClients != nullptr &&
           pClients->EnqueueDeviceMessage(m_strApplication, m_strToken, notification, CJSONObjectPtr());
}

int32_t CFCMDevice::SendPendingDeviceCommands(CMessagingConnectionContext* pContext) {
    TRACE_FRAME("FCMDev::SPDC");
    int32_t iSent = 0;
    SCaptureDeviceCommand command;
    CStickyPtr<ISticky> callback;
    std::vector<uint8_t> attachment;
    // Dequeue removes a command before it is sent, and a failed send does not put it back. With
    // three queued and the second send failing, the result is 2 and the queue is empty. A null
    // context drains the queue too and returns 0.
    while (m_commands.Dequeue(command, callback, attachment)) {
        if (pContext != nullptr && pContext->SendXMLMessage(command, kPendingCommandSendFlags)) ++iSent;
        // Lets go of this command's callback before the next one is fetched.
        callback = nullptr;
    }
    return iSent;
}

void CFCMDevice::FillPingData(CJSONObjectPtr& data) const {
    data.SetMemberUTF8(u"query", "Ping");
    // The id travels as text: 42 becomes "42".
    data.SetMemberUTF8(u"device_id", std::to_string(m_iDeviceId));
    data.SetMemberUTF8(u"server_address", m_strServerAddress);
}

// m_iPings is a running total, while the returned count restarts at each pong: after three pings,
// a pong and one more ping, it returns 1 and m_iPings is 4.
int32_t CFCMDevice::CountPing() {
    ++m_iPings;
    return ++m_iUnansweredPings;
}

// One pong clears all outstanding pings, however many there were, so the totals of pings and pongs
// need not match.
void CFCMDevice::HandlePong() {
    ++m_iPongs;
    m_iUnansweredPings = 0;
    m_llLastPongTime = GetUnixTime();
}

bool CFCMDevice::XMLExchange(CXMLElementRef element, bool bWrite) {
    if (!element.IsValid()) return false;
    if (bWrite) {
        element.SetAttribute(u"qvx:DeviceID", kQvxNamespaceURI, m_iDeviceId);
        element.SetAttribute(u"qvx:ApplicationName", kQvxNamespaceURI, m_strApplication);
        element.SetAttribute(u"qvx:Token", kQvxNamespaceURI, m_strToken);
        element.SetAttribute(u"qvx:ServerAddress", kQvxNamespaceURI, m_strServerAddress);
        return true;
    }
    // Values are read into locals and assigned only after every check passes, so a failed read
    // leaves the device as it was.
    int32_t iDeviceId = 0;
    std::string application;
    std::string token;
    std::string address;
    if (!element.GetAttributeInt(u"qvx:DeviceID", iDeviceId) ||
        !element.GetAttributeUTF8(u"qvx:ApplicationName", application) ||
        !element.GetAttributeUTF8(u"qvx:Token", token) ||
        !element.GetAttributeUTF8(u"qvx:ServerAddress", address)) {
        return false;
    }
    // The server address must be present but may be empty; an empty application or token is
    // refused.
    if (iDeviceId < 1 || application.empty() || token.empty()) return false;
    m_iDeviceId = iDeviceId;
    m_strApplication = application;
    m_strToken = token;
    m_strServerAddress = address;
    return true;
}
