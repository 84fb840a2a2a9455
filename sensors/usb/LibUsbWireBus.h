#pragma once
#include <memory>
#include <string>
#include <vector>

#include "sensors/WireConnectionFactory.h"
#include "sensors/WirePipes.h"
#include "sensors/usb/LibUsbApi.h"

struct SLibUsbSession;
struct SLibUsbDeviceHandle;

// The coordinators on the USB bus: every device with the vendor and product ids of the --wire option, in bus and
// address order, enumerated anew at every CountCoordinators (so a replugged coordinator is found).
// The pipes are endpoints of one interface (the option's interface number, else the first with a bulk OUT and a
// bulk IN endpoint): the write pipe is its first bulk OUT endpoint, the read pipe its first bulk IN.
// Both pipes of a coordinator share one open device handle, which is closed (and the interface
// released) when the last of them goes. Transfers are asynchronous libusb transfers whose events are
// handled by the waiting caller; Interrupt cancels the transfer in flight, which ends the wait at once.
class CLibUsbWireBus final : public IWireBus {
  public:
    CLibUsbWireBus(const SWireSpec& spec, ILibUsbApi& api);
    ~CLibUsbWireBus() override;

    int32_t CountCoordinators() override;
    std::unique_ptr<IWirePipe> OpenPipe(int32_t index, EWirePipe which) override;

  private:
    struct SCoordinator {
        libusb_device* Device = nullptr;  // one reference held
        std::weak_ptr<SLibUsbDeviceHandle> Handle;
    };
    void ReleaseDevices();

    SWireSpec m_spec;
    ILibUsbApi& m_api;
    std::shared_ptr<SLibUsbSession> m_session;
    std::vector<SCoordinator> m_coordinators;
};

// Makes CreateWireConnection accept "usb:VID:PID[:interface]" (with the real libusb). Call once at
// start-up, before the first CreateWireConnection.
void RegisterUsbWireBackend();
