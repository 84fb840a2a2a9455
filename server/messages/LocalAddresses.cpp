// "Node Local Addresses": the addresses of this machine on which the peer of a conversation this side
// opened may reach it directly over datagrams.
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "network/NetworkConnectionsProvider.h"
#include "network/NetworkProvidersMap.h"
#include "records/MaintenanceMessage.h"
#include "server/MessagingProtocolManagement.h"

namespace {

constexpr size_t kLocalAddressTextSize = 50;  // an address text of at most 49 characters and its NUL
constexpr int32_t kMaxLocalAddresses = 256;   // bounds the walk over a provider's address list
constexpr uint32_t kSendLevel = 4;

}  // namespace

void CMessagingProtocolManagement::SendLocalAddresses(CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::SLA");
    const char* szStage = "initial";
    TRACE_VARIABLE("szStage", &szStage, tvtString);
    if (pContext == nullptr) return;
    INetworkConnectionsProvider* pProvider = pContext->GetNetworkProvider();
    if (pProvider == nullptr) return;
    szStage = "ulipa";
    pProvider->GetLocalIPAddressesCount();  // refreshes the list
    SMaintenanceMessage message;
    message.Type = kMaintenanceNodeLocalAddresses;
    int32_t iEnumerated = 0;
    for (int32_t iIndex = 0; iIndex < kMaxLocalAddresses; ++iIndex) {
        szStage = "glipa";
        char szAddress[kLocalAddressTextSize] = {};
        if (!pProvider->GetLocalIPAddress(iIndex, szAddress, sizeof(szAddress))) break;
        ++iEnumerated;
        szStage = "gdlpfa";
        uint32_t dwPort = 0;
        if (m_pNetworkProvidersMap) {
            m_pNetworkProvidersMap->FindOrAddPacketsReceiver(pProvider, nullptr, szAddress, this);
            dwPort = m_pNetworkProvidersMap->GetDatagramListenerPortForAddress(pProvider, nullptr, szAddress);
        }
        if (dwPort == 0) continue;
        szStage = "conv";
        SNetworkAppAddress entry;
        entry.Address = UTF8ToWide(szAddress);
        entry.PortNumber = static_cast<int32_t>(dwPort);
        message.NetworkAppAddresses.push_back(std::move(entry));
    }
    if (iEnumerated == 0) return;
    szStage = "send";
    pContext->SendXMLMessage(message, kSendLevel);
    szStage = "final";
}
