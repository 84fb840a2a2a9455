// Binary packet intake: the routes of a packet read from a conversation (ProcessContextPacket) and of
// a datagram (ProcessPacket). Every pool packet goes back exactly once: a route that keeps a packet
// clears the caller's return-to-pool flag and hands it to sends whose completions give it back.
#include <cstdio>
#include <cstring>
#include <string>

#include "connection/ConnectionFormats.h"
#include "connection/MessagingConnectionContext.h"
#include "connection/context/ConversationLock.h"
#include "device/CaptureDeviceHandler.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "media/MediaStream.h"
#include "network/TransportInterfaces.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketsPool.h"
#include "records/CaptureDeviceStatus.h"
#include "server/channels/CaptureDeviceChannel.h"
#include "server/channels/MonitorChannel.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "server/collections/CaptureDeviceHandlersVector.h"
#include "server/collections/ConnectionContextsSet.h"
#include "server/collections/MonitorChannelsMap.h"
#include "server/collections/MonitorHandlersVector.h"
#include "server/packets/PacketRelayReports.h"
#include "server/packets/PacketRelayState.h"

namespace {

// Command permissions of the device reports.
constexpr int32_t kPermissionWatchVideo = 1;
constexpr int32_t kPermissionViewLocation = 23;
constexpr int32_t kPermissionViewSignal = 24;
constexpr int32_t kPermissionViewBattery = 26;
constexpr int32_t kPermissionViewTimeAlive = 27;
constexpr int32_t kPermissionViewMotion = 30;
// Access levels.
constexpr int32_t kLevelPassive = 5;
constexpr int32_t kLevelActive = 6;
// Flag of a packet to a device that a monitor may send.
constexpr uint32_t kFlagMonitorToDevice = 0x20;
// Purpose types of pool packets used as receive buffers.
constexpr uint32_t kPurposeReceiveBuffer = 56;
constexpr uint32_t kPurposeDatagram = 59;
constexpr uint32_t kContextFlagReset = 0x10;
constexpr uint32_t kContextFlagOpen = 0x1;
constexpr uint32_t kContextFlagEnd = 0x2;

// The provider of the datagram being routed on this thread (ProcessPacket sets it for its routing):
// a datagram session opened by it belongs to that provider, so that its next datagrams find it.
thread_local INetworkConnectionsProvider* t_pRoutingProvider = nullptr;

// Logs a packet of a datagram sender with its address, port and whether it was accepted.
void LogSenderPacket(IXMLLogger* pLogger, int32_t iLevel, const char16_t* wszText, const char* szAddress,
                     uint32_t dwPort, bool bAccepted) {
    if (!IsLogLevelEnabled(pLogger, iLevel)) return;
    CXMLLogMessage message(wszText);
    message.AddParameter(u"Sender address", szAddress);
    message.AddParameter(u"Sender port", dwPort);
    message.AddParameter(u"Acceptance", bAccepted);
    message.Log(pLogger, iLevel);
}

// Logs `wszText` with one numeric parameter when the logger takes `iLevel`.
void LogValue(IXMLLogger* pLogger, int32_t iLevel, const char16_t* wszText, const char16_t* wszName,
              uint32_t dwValue) {
    if (!IsLogLevelEnabled(pLogger, iLevel)) return;
    CXMLLogMessage message(wszText);
    message.AddParameter(wszName, dwValue);
    message.Log(pLogger, iLevel);
}

// Whether `szSender` is the host of the conversation: its TCP peer or its datagram peer.
bool IsSameHostAsConversation(CMessagingConnectionContext* pContext, const char* szSender) {
    if (szSender == nullptr || *szSender == 0) return false;
    const std::string sender = szSender;
    return sender == pContext->GetRemoteAddress() || sender == pContext->GetResolvedRemoteAddress() ||
           sender == pContext->GetDatagramAddress() || sender == pContext->GetResolvedDatagramAddress();
}

// The conversation this side opened that a connection token packet answers: it sent `dwToken` (the
// peer's id of it) from its datagram side to the peer's UDP port, which the answer comes from. The
// caller's endpoint context when it is that conversation, else the first such conversation of `set`.
CStickyPtr<CMessagingConnectionContext> FindTokenAnswerContext(CConnectionContextsSet& set,
                                                               CMessagingConnectionContext* pDatagramContext,
                                                               uint32_t dwToken, const char* szSender,
                                                               uint32_t dwSenderPort) {
    const auto answers = [&](CMessagingConnectionContext* p) {
        return p != nullptr && !p->IsServerSide() && p->GetRemoteConnectionToken() == dwToken &&
               p->GetPeerPort() == dwSenderPort && IsSameHostAsConversation(p, szSender);
    };
    if (answers(pDatagramContext)) return CStickyPtr<CMessagingConnectionContext>(pDatagramContext);
    CConnectionContextsSet::CSnapshot snapshot(set);
    for (const auto& context : snapshot.Contexts())
        if (answers(context.Get())) return context;
    return {};
}

}  // namespace

bool CMessagingProtocolManagement::ProcessContextPacket(CMessagingConnectionContext* pContext,
                                                        SBinaryPacketFields* pPacket, bool& bReturnToPool) {
    TRACE_FRAME("MPM::PCP");
    bReturnToPool = true;
    if (pContext == nullptr || pPacket == nullptr || IsReleased()) return false;
    const int32_t iDeviceId = static_cast<int32_t>(pPacket->DeviceID);
    switch (pPacket->m_bptPacketType) {
        case bptVideo:
        case bptAudio:
        case bptECGStream:
        case bptDiagnosticStream:
        case bptTemperature:
        case bptSerialPort:
            HandleBinaryMediaPacket(pContext, pPacket, bReturnToPool);
            return true;
        case bptValue4:
        case bptValue5:
        case bptValues8:
        case bptEmpty9:
            return true;  // consumed without effect
        case bptPlaybackVideo:
        case bptPlaybackAudio:
        case bptPlaybackEnd:
        case bptPlaybackLocation:
            RouteDevicePlaybackPacket(pContext, pPacket, bReturnToPool);
            return true;
        case bptSendRequest:
            // The peer misses something: the message in flight goes again, or a ping when none is.
            if (pContext->IsDatagramConversation()) pContext->SendPingOrQueuedPacket();
            return true;
        case bptPong:
            // Every conversation checks the token: a TCP conversation's datagram side is kept alive by
            // the same pings as a datagram conversation, and an answered ping keeps its keep-alives
            // pings. The token check takes the message-packet layer's own lock; the near-disconnection
            // state it leaves is guarded by the conversation lock, which every caller holds.
            pContext->HandlePongPacket(pPacket->FileID);
            return true;
        case bptPing: {
            // Answered on the same conversation with the same token once the token is accepted: it
            // must be newer than the peer's last one (a replayed ping gets no answer), on every
            // conversation. Conversation lock held, as for the pong.
            if (!pContext->HandlePingPacket(pPacket->FileID)) return true;
            pPacket->m_bptPacketType = bptPong;
            if (!pPacket->CreatePacketFromInfo()) return true;
            pPacket->m_ebpsPacketStatus = ebpsSendOnce;
            pPacket->m_iPendingSends = 1;
            pPacket->m_bSending = true;
            if (pContext->SendPacketWithHandler(pPacket, pPacket)) {
                bReturnToPool = false;
            } else {
                pPacket->m_iPendingSends = 0;
                pPacket->m_bSending = false;
                pPacket->m_ebpsPacketStatus = ebpsLock;
            }
            return true;
        }
        case bptLocation:
        case bptLocationTimed:
        case bptLocationExtended: {
            if (!VerifyContextForDevice(iDeviceId, pContext)) return true;
            SDeviceLocation location;
            if (!pPacket->GetLocationInfo(location)) return true;  // carries no location: dropped
            bool bNew = false;
            AcceptDeviceLocation(location, &bNew);
            KeepAndDistributeDeviceReport(pPacket, kPermissionViewLocation, bReturnToPool);
            return true;
        }
        case bptDeviceFlag:
            if (!VerifyContextForDevice(iDeviceId, pContext)) return true;
            if (m_pMonitorHandlers) m_pMonitorHandlers->BroadcastBinaryRecord20(iDeviceId, pPacket->ByteA);
            KeepAndDistributeDeviceReport(pPacket, kPermissionViewSignal, bReturnToPool);
            return true;
        case bptDeviceValue:
            if (!VerifyContextForDevice(iDeviceId, pContext)) return true;
            if (m_pMonitorHandlers)
                m_pMonitorHandlers->BroadcastBinaryRecord27(iDeviceId, static_cast<int32_t>(pPacket->Value));
            KeepAndDistributeDeviceReport(pPacket, kPermissionViewLocation, bReturnToPool);
            return true;
        case bptBattery: {
            if (!VerifyContextForDevice(iDeviceId, pContext)) return true;
            SBatteryInfo battery;
            if (pPacket->GetBatteryInfo(battery)) {
                CStickyPtr<CCaptureDeviceChannel> channel;
                ApplyBatteryToDeviceChannel(GetDeviceChannelForContext(iDeviceId, pContext, channel), battery);
                if (m_pMonitorHandlers) m_pMonitorHandlers->BroadcastBatteryStatus(battery);
            }
            KeepAndDistributeDeviceReport(pPacket, kPermissionViewBattery, bReturnToPool);
            return true;
        }
        case bptDeviceMinutes:
            if (!VerifyContextForDevice(iDeviceId, pContext)) return true;
            if (m_pMonitorHandlers)
                m_pMonitorHandlers->BroadcastBinaryRecord31(iDeviceId, static_cast<int32_t>(pPacket->Value));
            KeepAndDistributeDeviceReport(pPacket, kPermissionViewTimeAlive, bReturnToPool);
            return true;
        case bptDeviceShortData: {
            if (!VerifyContextForDevice(iDeviceId, pContext)) return true;
            SType36Info record;
            if (pPacket->GetType36Info(record) && m_pMonitorHandlers)
                m_pMonitorHandlers->BroadcastBinaryRecord36(record);
            KeepAndDistributeDeviceReport(pPacket, kPermissionViewSignal, bReturnToPool);
            return true;
        }
        case bptDeviceSignal:
            if (!VerifyContextForDevice(iDeviceId, pContext)) return true;
            if (m_pMonitorHandlers) m_pMonitorHandlers->BroadcastBinaryRecord43(pPacket);
            KeepAndDistributeDeviceReport(pPacket, kPermissionViewLocation, bReturnToPool);
            return true;
        case bptDeviceChannelValue: {
            if (!VerifyContextForDevice(iDeviceId, pContext)) return true;
            SType51Info record;
            if (pPacket->GetType51Info(record) && m_pMonitorHandlers)
                m_pMonitorHandlers->BroadcastBinaryRecord51(record);
            KeepAndDistributeDeviceReport(pPacket, kPermissionViewMotion, bReturnToPool);
            return true;
        }
        case bptDeviceChannelValues: {
            // Only a change of the device's last status is told; a repeated value stops here.
            CStickyPtr<CCaptureDeviceChannel> channel;
            if (!ApplyChannelParametersToDeviceChannel(GetDeviceChannelForContext(iDeviceId, pContext, channel),
                                                       *pPacket))
                return true;
            if (m_pMonitorHandlers) m_pMonitorHandlers->BroadcastDeviceBinaryPacket(pPacket);
            KeepAndDistributeDeviceReport(pPacket, kPermissionWatchVideo, bReturnToPool);
            return true;
        }
        case bptAudioOut:
        case bptVideoOut:
        case bptSerialPortOut:
            if ((pPacket->Flags & kFlagMonitorToDevice) == 0 ||
                !IsDeviceAccessAllowed(iDeviceId, pContext, kLevelActive))
                return true;
            if (SendPacketToDevice(pPacket)) bReturnToPool = false;
            return true;
        case bptFileChunkRequest:
        case bptFileBlockRequest:
        case bptFileBlocksRequest:
            return HandleDeviceFileBlockReplyPacket(pContext, pPacket, bReturnToPool);
        case bptNodeFileBlock:
        case bptDeviceFileBlock:
        case bptDeviceFileStop:
        case bptDeviceFileBlocksReady:
        case bptNodeFileBlocksReady:
            return HandleFileBlockPacket(pContext, pPacket, bReturnToPool);
        case bptResendRequest: {
            if (!IsDeviceAccessAllowed(iDeviceId, pContext, kLevelPassive)) return true;
            IScheduler* pScheduler = GetTaskScheduler();
            if (pScheduler == nullptr || !m_pResendTask) return true;
            if (pScheduler->Schedule(0, "resend missing packets", m_pResendTask.get(), nullptr, nullptr,
                                     reinterpret_cast<uintptr_t>(pPacket), pContext->GetContextId()))
                bReturnToPool = false;
            return true;
        }
        case bptForwardedToDevice: {
            if (!IsDeviceAccessAllowed(iDeviceId, pContext, kLevelActive)) return true;
            CStickyPtr<CMonitorChannel> channel;
            if (GetContextMonitorChannel(pContext, channel) == nullptr) return true;
            if (pPacket->m_vItems.size() >= kBinaryPacketMaxMonitors) return true;
            // The monitor's id goes in front, nearest first as in every monitors chain: the device's
            // type-66 answer carries the list back, and its first id routes it to this monitor.
            pPacket->m_vItems.insert(pPacket->m_vItems.begin(), static_cast<uint32_t>(channel->GetMonitorId()));
            pPacket->m_bValid = false;
            if (SendPacketToDevice(pPacket)) bReturnToPool = false;
            return true;
        }
        case bptForwardedFromDevice:
            if (!VerifyContextForDevice(iDeviceId, pContext)) return true;
            // The flag is cleared in the same step that hands the packet to a monitor's send: read
            // afterwards, the packet could already be back in the pool and taken again.
            SendDevicePacketToMonitors(pPacket, bReturnToPool);
            return true;
        default:
            return false;  // not a conversation packet: the older datagram route may take it
    }
}

void CMessagingProtocolManagement::HandleBinaryMediaPacket(CMessagingConnectionContext* pContext,
                                                           SBinaryPacketFields* pPacket,
                                                           bool& bReturnToPool) {
    TRACE_FRAME("MPM::HBMP");
    const int32_t iDeviceId = static_cast<int32_t>(pPacket->DeviceID);
    CStickyPtr<CCaptureDeviceChannel> channel;
    if (!VerifyContextForDevice(iDeviceId, pContext) ||
        GetDeviceChannelForContext(iDeviceId, pContext, channel) == nullptr) {
        LogValue(m_pLogger.Get(), kLogLevelNormal, u"Invalid channel for media packet", u"Device ID",
                 static_cast<uint32_t>(iDeviceId));
        return;
    }
    SMediaPacketInfo info;
    if (!pPacket->GetMediaPacketInfo(info)) {
        LogValue(m_pLogger.Get(), kLogLevelNormal, u"Invalid media packet", u"Device ID",
                 static_cast<uint32_t>(iDeviceId));
        return;
    }
    channel->CheckDeviceTimestamp(static_cast<int64_t>(info.m_qwTimestamp));
    const SMediaStreamKey key{iDeviceId, static_cast<int32_t>(info.m_dwMediaType),
                              static_cast<int32_t>(info.m_dwChannel)};
    CStickyPtr<CMediaStream> stream;
    if (!m_pPacketRelay || m_pPacketRelay->streams.GetMediaStream(key, stream) == nullptr) {
        LogValue(m_pLogger.Get(), kLogLevelDetail, u"No media stream for packet", u"Device ID",
                 static_cast<uint32_t>(iDeviceId));
        return;
    }
    // The packet outlives the conversation's read buffer: its bytes become its own.
    if (!pPacket->MakeBufferOwned() || !pPacket->GetMediaPacketInfo(info)) return;
    // The intake holds one pending send of its own while the stream stores and delivers the packet,
    // so that no delivery's completion can give it back early; the hold ends below.
    {
        CMutualExclusionLock lock(pPacket->m_mutex);
        pPacket->m_ebpsPacketStatus = ebpsSendReserved;
        pPacket->m_iPendingSends = 1;
        pPacket->m_bSending = true;
    }
    bReturnToPool = false;
    CStickyPtr<IMediaConnection> source;
    GetMediaConnection(pContext, source);
    const bool bKept = stream->Update(info, pPacket, source.Get());
    if (!bKept) {
        CMutualExclusionLock lock(pPacket->m_mutex);
        // Not kept by the stream (or freed meanwhile): back to the pool after its last send.
        if (pPacket->m_ebpsPacketStatus == ebpsSendReserved) pPacket->m_ebpsPacketStatus = ebpsSendOnce;
    }
    DistributeArrivedMedia(stream.Get(), info, pPacket);  // with stream distribution off
    pPacket->HandleTransportData(nullptr, 0, 0);
}

bool CMessagingProtocolManagement::DistributeLocalDevicePacket(SBinaryPacketFields* pPacket) {
    TRACE_FRAME("MPM::DLDP");
    if (pPacket == nullptr) return false;
    const int32_t iDeviceId = static_cast<int32_t>(pPacket->DeviceID);
    // The local receivers (the recorders, ...) learn the device's values from its status, which the
    // device has already changed.
    CStickyPtr<ICaptureDeviceHandler> local;
    if (FindLocalDeviceHandler(iDeviceId, local) != nullptr && m_pMonitorHandlers) {
        CCaptureDeviceStatus status;
        if (GetLastDeviceStatus(iDeviceId, &status)) m_pMonitorHandlers->BroadcastDeviceStatus(status);
    }
    if (!pPacket->m_bValid && !pPacket->CreatePacketFromInfo()) {
        pPacket->ReturnToPool();
        return false;
    }
    pPacket->m_ebpsPacketStatus = ebpsSendOnce;
    const int32_t iPermission =
        pPacket->m_bptPacketType == bptDeviceChannelValues ? kPermissionWatchVideo : kPermissionViewSignal;
    return DistributeDevicePacketToRelevantMonitors(iDeviceId, pPacket, iPermission, true);
}

void CMessagingProtocolManagement::KeepAndDistributeDeviceReport(SBinaryPacketFields* pPacket,
                                                                 int32_t iPermission, bool& bReturnToPool) {
    if (!pPacket->MakeBufferOwned()) return;
    pPacket->m_ebpsPacketStatus = ebpsSendOnce;
    bReturnToPool = false;
    DistributeDevicePacketToRelevantMonitors(static_cast<int32_t>(pPacket->DeviceID), pPacket, iPermission,
                                             false);
}

void CMessagingProtocolManagement::RunResendMissingPackets(SBinaryPacketFields* pRequest,
                                                           uint32_t dwContextId) {
    TRACE_FRAME("MPM::RRMP");
    if (pRequest == nullptr) return;
    if (!IsReleased() && m_pPacketRelay) {
        CStickyPtr<CMessagingConnectionContext> context;
        if (FindConnectionContextById(dwContextId, context) == nullptr) {
            LogValue(m_pLogger.Get(), kLogLevelNormal, u"Context not found for packets resending", u"index",
                     dwContextId);
        } else {
            SResendRequestInfo request;
            if (pRequest->GetResendRequestInfo(request)) {
                const SMediaStreamKey key{static_cast<int32_t>(request.m_dwDeviceID),
                                          static_cast<int32_t>(request.m_dwMediaType),
                                          static_cast<int32_t>(request.m_dwChannel)};
                CStickyPtr<CMediaStream> stream;
                if (m_pPacketRelay->streams.GetMediaStream(key, stream) != nullptr) {
                    CStickyPtr<IMediaConnection> connection;
                    GetMediaConnection(context.Get(), connection);
                    const uint32_t dwSent = stream->ResendRequestedPackets(
                        request.m_dwFirstIndex, request.m_dwCount, connection.Get());
                    if (dwSent > 0 && IsLogLevelEnabled(m_pLogger.Get(), kLogLevelDetail)) {
                        CXMLLogMessage message(u"Resending missing packets");
                        message.AddParameter(u"Device ID", request.m_dwDeviceID);
                        message.AddParameter(u"ChType", request.m_dwMediaType);
                        message.AddParameter(u"ChIndex", request.m_dwChannel);
                        message.AddParameter(u"Start", request.m_dwFirstIndex);
                        message.AddParameter(u"Items", request.m_dwCount);
                        message.AddParameter(u"Sent", dwSent);
                        message.Log(m_pLogger.Get(), kLogLevelDetail);
                    }
                }
            }
        }
    }
    ReturnPacketToPool(pRequest);
}

// ---- Datagrams ----

IReturnablePacket* CMessagingProtocolManagement::AllocatePacketBuffer(void** ppData, int32_t* piSize) {
    if (ppData == nullptr || piSize == nullptr) return nullptr;
    SBinaryPacketFields* pPacket = AllocateBinaryPacket(kPurposeReceiveBuffer);
    if (pPacket == nullptr) return nullptr;
    uint8_t* pData = pPacket->m_mbMemory.EnsureSize(CBinaryPacketsPool::kPacketBufferSize);
    if (pData == nullptr) {
        pPacket->ReturnToPool();
        return nullptr;
    }
    *ppData = pData;
    *piSize = static_cast<int32_t>(pPacket->m_mbMemory.GetSize());
    return pPacket;
}

int32_t CMessagingProtocolManagement::ProcessPacket(IPacketsReceiver* pReceiver,
                                                    INetworkConnectionsProvider* pProvider,
                                                    const char* szSenderAddress, uint32_t dwSenderPort,
                                                    const void* pData, int32_t iLength,
                                                    IReturnablePacket* pPooled) {
    TRACE_FRAME("MPM::PP");
    auto* pPacket = static_cast<SBinaryPacketFields*>(pPooled);
    if (pData == nullptr || iLength <= 0 || szSenderAddress == nullptr || IsReleased()) {
        if (pPacket != nullptr) pPacket->ReturnToPool();
        return 0;
    }
    const char* szLocalAddress = pReceiver != nullptr ? pReceiver->GetAddress() : nullptr;
    const char16_t* wszInterface = pReceiver != nullptr ? pReceiver->GetInterfaceName() : nullptr;
    if (pPacket == nullptr) pPacket = AllocateBinaryPacket(kPurposeDatagram);
    CStickyPtr<CMessagingConnectionContext> context;
    if (m_pConnectionContextsSet)
        m_pConnectionContextsSet->FindDatagramContext(pProvider, wszInterface, szLocalAddress,
                                                      szSenderAddress, dwSenderPort, iLength, context);
    if (pPacket == nullptr) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
            CXMLLogMessage message(u"Process Packet: binary pool allocation failure");
            message.AddParameter(u"Length", iLength);
            if (iLength > 3) message.AddParameter(u"Type", static_cast<const uint8_t*>(pData)[3]);
            message.Log(m_pLogger.Get(), kLogLevelFailure);
        }
        DumpPacketPoolIfRequested();
        // Only reserved packets nobody is sending are reclaimed; no conversation is dropped for it.
        const int32_t iRecovered = ResetLostPackets();
        if (iRecovered > 0) pPacket = AllocateBinaryPacket(kPurposeDatagram);
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
            CXMLLogMessage message(u"Packet allocation error recovery report");
            message.AddParameter(u"Disconnected", 0);
            message.AddParameter(u"Recovered", iRecovered);
            message.Log(m_pLogger.Get(), kLogLevelFailure);
        }
        if (pPacket == nullptr) return 0;
    }
    const int32_t iParse = pPacket->Parse(static_cast<const uint8_t*>(pData), static_cast<uint32_t>(iLength));
    if (iParse != bpprValid || !pPacket->m_bValid) {
        bool bTracker = false;
        if (iLength >= 5 && (std::memcmp(pData, "*HQ,", 4) == 0 || std::memcmp(pData, "imei:", 5) == 0))
            bTracker = HandleTrackerPacket(pReceiver, szSenderAddress, dwSenderPort, pData, iLength);
        if (!bTracker && IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(u"Invalid packet received");
            message.AddParameter(u"Sender address", szSenderAddress);
            message.AddParameter(u"Sender port", dwSenderPort);
            message.AddParameter(u"Type", pPacket->m_bptPacketType);
            message.AddParameter(u"Size", iLength);
            message.AddParameter(u"Error", iParse);
            if (iLength <= 40) {
                char szHex[81] = {};
                for (int32_t i = 0; i < iLength; ++i)
                    std::snprintf(szHex + 2 * i, 3, "%02X", static_cast<const uint8_t*>(pData)[i]);
                message.AddParameter(u"Buffer", szHex);
            }
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        pPacket->ReturnToPool();
        return 0;
    }
    bool bReturnToPool = true;
    CMessagingConnectionContext* pContext = context.Get();
    // The conversation is found without its lock, and its periodic pass may end it meanwhile (a server
    // that resumes after a pause times out the session whose peer's new start is waiting here): a
    // datagram whose conversation ended while it waited is taken as one of no conversation, so that a
    // start opens a new session instead of going to the ended one unanswered. Looked up once more, as
    // an ended conversation is no longer found.
    for (int32_t iLookup = 0; pContext != nullptr; ++iLookup) {
        pContext->Lock(INFINITE);
        if (pContext->IsActive()) break;
        pContext->Unlock();
        pContext = nullptr;
        if (iLookup == 0 && m_pConnectionContextsSet)
            pContext = m_pConnectionContextsSet->FindDatagramContext(pProvider, wszInterface, szLocalAddress,
                                                                     szSenderAddress, dwSenderPort, iLength,
                                                                     context);
    }
    INetworkConnectionsProvider* const pPreviousProvider = t_pRoutingProvider;
    t_pRoutingProvider = pProvider;
    bool bHandled =
        ProcessStreamPacket(pReceiver, szSenderAddress, dwSenderPort, pContext, pPacket, bReturnToPool);
    if (!bHandled && pContext != nullptr) {
        // A context whose datagrams carry a packet stream takes only the stream's control packets.
        bHandled = pContext->HasPacketStream() || ProcessContextPacket(pContext, pPacket, bReturnToPool);
    }
    if (!bHandled)
        bHandled =
            ProcessLegacyPacket(pReceiver, szSenderAddress, dwSenderPort, pContext, pPacket, bReturnToPool);
    if (!bHandled && pContext == nullptr)
        RejectInvalidContextPacket(pReceiver, szSenderAddress, dwSenderPort, pPacket->m_bptPacketType,
                                   pPacket->m_iPacketLength);
    t_pRoutingProvider = pPreviousProvider;
    if (bReturnToPool) pPacket->ReturnToPool();
    if (pContext != nullptr) pContext->Unlock();
    return 0;
}

bool CMessagingProtocolManagement::ProcessStreamPacket(IPacketsReceiver* pReceiver,
                                                       const char* szSenderAddress, uint32_t dwSenderPort,
                                                       CMessagingConnectionContext* pContext,
                                                       SBinaryPacketFields* pPacket, bool& bReturnToPool) {
    (void)bReturnToPool;
    switch (pPacket->m_bptPacketType) {
        case bptStreamData:
        case bptStreamAck:
        case bptStreamReset:
        case bptStreamClientStart:
        case bptStreamServerStart:
        case bptStreamEnd:
        case bptStreamMultiAck:
        case bptStreamFeatures:
        case bptStreamAlive:
            break;
        default:
            return false;
    }
    if (pContext != nullptr) {
        HandleStreamControlPacket(pContext, pPacket, bReturnToPool);
        return true;
    }
    const uint32_t dwType = pPacket->m_bptPacketType;
    if (dwType == bptStreamReset) return true;  // a reset is never answered
    if (dwType == bptStreamClientStart) {
        StartPacketStreamSession(pReceiver, szSenderAddress, dwSenderPort, pPacket, bReturnToPool);
        return true;
    }
    // Any other stream packet from an unknown sender is answered with a reset.
    pPacket->m_iPayloadLength = 0;
    pPacket->m_pPayloadPtr = nullptr;
    pPacket->m_bptPacketType = bptStreamReset;
    if (!pPacket->CreatePacketFromInfo()) {
        LogValue(m_pLogger.Get(), kLogLevelNormal, u"Stream reset packet creation failure", u"Original-Type",
                 dwType);
        return true;
    }
    LogValue(m_pLogger.Get(), kLogLevelNormal, u"Sending packet stream reset due to missing context",
             u"Original-Type", dwType);
    if (pReceiver != nullptr) {
        CStickyPtr<IPacketsSender> sender = pReceiver->CreateSender();
        if (sender && sender->SetTarget(szSenderAddress, 1, 0, dwSenderPort))
            sender->Send(pPacket->m_pBuffer, static_cast<int32_t>(pPacket->m_iPacketLength), nullptr, 0);
        if (sender) sender->Disconnect();
    }
    return true;
}

void CMessagingProtocolManagement::HandleStreamControlPacket(CMessagingConnectionContext* pContext,
                                                             SBinaryPacketFields* pPacket, bool& bReturnToPool) {
    bool bMayReturn = true;
    pContext->HandleControlPacket(pPacket, &bMayReturn);
    bReturnToPool = bMayReturn;
    // A server-side stream conversation that ended has released its resources: it leaves the set.
    if (pContext->IsServerSide() && !pContext->IsActive() && m_pConnectionContextsSet)
        m_pConnectionContextsSet->RemoveContext(pContext);
}

bool CMessagingProtocolManagement::ProcessLegacyPacket(IPacketsReceiver* pReceiver,
                                                       const char* szSenderAddress, uint32_t dwSenderPort,
                                                       CMessagingConnectionContext* pContext,
                                                       SBinaryPacketFields* pPacket, bool& bReturnToPool) {
    (void)bReturnToPool;
    switch (pPacket->m_bptPacketType) {
        case bptEchoReply:
            return true;
        case bptEchoRequest: {
            if (pReceiver == nullptr) return true;
            SBinaryPacketFields reply;
            reply.m_bptPacketType = bptEchoReply;
            if (!reply.CreatePacketFromInfo()) return true;
            CStickyPtr<IPacketsSender> sender = pReceiver->CreateSender();
            if (sender && sender->SetTarget(szSenderAddress, 1, 0, dwSenderPort))
                sender->Send(reply.m_pBuffer, static_cast<int32_t>(reply.m_iPacketLength), nullptr, 0);
            if (sender) sender->Disconnect();
            return true;
        }
        case bptMessage:
            // A message sent once: no serial, no acknowledgement.
            pPacket->Flags = 0;
            pPacket->Index = 0;
            pPacket->AckSerial = 0;
            if (pContext == nullptr) {
                LogSenderPacket(m_pLogger.Get(), kLogLevelNormal, u"Packet Message Ignored", szSenderAddress,
                                dwSenderPort, false);
                RejectInvalidContextPacket(pReceiver, szSenderAddress, dwSenderPort, pPacket->m_bptPacketType,
                                           pPacket->m_iPacketLength);
            } else {
                pContext->HandleCompressedMessagePacket(*pPacket);
            }
            return true;
        case bptContextMessage:
            ProcessDatagramSessionPacket(pReceiver, szSenderAddress, dwSenderPort, pContext, pPacket);
            return true;
        case bptConnectionToken:
            ProcessConnectionTokenPacket(pReceiver, szSenderAddress, dwSenderPort, pContext, pPacket);
            return true;
        default:
            return false;
    }
}

bool CMessagingProtocolManagement::RejectInvalidContextPacket(IPacketsReceiver* pReceiver,
                                                              const char* szSenderAddress,
                                                              uint32_t dwSenderPort, uint32_t dwType,
                                                              uint32_t dwLength) {
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelChatter)) {
        CXMLLogMessage message(u"Invalid context packet rejection");
        message.AddParameter(u"Sender address", szSenderAddress);
        message.AddParameter(u"Sender port", dwSenderPort);
        message.AddParameter(u"Type", dwType);
        message.AddParameter(u"Size", dwLength);
        message.Log(m_pLogger.Get(), kLogLevelChatter);
    }
    if (pReceiver == nullptr) return false;
    CStickyPtr<IPacketsSender> sender = pReceiver->CreateSender();
    if (!sender) return false;
    bool bSent = false;
    SBinaryPacketFields reply;
    if (sender->SetTarget(szSenderAddress, 1, 0, dwSenderPort) &&
        reply.CreateContextPacket(nullptr, 0, kContextFlagReset, 0, 0)) {
        bSent = sender->Send(reply.m_pBuffer, static_cast<int32_t>(reply.m_iPacketLength), nullptr, 0) ==
                static_cast<int32_t>(reply.m_iPacketLength);
    }
    sender->Disconnect();
    return bSent;
}

// ---- Datagram sessions (type 18) ----

bool CMessagingProtocolManagement::AdmitDatagramSession(CMessagingConnectionContext* pContext,
                                                        const char* szSenderAddress, uint32_t dwSenderPort) {
    TRACE_FRAME("MPM::ADS");
    CStickyPtr<CMessagingConnectionContext> displaced;
    bool bFirstOfFlood = false;
    const bool bAdmitted = pContext->AdmitPendingSession(szSenderAddress, &displaced, &bFirstOfFlood);
    // A flood of opening datagrams is logged once, when the refusals or the taken places begin.
    if (bFirstOfFlood && IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) {
        CXMLLogMessage message(bAdmitted ? u"Packet session ended for a new one (too many awaiting login)"
                                         : u"Packet session refused (too many awaiting login)");
        message.AddParameter(u"Sender address", szSenderAddress);
        message.AddParameter(u"Sender port", dwSenderPort);
        message.AddParameter(u"Acceptance", bAdmitted);
        if (displaced) {
            std::string strEnded;
            displaced->GetRemoteAddressText(strEnded);
            message.AddParameter(u"Ended address", strEnded);
            message.AddParameter(u"Ended port", displaced->GetPeerPort());
        }
        message.Log(m_pLogger.Get(), kLogLevelFailure);
    }
    if (displaced) EndDisplacedSession(displaced.Get());
    if (bAdmitted) return true;
    pContext->ReleaseResources();
    return false;
}

void CMessagingProtocolManagement::EndDisplacedSession(CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::EDS");
    // Under the conversation's lock a login cannot complete meanwhile: one that completed before it
    // keeps the conversation (its place was taken, but it no longer needs one).
    CConversationLock lock(pContext);
    if (pContext->IsInputTrusted()) return;
    // Its peer is told the session ended; the conversation leaves this manager's set at once (one of
    // another manager in the process leaves its own at its next periodic pass).
    pContext->Disconnect();
    if (m_pConnectionContextsSet) m_pConnectionContextsSet->RemoveContext(pContext);
}

CMessagingConnectionContext* CMessagingProtocolManagement::StartDatagramSession(
    IPacketsReceiver* pReceiver, const char* szSenderAddress, uint32_t dwSenderPort, uint32_t dwOpenSerial,
    const char16_t* wszEvent, CStickyPtr<CMessagingConnectionContext>& holder) {
    TRACE_FRAME("MPM::SDS");
    if (pReceiver == nullptr || !m_pConnectionContextsSet) return nullptr;
    // Copies of the opening packet may reach two polling threads, each of which found no session: the
    // second to get here takes the session the first started.
    CMutualExclusionLock starts(m_mutexDatagramStarts);
    if (FindStartedDatagramSession(pReceiver, szSenderAddress, dwSenderPort, holder) != nullptr)
        return holder.Get();
    CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>(false);
    if (!context->StartUDPClientConnection(this, pReceiver, szSenderAddress, szSenderAddress, dwSenderPort,
                                           m_pLogger.Get(), t_pRoutingProvider, cfBinary)) {
        context->ReleaseResources();
        return nullptr;
    }
    if (!AdmitDatagramSession(context.Get(), szSenderAddress, dwSenderPort)) return nullptr;
    context->SetLocalUDPEndpoint(static_cast<uint32_t>(pReceiver->GetPort()), pReceiver->GetAddress());
    context->SetLocalInterfaceName(pReceiver->GetInterfaceName());
    bool bTargetSet = false;
    if (!context->InitPacketSending(bTargetSet)) {
        context->ReleaseResources();
        return nullptr;
    }
    context->SetTimeouts(m_iConnectionTimeoutBase, true);
    context->SetSessionOpenSerial(dwOpenSerial);
    InsertConnectionContext(context.Get());
    starts.Unlock();
    context->LogConnectionEvent(wszEvent);
    context->ReportConnectionState(true);
    holder = context;
    return holder.Get();
}

CMessagingConnectionContext* CMessagingProtocolManagement::FindStartedDatagramSession(
    IPacketsReceiver* pReceiver, const char* szSenderAddress, uint32_t dwSenderPort,
    CStickyPtr<CMessagingConnectionContext>& holder) {
    CStickyPtr<CMessagingConnectionContext> found;
    m_pConnectionContextsSet->FindMatchingContext(t_pRoutingProvider, pReceiver->GetInterfaceName(),
                                                  pReceiver->GetAddress(), szSenderAddress, dwSenderPort, 0,
                                                  found);
    if (!found || !found->IsActive()) return nullptr;
    holder = found;
    return holder.Get();
}

void CMessagingProtocolManagement::ProcessDatagramSessionPacket(IPacketsReceiver* pReceiver,
                                                                const char* szSenderAddress,
                                                                uint32_t dwSenderPort,
                                                                CMessagingConnectionContext* pContext,
                                                                SBinaryPacketFields* pPacket) {
    TRACE_FRAME("MPM::PDSP");
    const uint32_t dwFlags = pPacket->Flags;
    CStickyPtr<CMessagingConnectionContext> created;
    if ((dwFlags & kContextFlagOpen) != 0) {
        if (!AcceptsUnsecuredPacketSessions() || !AllowsInsecureConversations()) {
            LogSenderPacket(m_pLogger.Get(), kLogLevelNormal, u"Insecure packet connection ignored",
                            szSenderAddress, dwSenderPort, false);
            return;
        }
        if (pContext == nullptr) {
            pContext = StartDatagramSession(pReceiver, szSenderAddress, dwSenderPort, pPacket->Index,
                                            u"Traditional Packet Session Beginning", created);
            if (pContext == nullptr) return;
        } else if (pPacket->Index != pContext->GetSessionOpenSerial()) {
            // The peer began again (a copy of the opening packet is only acknowledged again, below).
            if (!HandleConnectionTermination(pContext)) return;
            pContext->ResetConversation();
            // This side's packet numbers go on from the ended session's, as the peer's do when it begins
            // again: a peer that took packets this side sent in the ended session after its new start
            // (a server resumed after a pause answers what it read before that start) holds their
            // numbers, and would take the new session's, numbered from the beginning, as repeats of them
            // and drop every answer to its start.
            pContext->RestartMessagePackets(true);
            pContext->SetSessionOpenSerial(pPacket->Index);
            bool bTargetSet = false;
            pContext->InitPacketSending(bTargetSet);
            pContext->LogConnectionEvent(u"Traditional Packet Session Restarting");
            pContext->ReportConnectionState(true);
        }
    } else if (pContext == nullptr) {
        // A reset is never answered with a reset; a session this server does not know is refused.
        if ((dwFlags & kContextFlagReset) == 0)
            RejectInvalidContextPacket(pReceiver, szSenderAddress, dwSenderPort, pPacket->m_bptPacketType,
                                       pPacket->m_iPacketLength);
        return;
    }
    // A conversation made here is not locked by the intake yet: its messages are dispatched under its
    // own lock like those of every other conversation.
    std::unique_ptr<CConversationLock> lock;
    if (created) lock = std::make_unique<CConversationLock>(pContext);
    if ((dwFlags & (kContextFlagReset | kContextFlagEnd)) != 0) {
        LogSenderPacket(
            m_pLogger.Get(), kLogLevelNormal,
            (dwFlags & kContextFlagReset) != 0 ? u"Reset packet received" : u"End Session packet received",
            szSenderAddress, dwSenderPort, false);
        pContext->MarkPeerEnded();
        if (!pContext->IsServerSide()) {
            // A conversation this side opened: it begins again (the server restarted, or closes).
            pContext->HandleServerEndedSession();
            return;
        }
        if (!HandleConnectionTermination(pContext)) return;
        if (m_pConnectionContextsSet) {
            m_pConnectionContextsSet->RemoveContext(pContext);
            pContext->ReleaseResources();
        }
        return;
    }
    pContext->HandleCompressedMessagePacket(*pPacket);
}

// ---- Packet stream sessions (types 44-62) and connection tokens (type 10) ----

void CMessagingProtocolManagement::StartPacketStreamSession(IPacketsReceiver* pReceiver,
                                                            const char* szSenderAddress,
                                                            uint32_t dwSenderPort,
                                                            SBinaryPacketFields* pPacket,
                                                            bool& bReturnToPool) {
    TRACE_FRAME("MPM::SPSS");
    if (pReceiver == nullptr || !m_pConnectionContextsSet) return;
    CMutualExclusionLock starts(m_mutexDatagramStarts);
    CStickyPtr<CMessagingConnectionContext> started;
    if (FindStartedDatagramSession(pReceiver, szSenderAddress, dwSenderPort, started) != nullptr) {
        // A copy of the client start that another polling thread started the session with while this
        // one looked for it: the session takes it as it takes every later packet.
        starts.Unlock();
        CConversationLock lock(started.Get());
        if (started->IsActive()) HandleStreamControlPacket(started.Get(), pPacket, bReturnToPool);
        return;
    }
    CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>(false);
    if (!context->StartUDPClientConnection(this, pReceiver, szSenderAddress, szSenderAddress, dwSenderPort,
                                           m_pLogger.Get(), t_pRoutingProvider, cfUnknown)) {
        context->ReleaseResources();
        return;
    }
    if (!AdmitDatagramSession(context.Get(), szSenderAddress, dwSenderPort)) return;
    context->SetLocalUDPEndpoint(static_cast<uint32_t>(pReceiver->GetPort()), pReceiver->GetAddress());
    context->SetLocalInterfaceName(pReceiver->GetInterfaceName());
    bool bTargetSet = false;
    if (!context->InitPacketSending(bTargetSet) || !context->StartServerPacketStream()) {
        context->ReleaseResources();
        return;
    }
    context->SetTimeouts(m_iConnectionTimeoutBase, true);
    // The conversation is locked before the set holds it: a copy of the client start handled on
    // another polling thread waits until this one has started the session.
    CConversationLock lock(context.Get());
    InsertConnectionContext(context.Get());
    starts.Unlock();
    context->LogConnectionEvent(u"Binary Packet Stream Session Beginning");
    bool bMayReturn = true;
    context->HandleControlPacket(pPacket, &bMayReturn);
    bReturnToPool = bMayReturn;
}

void CMessagingProtocolManagement::ProcessConnectionTokenPacket(IPacketsReceiver* pReceiver,
                                                                const char* szSenderAddress,
                                                                uint32_t dwSenderPort,
                                                                CMessagingConnectionContext* pDatagramContext,
                                                                SBinaryPacketFields* pPacket) {
    TRACE_FRAME("MPM::PCTP");
    const uint32_t dwToken = pPacket->ConnectionToken;
    // A conversation's token is its context id (see "Set Connection Token"): ids start at 1.
    CStickyPtr<CMessagingConnectionContext> context;
    if (dwToken != 0 && m_pConnectionContextsSet) {
        // The peer's answer to the token a conversation this side opened sent: its datagram side works.
        context = FindTokenAnswerContext(*m_pConnectionContextsSet, pDatagramContext, dwToken, szSenderAddress,
                                         dwSenderPort);
        // Otherwise the token is this side's id of a conversation it accepted.
        if (!context) m_pConnectionContextsSet->FindContextById(dwToken, context);
        if (context && !context->IsServerSide() && context->GetRemoteConnectionToken() != dwToken)
            context = nullptr;
    }
    // The token is only a conversation number: the datagram side it claims must come from the host
    // the conversation already talks to, so that nobody else can take a conversation's datagrams.
    if (context && context->IsServerSide() && !IsSameHostAsConversation(context.Get(), szSenderAddress))
        context = nullptr;
    if (!context) {
        LogSenderPacket(m_pLogger.Get(), kLogLevelNormal, u"Connection token rejected", szSenderAddress,
                        dwSenderPort, false);
        LogSenderPacket(m_pLogger.Get(), kLogLevelNormal, u"No context match for token", szSenderAddress,
                        dwSenderPort, true);
        return;
    }
    LogSenderPacket(m_pLogger.Get(), kLogLevelChatter, u"Connection token test packet received",
                    szSenderAddress, dwSenderPort, true);
    // A datagram conversation of this endpoint that is not the token's gives way to it.
    if (pDatagramContext != nullptr && pDatagramContext != context.Get() &&
        pDatagramContext->IsServerSide() && !pDatagramContext->HasPacketStream() &&
        pDatagramContext->IsDatagramConversation() && m_pConnectionContextsSet) {
        pDatagramContext->MarkPeerEnded();
        m_pConnectionContextsSet->RemoveContext(pDatagramContext);
        pDatagramContext->ReleaseResources();
    }
    CConversationLock lock(context.Get());
    // Only the first token moves the datagram side; a repeated one (its answer was lost) is answered
    // again where the side already is.
    if (context->TakeConnectionTokenSeen()) {
        if (context->IsServerSide()) {
            // The conversation's datagram side is where the token came from.
            context->UpdateRemoteAddress(szSenderAddress, dwSenderPort, false);
            if (pReceiver != nullptr) {
                // Answers leave from the port the token arrived on.
                context->SetLocalUDPEndpoint(static_cast<uint32_t>(pReceiver->GetPort()),
                                             pReceiver->GetAddress());
                context->SetLocalInterfaceName(pReceiver->GetInterfaceName());
            }
            bool bTargetSet = false;
            context->InitPacketSending(bTargetSet);
        }
        // The token datagram is the first traffic of the conversation's datagram side: it is counted
        // like every later datagram of that endpoint (unless the intake found this conversation by the
        // endpoint and counted it already), so the side's idle count starts now and its keep-alive
        // pings start without waiting for another datagram of the peer.
        if (pDatagramContext != context.Get()) {
            const char16_t* wszInterface = pReceiver != nullptr ? pReceiver->GetInterfaceName() : nullptr;
            context->AcceptDatagramIfMatches(nullptr, wszInterface, nullptr, szSenderAddress, dwSenderPort,
                                             static_cast<int32_t>(pPacket->m_iPacketLength));
        }
        // With the datagram side known the peer's version is checked, also when its "Node Attributes"
        // deferred the check (read while its stream reader was mid-header) or has not come: the
        // conversation otherwise never sends "Send Features" and "Ready". Once per conversation; the
        // conversation lock held here keeps it apart from the thread that reads the conversation.
        if (context->TakePeerVersionCheck()) ProcessPeerVersion(context.Get());
    }
    if (context->IsServerSide()) context->SendConnectionTokenPacket(dwToken);
}

void CMessagingProtocolManagement::SetAcceptUnsecuredPacketSessions(bool bAccept) {
    m_bAcceptUnsecuredPacketSessions.store(bAccept, std::memory_order_release);
}

bool CMessagingProtocolManagement::AcceptsUnsecuredPacketSessions() const {
    return m_bAcceptUnsecuredPacketSessions.load(std::memory_order_acquire);
}
