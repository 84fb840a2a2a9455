// The device side of client streams: a capture device's configured media output stream becomes a
// client stream of the manager, and stopping it ends the outgoing conversation.
#include <atomic>

#include "connection/MessagingConnectionContext.h"
#include "device/DeviceMessagingManager.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"
#include "records/CaptureDeviceStatus.h"
#include "server/MessagingProtocolManagement.h"
#include "server/messages/DeviceMessagingBridge.h"

namespace {

// One running client stream as the device holds it. The manager is counted so that a late Stop finds
// it; the device stops its streams before it lets them go. Thread-safe: Stop may race itself.
class CClientMediaOutputStream : public IMediaOutputStream {
  public:
    CClientMediaOutputStream(CMessagingProtocolManagement* pManager, uint32_t dwContextId)
        : m_pManager(pManager), m_dwContextId(dwContextId) {}

    void Stop() override {
        const uint32_t dwContextId = m_dwContextId.exchange(0, std::memory_order_acq_rel);
        if (dwContextId != 0) m_pManager->StopClientStreamToServer(dwContextId);
    }

  private:
    CStickyPtr<CMessagingProtocolManagement> m_pManager;
    std::atomic<uint32_t> m_dwContextId;
};

}  // namespace

void CMessagingProtocolManagement::StopStreamToServer(uint32_t dwContextId) {
    TRACE_FRAME("MPM::SSTS");
    CStickyPtr<CMessagingConnectionContext> holder;
    CMessagingConnectionContext* pContext = FindConnectionContextById(dwContextId, holder);
    if (pContext == nullptr || !IsClientStreamConversation(pContext)) return;
    // The conversation's end removes its viewer, leaves the device streams and forgets the session.
    pContext->Disconnect();
}

IMediaOutputStream* CMessagingProtocolManagement::StartMediaOutputStream(
    int32_t iDeviceId, int32_t iVideoIndex, int32_t iAudioIndex, const std::string& strName,
    const std::u16string& wstrAddress, const std::u16string& wstrUser, const std::u16string& wstrPassword,
    int32_t iTransport, uintptr_t commandContextId) {
    TRACE_FRAME("MPM::SMOS");
    // RTMP carries no login of its own and always runs over TCP: the identification and the transport
    // choice are for the other schemes.
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(u"Starting media output stream");
        message.AddParameter(u"Name", UTF8ToWide(strName.data(), strName.size()));
        message.AddParameter(u"Device ID", static_cast<int64_t>(iDeviceId));
        message.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    const uint32_t dwContextId = StartClientStreamToServer(
        WideToUTF8(wstrAddress), iDeviceId, iVideoIndex, iAudioIndex, WideToUTF8(wstrUser),
        WideToUTF8(wstrPassword), iTransport, FindCommandContextProvider(commandContextId));
    if (dwContextId == 0) return nullptr;
    CStickyPtr<IMediaOutputStream> stream = MakeSticky<CClientMediaOutputStream>(this, dwContextId);
    return stream.Detach();
}

bool CMessagingProtocolManagement::StartStreamToServer(int32_t iDeviceId, const std::string& strURL) {
    TRACE_FRAME("MPM::SSTS2");
    CCaptureDeviceStatus status;
    if (!GetLastDeviceStatus(iDeviceId, &status)) return false;
    const int32_t iVideoIndex = status.IsVideoChannelEnabled(0) ? 0 : -1;
    const int32_t iAudioIndex = status.IsAudioChannelEnabled(0) ? 0 : -1;
    return StartClientStreamToServer(strURL, iDeviceId, iVideoIndex, iAudioIndex, "", "", 1) != 0;
}

IMediaOutputStream* CDeviceMessagingBridge::StartStreamToServer(
    int32_t videoChannel, int32_t audioChannel, const std::string& nameUtf8, const std::u16string& address,
    const std::u16string& userName, const std::u16string& password, int32_t transportProtocol,
    int32_t deviceId, uintptr_t commandContextId) {
    return m_pManager->StartMediaOutputStream(deviceId, videoChannel, audioChannel, nameUtf8, address,
                                              userName, password, transportProtocol, commandContextId);
}

INetworkConnectionsProvider* CMessagingProtocolManagement::FindCommandContextProvider(
    uintptr_t commandContextId) const {
    // The id is compared, never followed: only a provider this manager holds is handed out.
    for (INetworkConnectionsProvider* pProvider : {m_pServerProvider, m_pAutomaticProvider}) {
        if (pProvider != nullptr && reinterpret_cast<uintptr_t>(pProvider) == commandContextId)
            return pProvider;
    }
    return nullptr;
}
