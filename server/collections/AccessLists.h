#pragma once
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

// Access levels of a user for a device, compared as numbers: a level grants every level below it.
constexpr int32_t kAccessUndefined = 0;
constexpr int32_t kAccessForbidden = 1;
constexpr int32_t kAccessSearchable = 2;
constexpr int32_t kAccessAware = 3;
constexpr int32_t kAccessLocationAware = 4;
constexpr int32_t kAccessPassive = 5;
constexpr int32_t kAccessActive = 6;
constexpr int32_t kAccessAdvanced = 7;
constexpr int32_t kAccessAdministrative = 8;

// True when `iLevel` is at least `iRequired`.
inline bool IsAccessLevelAtLeast(int32_t iLevel, int32_t iRequired) {
    return iLevel >= iRequired;
}

// The minimum access level of a command permission code (1 "Watch Video" ... 31 "View File
// Transfers"); 0 for a code without a row. Reentrant.
int32_t GetCommandAccessLevel(int32_t iPermission);

// What the lists fall back on for names and ids they do not hold. The lists have their own (level 8,
// both flags set); the server's access profile gives each class of conversation its own.
struct SAccessDefaults {
    bool bTrusted = false;                     // every check passes and every level is 8 (operator's own)
    int32_t iDefaultLevel = kAccessForbidden;  // level of anyone and anything no list names
    bool bAcceptUnknownUsers = false;          // a user name the users list lacks passes its password check
    bool bAcceptUnknownDevices = false;        // a device id the device passwords list lacks passes its check

    bool operator==(const SAccessDefaults&) const = default;
};

// One user of the users list. Exactly one of the two texts is kept; the other is empty.
struct SAccessUser {
    std::u16string wstrName;
    std::u16string wstrPassword;        // plain password
    std::u16string wstrPasswordDigest;  // MD5 of the password's UTF-8 bytes, 32 upper-case hex digits
};

// One device of the device passwords list (same rule for the two texts).
struct SAccessDevicePassword {
    int32_t iDeviceId = 0;
    std::u16string wstrPassword;
    std::u16string wstrPasswordDigest;
};

struct SAccessDeviceLevel {
    int32_t iDeviceId = 0;
    int32_t iLevel = 0;
};

struct SAccessUserLevel {
    std::u16string wstrName;
    int32_t iLevel = 0;
};

struct SAccessUserDeviceLevel {
    std::u16string wstrName;
    int32_t iDeviceId = 0;
    int32_t iLevel = 0;
};

// The five lists as one value: what the access file gives and what CAccessLists::ReplaceEntries takes.
struct SAccessEntries {
    std::vector<SAccessUser> users;
    std::vector<SAccessDevicePassword> devicePasswords;
    std::vector<SAccessDeviceLevel> deviceLevels;
    std::vector<SAccessUserLevel> userLevels;
    std::vector<SAccessUserDeviceLevel> userDeviceLevels;
};

// The relay server's permissions: which users may log in with which password, which devices may
// connect with which password, and the access level of a user for a device. Names are compared
// exactly (case-sensitive, whole text), device ids as numbers; within a list the first matching entry
// wins. Passwords are compared in constant time (a digest is compared as text, also in constant time).
//
// Every lookup exists in two forms: without defaults it falls back on the lists' own (level 8, unknown
// users and devices accepted, which Reset sets and nothing changes); with an SAccessDefaults it falls
// back on those instead (the caller's class of conversation; see CAccessProfile). A default with
// bTrusted set makes every level 8 and every password check pass.
//
// Thread-safety: every operation takes the lists' reader/writer lock (shared for lookups, exclusive
// for edits), so lookups and edits may run on any threads at once. Index-based editing over several
// calls (Find..., then Set...) can interleave with another editor; the compound edits (EnsureUser,
// EnsureDevicePassword, RaiseUserDeviceLevel, LowerUserDeviceLevel, RemoveUserDeviceLevelFor) do
// their whole step under one lock.
class CAccessLists {
  public:
    // Runs Reset.
    CAccessLists();
    CAccessLists(const CAccessLists&) = delete;
    CAccessLists& operator=(const CAccessLists&) = delete;

    // Default level 8, both acceptance flags true, all five lists empty.
    void Reset();
    // Replaces the five lists by `entries` (the lists' own defaults stay). Used once at start with the
    // access file's entries.
    void ReplaceEntries(const SAccessEntries& entries);
    // The lists' own defaults (level 8 and both flags set after Reset).
    SAccessDefaults GetDefaults() const;

    // ---- Lookups ----

    // First device levels entry with the id, else the default level.
    int32_t GetDeviceAccessLevel(int32_t iDeviceId) const;
    int32_t GetDeviceAccessLevel(int32_t iDeviceId, const SAccessDefaults& defaults) const;
    bool IsDeviceAccessAtLeast(int32_t iDeviceId, int32_t iRequired) const;
    bool IsDeviceAccessAtLeast(int32_t iDeviceId, int32_t iRequired, const SAccessDefaults& defaults) const;
    // First user levels entry with the name, else the default level.
    int32_t GetUserAccessLevel(const std::u16string& wstrUser) const;
    int32_t GetUserAccessLevel(const std::u16string& wstrUser, const SAccessDefaults& defaults) const;
    // First user device levels entry with both; else first device levels entry with the id; else
    // GetUserAccessLevel(user).
    int32_t GetUserDeviceAccessLevel(const std::u16string& wstrUser, int32_t iDeviceId) const;
    int32_t GetUserDeviceAccessLevel(const std::u16string& wstrUser, int32_t iDeviceId,
                                     const SAccessDefaults& defaults) const;
    bool IsUserDeviceAccessAtLeast(const std::u16string& wstrUser, int32_t iDeviceId,
                                   int32_t iRequired) const;
    bool IsUserDeviceAccessAtLeast(const std::u16string& wstrUser, int32_t iDeviceId, int32_t iRequired,
                                   const SAccessDefaults& defaults) const;
    // A listed user passes when the password matches (its digest when the entry keeps a digest); an
    // unlisted user gets the accept-unknown-users flag.
    bool CheckUserPassword(const std::u16string& wstrUser, const std::u16string& wstrPassword) const;
    bool CheckUserPassword(const std::u16string& wstrUser, const std::u16string& wstrPassword,
                           const SAccessDefaults& defaults) const;
    // The same over the device passwords list; an unlisted id gets the accept-unknown-devices flag.
    bool CheckDevicePassword(int32_t iDeviceId, const std::u16string& wstrPassword) const;
    bool CheckDevicePassword(int32_t iDeviceId, const std::u16string& wstrPassword,
                             const SAccessDefaults& defaults) const;
    // The plain password of a listed user; false for an unknown user and for one that keeps a digest.
    bool GetUserPassword(const std::u16string& wstrUser, std::u16string& wstrPassword) const;
    // True when at least one user keeps a digest.
    bool HasDigestPasswords() const;

    // ---- Editing by index (false, nothing changed, for an index not in the list) ----

    int32_t GetUserCount() const;
    int32_t GetDevicePasswordCount() const;
    int32_t GetUserDeviceLevelCount() const;
    // Index of the first entry, or -1.
    int32_t FindUser(const std::u16string& wstrUser) const;
    // Sets the name; bKeepPlain false stores the password's digest (plain text cleared), true stores the
    // password (digest cleared).
    bool SetUser(int32_t iIndex, const std::u16string& wstrUser, const std::u16string& wstrPassword,
                 bool bKeepPlain);
    // Appends an entry made as SetUser makes it; returns its index.
    int32_t AddUser(const std::u16string& wstrUser, const std::u16string& wstrPassword, bool bKeepPlain);
    int32_t FindDevicePassword(int32_t iDeviceId) const;
    // Sets the id and stores the password's digest (plain text cleared).
    bool SetDevicePassword(int32_t iIndex, int32_t iDeviceId, const std::u16string& wstrPassword);
    int32_t AddDevicePassword(int32_t iDeviceId, const std::u16string& wstrPassword);
    int32_t FindUserDeviceLevel(const std::u16string& wstrUser, int32_t iDeviceId) const;
    bool GetUserDeviceLevel(int32_t iIndex, std::u16string& wstrUser, int32_t& iDeviceId,
                            int32_t& iLevel) const;
    bool SetUserDeviceLevel(int32_t iIndex, const std::u16string& wstrUser, int32_t iDeviceId,
                            int32_t iLevel);
    int32_t AddUserDeviceLevel(const std::u16string& wstrUser, int32_t iDeviceId, int32_t iLevel);
    // Erases the entry; the ones behind move up by one.
    bool RemoveUserDeviceLevel(int32_t iIndex);

    // ---- Compound edits (one lock each) ----

    // The user's index; an unknown user is appended first (as AddUser makes it).
    int32_t EnsureUser(const std::u16string& wstrUser, const std::u16string& wstrPassword, bool bKeepPlain);
    // The device's index; an unknown id is appended first with the password's digest.
    int32_t EnsureDevicePassword(int32_t iDeviceId, const std::u16string& wstrPassword);
    // Gives the user `iLevel` on the device when its user device entry is lower or absent (the entry is
    // then set or appended). True when it changed.
    bool RaiseUserDeviceLevel(const std::u16string& wstrUser, int32_t iDeviceId, int32_t iLevel);
    // Lowers the user's user device entry to `iLevel` when it is higher. True when it changed.
    bool LowerUserDeviceLevel(const std::u16string& wstrUser, int32_t iDeviceId, int32_t iLevel);
    // Erases the first user device entry with both; true when there was one.
    bool RemoveUserDeviceLevelFor(const std::u16string& wstrUser, int32_t iDeviceId);

  private:
    int32_t GetDeviceAccessLevelLocked(int32_t iDeviceId, const SAccessDefaults& defaults) const;
    int32_t GetUserAccessLevelLocked(const std::u16string& wstrUser, const SAccessDefaults& defaults) const;
    int32_t FindUserLocked(const std::u16string& wstrUser) const;
    int32_t FindDevicePasswordLocked(int32_t iDeviceId) const;
    int32_t FindUserDeviceLevelLocked(const std::u16string& wstrUser, int32_t iDeviceId) const;
    static void StoreUser(SAccessUser& entry, const std::u16string& wstrUser,
                          const std::u16string& wstrPassword, bool bKeepPlain);

    mutable std::shared_mutex m_mutex;
    int32_t m_iDefaultLevel = kAccessAdministrative;
    bool m_bAcceptUnknownDevices = true;
    bool m_bAcceptUnknownUsers = true;
    SAccessEntries m_entries;
};

// True when `wstrPassword` matches an entry that keeps `wstrPlain` or `wstrDigest` (the one not kept
// is empty): the digest of the password against a kept digest, else the password against the plain
// text. Constant time in the compared texts. Reentrant.
bool AccessPasswordMatches(const std::u16string& wstrPassword, const std::u16string& wstrPlain,
                           const std::u16string& wstrDigest);
