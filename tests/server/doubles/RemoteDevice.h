#pragma once
#include <cstdint>

#include "connection/MessagingConnectionContext.h"
#include "records/CaptureDeviceConfiguration.h"
#include "server/MessagingProtocolManagement.h"
#include "server/channels/CaptureDeviceChannel.h"
#include "server/collections/CaptureDeviceChannelsMap.h"

// Lists a remote device in the manager's device channels map as its configuration handler does, with
// `pContext` as its conversation. Returns its channel; null when the map refused it.
inline CStickyPtr<CCaptureDeviceChannel> AddRemoteDevice(CMessagingProtocolManagement* pManager, int32_t iDeviceId,
                                                         CMessagingConnectionContext* pContext) {
    CStickyPtr<CCaptureDeviceChannel> channel = MakeSticky<CCaptureDeviceChannel>();
    CCaptureDeviceConfiguration configuration;
    configuration.DeviceID = iDeviceId;
    channel->SetConfiguration(configuration);
    channel->AddConnection(pContext);
    bool bNew = false;
    int32_t iKind = 0;
    if (!pManager->GetDeviceChannelsMap()->AddNewCaptureDeviceChannel(-1, channel.Get(), pContext, bNew, iKind))
        return nullptr;
    return channel;
}
