#include "app/ProgramServices.h"

#include "app/RelayManagerAdapter.h"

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
    // Hook: the configuration device is not part of this build.
    return {};
}

CStickyPtr<IDialogInterfaceExtension> CProgramServices::CreateInterfaceExtension() {
    // Hook: the device-interface web extension is not part of this build.
    return {};
}
