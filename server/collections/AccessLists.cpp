/*
 * Keeps users, device passwords and access levels in memory and answers whether a password fits
 * and which level a user or device has. Readers take the mutex shared and editors take it
 * exclusively; the helpers ending in Locked take no lock and expect the caller to hold it. Lookups
 * come in pairs: the short form fetches the stored defaults and passes them to the form that takes
 * SAccessDefaults, where a trusted caller skips the lists. Lists are searched from the front, so
 * the first matching entry decides. Passwords are hashed outside the lock, which keeps that work
 * from holding up other threads.
 */
#include "server/collections/AccessLists.h"

#include <algorithm>
#include <mutex>

#include "connection/ConstantTimeCompare.h"
#include "foundation/TraceFrame.h"
#include "security/MD5Hex.h"

namespace {

// Minimum access level per command permission code, looked up linearly.
struct SPermissionLevel {
    int32_t iPermission;
    int32_t iLevel;
};
// Rows are found by code, not by position, so their order is free. Codes 0 to 31 each have one
// row; 23, for example, gives kAccessLocationAware, and a code without a row, such as 32, gives
// the same level as code 0.
constexpr SPermissionLevel kPermissionLevels[] = {
    {0, kAccessUndefined},      {1, kAccessPassive},         {2, kAccessPassive},
    {3, kAccessActive},         {4, kAccessActive},          {5, kAccessAdministrative},
    {6, kAccessAdministrative}, {7, kAccessActive},          {8, kAccessActive},
    {9, kAccessActive},         {10, kAccessAdministrative}, {11, kAccessActive},
    {12, kAccessActive},        {13, kAccessActive},         {14, kAccessActive},
    {15, kAccessActive},        {16, kAccessActive},         {17, kAccessPassive},
    {18, kAccessActive},        {19, kAccessAdministrative}, {20, kAccessAdministrative},
    {21, kAccessActive},        {22, kAccessActive},         {23, kAccessLocationAware},
    {24, kAccessAware},         {25, kAccessActive},         {26, kAccessAware},
    {27, kAccessAware},         {28, kAccessPassive},        {29, kAccessAdministrative},
    {30, kAccessActive},        {31, kAccessPassive},
};

bool SameText(const std::u16string& a, const std::u16string& b) {
    // Lengths are passed in bytes, so three characters count as 6. An ordinary == may stop at the
    // first difference, and its run time would then depend on the stored password.
    return ConstantTimeEquals(a.data(), a.size() * sizeof(char16_t), b.data(), b.size() * sizeof(char16_t));
}

// Used both to store a password and to check one. The two sides must hash in the same way, or
// stored digests stop matching.
std::u16string DigestOf(const std::u16string& wstrPassword) {
    std::u16string digest;
    GetMD5HexW(wstrPassword, 1, digest);
    return digest;
}

}  // namespace

int32_t GetCommandAccessLevel(int32_t iPermission) {
    for (const SPermissionLevel& row : kPermissionLevels)
        if (row.iPermission == iPermission) return row.iLevel;
    return kAccessUndefined;
}

bool AccessPasswordMatches(const std::u16string& wstrPassword, const std::u16string& wstrPlain,
                           const std::u16string& wstrDigest) {
    // A non-empty digest decides alone and the plain text is not looked at; only an entry without
    // a digest is compared as plain text. The digest comparison is exact, letter case included.
    if (!wstrDigest.empty()) return SameText(DigestOf(wstrPassword), wstrDigest);
    return SameText(wstrPassword, wstrPlain);
}

CAccessLists::CAccessLists() {
    Reset();
}

void CAccessLists::Reset() {
    // After this the lists are empty and the defaults accept unknown users and devices at the
    // administrative level. The constructor calls it too, so a new object starts in the same
    // state.
    std::unique_lock lock(m_mutex);
    m_iDefaultLevel = kAccessAdministrative;
    m_bAcceptUnknownDevices = true;
    m_bAcceptUnknownUsers = true;
    m_entries = SAccessEntries{};
}

void CAccessLists::ReplaceEntries(const SAccessEntries& entries) {
    // Only the swaps run under the lock, so readers wait briefly and see either all the old lists
    // or all the new ones. `lock` is declared after `copy` and so is released first; the old
    // entries, now in `copy`, are freed after that. The defaults stay as they were.
    SAccessEntries copy = entries;  // copied outside the lock
    std::unique_lock lock(m_mutex);
    m_entries.users.swap(copy.users);
    m_entries.devicePasswords.swap(copy.devicePasswords);
    m_entries.deviceLevels.swap(copy.deviceLevels);
    m_entries.userLevels.swap(copy.userLevels);
    m_entries.userDeviceLevels.swap(copy.userDeviceLevels);
}

SAccessDefaults CAccessLists::GetDefaults() const {
    std::shared_lock lock(m_mutex);
    // Filled by position: trusted, default level, unknown users, unknown devices. Swapping the
    // last two would still compile. Stored defaults are never trusted; only a caller that brings
    // its own can set that.
    return SAccessDefaults{false, m_iDefaultLevel, m_bAcceptUnknownUsers, m_bAcceptUnknownDevices};
}

// ---- Lookups ----

int32_t CAccessLists::GetDeviceAccessLevelLocked(int32_t iDeviceId, const SAccessDefaults& defaults) const {
    // The caller holds m_mutex. A trusted caller gets the top level even when the device has a
    // lower entry of its own.
    if (defaults.bTrusted) return kAccessAdministrative;
    for (const SAccessDeviceLevel& entry : m_entries.deviceLevels)
        if (entry.iDeviceId == iDeviceId) return entry.iLevel;
    return defaults.iDefaultLevel;
}

int32_t CAccessLists::GetUserAccessLevelLocked(const std::u16string& wstrUser,
                                               const SAccessDefaults& defaults) const {
    if (defaults.bTrusted) return kAccessAdministrative;
    for (const SAccessUserLevel& entry : m_entries.userLevels)
        if (entry.wstrName == wstrUser) return entry.iLevel;
    return defaults.iDefaultLevel;
}

int32_t CAccessLists::GetDeviceAccessLevel(int32_t iDeviceId) const {
    // The lock is taken twice in turn, not nested: GetDefaults has released it before the second
    // overload takes it. Holding it across both would lock the same mutex again on one thread. An
    // edit may land between the two steps.
    return GetDeviceAccessLevel(iDeviceId, GetDefaults());
}

int32_t CAccessLists::GetDeviceAccessLevel(int32_t iDeviceId, const SAccessDefaults& defaults) const {
    std::shared_lock lock(m_mutex);
    return GetDeviceAccessLevelLocked(iDeviceId, defaults);
}

bool CAccessLists::IsDeviceAccessAtLeast(int32_t iDeviceId, int32_t iRequired) const {
    return IsAccessLevelAtLeast(GetDeviceAccessLevel(iDeviceId), iRequired);
}

bool CAccessLists::IsDeviceAccessAtLeast(int32_t iDeviceId, int32_t iRequired,
                                         const SAccessDefaults& defaults) const {
    return IsAccessLevelAtLeast(GetDeviceAccessLevel(iDeviceId, defaults), iRequired);
}

int32_t CAccessLists::GetUserAccessLevel(const std::u16string& wstrUser) const {
    return GetUserAccessLevel(wstrUser, GetDefaults());
}

int32_t CAccessLists::GetUserAccessLevel(const std::u16string& wstrUser,
                                         const SAccessDefaults& defaults) const {
    std::shared_lock lock(m_mutex);
    return GetUserAccessLevelLocked(wstrUser, defaults);
}

int32_t CAccessLists::GetUserDeviceAccessLevel(const std::u16string& wstrUser, int32_t iDeviceId) const {
    return GetUserDeviceAccessLevel(wstrUser, iDeviceId, GetDefaults());
}

// The most specific entry wins: user with device, then device, then user, then the default. Say
// bob has level 5, anna 8, device 1001 level 3, and bob on 1001 level 6. Bob then gets 6 on 1001,
// anna gets 3 there, and bob gets 5 on a device without entries.
int32_t CAccessLists::GetUserDeviceAccessLevel(const std::u16string& wstrUser, int32_t iDeviceId,
                                               const SAccessDefaults& defaults) const {
    TRACE_FRAME("AL::GUDAL");
    if (defaults.bTrusted) return kAccessAdministrative;
    std::shared_lock lock(m_mutex);
    for (const SAccessUserDeviceLevel& entry : m_entries.userDeviceLevels)
        if (entry.iDeviceId == iDeviceId && entry.wstrName == wstrUser) return entry.iLevel;
    // A device entry ends the search even when the user's own level is higher, so the order of
    // these two steps changes results.
    for (const SAccessDeviceLevel& entry : m_entries.deviceLevels)
        if (entry.iDeviceId == iDeviceId) return entry.iLevel;
    return GetUserAccessLevelLocked(wstrUser, defaults);
}

bool CAccessLists::IsUserDeviceAccessAtLeast(const std::u16string& wstrUser, int32_t iDeviceId,
                                             int32_t iRequired) const {
    return IsAccessLevelAtLeast(GetUserDeviceAccessLevel(wstrUser, iDeviceId), iRequired);
}

bool CAccessLists::IsUserDeviceAccessAtLeast(const std::u16string& wstrUser, int32_t iDeviceId,
                                             int32_t iRequired, const SAccessDefaults& defaults) const {
    return IsAccessLevelAtLeast(GetUserDeviceAccessLevel(wstrUser, iDeviceId, defaults), iRequired);
}

bool CAccessLists::CheckUserPassword(const std::u16string& wstrUser,
                                     const std::u16string& wstrPassword) const {
    return CheckUserPassword(wstrUser, wstrPassword, GetDefaults());
}

bool CAccessLists::CheckUserPassword(const std::u16string& wstrUser, const std::u16string& wstrPassword,
                                     const SAccessDefaults& defaults) const {
    TRACE_FRAME("AL::CUP");
    // Returns before the user is looked up, so neither the name nor the password matters for a
    // trusted caller.
    if (defaults.bTrusted) return true;
    std::u16string plain, digest;
    {
        std::shared_lock lock(m_mutex);
        const int32_t index = FindUserLocked(wstrUser);
        // For an unlisted user the password plays no part; the caller's setting alone decides.
        if (index < 0) return defaults.bAcceptUnknownUsers;
        // Copied rather than referenced, because another thread may change or free the entry once
        // the lock is released.
        plain = m_entries.users[index].wstrPassword;
        digest = m_entries.users[index].wstrPasswordDigest;
    }
    return AccessPasswordMatches(wstrPassword, plain, digest);  // the hash runs outside the lock
}

bool CAccessLists::CheckDevicePassword(int32_t iDeviceId, const std::u16string& wstrPassword) const {
    return CheckDevicePassword(iDeviceId, wstrPassword, GetDefaults());
}

bool CAccessLists::CheckDevicePassword(int32_t iDeviceId, const std::u16string& wstrPassword,
                                       const SAccessDefaults& defaults) const {
    TRACE_FRAME("AL::CDP");
    if (defaults.bTrusted) return true;
    std::u16string plain, digest;
    {
        std::shared_lock lock(m_mutex);
        const int32_t index = FindDevicePasswordLocked(iDeviceId);
        // Same rule as for users, but with the separate setting for devices.
        if (index < 0) return defaults.bAcceptUnknownDevices;
        plain = m_entries.devicePasswords[index].wstrPassword;
        digest = m_entries.devicePasswords[index].wstrPasswordDigest;
    }
    return AccessPasswordMatches(wstrPassword, plain, digest);
}

bool CAccessLists::GetUserPassword(const std::u16string& wstrUser, std::u16string& wstrPassword) const {
    std::shared_lock lock(m_mutex);
    const int32_t index = FindUserLocked(wstrUser);
    // A digest cannot be turned back into its password, so such a user fails like an unknown one.
    // `wstrPassword` is left unchanged in both cases.
    if (index < 0 || !m_entries.users[index].wstrPasswordDigest.empty()) return false;
    wstrPassword = m_entries.users[index].wstrPassword;
    return true;
}

bool CAccessLists::HasDigestPasswords() const {
    std::shared_lock lock(m_mutex);
    // Looks at users only; device passwords kept as digests do not count.
    return std::any_of(m_entries.users.begin(), m_entries.users.end(),
                       [](const SAccessUser& user) { return !user.wstrPasswordDigest.empty(); });
}

// ---- Editing by index ----

int32_t CAccessLists::GetUserCount() const {
    std::shared_lock lock(m_mutex);
    return static_cast<int32_t>(m_entries.users.size());
}

int32_t CAccessLists::GetDevicePasswordCount() const {
    std::shared_lock lock(m_mutex);
    return static_cast<int32_t>(m_entries.devicePasswords.size());
}

int32_t CAccessLists::GetUserDeviceLevelCount() const {
    std::shared_lock lock(m_mutex);
    return static_cast<int32_t>(m_entries.userDeviceLevels.size());
}

int32_t CAccessLists::FindUserLocked(const std::u16string& wstrUser) const {
    // The caller holds m_mutex, and the index is good only while it does. If a name is listed
    // twice, the lower index is returned; -1 means not found.
    for (size_t i = 0; i < m_entries.users.size(); ++i)
        if (m_entries.users[i].wstrName == wstrUser) return static_cast<int32_t>(i);
    return -1;
}

int32_t CAccessLists::FindDevicePasswordLocked(int32_t iDeviceId) const {
    for (size_t i = 0; i < m_entries.devicePasswords.size(); ++i)
        if (m_entries.devicePasswords[i].iDeviceId == iDeviceId) return static_cast<int32_t>(i);
    return -1;
}

int32_t CAccessLists::FindUserDeviceLevelLocked(const std::u16string& wstrUser, int32_t iDeviceId) const {
    for (size_t i = 0; i < m_entries.userDeviceLevels.size(); ++i) {
        const SAccessUserDeviceLevel& entry = m_entries.userDeviceLevels[i];
        if (entry.iDeviceId == iDeviceId && entry.wstrName == wstrUser) return static_cast<int32_t>(i);
    }
    return -1;
}

int32_t CAccessLists::FindUser(const std::u16string& wstrUser) const {
    // The lock ends with the call, so the index describes the list at that moment. A removal or
    // ReplaceEntries can make it point to another entry; the Ensure, Raise and Lower methods avoid
    // this by searching and editing under one lock.
    std::shared_lock lock(m_mutex);
    return FindUserLocked(wstrUser);
}

int32_t CAccessLists::FindDevicePassword(int32_t iDeviceId) const {
    std::shared_lock lock(m_mutex);
    return FindDevicePasswordLocked(iDeviceId);
}

int32_t CAccessLists::FindUserDeviceLevel(const std::u16string& wstrUser, int32_t iDeviceId) const {
    std::shared_lock lock(m_mutex);
    return FindUserDeviceLevelLocked(wstrUser, iDeviceId);
}

void CAccessLists::StoreUser(SAccessUser& entry, const std::u16string& wstrUser,
                             const std::u16string& wstrPassword, bool bKeepPlain) {
    entry.wstrName = wstrUser;
    // Exactly one form is filled and the other cleared, since a leftover digest would override a
    // new plain password in AccessPasswordMatches. With bKeepPlain false, GetUserPassword can no
    // longer return the password, unlike CheckUserPassword, which still works.
    if (bKeepPlain) {
        entry.wstrPassword = wstrPassword;
        entry.wstrPasswordDigest.clear();
    } else {
        entry.wstrPassword.clear();
        entry.wstrPasswordDigest = DigestOf(wstrPassword);
    }
}

bool CAccessLists::SetUser(int32_t iIndex, const std::u16string& wstrUser, const std::u16string& wstrPassword,
                           bool bKeepPlain) {
    SAccessUser entry;
    // Builds the entry before locking, so the hash does not hold up readers; with a bad index that
    // work is simply dropped. The old entry is replaced whole, name included.
    StoreUser(entry, wstrUser, wstrPassword, bKeepPlain);
    std::unique_lock lock(m_mutex);
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= m_entries.users.size()) return false;
    m_entries.users[iIndex] = std::move(entry);
    return true;
}

int32_t CAccessLists::AddUser(const std::u16string& wstrUser, const std::u16string& wstrPassword,
                              bool bKeepPlain) {
    SAccessUser entry;
    StoreUser(entry, wstrUser, wstrPassword, bKeepPlain);
    std::unique_lock lock(m_mutex);
    // Appends without looking for the name. If it is already listed, lookups keep finding the
    // earlier entry; EnsureUser is the form that checks first.
    m_entries.users.push_back(std::move(entry));
    return static_cast<int32_t>(m_entries.users.size() - 1);
}

bool CAccessLists::SetDevicePassword(int32_t iIndex, int32_t iDeviceId, const std::u16string& wstrPassword) {
    // Device passwords set through these methods are stored only as digests. Plain ones can come
    // in through ReplaceEntries.
    SAccessDevicePassword entry{iDeviceId, u"", DigestOf(wstrPassword)};
    std::unique_lock lock(m_mutex);
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= m_entries.devicePasswords.size()) return false;
    m_entries.devicePasswords[iIndex] = std::move(entry);
    return true;
}

int32_t CAccessLists::AddDevicePassword(int32_t iDeviceId, const std::u16string& wstrPassword) {
    SAccessDevicePassword entry{iDeviceId, u"", DigestOf(wstrPassword)};
    std::unique_lock lock(m_mutex);
    m_entries.devicePasswords.push_back(std::move(entry));
    return static_cast<int32_t>(m_entries.devicePasswords.size() - 1);
}

bool CAccessLists::GetUserDeviceLevel(int32_t iIndex, std::u16string& wstrUser, int32_t& iDeviceId,
                                      int32_t& iLevel) const {
    std::shared_lock lock(m_mutex);
    // On a bad index the three output arguments keep their old values.
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= m_entries.userDeviceLevels.size()) return false;
    const SAccessUserDeviceLevel& entry = m_entries.userDeviceLevels[iIndex];
    wstrUser = entry.wstrName;
    iDeviceId = entry.iDeviceId;
    iLevel = entry.iLevel;
    return true;
}

bool CAccessLists::SetUserDeviceLevel(int32_t iIndex, const std::u16string& wstrUser, int32_t iDeviceId,
                                      int32_t iLevel) {
    std::unique_lock lock(m_mutex);
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= m_entries.userDeviceLevels.size()) return false;
    m_entries.userDeviceLevels[iIndex] = SAccessUserDeviceLevel{wstrUser, iDeviceId, iLevel};
    return true;
}

int32_t CAccessLists::AddUserDeviceLevel(const std::u16string& wstrUser, int32_t iDeviceId, int32_t iLevel) {
    std::unique_lock lock(m_mutex);
    m_entries.userDeviceLevels.push_back(SAccessUserDeviceLevel{wstrUser, iDeviceId, iLevel});
    return static_cast<int32_t>(m_entries.userDeviceLevels.size() - 1);
}

bool CAccessLists::RemoveUserDeviceLevel(int32_t iIndex) {
    std::unique_lock lock(m_mutex);
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= m_entries.userDeviceLevels.size()) return false;
    // Later entries move down by one: after removing index 1 of four, the old index 2 is 1. A loop
    // that removes by index should run from the end.
    m_entries.userDeviceLevels.erase(m_entries.userDeviceLevels.begin() + iIndex);
    return true;
}

// ---- Compound edits ----

int32_t CAccessLists::EnsureUser(const std::u16string& wstrUser, const std::u16string& wstrPassword,
                                 bool bKeepPlain) {
    SAccessUser entry;
    StoreUser(entry, wstrUser, wstrPassword, bKeepPlain);
    std::unique_lock lock(m_mutex);
    // Search and append share one exclusive lock, so two threads cannot both add the same name. An
    // existing user keeps the old password, and the entry built above is discarded; the returned
    // index does not tell which case occurred.
    const int32_t index = FindUserLocked(wstrUser);
    if (index >= 0) return index;
    m_entries.users.push_back(std::move(entry));
    return static_cast<int32_t>(m_entries.users.size() - 1);
}

int32_t CAccessLists::EnsureDevicePassword(int32_t iDeviceId, const std::u16string& wstrPassword) {
    SAccessDevicePassword entry{iDeviceId, u"", DigestOf(wstrPassword)};
    std::unique_lock lock(m_mutex);
    const int32_t index = FindDevicePasswordLocked(iDeviceId);
    // As in EnsureUser, a listed device keeps its password and the new one is ignored.
    if (index >= 0) return index;
    m_entries.devicePasswords.push_back(std::move(entry));
    return static_cast<int32_t>(m_entries.devicePasswords.size() - 1);
}

bool CAccessLists::RaiseUserDeviceLevel(const std::u16string& wstrUser, int32_t iDeviceId, int32_t iLevel) {
    std::unique_lock lock(m_mutex);
    const int32_t index = FindUserDeviceLevelLocked(wstrUser, iDeviceId);
    // Without an entry for the pair, one is added at iLevel; device and user levels are not
    // consulted. The result tells whether the list changed: from 5, raising to 6 gives true, while
    // raising to 5 or 3 gives false and leaves 5.
    if (index < 0) {
        m_entries.userDeviceLevels.push_back(SAccessUserDeviceLevel{wstrUser, iDeviceId, iLevel});
        return true;
    }
    SAccessUserDeviceLevel& entry = m_entries.userDeviceLevels[index];
    if (entry.iLevel >= iLevel) return false;
    entry.iLevel = iLevel;
    return true;
}

bool CAccessLists::LowerUserDeviceLevel(const std::u16string& wstrUser, int32_t iDeviceId, int32_t iLevel) {
    std::unique_lock lock(m_mutex);
    const int32_t index = FindUserDeviceLevelLocked(wstrUser, iDeviceId);
    // Unlike RaiseUserDeviceLevel, this adds nothing for an unlisted pair. From 6, lowering to 3
    // stores 3 and gives true; lowering to 6 or 8 changes nothing.
    if (index < 0) return false;
    SAccessUserDeviceLevel& entry = m_entries.userDeviceLevels[index];
    if (entry.iLevel <= iLevel) return false;
    entry.iLevel = iLevel;
    return true;
}

bool CAccessLists::RemoveUserDeviceLevelFor(const std::u16string& wstrUser, int32_t iDeviceId) {
    std::unique_lock lock(m_mutex);
    const int32_t index = FindUserDeviceLevelLocked(wstrUser, iDeviceId);
    if (index < 0) return false;
    // The pair then falls back to the device's level, the user's level or the default, in that
    // order, so access may go up as well as down.
    m_entries.userDeviceLevels.erase(m_entries.userDeviceLevels.begin() + index);
    return true;
}
