/*
 * Holds the interface list and brings it up to date by mark and sweep: ClearPresentFlags, then Set
 * for each reported address, then DropUnseen, in that order with the lock held by the caller. Set
 * confirms, re-addresses or appends an entry, and DropUnseen removes those whose m_bPresent is
 * still false. Both tell the listener at the moment of the change, while the read methods take the
 * lock themselves. Rank and type come from the name alone and are set once, on appending.
 */
#include "network/NetworkInterfacesVector.h"

#include <cstring>
#include <string_view>

#include "foundation/TraceFrame.h"
#include "network/NetworkAddressChangesListener.h"

namespace {

struct SNameRule {
    const char* const* prefixes;  // null-terminated list
    const char* contains;         // or null
    int32_t iRank;
    int32_t iType;
};

constexpr const char* kLoopbackPrefixes[] = {"lo", nullptr};
constexpr const char* kWiredPrefixes[] = {"eth", "eno", "ens", "enp", "enx", "em", nullptr};
constexpr const char* kWirelessPrefixes[] = {"wlan", "ra", "en", "wl", nullptr};
constexpr const char* kTunnelPrefixes[] = {"tun", "tap", "wg", nullptr};
constexpr const char* kCellularPrefixes[] = {"ppp", "pdp_ip", "usb", "rmnet", "ww", nullptr};

// The order decides, since the first match wins: "enp3s0" meets the wired "enp" before the
// wireless "en", while "en0" fits no wired prefix and becomes wireless. "Local Area Connection" is
// wired, as "lo" does not match a capital L.
constexpr SNameRule kNameRules[] = {
    {kLoopbackPrefixes, "Loopback", 0, itLoopback},
    {kWiredPrefixes, "Local", 1, itWired},
    {kWirelessPrefixes, nullptr, 2, itWireless},
    {kTunnelPrefixes, nullptr, 6, itTunnel},
    {kCellularPrefixes, nullptr, 7, itCellular},
};
// Lower is preferred, so an unknown name ranks behind wireless (2) but ahead of tunnel (6) and
// cellular (7).
constexpr int32_t kOtherRank = 5;

bool BeginsWith(std::u16string_view name, const char* prefix) {
    const size_t length = std::strlen(prefix);
    if (name.size() < length) return false;
    for (size_t i = 0; i < length; ++i) {
        if (name[i] != static_cast<char16_t>(static_cast<unsigned char>(prefix[i]))) return false;
    }
    return true;
}

bool Contains(std::u16string_view name, const char* text) {
    const size_t length = std::strlen(text);
    // Adding on the left avoids the unsigned wrap of name.size() - length: for "eth0" and
    // "Loopback", 0 + 8 <= 4 fails at once and the result is false.
    for (size_t start = 0; start + length <= name.size(); ++start) {
        if (BeginsWith(name.substr(start), text)) return true;
    }
    return false;
}

// Copies a wide text into a fixed field, cut to fit and always terminated.
void CopyName(char16_t* field, const char16_t* text) {
    size_t i = 0;
    if (text != nullptr) {
        for (; i + 1 < SNetworkInterfaceEntry::kNameLength && text[i] != 0; ++i) field[i] = text[i];
    }
    field[i] = 0;
}

// Keeps at most 19 characters plus the terminator, enough for a dotted IPv4 text of up to 15; null
// gives an empty field.
void CopyAddress(char* field, const char* text) {
    size_t i = 0;
    if (text != nullptr) {
        for (; i + 1 < SNetworkInterfaceEntry::kAddressLength && text[i] != 0; ++i) field[i] = text[i];
    }
    field[i] = 0;
}

bool NamesEqual(const char16_t* a, const char16_t* b) {
    return std::u16string_view(a) == std::u16string_view(b);
}

}  // namespace

// A null name is treated as empty, matches no rule and gets rank 5 and itUnknown. Both result
// pointers are written without a check and must not be null.
void ClassifyInterfaceName(const char16_t* wszName, int32_t* piRank, int32_t* piType) {
    const std::u16string_view name = wszName != nullptr ? std::u16string_view(wszName) : std::u16string_view();
    for (const SNameRule& rule : kNameRules) {
        bool matches = rule.contains != nullptr && Contains(name, rule.contains);
        for (const char* const* prefix = rule.prefixes; !matches && *prefix != nullptr; ++prefix) {
            matches = BeginsWith(name, *prefix);
        }
        if (matches) {
            *piRank = rule.iRank;
            *piType = rule.iType;
            return;
        }
    }
    *piRank = kOtherRank;
    *piType = itUnknown;
}

CNetworkInterfacesVector::CNetworkInterfacesVector(INetworkConnectionsProvider* pUserData) : m_pUserData(pUserData) {}

int32_t CNetworkInterfacesVector::GetCount() {
    CMutualExclusionLock lock(m_mutex);
    return static_cast<int32_t>(m_entries.size());
}

// The pointer outlives the lock taken here. It goes stale with an update because push_back in Set
// may move the whole array and erase in DropUnseen shifts the later entries.
const SNetworkInterfaceEntry* CNetworkInterfacesVector::GetEntry(int32_t iIndex) {
    CMutualExclusionLock lock(m_mutex);
    return IsValidIndex(iIndex) ? &m_entries[iIndex] : nullptr;
}

const char* CNetworkInterfacesVector::GetAddress(int32_t iIndex) {
    CMutualExclusionLock lock(m_mutex);
    return IsValidIndex(iIndex) ? m_entries[iIndex].m_szAddress : nullptr;
}

const char* CNetworkInterfacesVector::GetSecondAddress(int32_t iIndex) {
    CMutualExclusionLock lock(m_mutex);
    return IsValidIndex(iIndex) ? m_entries[iIndex].m_szSecondAddress : nullptr;
}

const char* CNetworkInterfacesVector::GetBroadcastAddress(int32_t iIndex) {
    CMutualExclusionLock lock(m_mutex);
    return IsValidIndex(iIndex) ? m_entries[iIndex].m_szBroadcastAddress : nullptr;
}

// A bad index gives -1 because 0 is a real rank, that of loopback; GetType's 0 for a bad index
// cannot be told from itUnknown.
int32_t CNetworkInterfacesVector::GetRank(int32_t iIndex) {
    CMutualExclusionLock lock(m_mutex);
    return IsValidIndex(iIndex) ? m_entries[iIndex].m_iRank : -1;
}

int32_t CNetworkInterfacesVector::GetType(int32_t iIndex) {
    CMutualExclusionLock lock(m_mutex);
    return IsValidIndex(iIndex) ? m_entries[iIndex].m_iType : 0;
}

std::vector<std::string> CNetworkInterfacesVector::GetAddresses() {
    CMutualExclusionLock lock(m_mutex);
    std::vector<std::string> addresses;
    addresses.reserve(m_entries.size());
    for (const SNetworkInterfaceEntry& entry : m_entries) addresses.emplace_back(entry.m_szAddress);
    return addresses;
}

// Takes no lock, so it does not wait for an update under way. The release store pairs with the
// acquire loads in AnnounceNew and AnnounceLost.
void CNetworkInterfacesVector::SetChangesListener(INetworkAddressChangesListener* pListener) {
    m_pListener.store(pListener, std::memory_order_release);
}

bool CNetworkInterfacesVector::UpdateIfEnabled() {
    TRACE_FRAME("NIV::UIE");
    return m_bUpdateEnabled.load(std::memory_order_acquire) ? Update() : false;
}

// Returning the old value in the same atomic step lets a caller switch updating off and later
// restore what it found.
bool CNetworkInterfacesVector::SetUpdateEnabled(bool bEnabled) {
    return m_bUpdateEnabled.exchange(bEnabled, std::memory_order_acq_rel);
}

void CNetworkInterfacesVector::ClearPresentFlags() {
    for (SNetworkInterfaceEntry& entry : m_entries) entry.m_bPresent = false;
}

void CNetworkInterfacesVector::AnnounceNew(const SNetworkInterfaceEntry& entry) {
    INetworkAddressChangesListener* listener = m_pListener.load(std::memory_order_acquire);
    if (listener != nullptr) {
        listener->HandleNewNetworkAddress(m_pUserData, entry.m_wszName, entry.m_iType, entry.m_iRank,
                                          entry.m_szAddress);
    }
}

void CNetworkInterfacesVector::AnnounceLost(const SNetworkInterfaceEntry& entry) {
    INetworkAddressChangesListener* listener = m_pListener.load(std::memory_order_acquire);
    if (listener != nullptr) {
        listener->HandleLostNetworkAddresses(m_pUserData, entry.m_wszName, entry.m_iType, entry.m_iRank,
                                             entry.m_szAddress);
    }
}

bool CNetworkInterfacesVector::Set(const char16_t* wszName, const char* szAddress, const char* szSecondAddress,
                                   const char* szBroadcast) {
    TRACE_FRAME("NIV::Set");
    // Compare against the texts as they would be stored.
    SNetworkInterfaceEntry incoming{};
    CopyName(incoming.m_wszName, wszName);
    CopyAddress(incoming.m_szAddress, szAddress);
    CopyAddress(incoming.m_szSecondAddress, szSecondAddress);
    CopyAddress(incoming.m_szBroadcastAddress, szBroadcast);

    SNetworkInterfaceEntry* candidate = nullptr;
    for (SNetworkInterfaceEntry& entry : m_entries) {
        // Entries already confirmed in this update are skipped, so a second address of an
        // interface cannot take over the first one's entry. Take eth0 with A and B, now reporting
        // B and then C: B is confirmed, then C passes over B, finds A unconfirmed and takes its
        // entry.
        if (entry.m_bPresent || !NamesEqual(entry.m_wszName, incoming.m_wszName)) continue;
        if (std::strcmp(entry.m_szAddress, incoming.m_szAddress) == 0) {
            entry.m_bPresent = true;
            return false;
        }
        candidate = &entry;  // a later match replaces an earlier one
    }
    if (candidate != nullptr) {
        // The interface kept its name but its address moved: same entry, same rank and type.
        candidate->m_bPresent = true;
        // Must come before the copies: the listener gets pointers into this entry, and the old
        // address is gone once it is overwritten.
        AnnounceLost(*candidate);
        std::memcpy(candidate->m_szAddress, incoming.m_szAddress, sizeof(incoming.m_szAddress));
        std::memcpy(candidate->m_szSecondAddress, incoming.m_szSecondAddress, sizeof(incoming.m_szSecondAddress));
        std::memcpy(candidate->m_szBroadcastAddress, incoming.m_szBroadcastAddress,
                    sizeof(incoming.m_szBroadcastAddress));
        AnnounceNew(*candidate);
        return true;
    }
    ClassifyInterfaceName(incoming.m_wszName, &incoming.m_iRank, &incoming.m_iType);
    incoming.m_bPresent = true;
    m_entries.push_back(incoming);
    AnnounceNew(m_entries.back());
    return true;
}

int32_t CNetworkInterfacesVector::DropUnseen() {
    TRACE_FRAME("NIV::DU");
    int32_t dropped = 0;
    for (size_t i = 0; i < m_entries.size();) {
        if (m_entries[i].m_bPresent) {
            ++i;
            continue;
        }
        // Announced while slot i still holds the lost entry; after the erase the next one slides
        // into it, which is why i is not advanced. With flags true, false, false, slot 1 is erased
        // twice and the result is 2.
        AnnounceLost(m_entries[i]);
        m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(i));
        ++dropped;
    }
    return dropped;
}
