// The image address a device announces ("Device Image Address"): stored in its channel and told to
// the local monitor handlers.
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "records/MaintenanceMessage.h"
#include "server/MessagingProtocolManagement.h"
#include "server/channels/CaptureDeviceChannel.h"
#include "server/collections/CaptureDeviceChannelsMap.h"
#include "server/collections/MonitorHandlersVector.h"

namespace {

constexpr uint32_t kDefaultServerTCPPort = 12654;  // the port of a server when none is known

}  // namespace

bool CMessagingProtocolManagement::SetDeviceImageAddress(const SMaintenanceMessage& message,
                                                         CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::SDI");
    if (pContext == nullptr || !m_pDeviceChannels) return false;
    CStickyPtr<CCaptureDeviceChannel> channel;
    if (m_pDeviceChannels->FindDevice(message.DeviceID, channel) == nullptr) return false;
    // Only a conversation that carries the device may name its image.
    if (!channel->IsConnectedThrough(pContext)) return false;
    std::u16string address = message.Address;
    std::string remote;
    if (!address.empty() && address[0] == u'/' && pContext->GetRemoteAddressText(remote) && !remote.empty()) {
        // The port this side connected to; a conversation this server accepted has none of its own.
        uint32_t dwPort = pContext->IsServerSide() ? 0 : pContext->GetRemotePort();
        if (dwPort < 1) dwPort = kDefaultServerTCPPort;
        address = UTF8ToWide("http://" + remote + ":" + std::to_string(dwPort)) + address;
    }
    channel->SetImageAddress(address);
    if (m_pMonitorHandlers) m_pMonitorHandlers->BroadcastDeviceUrl(message.DeviceID, address);
    return true;
}
