/*
 * Lets the main dialog drive a CWSQVXConfigDevice through the IDialogConfigDevice interface. The
 * constructor creates the device and gives it its wire specification and connection providers
 * before any other call can reach it. After that most methods pass straight through, while
 * SetForwardingRules and SetMessagingManagement first turn the program's types into the device's
 * own.
 */
#include "app/ConfigDeviceAdapter.h"

#include "app/RelayManagerAdapter.h"
#include "foundation/Utf8.h"
#include "sensors/WSQVXConfigDevice.h"

CConfigDeviceAdapter::CConfigDeviceAdapter(const std::string& wireSpec,
                                           INetworkConnectionsProvider* pProvider)
    : m_pDevice(MakeSticky<CWSQVXConfigDevice>()) {
    m_pDevice->SetWireSpec(wireSpec);
    m_pDevice->SetConnectionsProvider(pProvider);
    m_pDevice->SetForwardingConnectionsProvider(pProvider);
}

CConfigDeviceAdapter::~CConfigDeviceAdapter() = default;

void CConfigDeviceAdapter::SetForwardingRules(const std::vector<SForwardOption>& forwards) {
    std::vector<SForwardingRule> rules;
    for (const SForwardOption& forward : forwards) {
        SForwardingRule rule;
        rule.Address = UTF8ToWide(forward.host);
        rule.PortNumber = forward.port;
        rule.Protocol = forward.protocol;
        rules.push_back(rule);
    }
    m_pDevice->SetForwardingRules(std::move(rules));
}

void CConfigDeviceAdapter::SetMessagingManagement(IDialogRelayManager* pManager) {
    auto* adapter = dynamic_cast<CRelayManagerAdapter*>(pManager);
    // The cast gives null for a null pointer and for another type of manager, and the device then
    // receives a null relay server.
    m_pDevice->SetRelayServer(adapter != nullptr ? adapter->GetManager() : nullptr);
}

void CConfigDeviceAdapter::SetLogger(IXMLLogger* pLogger) {
    m_pDevice->SetLogger(pLogger);
}

void CConfigDeviceAdapter::Init() {
    m_pDevice->Init();
}

void CConfigDeviceAdapter::InitIdentity() {
    m_pDevice->InitIdentity();
}

void CConfigDeviceAdapter::PrepareAndStartWebExtension() {
    m_pDevice->PrepareAndStartWebExtension();
}

void CConfigDeviceAdapter::ReleaseWire() {
    m_pDevice->ReleaseWire();
}

int32_t CConfigDeviceAdapter::GetDeviceId() {
    return m_pDevice->GetConfiguredDeviceId();
}
