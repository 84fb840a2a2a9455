#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/collections/AccessLists.h"

class IXMLLogger;

// The relay server's access file: who may log in and connect from outside, read once at start.
// Default place: $XDG_CONFIG_HOME/QVX/access.xml, else ~/.config/QVX/access.xml. Format (UTF-8 XML;
// element and attribute names are case-sensitive; every attribute not listed here is an error):
//
//   <Access DefaultLevel="1" AcceptUnknownUsers="false" AcceptUnknownDevices="false"
//           LoopbackTrust="true">
//     <User Name="anna" Password="plain text" Level="8"/>
//     <User Name="bob" PasswordDigest="5EBE2294ECD0E0F08EAB7690D2A6EE69" Level="5"/>
//     <Device ID="1001" Password="plain text"/>
//     <Device ID="1002" PasswordDigest="..."/>
//     <DeviceLevel ID="1001" Level="3"/>
//     <UserDeviceLevel User="bob" ID="1001" Level="6"/>
//   </Access>
//
// - Root attributes are optional: DefaultLevel (0-8, default 1), AcceptUnknownUsers and
//   AcceptUnknownDevices ("true"/"false", default false), LoopbackTrust (default true: conversations
//   from a loopback peer get level 8 and accept unknown users and devices).
// - User: Name (not empty, not "logout") and exactly one of Password and PasswordDigest (the MD5 of
//   the password's UTF-8 bytes as 32 hexadecimal digits); Level (0-8) is optional and gives the
//   user's level for every device. Device: ID (1 to 2147483647) and one of the two password forms.
// - DeviceLevel: a device's level for everybody. UserDeviceLevel: a user's level for one device.
// - A name or id appears at most once per element kind.
// - The reader takes the XML declaration but no comments or processing instructions.
// A file that breaks any rule is refused whole, as is one that its group or others may write; the
// server then runs as without a file. Refusals are logged with the path and the reason, never with
// a password or digest.

// The file's settings (the root attributes).
struct SAccessFileSettings {
    int32_t iDefaultLevel = kAccessForbidden;
    bool bAcceptUnknownUsers = false;
    bool bAcceptUnknownDevices = false;
    bool bLoopbackTrust = true;
};

// A parsed access file.
struct SAccessFile {
    SAccessFileSettings settings;
    SAccessEntries entries;
};

enum class EAccessFileResult : int32_t {
    Loaded = 0,
    Missing = 1,           // no file at the path
    Unreadable = 2,        // not a regular file, or it cannot be opened or read
    WritableByOthers = 3,  // group or others may write it
    TooLarge = 4,          // more than kMaxAccessFileBytes
    Malformed = 5,         // not well-formed XML, or a rule above is broken
};

constexpr size_t kMaxAccessFileBytes = 1u << 20;  // 1 MiB: far above any real list

// Parses the file's text (`length` bytes of UTF-8). Loaded fills `file`; Malformed leaves it
// unspecified and sets `strReason` to a short English reason that never quotes a value. Reentrant.
EAccessFileResult ParseAccessFile(const char* pText, size_t length, SAccessFile& file,
                                  std::string& strReason);

// Reads and parses the file at `strPath` (UTF-8). Checks the file's mode first (WritableByOthers) and
// its size (TooLarge). Reentrant.
EAccessFileResult ReadAccessFile(const std::string& strPath, SAccessFile& file, std::string& strReason);

// The default path: $XDG_CONFIG_HOME/QVX/access.xml when that variable is an absolute path, else
// $HOME/.config/QVX/access.xml; empty when neither is known. Reads the environment: call it at start,
// before other threads change the environment.
std::string GetDefaultAccessFilePath();

// ReadAccessFile, then logs the outcome: "Access file loaded" (level 2, "Path", "Users", "Devices"),
// "Access file not found" (level 2, "Path") or "Access file refused" (level 3, "Path", "Reason").
// Returns whether `file` was loaded; when not, `file` is left empty with default settings.
bool LoadAccessFile(const std::string& strPath, SAccessFile& file, IXMLLogger* pLogger);

// The name of a result, for logs and tests.
const char* GetAccessFileResultName(EAccessFileResult eResult);
