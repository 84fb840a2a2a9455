/*
 * Sorts each conversation into operator, local or remote from its opener, peer address and Host
 * header, then turns that class into the fallbacks used for access levels and password checks.
 * ClassifyConversation gives the class, and CAccessProfile::GetDefaults maps it to an
 * SAccessDefaults. The functions at the end combine those defaults with the access lists or the
 * conversation's monitor channel. The profile's settings share one atomic 64-bit word, so threads
 * can decide access while Assign replaces them.
 */
#include "server/collections/AccessProfile.h"

#include <cstring>
#include <string_view>

#include "platform/Socket.h"
#include "server/channels/MonitorChannel.h"
#include "server/collections/AccessFile.h"

namespace {

// Folds only the ASCII letters A to Z, so the result doesn't depend on the locale. The length test
// comes first because the loop indexes both texts by the length of `a`.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char ca = a[i], cb = b[i];
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<char>(ca + 32);
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<char>(cb + 32);
        if (ca != cb) return false;
    }
    return true;
}

// Digits only, at least one.
bool IsPort(std::string_view text) {
    // Five digits are as many as the highest port, 65535, has. "8080" passes; an empty text, as
    // left by "localhost:", doesn't.
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The IPv4 text of `szAddress`, without an IPv4-mapped IPv6 prefix.
std::string_view WithoutMappedPrefix(std::string_view text) {
    constexpr std::string_view kMapped = "::ffff:";
    if (text.size() > kMapped.size() && EqualsNoCase(text.substr(0, kMapped.size()), kMapped))
        return text.substr(kMapped.size());
    return text;
}

// Whether `address` is the servers' own single listen address (see ClassifyConversation).
bool IsServersAddress(std::string_view address, const char* szServersAddress) {
    if (szServersAddress == nullptr || szServersAddress[0] == '\0') return false;
    const std::string_view servers(szServersAddress);
    return servers != "0.0.0.0" && WithoutMappedPrefix(address) == servers;
}

bool IsLocalHostHeader(const char* szHost, const char* szServersAddress) {
    std::string_view host(szHost);
    // A bracketed IPv6 host contains colons itself, so the port is looked for only after the
    // bracket. For "[::1]:8080", `close` is 4, `rest` is ":8080" and the three characters from
    // index 1 are "::1".
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !IsPort(rest.substr(1)))) return false;
        return host.substr(1, close - 1) == "::1";
    }
    // Cuts at the first colon, so an unbracketed "::1" fails here: what follows its first colon is
    // ":1", which is no port.
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
        if (!IsPort(host.substr(colon + 1))) return false;
        host = host.substr(0, colon);
    }
    if (EqualsNoCase(host, "localhost") || EqualsNoCase(host, "localhost.")) return true;
    if (IsServersAddress(host, szServersAddress)) return true;
    // The copy supplies a terminating null right after the host; the view may end in the middle of
    // the header, before ":port".
    const std::string name(host);
    return IsLoopbackAddressText(name.c_str());
}

// Not trusted in the bTrusted sense: unknown users and devices are accepted at level 8, but listed
// ones still have to match their password.
SAccessDefaults LocalTrustDefaults() {
    return SAccessDefaults{false, kAccessAdministrative, true, true};
}
SAccessDefaults OperatorDefaults() {
    return SAccessDefaults{true, kAccessAdministrative, true, true};
}

}  // namespace

bool IsLoopbackAddressText(const char* szAddress) {
    if (szAddress == nullptr || szAddress[0] == '\0') return false;
    const std::string_view text(szAddress);
    if (text == "::1") return true;
    const std::string quad(WithoutMappedPrefix(text));
    uint32_t address = 0;
    if (!platform::ParseDottedQuad(quad.c_str(), &address)) return false;
    return (reinterpret_cast<const uint8_t*>(&address))[0] == 127;  // network byte order: first byte
}

EConversationClass ClassifyConversation(bool bOpenedByOperator, const char* szPeerAddress,
                                        const char* szHTTPHost, const char* szServersAddress) {
    if (bOpenedByOperator) return EConversationClass::Operator;
    // The null test must precede IsServersAddress, whose string_view parameter can't be built from
    // a null pointer.
    if (!IsLoopbackAddressText(szPeerAddress) &&
        (szPeerAddress == nullptr || !IsServersAddress(szPeerAddress, szServersAddress)))
        return EConversationClass::Remote;
    // A request without Host (an HTTP/1.0 tool, an RTSP player) names no other site: it stays local.
    if (szHTTPHost != nullptr && szHTTPHost[0] != '\0' && !IsLocalHostHeader(szHTTPHost, szServersAddress))
        return EConversationClass::Remote;
    return EConversationClass::Local;
}

const char* GetConversationClassName(EConversationClass eClass) {
    switch (eClass) {
        case EConversationClass::Operator:
            return "operator";
        case EConversationClass::Local:
            return "local";
        case EConversationClass::Remote:
            return "remote";
    }
    // A value outside the enumerators gets the name of the least privileged class, matching the
    // fallback in GetDefaults.
    return "remote";
}

namespace {

// The flags start at bit 32 because the low 32 bits hold the default level. Pack and
// RemoteDefaults must agree on this layout.
constexpr uint64_t kAcceptUnknownUsersBit = 1ull << 32;
constexpr uint64_t kAcceptUnknownDevicesBit = 1ull << 33;
constexpr uint64_t kLoopbackTrustBit = 1ull << 34;

// Reverses Pack for the level and the two flags. bTrusted is always false, so a remote
// conversation can't skip the checks.
SAccessDefaults RemoteDefaults(uint64_t settings) {
    return {false, static_cast<int32_t>(static_cast<uint32_t>(settings)),
            (settings & kAcceptUnknownUsersBit) != 0, (settings & kAcceptUnknownDevicesBit) != 0};
}

}  // namespace

uint64_t CAccessProfile::Pack(const SAccessDefaults& remote, bool bLoopbackTrust) {
    // The cast through uint32_t keeps a negative level from sign-extending into the flag bits.
    // Level 1 with only loopback trust set packs to 0x400000001.
    return static_cast<uint64_t>(static_cast<uint32_t>(remote.iDefaultLevel)) |
           (remote.bAcceptUnknownUsers ? kAcceptUnknownUsersBit : 0) |
           (remote.bAcceptUnknownDevices ? kAcceptUnknownDevicesBit : 0) |
           (bLoopbackTrust ? kLoopbackTrustBit : 0);
}

CAccessProfile::CAccessProfile() : m_settings(Pack({false, kAccessForbidden, false, false}, true)) {}

CAccessProfile::CAccessProfile(const SAccessFileSettings& settings)
    : m_settings(
          Pack({false, settings.iDefaultLevel, settings.bAcceptUnknownUsers, settings.bAcceptUnknownDevices},
               settings.bLoopbackTrust)) {}

void CAccessProfile::Assign(const CAccessProfile& other) {
    // Copies one whole word, so no reader sees a new level with old flags.
    m_settings.store(other.m_settings.load(std::memory_order_acquire), std::memory_order_release);
}

bool CAccessProfile::IsLoopbackTrusted() const {
    return (m_settings.load(std::memory_order_acquire) & kLoopbackTrustBit) != 0;
}

SAccessDefaults CAccessProfile::GetDefaults(EConversationClass eClass) const {
    // Loads once, so the trust bit, level and flags used below belong to the same settings even if
    // Assign runs meanwhile.
    const uint64_t settings = m_settings.load(std::memory_order_acquire);
    switch (eClass) {
        case EConversationClass::Operator:
            return OperatorDefaults();
        case EConversationClass::Local:
            return (settings & kLoopbackTrustBit) != 0 ? LocalTrustDefaults() : RemoteDefaults(settings);
        case EConversationClass::Remote:
            return RemoteDefaults(settings);
    }
    return RemoteDefaults(settings);
}

int32_t GetConversationDeviceAccessLevel(int32_t iDeviceId, const SConversationAccess* pConversation,
                                         const CAccessLists& lists, const CAccessProfile& profile) {
    // The order matters: the null test guards the dereference below, and a trusted class returns
    // before its channel is asked, so a channel can't lower an operator's level.
    if (pConversation == nullptr) return kAccessAdministrative;
    const SAccessDefaults defaults = profile.GetDefaults(pConversation->eClass);
    if (defaults.bTrusted) return kAccessAdministrative;
    if (pConversation->pMonitorChannel != nullptr)
        return pConversation->pMonitorChannel->GetDeviceAccessLevel(iDeviceId, lists, profile);
    // Without a channel there is no user to look up, so the conversation counts as an unknown
    // user. A class that refuses those gets level 1 even for a device the lists give a higher
    // level.
    if (!defaults.bAcceptUnknownUsers) return kAccessForbidden;
    return lists.GetDeviceAccessLevel(iDeviceId, defaults);
}

bool IsConversationDeviceAccessAllowed(int32_t iDeviceId, const SConversationAccess* pConversation,
                                       int32_t iRequired, const CAccessLists& lists,
                                       const CAccessProfile& profile) {
    return IsAccessLevelAtLeast(GetConversationDeviceAccessLevel(iDeviceId, pConversation, lists, profile),
                                iRequired);
}

int32_t GetConversationDefaultFileAccessLevel(const SConversationAccess* pConversation,
                                              const CAccessLists& lists, const CAccessProfile& profile) {
    if (pConversation == nullptr) return kAccessAdministrative;
    const SAccessDefaults defaults = profile.GetDefaults(pConversation->eClass);
    if (defaults.bTrusted) return kAccessAdministrative;
    if (pConversation->pMonitorChannel != nullptr)
        return pConversation->pMonitorChannel->GetDefaultAccessLevel(lists, profile);
    // No device is named, so the class's default level is used directly, without a lookup in the
    // lists.
    return defaults.bAcceptUnknownUsers ? defaults.iDefaultLevel : kAccessForbidden;
}

bool CheckConversationUserPassword(EConversationClass eClass, const std::u16string& wstrUser,
                                   const std::u16string& wstrPassword, const CAccessLists& lists,
                                   const CAccessProfile& profile) {
    // Only the class selects the defaults here; no channel is involved. For a name missing from
    // the list, the outcome is the class's bAcceptUnknownUsers flag.
    return lists.CheckUserPassword(wstrUser, wstrPassword, profile.GetDefaults(eClass));
}

bool CheckConversationDevicePassword(EConversationClass eClass, int32_t iDeviceId,
                                     const std::u16string& wstrPassword, const CAccessLists& lists,
                                     const CAccessProfile& profile) {
    // An unlisted id follows bAcceptUnknownDevices, which is independent of the users' flag, so a
    // class may accept unknown devices while refusing unknown users.
    return lists.CheckDevicePassword(iDeviceId, wstrPassword, profile.GetDefaults(eClass));
}
