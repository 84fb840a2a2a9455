#pragma once
#include <cstdint>

class INetworkConnectionsProvider;

// Finds a network interface by name: the index of the first entry of the provider's interface list
// whose name equals `wszName` exactly (case and all), or -1 when the provider is null, has no list,
// the list is empty, or nothing matches. An index is valid only until the list's next update.
// Thread-safe as the interface list is (each entry is read under the list's own lock).
int32_t FindStringInStringList(INetworkConnectionsProvider* pProvider, const char16_t* wszName);
