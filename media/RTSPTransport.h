#pragma once
#include <cstdint>
#include <string>

// The parts of an RTSP Transport header value (RFC 2326 section 12.39) that a guest viewer's SETUP
// decides by. Plain parsing of untrusted text: every number is bounded, nothing is assumed present.
struct SRTSPTransport {
    bool bMulticast = false;     // the value mentions "multicast"
    bool bInterleaved = false;   // "RTP/AVP/TCP" (value longer than 10 characters)
    int32_t iInterleave = -1;    // first channel of "interleaved=" (0..255), -1 when absent
    int32_t iPort = 0;           // first port of the port key (1..65535), 0 when absent
    int32_t iReportPort = 0;     // the RTCP port: the range's second port, else iPort + 1 (0: none)
    std::string strDestination;  // "destination=" up to the next ";" (empty when absent)
};

namespace rtsp {

// Reads `strValue`. The port key is "client_port=" when `bServerSide` (this side serves the
// conversation) and "server_port=" otherwise; when that key is absent, "port=". Values out of range
// are left at their defaults. Returns false only for a value longer than 1000 characters.
bool ParseTransport(const std::string& strValue, bool bServerSide, SRTSPTransport* pTransport);

// The track a SETUP URL names: the number after "trackID=", else 1 when the URL contains "audio",
// else 2 when it contains "video"; 0 when it names none.
int32_t TrackOfSetupURL(const std::string& strURL);

// The stream name of a DESCRIBE URL, lower-cased: the path (after "rtsp://host[:port]" when present,
// up to a query: players append one, such as a token, and it names no other stream) must begin with
// "/stream/"; the name runs to the first "/" or "." after it and must not be empty; the rest must be
// exactly ".sdp". False otherwise.
bool StreamNameOfDescribeURL(const std::string& strURL, std::string* pName);

// `strURL` without its query (from the first "?"): what a log may show of a URL a player wrote, as a
// query may hold a token or a password.
std::string URLWithoutQuery(const std::string& strURL);

}  // namespace rtsp
