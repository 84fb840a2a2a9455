#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "network/NetworkInterfaces.h"

class INetworkConnectionsProvider;

// Rank and type of an interface from its name: the first rule that matches wins. Prefix rules compare
// case-sensitively; "contains" rules are case-sensitive substring searches.
//   rank 0, type 1 (loopback): begins with "lo", or contains "Loopback"
//   rank 1, type 2 (wired):    begins with "eth", or contains "Local"; Linux wired names: begins with
//                              "eno", "ens", "enp", "enx" (predictable names) or "em" (on-board)
//   rank 2, type 3 (wireless): begins with "wlan", "ra", "en" or "wl" (Linux: wlp2s0, wlx…)
//   rank 6, type 5 (tunnel):   begins with "tun", "tap" or "wg" (WireGuard)
//   rank 7, type 4 (cellular): begins with "ppp", "pdp_ip", "usb", "rmnet" or "ww" (Linux: wwan0, wwp…)
//   rank 5, type 0:            anything else
void ClassifyInterfaceName(const char16_t* wszName, int32_t* piRank, int32_t* piType);

// The platform-independent half of the interface list: the entries, the lock and the rules that add,
// re-address, classify and drop entries. A derived class implements Update by calling Set for every
// address the system reports and then DropUnseen (see CSystemNetworkInterfaces).
class CNetworkInterfacesVector : public INetworkInterfaces {
public:
    // `pUserData` is handed back as the first argument of every listener call (the socket connections
    // provider passes itself).
    explicit CNetworkInterfacesVector(INetworkConnectionsProvider* pUserData);
    ~CNetworkInterfacesVector() override = default;
    CNetworkInterfacesVector(const CNetworkInterfacesVector&) = delete;
    CNetworkInterfacesVector& operator=(const CNetworkInterfacesVector&) = delete;

    int32_t GetCount() override;
    const SNetworkInterfaceEntry* GetEntry(int32_t iIndex) override;
    const char* GetAddress(int32_t iIndex) override;
    const char* GetSecondAddress(int32_t iIndex) override;
    const char* GetBroadcastAddress(int32_t iIndex) override;
    int32_t GetRank(int32_t iIndex) override;
    int32_t GetType(int32_t iIndex) override;
    void SetChangesListener(INetworkAddressChangesListener* pListener) override;
    bool UpdateIfEnabled() override;
    bool SetUpdateEnabled(bool bEnabled) override;

    // A copy of every entry's address, in list order, taken under the lock.
    std::vector<std::string> GetAddresses();

protected:
    // Starts an update: clears every present flag. Lock held by the caller.
    void ClearPresentFlags();
    // Confirms or records one address of interface `wszName` (null texts count as empty). Returns
    // false when an entry with this name and address was there already (nothing changed); true when
    // an entry of this name moved to the new address (announced lost with the old data, then new;
    // rank and type kept) or a new entry was appended (classified by name, announced new).
    // Lock held by the caller.
    bool Set(const char16_t* wszName, const char* szAddress, const char* szSecondAddress, const char* szBroadcast);
    // Drops every entry not confirmed since ClearPresentFlags, announcing each as lost; later entries
    // keep their order. Returns how many were dropped. Lock held by the caller.
    int32_t DropUnseen();

    CMutualExclusion& GetLock() { return m_mutex; }

private:
    bool IsValidIndex(int32_t iIndex) const { return iIndex >= 0 && iIndex < static_cast<int32_t>(m_entries.size()); }
    void AnnounceNew(const SNetworkInterfaceEntry& entry);
    void AnnounceLost(const SNetworkInterfaceEntry& entry);

    std::vector<SNetworkInterfaceEntry> m_entries;
    std::atomic<INetworkAddressChangesListener*> m_pListener{nullptr};
    INetworkConnectionsProvider* m_pUserData;
    CMutualExclusion m_mutex;
    std::atomic<bool> m_bUpdateEnabled{true};
};
