#pragma once
#include <atomic>
#include <cstdint>
#include <map>

#include "foundation/MutualExclusion.h"
#include "media/MediaStreamServices.h"
#include "media/MediaStreamsMap.h"
#include "server/MessagingProtocolManagement.h"
#include "server/collections/CaptureDeviceChannelsMap.h"

class CMessagingConnectionContext;
struct SBinaryPacketFields;

// Key of a packet kept in the reserved media map: the media packet key (MakeMediaPacketKey: the
// packet's time on the local clock, its index and its channel index) with the packet's device and
// channel type added. The local time orders the map, so its first entry is its oldest packet whatever
// device clock it came from. The device id and the channel type are part of the key so that two
// devices (or two channel types of one device) whose packets carry the same local time, index and
// channel index never collide: without them the second device's packet would be refused and not be
// kept for resending. Ordered by local time (unsigned), device, index (unsigned), channel type and
// channel index (signed).
struct SReservedPacketKey {
    int32_t iDeviceId = 0;
    SMediaPacketKey packet;
    int32_t iChannelType = 0;
    friend bool operator<(const SReservedPacketKey& a, const SReservedPacketKey& b) {
        if (a.packet.qwTimeId != b.packet.qwTimeId) return a.packet.qwTimeId < b.packet.qwTimeId;
        if (a.iDeviceId != b.iDeviceId) return a.iDeviceId < b.iDeviceId;
        if (a.packet.dwPacketIndex != b.packet.dwPacketIndex)
            return a.packet.dwPacketIndex < b.packet.dwPacketIndex;
        if (a.iChannelType != b.iChannelType) return a.iChannelType < b.iChannelType;
        return a.packet.iChannelIndex < b.packet.iChannelIndex;
    }
};

// The device channels as the media streams map uses them: a device's default connection, as the
// stream's connection view. Not counted: it lives inside the manager's relay state.
class CManagerMediaDeviceChannels final : public IMediaDeviceChannels {
  public:
    explicit CManagerMediaDeviceChannels(CMessagingProtocolManagement* pManager) : m_pManager(pManager) {}
    IMediaConnection* GetDefaultConnection(int32_t deviceID) override;

  private:
    CMessagingProtocolManagement* m_pManager;
};

// Moves a device's streams to its new default route: the streams map asks the device again, on that
// route, for the channels that have streams. Not counted: it lives inside the manager's relay state.
class CManagerDeviceRouteListener final : public IDeviceRouteListener {
  public:
    explicit CManagerDeviceRouteListener(CMessagingProtocolManagement* pManager) : m_pManager(pManager) {}
    void DefaultRouteChanged(CCaptureDeviceChannel* pChannel) override;

  private:
    CMessagingProtocolManagement* m_pManager;
};

// A conversation as a media stream sees it. Counted; holds the context while it lives.
class CContextMediaConnection : public IMediaConnection {
  public:
    explicit CContextMediaConnection(CMessagingConnectionContext* pContext);
    ~CContextMediaConnection() override;
    bool IsContextOpen() override;
    bool DeliversPlainDatagrams() override;
    bool CanSendFileData() override;
    bool SendPacketWithHandler(SBinaryPacketFields* pPacket, IDataTransportHandler* pHandler) override;
    bool SendXMLMessage(IXMLAble& record, int32_t format) override;
    CMessagingConnectionContext* GetContext() const { return m_pContext.Get(); }

  private:
    CStickyPtr<CMessagingConnectionContext> m_pContext;
};

// The manager's binary packet relay state: the media streams, the reserved media map (guarded by the
// manager's packet lock, m_mutexPackets) and the device channels seam of the streams map.
struct CMessagingProtocolManagement::SPacketRelayState {
    explicit SPacketRelayState(CMessagingProtocolManagement* pManager)
        : deviceChannels(pManager), routeListener(pManager) {}

    CMediaStreamsMap streams;
    CManagerMediaDeviceChannels deviceChannels;
    CManagerDeviceRouteListener routeListener;
    // Reserved media packets (status Send Res. or Reserved), oldest first. Manager's packet lock.
    std::map<SReservedPacketKey, SBinaryPacketFields*> reserved;
    // Devices that left, with when (monotonic microseconds): their reserved packets wait for their
    // return until the hold passes. Manager's packet lock.
    std::map<int32_t, int64_t> departed;

    // A monitor whose conversation refuses media (its output is full): when the refusals began, and
    // whether the episode was logged. Guarded by `mutexSlow`.
    struct SSlowMonitor {
        int64_t llSinceUs = 0;
        uint32_t dwDropped = 0;
    };
    CMutualExclusion mutexSlow;
    std::map<int32_t, SSlowMonitor> slowMonitors;
    std::atomic<int64_t> llDroppedMedia{0};
    std::atomic<int64_t> llStuckLimitUs{10'000'000};
};
