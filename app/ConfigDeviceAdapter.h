#pragma once
#include <string>
#include <vector>

#include "app/ProgramOptions.h"

#include "foundation/Sticky.h"
#include "sensors/MainDialogServices.h"

class CWSQVXConfigDevice;
class INetworkConnectionsProvider;

// The main dialog's view of the configuration device. Holds the device counted; user-interface thread.
class CConfigDeviceAdapter : public IDialogConfigDevice {
  public:
    // `wireSpec` is the `--wire` value ("" = no coordinator); `pProvider` (process-wide, not owned)
    // opens the sensors' UART bridge listeners.
    CConfigDeviceAdapter(const std::string& wireSpec, INetworkConnectionsProvider* pProvider);
    ~CConfigDeviceAdapter() override;

    // Takes the relay manager of a CRelayManagerAdapter; any other manager leaves the device alone.
    void SetMessagingManagement(IDialogRelayManager* pManager) override;
    void SetLogger(IXMLLogger* pLogger) override;
    void Init() override;
    void InitIdentity() override;
    void PrepareAndStartWebExtension() override;
    void ReleaseWire() override;
    int32_t GetDeviceId() override;

    // The ports the device forwards (rule index = position). Start-up thread, before the device
    // registers with the relay manager.
    void SetForwardingRules(const std::vector<SForwardOption>& forwards);

    // The device itself, for the relay manager's registration.
    CWSQVXConfigDevice* GetDevice() const { return m_pDevice.Get(); }

  private:
    CStickyPtr<CWSQVXConfigDevice> m_pDevice;
};
