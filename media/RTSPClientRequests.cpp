/*
 * Builds the text a recording or uploading client sends: the RTSP requests ANNOUNCE, SETUP and
 * RECORD, and the head of a chunked HTTP POST carrying FLV. Each builder checks its URL, session
 * or host first and writes the output string only after all checks pass, so a refused call leaves
 * the caller's string as it was. The authorization and session helpers return either a whole line
 * with its CR LF or nothing, which lets them be joined in without further conditions.
 */
#include "media/RTSPClientRequests.h"

#include "foundation/Encodings.h"
#include "media/FLVTags.h"

namespace {

bool IsVisibleText(const std::string& strText, size_t maxLength) {
    if (strText.empty() || strText.size() > maxLength) return false;
    for (const char c : strText) {
        // The cast keeps bytes from 0x80 up, such as UTF-8 text, out of the control range where
        // char is signed.
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return false;
    }
    return true;
}

// The session is empty until the server has given one, and the header line is then left out
// entirely.
std::string SessionLine(const std::string& strSession) {
    return strSession.empty() ? std::string() : "Session: " + strSession + "\r\n";
}

}  // namespace

namespace rtsp {

bool IsSafeRequestURL(const std::string& strURL) {
    return IsVisibleText(strURL, kMaxRequestURLLength);
}

bool IsSafeSessionId(const std::string& strSession) {
    return IsVisibleText(strSession, kMaxSessionLength);
}

std::string BasicAuthorizationLine(const std::string& strUser, const std::string& strPassword) {
    if (strUser.empty()) return std::string();
    const std::string credentials = strUser + ":" + strPassword;
    return "Authorization: Basic " +
           Base64EncodeToString(reinterpret_cast<const uint8_t*>(credentials.data()), credentials.size()) +
           "\r\n";
}

bool BuildAnnounceRequest(const std::string& strURL, int32_t iCSeq, const std::string& strUser,
                          const std::string& strPassword, const std::string& strSDP, std::string* pRequest) {
    if (pRequest == nullptr || !IsSafeRequestURL(strURL)) return false;
    *pRequest = "ANNOUNCE " + strURL + " RTSP/1.0\r\nCSeq: " + std::to_string(iCSeq) + "\r\n" +
                BasicAuthorizationLine(strUser, strPassword) +
                "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(strSDP.size()) +
                "\r\n\r\n" + strSDP;
    return true;
}

bool BuildRecordSetupRequest(const std::string& strURL, int32_t iTrack, int32_t iCSeq,
                             const std::string& strSession, bool bInterleaved, int32_t iFirst,
                             std::string* pRequest) {
    if (pRequest == nullptr || !IsSafeRequestURL(strURL) || (iTrack != 1 && iTrack != 2)) return false;
    if (!strSession.empty() && !IsSafeSessionId(strSession)) return false;
    // The upper bounds leave room for the second number of the pair: 254 gives 254-255 and 65534
    // gives 65534-65535.
    if (bInterleaved ? (iFirst < 0 || iFirst > 254) : (iFirst < 1 || iFirst > 65534)) return false;
    const std::string range = std::to_string(iFirst) + "-" + std::to_string(iFirst + 1);
    *pRequest = "SETUP " + strURL + "/trackID=" + std::to_string(iTrack) +
                " RTSP/1.0\r\nCSeq: " + std::to_string(iCSeq) + "\r\n" + SessionLine(strSession) +
                "Transport: " +
                (bInterleaved ? "RTP/AVP/TCP;unicast;interleaved=" : "RTP/AVP/UDP;unicast;client_port=") +
                range + ";mode=record\r\n\r\n";
    return true;
}

bool BuildRecordRequest(const std::string& strURL, int32_t iCSeq, const std::string& strSession,
                        std::string* pRequest) {
    if (pRequest == nullptr || !IsSafeRequestURL(strURL)) return false;
    if (!strSession.empty() && !IsSafeSessionId(strSession)) return false;
    *pRequest = "RECORD " + strURL + " RTSP/1.0\r\nCSeq: " + std::to_string(iCSeq) + "\r\n" +
                SessionLine(strSession) + "\r\n";
    return true;
}

}  // namespace rtsp

namespace httpflv {

bool BuildClientStreamHead(const std::string& strHost, uint32_t dwPort, const std::string& strPath,
                           const std::string& strUser, const std::string& strPassword, bool bVideo,
                           bool bAudio, std::string* pHead) {
    if (pHead == nullptr || !IsVisibleText(strHost, 255)) return false;
    // The slash is added before the check, so an empty path becomes "/" and passes, and the slash
    // counts towards the length limit.
    const std::string target = "/" + strPath;
    if (!IsVisibleText(target, rtsp::kMaxRequestURLLength)) return false;
    const std::string host = dwPort == 80 ? strHost : strHost + ":" + std::to_string(dwPort);
    *pHead = "POST " + target + " HTTP/1.1\r\nHost: " + host +
             "\r\nContent-Type: video/x-flv\r\nTransfer-Encoding: chunked\r\n" +
             rtsp::BasicAuthorizationLine(strUser, strPassword) + "Connection: close\r\n\r\nD\r\n";
    // The chunk size "D" written above is hexadecimal for 13 and must equal the size of this
    // header. The chunk's closing CR LF is not written here: kEndOfChunkedBody starts with the one
    // for the last chunk, so each later chunk has to be preceded by the CR LF of the chunk before
    // it.
    const FLVBytes header = BuildFLVFileHeader(bVideo, bAudio);
    // Appended by length because the header contains zero bytes, which would end a C string early.
    pHead->append(reinterpret_cast<const char*>(header.data()), header.size());
    return true;
}

}  // namespace httpflv
