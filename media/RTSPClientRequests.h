#pragma once
#include <cstdint>
#include <string>

// The requests of a client stream that records on an outside RTSP server (RFC 2326): ANNOUNCE with the
// stream's SDP, one SETUP per track in record mode, then RECORD. And the request head of a client stream
// that pushes HTTP-FLV to an outside HTTP server.
//
// Every text that goes into a request line or a header comes from a configured address or from the
// server's own answers; a text that could end a line or split a field (blanks, control bytes) is
// refused, so that nothing configured or received can add lines to a request. Plain functions over the
// caller's texts; thread-safe.

namespace rtsp {

constexpr size_t kMaxRequestURLLength = 1000;  // bytes of a URL in a request line
constexpr size_t kMaxSessionLength = 64;       // bytes of a server's session id that this side repeats

// A URL that may go into a request line: 1 to kMaxRequestURLLength bytes, none a blank or control byte.
bool IsSafeRequestURL(const std::string& strURL);
// A session id that may be repeated in a "Session" line: 1 to kMaxSessionLength visible bytes.
bool IsSafeSessionId(const std::string& strSession);

// "Authorization: Basic " + Base64 of user ":" password + CR LF; empty when `strUser` is empty.
std::string BasicAuthorizationLine(const std::string& strUser, const std::string& strPassword);

// "ANNOUNCE <url> RTSP/1.0" with CSeq, the Basic authorization line when `strUser` is not empty,
// Content-Type "application/sdp", Content-Length and the SDP. False (nothing written) for an unsafe URL.
bool BuildAnnounceRequest(const std::string& strURL, int32_t iCSeq, const std::string& strUser,
                          const std::string& strPassword, const std::string& strSDP, std::string* pRequest);

// "SETUP <url>/trackID=<track> RTSP/1.0" with CSeq, the server's session when it gave one, and the
// record transport: "RTP/AVP/TCP;unicast;interleaved=<first>-<first+1>;mode=record" when
// `bInterleaved`, else "RTP/AVP/UDP;unicast;client_port=<first>-<first+1>;mode=record". False (nothing
// written) for an unsafe URL or session, a track outside 1..2, or a first channel or port outside its
// range (0..254 interleaved, 1..65534 UDP).
bool BuildRecordSetupRequest(const std::string& strURL, int32_t iTrack, int32_t iCSeq,
                             const std::string& strSession, bool bInterleaved, int32_t iFirst,
                             std::string* pRequest);

// "RECORD <url> RTSP/1.0" with CSeq and the session (when given). False for an
// unsafe URL or session.
bool BuildRecordRequest(const std::string& strURL, int32_t iCSeq, const std::string& strSession,
                        std::string* pRequest);

}  // namespace rtsp

namespace httpflv {

// The body's end: the CR LF of the last chunk and the zero-length chunk.
constexpr const char* kEndOfChunkedBody = "\r\n0\r\n\r\n";

// The head of an HTTP-FLV upload: "POST /<path> HTTP/1.1" with Host (with the port when it is not 80),
// Content-Type "video/x-flv", "Transfer-Encoding: chunked", the Basic authorization line when
// `strUser` is not empty and "Connection: close", then the first chunk: "D" CR LF and the 13-byte FLV
// file header (video and audio flags as given). Each later FLV tag goes as its own chunk. False
// (nothing written) for a host or path with blanks or control bytes.
bool BuildClientStreamHead(const std::string& strHost, uint32_t dwPort, const std::string& strPath,
                           const std::string& strUser, const std::string& strPassword, bool bVideo,
                           bool bAudio, std::string* pHead);

}  // namespace httpflv
