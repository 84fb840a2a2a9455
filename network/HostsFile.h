#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The system hosts file: lines of an IPv4 address and the host names that have it.
//
//   # comment
//   10.0.0.9<TAB>alpha beta      both names have 10.0.0.9
//
// '#' starts a comment anywhere (a name directly followed by '#' is therefore not a name); CR or LF
// ends a line. The first field of a line is the address: a line whose address is not a dotted IPv4
// address (an IPv6 line) is passed over. Names that begin with a digit or '.' never match. Names are
// compared byte for byte (case matters). The first matching line wins. Pure functions; thread-safe.

constexpr const char* kDefaultHostsFilePath = "/etc/hosts";
constexpr size_t kMaxHostsFileBytes = 4 * 1024 * 1024;  // more than any real hosts file; read no more

// Searches hosts-file text for `name`. True when found: `*pdwAddress` (network byte order) and
// `*pszAddress` (the address as written) are set. Trace tag "HAR::FHIHF".
bool FindHostInHostsText(std::string_view text, std::string_view name, uint32_t* pdwAddress,
                         std::string* pszAddress);

// Reads the file at `path` (at most kMaxHostsFileBytes; a cut last line is dropped) and searches it.
// False when the name is not there or the file is missing or unreadable.
bool FindHostInHostsFile(const char* path, std::string_view name, uint32_t* pdwAddress,
                         std::string* pszAddress);
