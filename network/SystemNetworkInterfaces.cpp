/*
 * Refreshes the interface list by mark and sweep: an update clears the present flags, sets each
 * usable address the system reports, then drops the entries that were not seen again.
 */
#include "network/SystemNetworkInterfaces.h"

#include <string>
#include <vector>

#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "platform/InterfaceList.h"
#include "platform/Socket.h"

CSystemNetworkInterfaces::CSystemNetworkInterfaces(INetworkConnectionsProvider* pUserData)
    : CNetworkInterfacesVector(pUserData) {
    // Called here because a virtual call made in the base constructor would not yet reach this
    // class's Update.
    UpdateIfEnabled();
}

bool CSystemNetworkInterfaces::Update() {
    TRACE_FRAME("WNI::Upd");
    CMutualExclusionLock lock(GetLock());
    ClearPresentFlags();
    std::vector<platform::Ipv4InterfaceAddress> addresses;
    // Leaving before DropUnseen matters: with the flags just cleared, it would take the old
    // entries for vanished ones.
    if (platform::ListIpv4InterfaceAddresses(&addresses) != 0) return false;
    bool changed = false;
    for (const platform::Ipv4InterfaceAddress& item : addresses) {
        if (!item.isUp || !item.isRunning) continue;
        if (item.address == platform::kIpv4Any || item.address == platform::kIpv4None) continue;
        const std::u16string name = UTF8ToWide(item.name);
        const std::string address = platform::FormatIpv4Address(item.address);
        std::string broadcast;
        if (item.broadcast != platform::kIpv4Any && item.broadcast != platform::kIpv4None) {
            broadcast = platform::FormatIpv4Address(item.broadcast);
        }
        if (Set(name.c_str(), address.c_str(), "", broadcast.c_str())) changed = true;
    }
    // DropUnseen stands first so that it runs even when changed is already true; the other order
    // would short-circuit and keep stale entries.
    return DropUnseen() > 0 || changed;
}
