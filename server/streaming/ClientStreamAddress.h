#pragma once
#include <cstdint>
#include <string>

class INetworkConnectionsProvider;

// The address of an outside server a client stream goes to:
//   scheme "://" [user [":" password] "@"] host [":" port] ["/" path]
// Schemes (compared in lower case) and defaults: "rtmp" format 3 port 1935, "rtsp" format 5 port 554,
// "http" format 4 port 80. For "rtmp" the path is "application/stream" (a second "/" ends the stream).
struct SClientStreamAddress {
    std::string strScheme;
    std::string strUser;
    std::string strPassword;  // never logged
    std::string strHost;
    uint32_t dwPort = 0;
    std::string strPath;  // without the leading "/"
    std::string strApplication;
    std::string strStream;
    int32_t iFormat = 0;
    // The provider the stream's connection is made through (not part of the text; null: the server's).
    INetworkConnectionsProvider* pProvider = nullptr;
};

enum EClientStreamAddressResult : int32_t {
    captOK = 0,
    captTooShort = 1,  // 7 characters or fewer
    captNoScheme = 2,  // no "://"
    captUnknownScheme = 3,
    captNoHost = 4,
    captBadPort = 5,  // not a number from 1 to 65535
};

// Parses `strAddress`. Pure; thread-safe.
int32_t ParseClientStreamAddress(const std::string& strAddress, SClientStreamAddress* pAddress);
