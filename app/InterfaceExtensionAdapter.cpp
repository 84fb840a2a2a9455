/*
 * Joins the web extension to the relay manager by way of a host object, which is built from the
 * manager in SetProtocolManagement and owned here beside the extension.
 */
#include "app/InterfaceExtensionAdapter.h"

#include "app/RelayManagerAdapter.h"
#include "sensors/DeviceInterfaceWebExtension.h"
#include "sensors/ManagerDeviceInterfaceHost.h"
#include "server/MessagingProtocolManagement.h"

CInterfaceExtensionAdapter::CInterfaceExtensionAdapter()
    : m_pExtension(MakeSticky<CDeviceInterfaceWebExtension>()) {}

CInterfaceExtensionAdapter::~CInterfaceExtensionAdapter() = default;

void CInterfaceExtensionAdapter::SetProtocolManagement(IDialogRelayManager* pManager) {
    auto* adapter = dynamic_cast<CRelayManagerAdapter*>(pManager);
    m_pHost = adapter != nullptr ? MakeSticky<CManagerDeviceInterfaceHost>(adapter->GetManager()) : nullptr;
    m_pExtension->SetHost(m_pHost.Get());
}

void CInterfaceExtensionAdapter::ReleaseResources() {
    // The extension releases its resources first, while the host it was given is still held here.
    m_pExtension->ReleaseResources();
    m_pHost = nullptr;
}
