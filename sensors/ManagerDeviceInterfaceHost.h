#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/Sticky.h"
#include "sensors/DeviceInterfaceHost.h"

class CMessagingProtocolManagement;

// The device-interface web extension's view of the relay manager: devices and their web interfaces
// from the local device handlers and the last configurations of connected devices, conversations by
// their id in the connections set, access by the conversation's class, the manager's delayed 401
// challenge, and device commands sent as a component of the server with this handler's id as the
// route back. Created with MakeSticky; holds the manager counted until released. Any thread.
class CManagerDeviceInterfaceHost : public IDeviceInterfaceHost {
  public:
    explicit CManagerDeviceInterfaceHost(CMessagingProtocolManagement* pManager);

    // The id the manager gave the extension as a monitor handler: the first hop of every command's
    // route back (MonitorsChain), so that the answer comes to this process's handler.
    void SetHandlerId(uint32_t id) { m_dwHandlerId.store(id); }
    uint32_t GetHandlerId() const { return m_dwHandlerId.load(); }

    bool GetDeviceWebInterfaceLevel(int32_t deviceId, int32_t serviceIndex, int32_t* pLevel) override;
    int32_t FindDeviceWebInterface(int32_t deviceId, const std::u16string& name) override;
    bool HasConnection(uint32_t connectionId) override;
    bool CanConnectionUseDevice(uint32_t connectionId, int32_t deviceId, int32_t level) override;
    bool RequestAuthentication(uint32_t connectionId) override;
    bool SendCommandToDevice(SCaptureDeviceCommand& command) override;
    bool WriteToConnection(uint32_t connectionId, const void* data, int32_t length) override;

  private:
    CStickyPtr<CMessagingProtocolManagement> m_pManager;
    std::atomic<uint32_t> m_dwHandlerId{0};
};
