#pragma once
#include "foundation/Sticky.h"
#include "sensors/MainDialogServices.h"

class CDeviceInterfaceWebExtension;
class CManagerDeviceInterfaceHost;

// The main dialog's view of the device-interface web extension: the extension and its host over the
// relay manager. User-interface thread.
class CInterfaceExtensionAdapter : public IDialogInterfaceExtension {
  public:
    CInterfaceExtensionAdapter();
    ~CInterfaceExtensionAdapter() override;

    // Takes the relay manager of a CRelayManagerAdapter (any other manager: no host, every request is
    // declined).
    void SetProtocolManagement(IDialogRelayManager* pManager) override;
    void ReleaseResources() override;

    CDeviceInterfaceWebExtension* GetExtension() const { return m_pExtension.Get(); }
    CManagerDeviceInterfaceHost* GetHost() const { return m_pHost.Get(); }

  private:
    CStickyPtr<CDeviceInterfaceWebExtension> m_pExtension;
    CStickyPtr<CManagerDeviceInterfaceHost> m_pHost;
};
