// The manager's side of the social-network broadcast announcement: it opens the web-request
// conversation to the service, writes the request on it once it is connected and points the local
// capture device's first media output stream at the broadcast address the service returns.
// `serviceContext` is the id of the service's conversation in the connections set (a conversation
// that ended is simply not found). Polling threads and the scheduler.
#include <map>
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "device/CaptureDeviceHandler.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"
#include "network/NetworkConnectionsProvider.h"
#include "records/BinaryPacketInfo.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "server/MessagingProtocolManagement.h"
#include "server/collections/CaptureDeviceHandlersVector.h"
#include "server/collections/ConnectionContextsSet.h"
#include "server/messages/SocialNetwork1.h"

namespace {

constexpr const char16_t kStreamName[] = u"Social Network 1";

// The level is tested before the message object is built, so a switched-off log costs only the
// test.
void LogText(IXMLLogger* pLogger, const char16_t* wszText) {
    if (!IsLogLevelEnabled(pLogger, kLogLevelNormal)) return;
    CXMLLogMessage message(wszText);
    message.Log(pLogger, kLogLevelNormal);
}

}  // namespace

// The announcements in progress, shared by the call that starts one and the calls that send its
// request and handle its reply. The mutex guards both the map and the counter. Keys come from
// nextKey, so the first announcement gets 1 and the second 2.
struct CMessagingProtocolManagement::SSocialBroadcasts {
    CMutualExclusion mutex;
    std::map<uintptr_t, SSocialNetwork1Parameters> announcements;  // by request context
    uintptr_t nextKey = 1;
};

// The delete stands here because SSocialBroadcasts is complete only in this file; code that sees
// just its declaration could not destroy it properly.
void CMessagingProtocolManagement::SSocialBroadcastsDeleter::operator()(SSocialBroadcasts* pState) const {
    delete pState;
}

// Creation needs the complete type too, so it sits beside the deleter. The caller takes ownership
// of the returned object.
CMessagingProtocolManagement::SSocialBroadcasts* CMessagingProtocolManagement::NewSocialBroadcasts() {
    return new SSocialBroadcasts();
}

// Stores the announcement under a new key, puts that key on a fresh client context and hands the
// context to the connections set. True means only that the connection was set up and handed over;
// the request goes out later through SendWebRequest, and the reply comes in through
// HandleWebReply.
bool CMessagingProtocolManagement::StartSocialNetworkBroadcast(INetworkConnectionsProvider* pProvider,
                                                               const char* szHost, uint32_t dwPort,
                                                               const SSocialNetwork1Parameters& parameters) {
    TRACE_FRAME("MPM::SSNB");
    // The order of the tests matters: szHost is checked for null before its first character is
    // read. Ports 1 to 65535 pass.
    if (IsReleased() || pProvider == nullptr || szHost == nullptr || *szHost == '\0' || dwPort == 0 ||
        dwPort > 65535)
        return false;
    SSocialNetwork1Parameters announcement = parameters;
    // A host given by the caller is kept as it is. Otherwise it is made from the address, and the
    // port is added only when it is not 80, the HTTP default: "example" with 8080 becomes
    // "example:8080", while with 80 it stays "example".
    if (announcement.wstrHost.empty()) {
        std::string strHost = szHost;
        if (dwPort != 80) strHost += ":" + std::to_string(dwPort);
        announcement.wstrHost = UTF8ToWide(strHost);
    }
    uintptr_t key = 0;
    {
        // The announcement is stored before any connection exists, because SendWebRequest must
        // find it by key as soon as the conversation is up. The lock covers only the counter and
        // the map, not the logging or the connection work below.
        CMutualExclusionLock lock(m_pSocialBroadcasts->mutex);
        key = m_pSocialBroadcasts->nextKey++;
        m_pSocialBroadcasts->announcements[key] = std::move(announcement);
    }
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(u"Connecting to social network 1");
        message.AddParameter(u"Address", UTF8ToWide(szHost));
        message.AddParameter(u"Port", static_cast<int64_t>(dwPort));
        message.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>(true);
    CStickyPtr<IInternetConnection> connection = pProvider->CreateReliableConnection();
    if (!connection) return false;
    context->SetTransport(1);  // TCP
    // This key is the link between the conversation and its stored announcement; SendWebRequest
    // and HandleWebReply look the parameters up by it.
    context->SetWebRequestContext(key);
    context->SetTargetHostName(szHost);
    if (!context->StartTCPClientConnection(this, connection.Get(), false, szHost, "", dwPort, false,
                                           m_pLogger.Get(), pProvider, cfWebRequest1, false)) {
        // The context has not been inserted into the set at this point, so its resources are
        // released here before the local pointer goes.
        context->ReleaseResources();
        return false;
    }
    // The flags and timeouts are set before the context is inserted, because from then on the
    // periodic pass can pick it up on another thread.
    context->SetClientFlag(true);
    context->SetNewContextFlag(true);
    context->SetTimeouts(m_iConnectionTimeoutBase, false);
    // The contexts set's periodic pass connects it (its first attempt is made at once).
    InsertConnectionContext(context.Get());
    // The lock is held to the end of the function, so it covers RememberConnection. It is taken
    // only after the insertion, which therefore runs without it.
    CMutualExclusionLock creation(m_mutexContextCreation);
    RememberConnection(connection.Get());
    return true;
}

// Finds the announcement for the key and sends its request on the given conversation. The
// parameters are copied under the lock, so the building and sending of the request run without it
// and do not hold up other announcements.
bool CMessagingProtocolManagement::SendWebRequest(CMessagingConnectionContext* pContext, uintptr_t requestContext) {
    if (pContext == nullptr) return false;
    SSocialNetwork1Parameters parameters;
    {
        CMutualExclusionLock lock(m_pSocialBroadcasts->mutex);
        const auto it = m_pSocialBroadcasts->announcements.find(requestContext);
        // An unknown key is passed on as null parameters, so that the missing announcement gets
        // logged and false comes back. The mutex is still held during this call, so the null
        // branch of SendSocialNetwork1WebRequest must not take it.
        if (it == m_pSocialBroadcasts->announcements.end()) return SendSocialNetwork1WebRequest(0, nullptr);
        parameters = it->second;
    }
    // The pointer refers to the local copy, so it is valid only until this call returns and must
    // not be kept.
    return SendSocialNetwork1WebRequest(pContext->GetContextId(), &parameters);
}

// Takes a copy of the announcement in the same way as SendWebRequest, but calls the reply handler
// after the lock is released in both cases. The handler may then read rules and send a command
// without blocking the map.
void CMessagingProtocolManagement::HandleWebReply(CMessagingConnectionContext* pContext,
                                                  uintptr_t requestContext, const uint8_t* pBody,
                                                  int32_t iLength) {
    if (pContext == nullptr) return;
    SSocialNetwork1Parameters parameters;
    bool bKnown = false;
    {
        CMutualExclusionLock lock(m_pSocialBroadcasts->mutex);
        const auto it = m_pSocialBroadcasts->announcements.find(requestContext);
        if (it != m_pSocialBroadcasts->announcements.end()) {
            parameters = it->second;
            bKnown = true;
        }
    }
    // An unknown key becomes a null pointer, which the handler logs and refuses; the empty local
    // parameters are never passed off as real ones.
    HandleSocialNetwork1WebReply(pContext->GetContextId(), pBody, iLength, bKnown ? &parameters : nullptr);
}

// Returns 0 when there is no handlers collection, no first handler or no configuration on it. Both
// callers take 0 to mean that there is no local device.
int32_t CMessagingProtocolManagement::GetFirstLocalDeviceId() {
    if (!m_pDeviceHandlers) return 0;
    ICaptureDeviceHandler* pHandler = m_pDeviceHandlers->GetFirstHandler();
    const CCaptureDeviceConfiguration* pConfiguration =
        pHandler != nullptr ? pHandler->GetConfiguration() : nullptr;
    return pConfiguration != nullptr ? pConfiguration->DeviceID : 0;
}

bool CMessagingProtocolManagement::SendSocialNetwork1WebRequest(uintptr_t serviceContext, void* pParameters) {
    TRACE_FRAME("MPM::SSN1WR");
    if (IsReleased()) return false;
    if (pParameters == nullptr) {
        LogText(m_pLogger.Get(), u"No social network 1 parameters for web request");
        return false;
    }
    // The cast is unchecked, so a non-null pointer must refer to an SSocialNetwork1Parameters
    // object.
    const auto& parameters = *static_cast<const SSocialNetwork1Parameters*>(pParameters);
    SDeviceLocation location;
    const int32_t iDeviceId = GetFirstLocalDeviceId();
    // The position is asked for only when a device exists. Without one, BuildRequest gets null and
    // uses the default location, so a missing device does not stop the request.
    const bool bLocation = iDeviceId != 0 && GetDeviceLocation(iDeviceId, &location);
    std::string strRequest;
    // The request is built before the conversation is looked up, so an unusable host ends the call
    // with nothing sent.
    if (!social_network::BuildRequest(parameters, bLocation ? &location : nullptr, strRequest)) return false;
    // The holder is filled by the lookup and lives until the function returns, so it spans the
    // whole use of pContext.
    CStickyPtr<CMessagingConnectionContext> holder;
    CMessagingConnectionContext* pContext =
        FindConnectionContextById(static_cast<uint32_t>(serviceContext), holder);
    if (pContext == nullptr) return false;
    LogText(m_pLogger.Get(), u"Sending broadcast web request to social network 1");
    // The length is passed explicitly and leaves out the string's terminating zero, which is not
    // part of the HTTP request.
    return pContext->SendMessage(strRequest.data(), static_cast<int32_t>(strRequest.size()), nullptr);
}

// Turns the service's reply into a command for the first local device. The body, parameters and
// device are checked before the XML is parsed, and each of these failures is logged and returns
// false. A usable address is compared with the device's current stream, and a command goes out
// only when something has to change.
bool CMessagingProtocolManagement::HandleSocialNetwork1WebReply(uintptr_t serviceContext,
                                                                const uint8_t* pData, int32_t iLength,
                                                                void* pParameters) {
    TRACE_FRAME("MPM::HSN1WR");
    if (IsReleased()) return false;
    IXMLLogger* pLogger = m_pLogger.Get();
    if (pData == nullptr || iLength < 1) {
        LogText(pLogger, u"Empty social network 1 reply for web request");
        return false;
    }
    if (pParameters == nullptr) {
        LogText(pLogger, u"No social network 1 parameters for web reply");
        return false;
    }
    // The device is needed before parsing is worthwhile, because both the rules read below and the
    // command sent at the end are addressed by its id.
    const int32_t iDeviceId = GetFirstLocalDeviceId();
    if (iDeviceId == 0) {
        LogText(pLogger, u"No capture device for social network 1 web reply");
        return false;
    }
    std::u16string wstrURL;
    std::u16string wstrRoot;
    switch (social_network::ParseReply(pData, iLength, wstrURL, wstrRoot)) {
        case social_network::EReplyResult::Ok:
            break;
        case social_network::EReplyResult::Empty:
            LogText(pLogger, u"Empty social network 1 reply for web request");
            return false;
        case social_network::EReplyResult::NotXML:
            if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
                CXMLLogMessage message(u"XML parsing of social network 1 web response failed");
                // The body is raw bytes with a length, so the text is built from both; reading up
                // to a terminating zero could run past the end.
                message.AddParameter(u"Response", std::string(reinterpret_cast<const char*>(pData),
                                                              static_cast<size_t>(iLength)));
                message.Log(pLogger, kLogLevelNormal);
            }
            return false;
        case social_network::EReplyResult::WrongRoot:
            if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
                CXMLLogMessage message(u"Unexpected social network 1 web reply root");
                message.AddParameter(u"Name", wstrRoot);
                message.Log(pLogger, kLogLevelNormal);
            }
            return false;
        case social_network::EReplyResult::NoBroadcastURL:
            LogText(pLogger, u"No broadcast URL found in social network 1 web reply");
            return false;
    }

    CCaptureDeviceRules rules;
    SMediaOutputStream stream;
    // True only when the device has known rules and those hold a stream at index 0. Further down,
    // the stream's fields are used only when this is true.
    const bool bHadStream = GetLastDeviceRules(iDeviceId, &rules) && rules.GetMediaOutputStream(0, stream);
    // The stream must be enabled as well as have the same address. A disabled stream with the
    // right address still goes on to the command, which switches it on.
    if (bHadStream && stream.Enable && stream.Address == wstrURL) {
        if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
            CXMLLogMessage message(u"Social network 1 web reply with existing stream");
            message.AddParameter(u"Broadcast URL", wstrURL);
            message.Log(pLogger, kLogLevelNormal);
        }
        LogText(pLogger, u"Disconnecting social network 1 API connection");
        CStickyPtr<CMessagingConnectionContext> holder;
        // The conversation may already have ended by itself. That is no failure here: the stream
        // is already as wanted, so true is returned either way.
        if (CMessagingConnectionContext* pContext =
                FindConnectionContextById(static_cast<uint32_t>(serviceContext), holder)) {
            m_pConnectionContextsSet->DisconnectContext(pContext);
        }
        return true;
    }
    if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
        CXMLLogMessage message(u"Setting new media output stream for social network");
        message.AddParameter(u"broadcast URL", wstrURL);
        message.AddParameter(u"Had stream", static_cast<int32_t>(bHadStream));
        message.AddParameter(u"Was enabled", static_cast<int32_t>(bHadStream && stream.Enable));
        // Without an earlier stream an empty text is logged, so the entry does not show fields
        // that were never filled.
        message.AddParameter(u"Previous address", bHadStream ? stream.Address : std::u16string());
        message.Log(pLogger, kLogLevelNormal);
    }
    SCaptureDeviceCommand command;
    command.Type = kCommandSetMediaOutputStream;
    command.DeviceID = iDeviceId;
    // The same index as in the rules lookup above, so the command replaces the very stream that
    // was compared.
    command.Index = 0;
    command.Name = kStreamName;
    command.Address = wstrURL;
    command.Enable = true;
    // Without an earlier stream, these fields keep the values a new command starts with.
    if (bHadStream) {
        // The stream keeps its channels, account and transport; only its name, address and switch change.
        command.UserName = stream.UserName;
        command.Password = stream.Password;
        command.VideoChannel = stream.VideoChannel;
        command.AudioChannel = stream.AudioChannel;
        command.TransportProtocol = stream.TransportProtocol;
    }
    // The result is that of handing over the command. False can therefore also follow a reply that
    // was read correctly.
    return SendCommandToDeviceFromComponent(command, true);
}
