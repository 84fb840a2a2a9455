// Client streams to outside servers by scheme: "rtmp://" goes to the RTMP publisher, "rtsp://" and
// "http://" to the RTSP recorder and the HTTP-FLV upload; and the end of a stream.
#include <vector>

#include "connection/ConnectionFormats.h"
#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"
#include "network/ConnectionInterfaces.h"
#include "network/NetworkConnectionsProvider.h"
#include "server/MessagingProtocolManagement.h"
#include "server/streaming/ClientStreamAddress.h"
#include "server/streaming/ClientStreamRTSPHTTPState.h"
#include "server/streaming/GuestState.h"

namespace {

constexpr int32_t kClientStreamTimeoutS = 24 * 3600;  // receive timeout of an outgoing RTSP or HTTP stream
// Periods (seconds) an ending upload waits for its last bytes to leave before it closes anyway.
constexpr int32_t kClientStreamDrainPeriods = 10;

}  // namespace

void CMessagingProtocolManagement::SOutsideClientStreamsDeleter::operator()(SOutsideClientStreams* p) const {
    delete p;
}

void CMessagingProtocolManagement::InitializeOutsideClientStreams() {
    m_pOutsideClientStreams.reset(new SOutsideClientStreams());
}

void CMessagingProtocolManagement::ReleaseOutsideClientStreams() {
    if (!m_pOutsideClientStreams) return;
    CMutualExclusionLock lock(m_pOutsideClientStreams->lock);
    m_pOutsideClientStreams->streams.clear();
}

uint32_t CMessagingProtocolManagement::StartClientStreamToServer(
    const std::string& strAddress, int32_t iDeviceId, int32_t iVideoIndex, int32_t iAudioIndex,
    const std::string& strUser, const std::string& strPassword, int32_t iTransport,
    INetworkConnectionsProvider* pProvider) {
    TRACE_FRAME("MPM::SCSTS");
    if (IsReleased() || !m_pOutsideClientStreams) return 0;
    SClientStreamAddress address;
    const int32_t iParsed = ParseClientStreamAddress(strAddress, &address);
    if (iParsed == captOK && address.iFormat == cfRTMP)
        return StartLiveStreamToServer(strAddress, iDeviceId, iVideoIndex, iAudioIndex, pProvider);
    if (iParsed != captOK || (iVideoIndex < 0 && iAudioIndex < 0)) {
        // The address text may carry a password: only the reason is logged.
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
            CXMLLogMessage message(u"Invalid client stream address");
            message.AddParameter(u"Detail", iParsed == captOK ? u"no channel" : u"malformed");
            message.Log(m_pLogger.Get(), kLogLevelFailure);
        }
        return 0;
    }
    address.pProvider = pProvider;
    if (address.strUser.empty()) {
        address.strUser = strUser;
        address.strPassword = strPassword;
    }
    // Streams whose conversations ended by themselves (the server closed them) are forgotten here.
    std::vector<uint32_t> ids;
    {
        CMutualExclusionLock lock(m_pOutsideClientStreams->lock);
        for (const auto& entry : m_pOutsideClientStreams->streams) ids.push_back(entry.first);
    }
    for (uint32_t dwId : ids) {
        CStickyPtr<CMessagingConnectionContext> holder;
        if (FindConnectionContextById(dwId, holder) != nullptr) continue;
        CMutualExclusionLock lock(m_pOutsideClientStreams->lock);
        m_pOutsideClientStreams->streams.erase(dwId);
    }
    return address.iFormat == cfRTSP
               ? StartRTSPStreamToServer(address, iDeviceId, iVideoIndex, iAudioIndex, iTransport)
               : StartHTTPStreamToServer(address, iDeviceId, iVideoIndex, iAudioIndex);
}

void CMessagingProtocolManagement::StopClientStreamToServer(uint32_t dwContextId) {
    TRACE_FRAME("MPM::SCSTS2");
    int32_t iFormat = 0;
    if (m_pOutsideClientStreams) {
        CMutualExclusionLock lock(m_pOutsideClientStreams->lock);
        const auto it = m_pOutsideClientStreams->streams.find(dwContextId);
        if (it != m_pOutsideClientStreams->streams.end()) iFormat = it->second.iFormat;
    }
    if (iFormat == 0) {
        StopStreamToServer(dwContextId);  // an RTMP publisher, or nothing
        return;
    }
    CStickyPtr<CMessagingConnectionContext> holder;
    CMessagingConnectionContext* pContext = FindConnectionContextById(dwContextId, holder);
    if (pContext != nullptr && iFormat == cfHTTP) EndHTTPClientStream(pContext);
    {
        CMutualExclusionLock lock(m_pOutsideClientStreams->lock);
        m_pOutsideClientStreams->streams.erase(dwContextId);
    }
    // The conversation's end releases its guest (RTSP) or viewer (HTTP) and the device's streams. An
    // upload ends after its queued tags and the body's last chunk have gone out: closing at once would
    // drop them and leave the receiver a cut body.
    if (pContext == nullptr) return;
    if (iFormat == cfHTTP)
        pContext->DisconnectWhenDrained(kClientStreamDrainPeriods);
    else
        pContext->Disconnect();
}

int32_t CMessagingProtocolManagement::GetRTSPClientStage(int32_t iGuestId) {
    if (!m_pOutsideClientStreams || iGuestId <= 0) return 0;
    CMutualExclusionLock lock(m_pOutsideClientStreams->lock);
    for (const auto& entry : m_pOutsideClientStreams->streams) {
        if (entry.second.iFormat == cfRTSP && entry.second.iGuestId == iGuestId) return entry.second.iStage;
    }
    return 0;
}

CStickyPtr<CMessagingConnectionContext> CMessagingProtocolManagement::CreateOutsideClientStream(
    const SClientStreamAddress& address, const SOutsideClientStream& entry, CGuestMonitorChannel* pGuest) {
    TRACE_FRAME("MPM::COCS");
    INetworkConnectionsProvider* pProvider =
        address.pProvider != nullptr ? address.pProvider : m_pServerProvider;
    if (pProvider == nullptr) return nullptr;
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(u"Connecting client stream");
        message.AddParameter(u"Address", UTF8ToWide(address.strHost.data(), address.strHost.size()));
        message.AddParameter(u"Port", static_cast<int64_t>(address.dwPort));
        message.AddParameter(u"Format", static_cast<int64_t>(address.iFormat));
        message.AddParameter(u"User", UTF8ToWide(address.strUser.data(), address.strUser.size()));
        message.AddParameter(u"Monitor channel ID", static_cast<int64_t>(entry.iGuestId));
        message.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>(true);
    CStickyPtr<IInternetConnection> connection = pProvider->CreateReliableConnection();
    if (!connection) return nullptr;
    context->SetTransport(1);  // TCP
    if (pGuest != nullptr) {
        pGuest->SetConnectionContext(context.Get());
        context->SetOutputStreamBuffer(pGuest->GetSendBuffer());
    }
    if (!context->StartTCPClientConnection(this, connection.Get(), false, address.strHost.c_str(), "",
                                           address.dwPort, false, m_pLogger.Get(), pProvider, address.iFormat,
                                           false)) {
        if (pGuest != nullptr) pGuest->ClearConnectionContext(context.Get());
        context->ReleaseResources();
        return nullptr;
    }
    context->SetClientFlag(true);
    context->SetNewContextFlag(true);
    // An outside RTSP or HTTP server says nothing while it takes the media (no RTCP over the connection,
    // no answer before the upload's end): a receive timeout would cut every stream after a minute. The
    // conversation sends all the time, so a dead server shows in its sends instead.
    context->SetTimeouts(kClientStreamTimeoutS, false);
    InsertConnectionContext(context.Get());
    const uint32_t dwId = context->GetContextId();
    if (pGuest != nullptr && m_pGuests) {
        context->SetRTSPSession(entry.iGuestId);
        CMutualExclusionLock lock(m_pGuests->mutex);
        m_pGuests->conversationGuests[dwId] = entry.iGuestId;
    }
    {
        CMutualExclusionLock lock(m_pOutsideClientStreams->lock);
        m_pOutsideClientStreams->streams[dwId] = entry;
    }
    {
        CMutualExclusionLock creation(m_mutexContextCreation);
        RememberConnection(connection.Get());
    }
    return context;
}
