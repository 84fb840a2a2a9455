/*
 * Builds the objects the main dialog works with, all from one set of settings fixed at
 * construction. Each Create call makes a new object and hands it to the caller; nothing created is
 * remembered here, so the calls do not depend on each other's order.
 */
#include "app/ProgramServices.h"

#include "app/ConfigDeviceAdapter.h"
#include "app/InterfaceExtensionAdapter.h"
#include "app/RelayManagerAdapter.h"
#include "foundation/Utf8.h"
#include "network/SocketConnectionsProvider.h"
#include "sensors/upgrade/ApplicationUpgrade.h"

CProgramServices::CProgramServices(SProgramServicesSettings settings) : m_settings(std::move(settings)) {}

std::unique_ptr<IDialogUpgrader> CProgramServices::CreateUpgrader(const char16_t* wszProductFolder, uint32_t,
                                                                  uint32_t dwVersion, IUpgradeReadySink* pSink) {
    // The upgrade stores a checked installer and tells the operator its path in the dialog's log (the
    // dialog that asks is also the log the operator reads); it never reports an installer to run.
    SApplicationUpgradeSettings settings;
    // A null folder leaves the settings' own default in place, as an empty upgradeSite does for
    // the address below.
    if (wszProductFolder != nullptr) settings.wstrProductFolder = wszProductFolder;
    settings.dwRunningVersion = dwVersion;
    settings.wstrDataRoot = UTF8ToWide(m_settings.dataRoot);
    if (!m_settings.upgradeSite.empty()) settings.strDirectoryUrl = m_settings.upgradeSite;
    settings.siteCertificate = m_settings.upgradePin;
    // The cast yields null when `pSink` is null or its object is not also an IXMLLogger.
    auto upgrade = std::make_unique<CApplicationUpgrade>(std::move(settings), dynamic_cast<IXMLLogger*>(pSink));
    upgrade->SetSink(pSink);
    return upgrade;
}

CStickyPtr<IDialogRelayManager> CProgramServices::CreateManager() {
    return CStickyPtr<IDialogRelayManager>(new AutoDeleteThreadObjectImpl<CRelayManagerAdapter>(m_settings));
}

CStickyPtr<IDialogConfigDevice> CProgramServices::CreateConfigDevice() {
    // Held by its concrete type first, because the forwarding rules are set on
    // CConfigDeviceAdapter before the caller gets the device through its interface.
    CStickyPtr<CConfigDeviceAdapter> device(
        new AutoDeleteThreadObjectImpl<CConfigDeviceAdapter>(m_settings.wireSpec, GetSocketConnectionsProvider()));
    device->SetForwardingRules(m_settings.forwards);
    return CStickyPtr<IDialogConfigDevice>(device.Get());
}

CStickyPtr<IDialogInterfaceExtension> CProgramServices::CreateInterfaceExtension() {
    return CStickyPtr<IDialogInterfaceExtension>(new AutoDeleteThreadObjectImpl<CInterfaceExtensionAdapter>());
}
