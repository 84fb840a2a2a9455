/*
 * Finds UDP ports for a media track and stores the resulting sender on the guest's channel.
 * EnsureRTSPTrackSender keeps a sender that is already there; otherwise MakeRTSPTrackSender
 * listens on port pairs until one fits, hooking both listeners to the track's RTCP session
 * parsers.
 */
#include "server/streaming/RTSPTrackPorts.h"

#include "connection/MessagingConnectionContext.h"
#include "media/GuestMonitorChannel.h"
#include "network/NetworkConnectionsProvider.h"

namespace {

constexpr int32_t kPortPairAttempts = 8;  // tries for an even RTP port whose next port is free

}  // namespace

CStickyPtr<IPacketsSender> MakeRTSPTrackSender(CMessagingConnectionContext* pContext,
                                               CGuestMonitorChannel* pChannel, int32_t iTrack) {
    INetworkConnectionsProvider* pProvider = pContext ? pContext->GetNetworkProvider() : nullptr;
    if (pProvider == nullptr || pChannel == nullptr) return {};
    CRTCPSession& rtcp = pChannel->GetRTCP();
    for (int32_t iAttempt = 0; iAttempt < kPortPairAttempts; ++iAttempt) {
        uint32_t dwRTPPort = 0;
        CStickyPtr<IPacketsReceiver> rtpPort = pProvider->CreateDatagramsListener(
            nullptr, nullptr, &dwRTPPort, false, rtcp.GetParser(iTrack, false));
        if (!rtpPort) break;
        const bool bLastAttempt = iAttempt + 1 == kPortPairAttempts;
        // Port 65535 is refused even on the last try, since its RTCP partner would be 65536. Port
        // 5001 fails tries 0 to 6 but passes on try 7.
        if ((dwRTPPort % 2 == 0 || bLastAttempt) && dwRTPPort > 0 && dwRTPPort < 65535) {
            uint32_t dwRTCPPort = dwRTPPort + 1;
            CStickyPtr<IPacketsReceiver> rtcpPort = pProvider->CreateDatagramsListener(
                nullptr, nullptr, &dwRTCPPort, false, rtcp.GetParser(iTrack, true));
            if (rtcpPort) {
                rtcp.SetPorts(iTrack, rtpPort.Get(), rtcpPort.Get());
                return rtpPort->CreateSender();
            }
        }
        // Reached for an unsuitable RTP port or when the next port could not be opened.
        rtpPort->Disconnect();
    }
    return pProvider->CreateDatagramSender();
}

void EnsureRTSPTrackSender(CMessagingConnectionContext* pContext, CGuestMonitorChannel* pChannel,
                           int32_t iTrack) {
    if (pChannel == nullptr) return;
    CStickyPtr<IPacketsSender> sender;
    if (pChannel->GetTrackSender(iTrack, sender) != nullptr) return;
    // The temporary pointer holds the sender until SetTrackSender returns.
    pChannel->SetTrackSender(iTrack, MakeRTSPTrackSender(pContext, pChannel, iTrack).Get());
}
