// The manager's media streams map, its relay-core answers to the streams and the connection views the
// streams use.
#include "server/packets/PacketRelayState.h"

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "records/BinaryPacketFields.h"
#include "server/channels/CaptureDeviceChannel.h"
#include "server/collections/CaptureDeviceChannelsMap.h"

// Defined here, where SPacketRelayState is a complete type, so code that sees only its declaration
// can still own one through this deleter.
void CMessagingProtocolManagement::SPacketRelayStateDeleter::operator()(SPacketRelayState* pState) const {
    delete pState;
}

void CMessagingProtocolManagement::InitializePacketRelay() {
    TRACE_FRAME("MPM::IPR");
    // The state must exist before the next steps, because both the streams map and the route
    // listener live inside it.
    m_pPacketRelay.reset(new SPacketRelayState(this));
    m_pPacketRelay->streams.SetOwner(this);
    // A device whose default conversation closes while it keeps another goes on feeding its viewers.
    if (m_pDeviceChannels) m_pDeviceChannels->SetRouteListener(&m_pPacketRelay->routeListener);
}

void CManagerDeviceRouteListener::DefaultRouteChanged(CCaptureDeviceChannel* pChannel) {
    CMediaStreamsMap* pStreams = m_pManager->GetMediaStreamsMap();
    if (pChannel == nullptr || pStreams == nullptr) return;
    // The device's last known status is replayed into the streams map, so streams move to the new
    // route without waiting for the device to report again.
    pStreams->AcceptCaptureDeviceStatus(pChannel->GetStatus(), m_pManager->GetMediaDeviceChannels(), true);
}

void CMessagingProtocolManagement::ReleasePacketRelay() {
    TRACE_FRAME("MPM::RPR");
    if (!m_pPacketRelay) return;
    // The listener is detached first, so a route change reported from here on is not passed to
    // streams that are being released. The state object itself stays in place, because the packets
    // handed back during the release look for their entries in its reserved map.
    if (m_pDeviceChannels) m_pDeviceChannels->SetRouteListener(nullptr);
    // The streams give their kept packets back (through FreeDeviceMediaPacketFromReservedMap) and drop
    // their references to the manager.
    m_pPacketRelay->streams.ReleaseAll();
}

CMediaStreamsMap* CMessagingProtocolManagement::GetMediaStreamsMap() const {
    // The pointer is borrowed from the relay state: null before InitializePacketRelay, still set
    // after ReleasePacketRelay.
    return m_pPacketRelay ? &m_pPacketRelay->streams : nullptr;
}

IMediaDeviceChannels* CMessagingProtocolManagement::GetMediaDeviceChannels() {
    return m_pPacketRelay ? &m_pPacketRelay->deviceChannels : nullptr;
}

bool CMessagingProtocolManagement::GetCodec(const SMediaStreamKey& key, int32_t* pCodec0, int32_t* pCodec1) {
    return GetCodec(key.DeviceID, key.ChannelType, key.ChannelIndex, pCodec0, pCodec1);
}

int32_t CMessagingProtocolManagement::EstimatePacketRate(const SMediaStreamKey& key) {
    return EstimatePacketRate(key.DeviceID, key.ChannelType, key.ChannelIndex);
}

// Each call wraps the context in a new view, so two views of one conversation are different
// objects. The returned pointer is borrowed and lasts only while the holder keeps its reference. A
// null context also clears whatever the holder had.
IMediaConnection* CMessagingProtocolManagement::GetMediaConnection(CMessagingConnectionContext* pContext,
                                                                   CStickyPtr<IMediaConnection>& holder) {
    if (pContext == nullptr) {
        holder = nullptr;
        return nullptr;
    }
    holder = MakeSticky<CContextMediaConnection>(pContext);
    return holder.Get();
}

IMediaConnection* CManagerMediaDeviceChannels::GetDefaultConnection(int32_t deviceID) {
    CCaptureDeviceChannelsMap* pChannels = m_pManager->GetDeviceChannelsMap();
    if (pChannels == nullptr) return nullptr;
    CStickyPtr<CCaptureDeviceChannel> channel;
    if (pChannels->FindDevice(deviceID, channel) == nullptr) return nullptr;
    CStickyPtr<CMessagingConnectionContext> context;
    if (channel->GetDefaultConnection(context) == nullptr) return nullptr;
    CStickyPtr<IMediaConnection> connection;
    m_pManager->GetMediaConnection(context.Get(), connection);
    // Detach hands the reference to the caller, who must release it; otherwise the view would be
    // destroyed with the local pointer on return.
    return connection.Detach();
}

CContextMediaConnection::CContextMediaConnection(CMessagingConnectionContext* pContext)
    : m_pContext(pContext) {}

CContextMediaConnection::~CContextMediaConnection() = default;

bool CContextMediaConnection::IsContextOpen() {
    // The view's reference keeps the context object alive after its conversation ends, so holding
    // a view does not mean the conversation is usable.
    return m_pContext && m_pContext->IsActive() && !m_pContext->IsClosing();
}

bool CContextMediaConnection::DeliversPlainDatagrams() {
    CStickyPtr<IPacketsSender> sender;
    // The sender is fetched only to learn whether there is one; a conversation with a packet
    // stream answers false even if it runs over datagrams.
    return m_pContext && !m_pContext->HasPacketStream() && m_pContext->GetDatagramSender(sender) != nullptr;
}

bool CContextMediaConnection::CanSendFileData() {
    return m_pContext && m_pContext->CanSendFileData();
}

bool CContextMediaConnection::SendPacketWithHandler(SBinaryPacketFields* pPacket,
                                                    IDataTransportHandler* pHandler) {
    // A view without a context answers false, the same as a refused send.
    return m_pContext && m_pContext->SendPacketWithHandler(pPacket, pHandler);
}

bool CContextMediaConnection::SendXMLMessage(IXMLAble& record, int32_t format) {
    return m_pContext && m_pContext->SendXMLMessage(record, static_cast<uint32_t>(format));
}
