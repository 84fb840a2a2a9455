/*
 * Turns an XML access file into an SAccessFile, taking it whole or refusing it with a reason.
 * LoadAccessFile drives the run: ReadAccessFile checks the file's type and mode and reads its
 * bytes, ParseAccessFile converts them to UTF-16 and an XML tree, and ParseSettings and ParseEntry
 * take the root's attributes and then its children. The helpers give up at the first broken rule,
 * and the sets made in ParseAccessFile carry the duplicate checks from one entry to the next. No
 * state is kept between calls.
 */
#include "server/collections/AccessFile.h"

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLElement.h"
#include "foundation/XMLLogMessage.h"
#include "platform/File.h"

namespace {

constexpr std::u16string_view kLogoutUserName = u"logout";  // reserved for the logout identity

// An attribute list checked against the names an element may carry.
class CAttributes {
  public:
    explicit CAttributes(const CXMLNode* pNode) : m_pNode(pNode) {}

    // Every attribute is one of `allowed`; namespace declarations are not allowed either.
    bool OnlyAllowed(std::initializer_list<std::u16string_view> allowed) const {
        for (const XMLAttribute& attribute : m_pNode->GetAttributes()) {
            bool found = false;
            for (std::u16string_view name : allowed) found = found || attribute.first == name;
            // A misspelt attribute refuses the file here instead of quietly leaving a default in
            // force.
            if (!found) return false;
        }
        return true;
    }
    const std::u16string* Find(std::u16string_view name) const { return m_pNode->FindAttribute(name); }

  private:
    const CXMLNode* m_pNode;
};

// Digits only, at most `iMax`. False for anything else (signs, blanks, empty, overflow).
bool ParseUnsigned(const std::u16string& text, int64_t iMax, int64_t& value) {
    // Ten digits are the width of the largest limit in use, 2147483647, and even 9999999999 fits
    // int64_t, so the loop cannot overflow. Leading zeros count: "0000000008" gives 8, one more
    // zero is refused.
    if (text.empty() || text.size() > 10) return false;
    int64_t result = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return false;
        result = result * 10 + (c - u'0');
    }
    if (result > iMax) return false;
    value = result;
    return true;
}

// A null pointer, meaning an absent attribute, fails like a bad number. Callers for which the
// level is optional therefore test for the attribute first.
bool ParseLevel(const std::u16string* pText, int32_t& iLevel) {
    int64_t value = 0;
    if (pText == nullptr || !ParseUnsigned(*pText, kAccessAdministrative, value)) return false;
    iLevel = static_cast<int32_t>(value);
    return true;
}

bool ParseDeviceId(const std::u16string* pText, int32_t& iDeviceId) {
    int64_t value = 0;
    // The limit is the largest int32_t, so the cast below keeps the number: 2147483647 passes and
    // 2147483648 does not. Zero needs its own test because ParseUnsigned accepts it.
    if (pText == nullptr || !ParseUnsigned(*pText, 0x7FFFFFFF, value) || value == 0) return false;
    iDeviceId = static_cast<int32_t>(value);
    return true;
}

// "true" or "false" in any letter case.
bool ParseFlag(const std::u16string& text, bool& bValue) {
    std::u16string lower;
    // Folds only A to Z, so the locale plays no part. "TRUE" becomes "true", while "1" and " true"
    // match neither word.
    for (char16_t c : text) lower.push_back(c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c);
    if (lower == u"true")
        bValue = true;
    else if (lower == u"false")
        bValue = false;
    else
        return false;
    return true;
}

// 32 hexadecimal digits, returned in upper case.
bool ParseDigest(const std::u16string& text, std::u16string& digest) {
    if (text.size() != 32) return false;
    digest.clear();
    for (char16_t c : text) {
        // Passwords are later checked by exact comparison, so digests are stored in one letter
        // case: "5ebe" and "5EBE" end up alike. A bad character leaves `digest` partly filled.
        if (c >= u'a' && c <= u'f') c = static_cast<char16_t>(c - 32);
        if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return false;
        digest.push_back(c);
    }
    return true;
}

// Exactly one of "Password" and "PasswordDigest".
bool ParsePassword(const CAttributes& attributes, std::u16string& plain, std::u16string& digest) {
    const std::u16string* pPlain = attributes.Find(u"Password");
    const std::u16string* pDigest = attributes.Find(u"PasswordDigest");
    // Equal answers mean that both attributes are present or that neither is. Presence counts, not
    // content, so an empty Password still selects the plain form.
    if ((pPlain == nullptr) == (pDigest == nullptr)) return false;
    if (pPlain != nullptr) {
        plain = *pPlain;
        digest.clear();
        return true;
    }
    // One form is always emptied, because AccessPasswordMatches ignores the plain password
    // whenever the digest is not empty.
    plain.clear();
    return ParseDigest(*pDigest, digest);
}

// Returns false so that a caller can record the reason and leave in one statement. The reasons are
// fixed texts, which keeps values from the file out of the log.
bool Fail(std::string& strReason, const char* szReason) {
    strReason = szReason;
    return false;
}

// Writes straight into `settings`: an absent attribute leaves the default from
// SAccessFileSettings, and a failure part way leaves the attributes already read in place.
bool ParseSettings(const CXMLNode* pRoot, SAccessFileSettings& settings, std::string& strReason) {
    const CAttributes attributes(pRoot);
    if (!attributes.OnlyAllowed(
            {u"DefaultLevel", u"AcceptUnknownUsers", u"AcceptUnknownDevices", u"LoopbackTrust"}))
        return Fail(strReason, "unknown attribute on Access");
    if (const std::u16string* p = attributes.Find(u"DefaultLevel");
        p && !ParseLevel(p, settings.iDefaultLevel))
        return Fail(strReason, "DefaultLevel is not a level from 0 to 8");
    // Ties an attribute name to the field it fills. A new flag needs a row here and its name in
    // the OnlyAllowed list above, or it is refused as unknown.
    const std::pair<std::u16string_view, bool*> flags[] = {
        {u"AcceptUnknownUsers", &settings.bAcceptUnknownUsers},
        {u"AcceptUnknownDevices", &settings.bAcceptUnknownDevices},
        {u"LoopbackTrust", &settings.bLoopbackTrust},
    };
    for (const auto& [name, pValue] : flags) {
        const std::u16string* p = attributes.Find(name);
        if (p != nullptr && !ParseFlag(*p, *pValue)) return Fail(strReason, "a flag is not true or false");
    }
    return true;
}

// One child of the root into `file`; `seen` holds the keys already used per element kind.
bool ParseEntry(const CXMLNode* pNode, SAccessFile& file, std::set<std::u16string>& seenUsers,
                std::set<int32_t>& seenDevices, std::set<int32_t>& seenDeviceLevels,
                std::set<std::pair<std::u16string, int32_t>>& seenUserDevices, std::string& strReason) {
    // Each element kind has a branch that finishes its checks before it appends. Earlier entries
    // are already in `file` when a later one fails, so ParseAccessFile has to empty it on false.
    const CAttributes attributes(pNode);
    const std::u16string& name = pNode->GetName();
    if (pNode->GetChildCount() != 0) return Fail(strReason, "an entry has child elements");
    if (name == u"User") {
        if (!attributes.OnlyAllowed({u"Name", u"Password", u"PasswordDigest", u"Level"}))
            return Fail(strReason, "unknown attribute on User");
        SAccessUser user;
        const std::u16string* pName = attributes.Find(u"Name");
        if (pName == nullptr || pName->empty()) return Fail(strReason, "User without Name");
        if (*pName == kLogoutUserName) return Fail(strReason, "User named logout (reserved for logging out)");
        user.wstrName = *pName;
        // The `second` of insert is false when the name is already in the set. The match is exact,
        // so "Anna" and "anna" are two users.
        if (!seenUsers.insert(user.wstrName).second) return Fail(strReason, "User listed twice");
        if (!ParsePassword(attributes, user.wstrPassword, user.wstrPasswordDigest))
            return Fail(strReason, "User needs exactly one of Password and a 32-digit PasswordDigest");
        if (const std::u16string* pLevel = attributes.Find(u"Level")) {
            int32_t iLevel = 0;
            if (!ParseLevel(pLevel, iLevel)) return Fail(strReason, "User Level is not a level from 0 to 8");
            // The level goes into a list of its own, keyed by name; without the attribute no row
            // is made and lookups use the default level. The name must be copied before `user` is
            // moved from below.
            file.entries.userLevels.push_back(SAccessUserLevel{user.wstrName, iLevel});
        }
        file.entries.users.push_back(std::move(user));
        return true;
    }
    if (name == u"Device") {
        if (!attributes.OnlyAllowed({u"ID", u"Password", u"PasswordDigest"}))
            return Fail(strReason, "unknown attribute on Device");
        SAccessDevicePassword device;
        if (!ParseDeviceId(attributes.Find(u"ID"), device.iDeviceId))
            return Fail(strReason, "Device ID is not a number from 1 to 2147483647");
        // Device and DeviceLevel have separate sets, so ID 1001 may appear once in each.
        if (!seenDevices.insert(device.iDeviceId).second) return Fail(strReason, "Device listed twice");
        if (!ParsePassword(attributes, device.wstrPassword, device.wstrPasswordDigest))
            return Fail(strReason, "Device needs exactly one of Password and a 32-digit PasswordDigest");
        file.entries.devicePasswords.push_back(std::move(device));
        return true;
    }
    if (name == u"DeviceLevel") {
        if (!attributes.OnlyAllowed({u"ID", u"Level"}))
            return Fail(strReason, "unknown attribute on DeviceLevel");
        SAccessDeviceLevel level;
        if (!ParseDeviceId(attributes.Find(u"ID"), level.iDeviceId))
            return Fail(strReason, "DeviceLevel ID is not a number from 1 to 2147483647");
        if (!ParseLevel(attributes.Find(u"Level"), level.iLevel))
            return Fail(strReason, "DeviceLevel Level is not a level from 0 to 8");
        if (!seenDeviceLevels.insert(level.iDeviceId).second)
            return Fail(strReason, "DeviceLevel listed twice");
        file.entries.deviceLevels.push_back(level);
        return true;
    }
    if (name == u"UserDeviceLevel") {
        if (!attributes.OnlyAllowed({u"User", u"ID", u"Level"}))
            return Fail(strReason, "unknown attribute on UserDeviceLevel");
        SAccessUserDeviceLevel level;
        const std::u16string* pUser = attributes.Find(u"User");
        if (pUser == nullptr || pUser->empty()) return Fail(strReason, "UserDeviceLevel without User");
        level.wstrName = *pUser;
        if (!ParseDeviceId(attributes.Find(u"ID"), level.iDeviceId))
            return Fail(strReason, "UserDeviceLevel ID is not a number from 1 to 2147483647");
        if (!ParseLevel(attributes.Find(u"Level"), level.iLevel))
            return Fail(strReason, "UserDeviceLevel Level is not a level from 0 to 8");
        // The key is the pair: bob may have one level for 1001 and another for 1002, but not two
        // for 1001. The name is not matched against the User elements, so their order does not
        // matter.
        if (!seenUserDevices.insert({level.wstrName, level.iDeviceId}).second)
            return Fail(strReason, "UserDeviceLevel listed twice");
        file.entries.userDeviceLevels.push_back(std::move(level));
        return true;
    }
    return Fail(strReason, "unknown element");
}

}  // namespace

const char* GetAccessFileResultName(EAccessFileResult eResult) {
    switch (eResult) {
        case EAccessFileResult::Loaded:
            return "loaded";
        case EAccessFileResult::Missing:
            return "missing";
        case EAccessFileResult::Unreadable:
            return "cannot be read";
        case EAccessFileResult::WritableByOthers:
            return "writable by group or others";
        case EAccessFileResult::TooLarge:
            return "too large";
        case EAccessFileResult::Malformed:
            return "malformed";
    }
    // Reached only by a value outside the enumeration, such as a number cast to it.
    return "unknown";
}

EAccessFileResult ParseAccessFile(const char* pText, size_t length, SAccessFile& file,
                                  std::string& strReason) {
    TRACE_FRAME("AF::Parse");
    file = SAccessFile{};
    strReason.clear();
    if (pText == nullptr || length == 0) {
        strReason = "empty file";
        return EAccessFileResult::Malformed;
    }
    // Tested here as well as in ReadAccessFile, for callers that pass text of their own.
    if (length > kMaxAccessFileBytes) {
        strReason = "larger than 1 MiB";
        return EAccessFileResult::TooLarge;
    }
    // The UTF-8 loader stops at the first malformed sequence; a file that does not convert whole is
    // refused rather than read in part.
    size_t errorPosition = 0;
    // UTF-8 never yields more UTF-16 units than it has bytes: a three-byte sequence becomes one
    // unit, a four-byte one two. A capacity of `length` is therefore enough.
    std::u16string text(length + 1, u'\0');
    const size_t units = UTF8ToWideBuffer(pText, length, text.data(), length, &errorPosition);
    if (errorPosition != static_cast<size_t>(-1)) {
        strReason = "not valid UTF-8";
        return EAccessFileResult::Malformed;
    }
    // Cuts off the unused tail, whose zeros would otherwise trip the NUL test below: a two-byte
    // "é" fills only one unit.
    text.resize(units);
    if (!text.empty() && text[0] == u'\xFEFF') text.erase(0, 1);  // byte-order mark
    if (text.find(u'\0') != std::u16string::npos) {
        strReason = "contains a NUL character";
        return EAccessFileResult::Malformed;
    }
    CXMLElement document;
    const CXMLElementRef root = document.LoadFromTextW(text);
    if (!root.IsValid()) {
        strReason = "not well-formed XML";
        return EAccessFileResult::Malformed;
    }
    const CXMLNode* pRoot = root.GetNode();
    if (pRoot->GetName() != u"Access") {
        strReason = "the root element is not Access";
        return EAccessFileResult::Malformed;
    }
    if (!ParseSettings(pRoot, file.settings, strReason)) return EAccessFileResult::Malformed;
    std::set<std::u16string> seenUsers;
    std::set<int32_t> seenDevices, seenDeviceLevels;
    std::set<std::pair<std::u16string, int32_t>> seenUserDevices;
    for (size_t i = 0; i < pRoot->GetChildCount(); ++i) {
        if (!ParseEntry(pRoot->GetChild(i), file, seenUsers, seenDevices, seenDeviceLevels, seenUserDevices,
                        strReason)) {
            // Drops what was already taken, so a bad fifth element does not leave the first four
            // in force.
            file = SAccessFile{};
            return EAccessFileResult::Malformed;
        }
    }
    return EAccessFileResult::Loaded;
}

EAccessFileResult ReadAccessFile(const std::string& strPath, SAccessFile& file, std::string& strReason) {
    TRACE_FRAME("AF::Read");
    file = SAccessFile{};
    strReason.clear();
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(strPath, error);
    // status() follows symbolic links, so type and mode are the target's. A missing file can set
    // `error` too; tested after the general error, it would be reported as unreadable.
    if (status.type() == std::filesystem::file_type::not_found) {
        strReason = "no such file";
        return EAccessFileResult::Missing;
    }
    // Directories, pipes and devices stop here, before an open or a read could block on them.
    if (error || status.type() != std::filesystem::file_type::regular) {
        strReason = "not a regular file";
        return EAccessFileResult::Unreadable;
    }
    using std::filesystem::perms;
    // Either write bit is enough to refuse: mode 0644 passes, 0664 and 0646 do not.
    if ((status.permissions() & (perms::group_write | perms::others_write)) != perms::none) {
        strReason = "group or others may write it";
        return EAccessFileResult::WritableByOthers;
    }
    int errorCode = 0;
    const int handle =
        platform::OpenFile(strPath.c_str(), false, platform::FileDisposition::OpenExisting, true, &errorCode);
    if (handle == platform::kNoFile) {
        strReason = "cannot be opened";
        return EAccessFileResult::Unreadable;
    }
    // One byte more than the limit tells an over-long file from one of exactly the limit.
    std::vector<char> buffer(kMaxAccessFileBytes + 1);
    const int64_t read = platform::ReadFile(handle, buffer.data(), buffer.size(), &errorCode);
    // Closed before the result is examined, so the failure paths below release the handle too.
    platform::CloseFile(handle);
    if (read < 0) {
        strReason = "cannot be read";
        return EAccessFileResult::Unreadable;
    }
    // Negative results have left above, so the cast keeps the value. A read of 1048577 bytes is
    // refused, 1048576 goes on to the parser, and 0 is reported there as an empty file.
    if (static_cast<size_t>(read) > kMaxAccessFileBytes) {
        strReason = "larger than 1 MiB";
        return EAccessFileResult::TooLarge;
    }
    return ParseAccessFile(buffer.data(), static_cast<size_t>(read), file, strReason);
}

std::string GetDefaultAccessFilePath() {
    const char* szConfig = std::getenv("XDG_CONFIG_HOME");
    // The test for a leading '/' also passes over an empty variable. With XDG_CONFIG_HOME=conf and
    // HOME=/home/op the result is /home/op/.config/QVX/access.xml.
    if (szConfig != nullptr && szConfig[0] == '/') return std::string(szConfig) + "/QVX/access.xml";
    const char* szHome = std::getenv("HOME");
    if (szHome != nullptr && szHome[0] == '/') return std::string(szHome) + "/.config/QVX/access.xml";
    return std::string();
}

bool LoadAccessFile(const std::string& strPath, SAccessFile& file, IXMLLogger* pLogger) {
    TRACE_FRAME("AF::Load");
    std::string strReason;
    // An empty path, which GetDefaultAccessFilePath can return, counts as a missing file without
    // touching the file system.
    const EAccessFileResult eResult =
        strPath.empty() ? EAccessFileResult::Missing : ReadAccessFile(strPath, file, strReason);
    if (eResult == EAccessFileResult::Loaded) {
        if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
            CXMLLogMessage message(u"Access file loaded");
            message.AddParameter(u"Path", strPath);
            message.AddParameter(u"Users", static_cast<int32_t>(file.entries.users.size()));
            message.AddParameter(u"Devices", static_cast<int32_t>(file.entries.devicePasswords.size()));
            message.Log(pLogger, kLogLevelNormal);
        }
        return true;
    }
    // Needed although ReadAccessFile clears `file` at its start: ParseSettings can fail after
    // storing some attributes, and an empty path skips the reader altogether.
    file = SAccessFile{};
    // Absence is logged as a normal event, without a reason; a file that exists but is refused is
    // logged as a failure.
    if (eResult == EAccessFileResult::Missing) {
        if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
            CXMLLogMessage message(u"Access file not found");
            message.AddParameter(u"Path", strPath);
            message.Log(pLogger, kLogLevelNormal);
        }
        return false;
    }
    if (IsLogLevelEnabled(pLogger, kLogLevelFailure)) {
        CXMLLogMessage message(u"Access file refused");
        message.AddParameter(u"Path", strPath);
        message.AddParameter(u"Reason", strReason);
        message.Log(pLogger, kLogLevelFailure);
    }
    return false;
}
