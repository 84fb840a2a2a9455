#pragma once
#include <cstdint>
#include <string>

// The remote server's address as the operator types it for "Connect": HOST or HOST:PORT, where HOST
// is a dotted IPv4 address or a host name and PORT the server's TCP port (1..65535).
struct SServerAddressText {
    std::string host;
    uint32_t dwPort = 0;  // 0: none given
};

// Reads `text` (surrounding blanks ignored). Returns an empty text and fills `*pAddress` when it is an
// address; else what is wrong with it, in words for the operator ("... is a web address ..."), and
// leaves `*pAddress` alone. Checks only the form: whether a name resolves is found when connecting.
std::u16string ParseServerAddressText(const std::string& text, SServerAddressText* pAddress);
