/*
 * Answers the web extension's questions about devices and conversations by looking each one up in
 * the relay manager at the time of the call. Device queries copy a configuration into a local
 * record and read that copy, while connection queries find the context by id and hold it counted
 * while it is used. The object keeps no results between calls, only the manager pointer and the
 * handler id. With a null manager every query fails with false or -1.
 */
#include "sensors/ManagerDeviceInterfaceHost.h"

#include <string>

#include "device/CaptureDeviceHandler.h"
#include "platform/Wait.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "server/MessagingProtocolManagement.h"

namespace {

// The device's configuration: a local handler's own record, else the last one a connected device
// sent. False when the device is unknown.
bool ReadDeviceConfiguration(CMessagingProtocolManagement& manager, int32_t deviceId,
                             CCaptureDeviceConfiguration* pConfiguration) {
    // Counted, so the handler stays alive while its record, reached through a bare pointer, is
    // copied out.
    CStickyPtr<ICaptureDeviceHandler> handler;
    if (manager.FindLocalDeviceHandler(deviceId, handler) != nullptr) {
        const CCaptureDeviceConfiguration* configuration = handler->GetConfiguration();
        // A local handler without a record ends the search here: the last received configuration
        // is not tried for a local device.
        if (configuration == nullptr) return false;
        *pConfiguration = *configuration;
        return true;
    }
    return manager.GetLastDeviceConfiguration(deviceId, pConfiguration);
}

}  // namespace

CManagerDeviceInterfaceHost::CManagerDeviceInterfaceHost(CMessagingProtocolManagement* pManager)
    : m_pManager(pManager) {}

bool CManagerDeviceInterfaceHost::GetDeviceWebInterfaceLevel(int32_t deviceId, int32_t serviceIndex,
                                                             int32_t* pLevel) {
    CCaptureDeviceConfiguration configuration;
    if (!m_pManager || !ReadDeviceConfiguration(*m_pManager, deviceId, &configuration)) return false;
    // The level goes through a local, so `*pLevel` changes only on success. A null `pLevel` is
    // accepted and just tests whether the service has a level.
    int32_t level = 0;
    if (!configuration.GetWebInterfaceAccessLevel(serviceIndex, level)) return false;
    if (pLevel != nullptr) *pLevel = level;
    return true;
}

int32_t CManagerDeviceInterfaceHost::FindDeviceWebInterface(int32_t deviceId, const std::u16string& name) {
    CCaptureDeviceConfiguration configuration;
    // -1 also stands for a device whose configuration is not found, so a caller cannot tell that
    // apart from a missing manager.
    if (!m_pManager || !ReadDeviceConfiguration(*m_pManager, deviceId, &configuration)) return -1;
    return configuration.FindWebInterface(name);
}

bool CManagerDeviceInterfaceHost::HasConnection(uint32_t connectionId) {
    CStickyPtr<CMessagingConnectionContext> context;
    return m_pManager && m_pManager->FindConnectionContextById(connectionId, context) != nullptr;
}

bool CManagerDeviceInterfaceHost::CanConnectionUseDevice(uint32_t connectionId, int32_t deviceId,
                                                         int32_t level) {
    CStickyPtr<CMessagingConnectionContext> context;
    if (!m_pManager || m_pManager->FindConnectionContextById(connectionId, context) == nullptr) return false;
    return context->CanUserAccessDevice(static_cast<uint32_t>(deviceId), level);
}

bool CManagerDeviceInterfaceHost::RequestAuthentication(uint32_t connectionId) {
    return m_pManager &&
           m_pManager->SendRequestUserAuthenticationForHTTPConnection(connectionId, nullptr, {});
}

bool CManagerDeviceInterfaceHost::SendCommandToDevice(SCaptureDeviceCommand& command) {
    if (!m_pManager) return false;
    // The id is written as decimal text, so handler 12 gives the chain "12". It replaces any chain
    // already in the caller's command, which is changed in place. Before SetHandlerId is called
    // the chain is "0".
    const std::string id = std::to_string(GetHandlerId());
    command.MonitorsChain.assign(id.begin(), id.end());
    return m_pManager->SendCommandToDeviceFromComponent(command, true);
}

bool CManagerDeviceInterfaceHost::WriteToConnection(uint32_t connectionId, const void* data, int32_t length) {
    CStickyPtr<CMessagingConnectionContext> context;
    if (!m_pManager || m_pManager->FindConnectionContextById(connectionId, context) == nullptr) return false;
    // The answer may come on another thread than the request's: write under the conversation lock,
    // which the thread that handles the request already holds (the lock is recursive).
    if (!context->Lock(INFINITE)) return false;
    // The result is kept so that the lock is released whether or not the send worked.
    const bool sent = context->SendRawData(data, length);
    context->Unlock();
    return sent;
}
