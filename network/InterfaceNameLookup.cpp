/*
 * Walks the provider's interface list in index order, comparing names as UTF-16 views, and stops
 * at the first match.
 */
#include "network/InterfaceNameLookup.h"

#include <string_view>

#include "foundation/TraceFrame.h"
#include "network/NetworkConnectionsProvider.h"
#include "network/NetworkInterfaces.h"

int32_t FindStringInStringList(INetworkConnectionsProvider* pProvider, const char16_t* wszName) {
    TRACE_FRAME("MU::FSISL");
    if (pProvider == nullptr || wszName == nullptr) return -1;
    INetworkInterfaces* interfaces = pProvider->GetNetworkInterfaces();
    if (interfaces == nullptr) return -1;
    const std::u16string_view wanted(wszName);
    const int32_t count = interfaces->GetCount();
    for (int32_t i = 0; i < count; ++i) {
        const SNetworkInterfaceEntry* entry = interfaces->GetEntry(i);
        // A null entry is passed over but keeps its index: with eth0, null, wlan0, a search for
        // wlan0 gives 2.
        if (entry != nullptr && wanted == std::u16string_view(entry->m_wszName)) return i;
    }
    return -1;
}
