#pragma once
#include <cstdint>

#include "server/channels/CaptureDeviceChannel.h"
#include "server/channels/MonitorChannel.h"

// A device id its caller already knows to be the channel's.
struct SKnownDeviceId {
    int32_t iDeviceId;
};

// A device channel as the monitor side sees it (IMonitoredDevice), for one call into the monitor
// channels map. Holds a counted reference to the channel; lives on the caller's stack, and keeps
// itself as a counted copy (TDeviceMonitoredView<IKeptMonitoredDevice>) for news sent later.
template <class TBase>
class TDeviceMonitoredView : public TBase {
  public:
    // The device id is the channel's (asked of it), or `iDeviceId` without a channel.
    explicit TDeviceMonitoredView(CCaptureDeviceChannel* pChannel, int32_t iDeviceId = 0)
        : m_pChannel(pChannel), m_iDeviceId(pChannel != nullptr ? pChannel->GetDeviceID() : iDeviceId) {}
    // For a caller that already knows the channel's device id (the id it found the channel under):
    // the channel is not asked again.
    TDeviceMonitoredView(CCaptureDeviceChannel* pChannel, SKnownDeviceId known)
        : m_pChannel(pChannel), m_iDeviceId(known.iDeviceId) {}
    ~TDeviceMonitoredView() override = default;

    int32_t GetMonitoredDeviceId() override { return m_iDeviceId; }
    bool IsConnectedThrough(IMonitorConversation* pConversation) override {
        if (!m_pChannel || pConversation == nullptr) return false;
        CMessagingConnectionContext* pContext = pConversation->GetContext();
        return pContext != nullptr && m_pChannel->IsConnectedThrough(pContext);
    }
    // A device's conversation is reached as a monitor conversation only through the monitor side's
    // own wrapping of contexts; without it no direct-connection introduction is made.
    IMonitorConversation* GetDefaultConversation(CStickyPtr<IMonitorConversation>& holder) override {
        (void)holder;
        return nullptr;
    }
    IKeptMonitoredDevice* KeepMonitoredDevice(CStickyPtr<IKeptMonitoredDevice>& holder) override {
        holder = MakeSticky<TDeviceMonitoredView<IKeptMonitoredDevice>>(m_pChannel.Get(),
                                                                        SKnownDeviceId{m_iDeviceId});
        return holder.Get();
    }

  private:
    CStickyPtr<CCaptureDeviceChannel> m_pChannel;
    int32_t m_iDeviceId;
};

using CDeviceMonitoredView = TDeviceMonitoredView<IMonitoredDevice>;
