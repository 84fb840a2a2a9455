// fuzz-links: qvx_server
// Access files as an administrator (or anyone who can write the configuration folder) may leave them.
// Besides crashes and sanitizer reports, checks that a loaded file obeys the reader's rules: levels
// 0 to 8, device ids above 0, no user named "logout", each entry with exactly one password form and
// every digest 32 upper-case hexadecimal digits; and that the lists take the entries.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/collections/AccessFile.h"
#include "server/collections/AccessLists.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

bool IsLevel(int32_t iLevel) {
    return iLevel >= kAccessUndefined && iLevel <= kAccessAdministrative;
}

void CheckPasswordForm(const std::u16string& plain, const std::u16string& digest) {
    if (digest.empty()) return;
    Check(plain.empty());
    Check(digest.size() == 32);
    for (char16_t c : digest) Check((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SAccessFile file;
    std::string reason;
    const EAccessFileResult result = ParseAccessFile(reinterpret_cast<const char*>(data), size, file, reason);
    if (result != EAccessFileResult::Loaded) {
        Check(!reason.empty());
        Check(file.entries.users.empty());
        return 0;
    }
    Check(IsLevel(file.settings.iDefaultLevel));
    for (const SAccessUser& user : file.entries.users) {
        Check(!user.wstrName.empty() && user.wstrName != u"logout");
        CheckPasswordForm(user.wstrPassword, user.wstrPasswordDigest);
    }
    for (const SAccessDevicePassword& device : file.entries.devicePasswords) {
        Check(device.iDeviceId > 0);
        CheckPasswordForm(device.wstrPassword, device.wstrPasswordDigest);
    }
    for (const SAccessDeviceLevel& level : file.entries.deviceLevels)
        Check(level.iDeviceId > 0 && IsLevel(level.iLevel));
    for (const SAccessUserLevel& level : file.entries.userLevels) Check(IsLevel(level.iLevel));
    for (const SAccessUserDeviceLevel& level : file.entries.userDeviceLevels)
        Check(level.iDeviceId > 0 && IsLevel(level.iLevel) && !level.wstrName.empty());

    CAccessLists lists;
    lists.ReplaceEntries(file.entries);
    Check(lists.GetUserCount() == static_cast<int32_t>(file.entries.users.size()));
    const SAccessDefaults strict{false, file.settings.iDefaultLevel, false, false};
    for (const SAccessUser& user : file.entries.users) {
        if (user.wstrPasswordDigest.empty())
            Check(lists.CheckUserPassword(user.wstrName, user.wstrPassword, strict));
        Check(IsLevel(lists.GetUserDeviceAccessLevel(user.wstrName, 1, strict)));
    }
    return 0;
}
