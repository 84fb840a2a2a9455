#pragma once
// What the manager keeps of its RTSP and HTTP client streams (ClientStreamRTSP.cpp,
// ClientStreamHTTP.cpp, ClientStreamRTSPHTTPStart.cpp).
#include <cstdint>
#include <map>
#include <string>

#include "foundation/MutualExclusion.h"
#include "server/MessagingProtocolManagement.h"

// One outgoing client stream conversation. The login is kept for the requests that carry it; it is
// never logged.
struct SOutsideClientStream {
    int32_t iFormat = 0;   // connection format: 4 HTTP, 5 RTSP
    int32_t iGuestId = 0;  // RTSP: the guest monitor channel that feeds the stream
    std::string strURL;    // RTSP: "rtsp://host:port/path", the URL of every request
    std::string strHost;   // HTTP: the host and port of the upload
    uint32_t dwPort = 0;
    std::string strPath;  // HTTP: the upload path, without its leading "/"
    std::string strUser;
    std::string strPassword;
    int32_t iDeviceId = 0;
    int32_t iVideoIndex = -1;
    int32_t iAudioIndex = -1;
    int32_t iStage = 0;      // RTSP client stage (see GetRTSPClientStage)
    int32_t iCSeq = 0;       // RTSP: CSeq of the last request sent
    std::string strSession;  // RTSP: the session the server gave in its SETUP answer
    bool bEnded = false;     // HTTP: the body's end was sent
};

// The client streams by conversation id. `lock` guards the map and every entry; it is taken alone
// (never while calling out), so any thread may use it.
struct CMessagingProtocolManagement::SOutsideClientStreams {
    CMutualExclusion lock;
    std::map<uint32_t, SOutsideClientStream> streams;
};
