// Client streams: this side pushes a device's channels to an outside RTMP server as a publisher.
//
// Session: TCP connect -> handshake (C0 C1 / S0 S1 S2 / C2) -> "connect" {app, tcUrl} (transaction 1)
// -> on its "_result": Set Chunk Size, "releaseStream", "FCPublish", "createStream" (transaction 4)
// -> on that "_result" (the stream id): "publish" name "live" on that stream -> on onStatus
// "NetStream.Publish.Start" the live viewer of the conversation starts: media goes out as RTMP
// messages from the next decodable frame on.
#include <map>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"
#include "media/AMFValue.h"
#include "media/RTMPCommands.h"
#include "network/ConnectionInterfaces.h"
#include "network/NetworkConnectionsProvider.h"
#include "server/MessagingProtocolManagement.h"
#include "server/streaming/ClientStreamAddress.h"

namespace {

// Transaction numbers tell the server's "_result" replies apart. Numbers 2 and 3 go to
// "releaseStream" and "FCPublish", whose replies are not waited for.
constexpr double kConnectTransaction = 1;
constexpr double kCreateStreamTransaction = 4;
constexpr uint32_t kPublishChunkSize = 65536;
constexpr int32_t kTransportTCP = 1;

// What one outgoing session has to remember between its connection callbacks. Stage 0 lasts from
// StartLiveStreamToServer until the handshake is done.
struct SClientStream {
    SClientStreamAddress address;
    std::string strTcUrl;
    int32_t iStage = 0;  // 1 connect sent, 2 createStream sent, 3 publish sent, 4 publishing
};

// Tests the level first, so a disabled level costs no message building or text conversion. An
// empty detail adds no parameter.
void LogClientStream(IXMLLogger* pLogger, int32_t iLevel, const char16_t* wszText,
                     const std::string& strDetail) {
    if (!IsLogLevelEnabled(pLogger, iLevel)) return;
    CXMLLogMessage message(wszText);
    if (!strDetail.empty()) message.AddParameter(u"Detail", UTF8ToWide(strDetail.data(), strDetail.size()));
    message.Log(pLogger, iLevel);
}

}  // namespace

// The contexts are plain pointers used as keys and are not kept alive by the map. An entry must be
// erased when its conversation ends, or a later context at the same address would pass for a
// client stream.
struct CMessagingProtocolManagement::SClientStreams {
    CMutualExclusion lock;
    std::map<CMessagingConnectionContext*, SClientStream> streams;
};

// Defined here because the struct is complete only in this file, and deleting it needs the
// complete type.
void CMessagingProtocolManagement::SClientStreamsDeleter::operator()(SClientStreams* p) const {
    delete p;
}

// Has to run before the first StartLiveStreamToServer, which takes this object's lock. A second
// call would drop the sessions already recorded.
void CMessagingProtocolManagement::InitializeClientStreams() {
    m_pClientStreams.reset(new SClientStreams());
}

// True from the moment StartLiveStreamToServer records the context until
// HandleClientStreamTermination removes it.
bool CMessagingProtocolManagement::IsClientStreamConversation(CMessagingConnectionContext* pContext) {
    if (!m_pClientStreams) return false;
    CMutualExclusionLock lock(m_pClientStreams->lock);
    return m_pClientStreams->streams.count(pContext) != 0;
}

// Erasing a context that has no entry does nothing, so this can be called for any conversation,
// and twice for the same one.
void CMessagingProtocolManagement::HandleClientStreamTermination(CMessagingConnectionContext* pContext) {
    if (!m_pClientStreams) return;
    CMutualExclusionLock lock(m_pClientStreams->lock);
    m_pClientStreams->streams.erase(pContext);
}

// Returns the new context's id, or 0 when the session could not be started. An id means only that
// the connection attempt was launched: whether the server accepts the stream is known later, in
// HandleClientStreamRTMPMessage. A negative video or audio index leaves that medium out, but at
// least one has to be given.
uint32_t CMessagingProtocolManagement::StartLiveStreamToServer(
    const std::string& strAddress, int32_t iDeviceId, int32_t iVideoIndex, int32_t iAudioIndex,
    INetworkConnectionsProvider* pRequestedProvider) {
    TRACE_FRAME("MPM::SLSTS");
    if (IsReleased() || !m_pLiveViewers || !m_pConnectionContextsSet) return 0;
    SClientStreamAddress address;
    const int32_t iParsed = ParseClientStreamAddress(strAddress, &address);
    if (iParsed != captOK || address.iFormat != cfRTMP || (iVideoIndex < 0 && iAudioIndex < 0)) {
        // The address text may carry a password: only the reason is logged.
        LogClientStream(m_pLogger.Get(), kLogLevelFailure, u"Invalid client stream address",
                        iParsed == captOK ? "scheme not served" : "malformed");
        return 0;
    }
    if (address.strApplication.empty() || address.strStream.empty())
        LogClientStream(m_pLogger.Get(), kLogLevelFailure, u"RTMP address must contain both app and obj", "");
    // The caller's provider wins; the server's own is the fallback.
    INetworkConnectionsProvider* pProvider =
        pRequestedProvider != nullptr ? pRequestedProvider : m_pServerProvider;
    if (pProvider == nullptr) return 0;
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(u"Connecting client stream");
        message.AddParameter(u"Address", UTF8ToWide(address.strHost.data(), address.strHost.size()));
        message.AddParameter(u"Port", static_cast<int64_t>(address.dwPort));
        message.AddParameter(u"Format", static_cast<int64_t>(address.iFormat));
        message.AddParameter(u"User", UTF8ToWide(address.strUser.data(), address.strUser.size()));
        message.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>(true);
    CStickyPtr<IInternetConnection> connection = pProvider->CreateReliableConnection();
    // Nothing has been registered yet, so there is nothing to undo here, unlike a failure of
    // StartTCPClientConnection below.
    if (!connection) return 0;
    context->SetTransport(kTransportTCP);
    SClientStream stream;
    // Built from host, port and application only. The stream name is left out because "publish"
    // sends it later, and the user and password are not put in.
    stream.strTcUrl =
        "rtmp://" + address.strHost + ":" + std::to_string(address.dwPort) + "/" + address.strApplication;
    stream.address = address;
    {
        // The entry has to exist before the connection starts, since HandleRTMPClientHandshake
        // looks the context up and gives up without it.
        CMutualExclusionLock lock(m_pClientStreams->lock);
        m_pClientStreams->streams[context.Get()] = stream;
    }
    m_pLiveViewers->Add(context.Get(), CLiveViewersMap::lvkRTMPPublisher, iDeviceId, iVideoIndex, iAudioIndex,
                        address.strStream);
    if (!context->StartTCPClientConnection(this, connection.Get(), false, address.strHost.c_str(), "",
                                           address.dwPort, false, m_pLogger.Get(), pProvider, cfRTMP,
                                           false)) {
        // Undoes both registrations while the context pointer is still valid, then releases the
        // context. It has not been inserted among the manager's connections at this point.
        m_pLiveViewers->Remove(context.Get());
        HandleClientStreamTermination(context.Get());
        context->ReleaseResources();
        return 0;
    }
    context->SetClientFlag(true);
    context->SetNewContextFlag(true);
    context->SetTimeouts(m_iConnectionTimeoutBase, false);
    InsertConnectionContext(context.Get());
    {
        // The extra scope frees the creation mutex before OnSchedulerPeriod runs.
        CMutualExclusionLock creation(m_mutexContextCreation);
        RememberConnection(connection.Get());
    }
    context->OnSchedulerPeriod();  // starts the connection attempt
    return context->GetContextId();
}

// Sends "connect" for a context that StartLiveStreamToServer recorded. The strings are copied
// under the lock and the sending is done after it is freed, so a slow connection doesn't hold up
// the other client streams.
bool CMessagingProtocolManagement::HandleRTMPClientHandshake(CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::HRCH");
    if (pContext == nullptr || !m_pClientStreams) return false;
    std::string strApplication, strTcUrl;
    {
        CMutualExclusionLock lock(m_pClientStreams->lock);
        auto it = m_pClientStreams->streams.find(pContext);
        if (it == m_pClientStreams->streams.end()) {
            LogClientStream(m_pLogger.Get(), kLogLevelNormal, u"No guest monitor for RTMP client connect",
                            "");
            return false;
        }
        strApplication = it->second.address.strApplication;
        strTcUrl = it->second.strTcUrl;
        // Set before the command goes out, so that even an immediate "_result" finds stage 1.
        it->second.iStage = 1;
    }
    // Nothing goes out to the server until this session's "publish" is accepted.
    if (std::shared_ptr<CLiveViewersMap::SViewer> viewer = m_pLiveViewers->Find(pContext)) {
        // Flags of a viewer are guarded by the viewer's own lock, not by the lock of the stream
        // map, and the two are not held together here.
        CMutualExclusionLock lock(viewer->m_lock);
        viewer->m_bPlaying = false;
    }
    RTMPBytes body;
    // Goes out on message stream 0, the one for connection commands, as no stream has been created
    // yet. If building fails, nothing is sent and the result is false.
    return BuildRTMPClientConnect(strApplication, strTcUrl, &body) &&
           pContext->SendRTMPCommand(0, body.data(), static_cast<uint32_t>(body.size()));
}

// Moves the session one step forward for each expected reply. True also covers messages that are
// ignored; false means that the context has no entry or that the next command could not be built
// or sent.
bool CMessagingProtocolManagement::HandleClientStreamRTMPMessage(CMessagingConnectionContext* pContext,
                                                                 const SRTMPMessage& message) {
    TRACE_FRAME("MPM::HCSRM");
    if (message.m_bTypeID != kRTMPTypeCommandAMF0) return true;  // control messages need no answer
    SAMFValueList values;
    DecodeAMFValues(message.m_pBody, static_cast<int32_t>(message.m_dwLength), values);
    // A command starts with its name and transaction number; anything shorter or without a text
    // name is passed over.
    if (values.Size() < 2 || !values[0].IsString()) return true;
    const std::string& strCommand = values[0].m_sString;
    // A transaction that isn't a number becomes 0, which matches neither of the awaited replies.
    const double dTransaction = values[1].IsNumber() ? values[1].m_dNumber : 0.0;
    std::string strStream;
    int32_t iStage = 0;
    {
        CMutualExclusionLock lock(m_pClientStreams->lock);
        auto it = m_pClientStreams->streams.find(pContext);
        if (it == m_pClientStreams->streams.end()) return false;
        strStream = it->second.address.strStream;
        iStage = it->second.iStage;
    }
    // Looks the context up again instead of keeping the iterator, because the lock was freed in
    // between and the entry may have been erased.
    const auto setStage = [&](int32_t iNew) {
        CMutualExclusionLock lock(m_pClientStreams->lock);
        auto it = m_pClientStreams->streams.find(pContext);
        if (it != m_pClientStreams->streams.end()) it->second.iStage = iNew;
    };
    RTMPBytes body;
    // Stage and transaction must both match, so a repeated or unrelated reply doesn't restart a
    // step. For example, a "_result" for transaction 2 that arrives in stage 2 matches neither
    // branch and is ignored.
    if (strCommand == "_result" && iStage == 1 && dTransaction == kConnectTransaction) {
        // Sent first because a new chunk size applies to what this side sends after it.
        pContext->SendRTMPSetChunkSize(kPublishChunkSize);
        // The outcome of this command and of "FCPublish" is not checked; only "createStream"
        // decides the return value.
        if (BuildRTMPNameCommand("releaseStream", 2, strStream, &body))
            pContext->SendRTMPCommand(0, body.data(), static_cast<uint32_t>(body.size()));
        if (BuildRTMPNameCommand("FCPublish", 3, strStream, &body))
            pContext->SendRTMPCommand(0, body.data(), static_cast<uint32_t>(body.size()));
        // Advanced before "createStream" is sent, for the same reason as stage 1: the reply must
        // not arrive ahead of the stage.
        setStage(2);
        return BuildRTMPCreateStream(kCreateStreamTransaction, &body) &&
               pContext->SendRTMPCommand(0, body.data(), static_cast<uint32_t>(body.size()));
    }
    if (strCommand == "_result" && iStage == 2 && dTransaction == kCreateStreamTransaction) {
        // The reply holds name, transaction, command object and stream id, so the id is at index
        // 3. The range is tested before the cast because converting a negative or too large double
        // to uint32_t is undefined. An id of 5.0 gives 5; a missing one or -1 gives 1.
        const uint32_t dwStreamID =
            values.Size() > 3 && values[3].IsNumber() && values[3].m_dNumber >= 0 && values[3].m_dNumber < 1e9
                ? static_cast<uint32_t>(values[3].m_dNumber)
                : 1;
        if (std::shared_ptr<CLiveViewersMap::SViewer> viewer = m_pLiveViewers->Find(pContext)) {
            CMutualExclusionLock lock(viewer->m_lock);
            // Must be stored before HandleRTMPClientConnect is called, which reads the id back
            // from the viewer to address "publish".
            viewer->m_dwMessageStreamID = dwStreamID;
        }
        setStage(3);
        return HandleRTMPClientConnect(pContext);
    }
    if (strCommand == "onStatus" && values.Size() > 3 && values[3].m_pObject) {
        const SAMFValue* code = values[3].m_pObject->Find("code");
        // A status without a text code becomes an empty string: it is logged and starts nothing.
        const std::string strCode = code && code->IsString() ? code->m_sString : std::string();
        LogClientStream(m_pLogger.Get(), kLogLevelDetail, u"RTMP client stream status", strCode);
        if (strCode == "NetStream.Publish.Start") {
            setStage(4);
            if (std::shared_ptr<CLiveViewersMap::SViewer> viewer = m_pLiveViewers->Find(pContext)) {
                {
                    CMutualExclusionLock lock(viewer->m_lock);
                    // Set before StartLiveViewerStreams is called, and in a scope of its own so
                    // that the viewer's lock is free again by then.
                    viewer->m_bPlaying = true;
                }
                StartLiveViewerStreams(*viewer, true);
            }
        }
        return true;
    }
    // A refusal is only logged here; the stage stays where it was and no further command is sent.
    if (strCommand == "_error")
        LogClientStream(m_pLogger.Get(), kLogLevelFailure, u"RTMP client stream refused", "");
    return true;
}

// Prepares the viewer for a new session and sends "publish". Called once the server has given a
// stream id; name and id both come from the viewer, not from the stream map.
bool CMessagingProtocolManagement::HandleRTMPClientConnect(CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::HRCC");
    if (pContext == nullptr || !m_pLiveViewers) return false;
    std::shared_ptr<CLiveViewersMap::SViewer> viewer = m_pLiveViewers->Find(pContext);
    if (!viewer) {
        LogClientStream(m_pLogger.Get(), kLogLevelNormal, u"No guest monitor for RTMP client connect", "");
        return false;
    }
    LogClientStream(m_pLogger.Get(), kLogLevelDetail, u"RTMP Client Connect", pContext->GetRemoteAddress());
    if (viewer->m_pContext.Get() != pContext) return false;  // fixed when the viewer was added
    LogClientStream(m_pLogger.Get(), kLogLevelNormal, u"Reset client session parameters", "");
    std::string strStream;
    uint32_t dwStreamID = 1;
    {
        // Each session starts the stream afresh: decoder configurations, metadata and the start point.
        CMutualExclusionLock lock(viewer->m_lock);
        // Media stays held back until "NetStream.Publish.Start" sets this again. The whole reset
        // is done under one lock, so another thread that takes it never sees a half reset viewer.
        viewer->m_bPlaying = false;
        viewer->m_bPlayStartSent = false;
        viewer->m_viewer.Reset();
        strStream = viewer->m_strName;
        dwStreamID = viewer->m_dwMessageStreamID;
    }
    RTMPBytes body;
    // Goes out on the created stream instead of stream 0, since "publish" belongs to that stream.
    // The type "live" asks the server to pass the media on without recording it.
    return BuildRTMPPublish(strStream, "live", &body) &&
           pContext->SendRTMPCommand(dwStreamID, body.data(), static_cast<uint32_t>(body.size()));
}
