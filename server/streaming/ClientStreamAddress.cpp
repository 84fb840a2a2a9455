/*
 * Splits an address text from left to right into scheme, login, host, port and path, and answers
 * with a result code. The output is reset first and then filled as each part is read, so after a
 * failing return it may hold the earlier parts and is meaningful only with captOK. The scheme sets
 * the format and default port; an explicit port then replaces that default.
 */
#include "server/streaming/ClientStreamAddress.h"

#include <algorithm>

#include "connection/ConnectionFormats.h"

int32_t ParseClientStreamAddress(const std::string& strAddress, SClientStreamAddress* pAddress) {
    *pAddress = SClientStreamAddress();
    if (strAddress.size() <= 7) return captTooShort;
    const size_t schemeEnd = strAddress.find("://");
    if (schemeEnd == std::string::npos || schemeEnd == 0) return captNoScheme;
    std::string scheme = strAddress.substr(0, schemeEnd);
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (scheme == "rtmp") {
        pAddress->iFormat = cfRTMP;
        pAddress->dwPort = 1935;
    } else if (scheme == "rtsp") {
        pAddress->iFormat = cfRTSP;
        pAddress->dwPort = 554;
    } else if (scheme == "http") {
        pAddress->iFormat = cfHTTP;
        pAddress->dwPort = 80;
    } else {
        return captUnknownScheme;
    }
    pAddress->strScheme = scheme;
    const size_t authorityStart = schemeEnd + 3;
    // Without a path `find` gives npos, the largest size_t, so `min` falls back to the end of the
    // text.
    const size_t pathStart = std::min(strAddress.find('/', authorityStart), strAddress.size());
    std::string authority = strAddress.substr(authorityStart, pathStart - authorityStart);
    // The last "@" ends the login, so a password may contain one: "user:p@ss@host" gives the
    // password "p@ss".
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        const std::string userInfo = authority.substr(0, at);
        const size_t colon = userInfo.find(':');
        pAddress->strUser = userInfo.substr(0, colon);
        if (colon != std::string::npos) pAddress->strPassword = userInfo.substr(colon + 1);
        authority.erase(0, at + 1);
    }
    const size_t colon = authority.rfind(':');
    if (colon != std::string::npos) {
        const std::string port = authority.substr(colon + 1);
        // At most five digits keeps the sum below 100000, so it cannot overflow before the range
        // check.
        if (port.empty() || port.size() > 5) return captBadPort;
        uint32_t value = 0;
        for (const char c : port) {
            if (c < '0' || c > '9') return captBadPort;
            value = value * 10 + static_cast<uint32_t>(c - '0');
        }
        if (value < 1 || value > 65535) return captBadPort;
        pAddress->dwPort = value;
        authority.erase(colon);
    }
    if (authority.empty()) return captNoHost;
    pAddress->strHost = authority;
    pAddress->strPath = pathStart < strAddress.size() ? strAddress.substr(pathStart + 1) : std::string();
    if (pAddress->iFormat == cfRTMP) {
        const size_t slash = pAddress->strPath.find('/');
        if (slash != std::string::npos) {
            pAddress->strApplication = pAddress->strPath.substr(0, slash);
            const size_t second = pAddress->strPath.find('/', slash + 1);
            // "live/cam/x" has slashes at 4 and 8, so the stream is the 8 - 4 - 1 = 3 characters
            // "cam".
            pAddress->strStream = pAddress->strPath.substr(
                slash + 1, (second == std::string::npos ? pAddress->strPath.size() : second) - slash - 1);
        }
    }
    return captOK;
}
