#include "app/ProgramServices.h"

#include "app/ConfigDeviceAdapter.h"
#include "app/InterfaceExtensionAdapter.h"
#include "app/RelayManagerAdapter.h"
#include "network/SocketConnectionsProvider.h"

CProgramServices::CProgramServices(SProgramServicesSettings settings) : m_settings(std::move(settings)) {}

std::unique_ptr<IDialogUpgrader> CProgramServices::CreateUpgrader(const char16_t*, uint32_t, uint32_t,
                                                                  IUpgradeReadySink*) {
    // Hook: the application upgrade is not part of this build.
    return nullptr;
}

CStickyPtr<IDialogRelayManager> CProgramServices::CreateManager() {
    return CStickyPtr<IDialogRelayManager>(new AutoDeleteThreadObjectImpl<CRelayManagerAdapter>(m_settings));
}

CStickyPtr<IDialogConfigDevice> CProgramServices::CreateConfigDevice() {
    return CStickyPtr<IDialogConfigDevice>(
        new AutoDeleteThreadObjectImpl<CConfigDeviceAdapter>(m_settings.wireSpec, GetSocketConnectionsProvider()));
}

CStickyPtr<IDialogInterfaceExtension> CProgramServices::CreateInterfaceExtension() {
    return CStickyPtr<IDialogInterfaceExtension>(new AutoDeleteThreadObjectImpl<CInterfaceExtensionAdapter>());
}
