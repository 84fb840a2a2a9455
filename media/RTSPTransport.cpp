/*
 * Picks transport settings, track numbers and stream names out of RTSP header values and URLs by
 * plain text search. The parsers share NumberAt, which reports a missing number as -1 so that the
 * callers' range checks reject it.
 */
#include "media/RTSPTransport.h"

#include <cctype>

namespace rtsp {
namespace {

constexpr size_t kMaxTransportLength = 1000;

// The decimal number at `i` (at most 9 digits), or -1 when no digit is there.
int32_t NumberAt(const std::string& text, size_t i) {
    int64_t value = 0;
    size_t digits = 0;
    // Nine digits stay below the int32_t limit; a longer number is cut to its first nine, still
    // far above any valid port or channel.
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 9) {
        value = value * 10 + (text[i] - '0');
        ++i;
        ++digits;
    }
    return digits == 0 ? -1 : static_cast<int32_t>(value);
}

// The position after `key` when it begins a parameter (at the start or after ';'), or npos.
size_t FindParameter(const std::string& text, const char* key) {
    const std::string needle(key);
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        // The boundary test keeps "port=" from matching inside "client_port=5000", where an
        // underscore comes before it.
        if (at == 0 || text[at - 1] == ';') return at + needle.size();
    }
    return std::string::npos;
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// Returns false only for a null output or an overlong value. Absent or out-of-range parameters
// leave the structure's defaults in place, so callers must check the fields they need.
bool ParseTransport(const std::string& strValue, bool bServerSide, SRTSPTransport* pTransport) {
    if (pTransport == nullptr) return false;
    *pTransport = SRTSPTransport();
    if (strValue.size() > kMaxTransportLength) return false;
    pTransport->bMulticast = strValue.find("multicast") != std::string::npos;
    size_t at = FindParameter(strValue, "destination=");
    if (at != std::string::npos) {
        const size_t end = strValue.find(';', at);
        pTransport->strDestination =
            strValue.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    // Each side reads the other's port: a server needs the client's, a client the server's. The
    // bare "port=" is the fallback.
    at = FindParameter(strValue, bServerSide ? "client_port=" : "server_port=");
    if (at == std::string::npos) at = FindParameter(strValue, "port=");
    if (at != std::string::npos) {
        const int32_t iPort = NumberAt(strValue, at);
        if (iPort >= 1 && iPort <= 65535) {
            pTransport->iPort = iPort;
            // "a-b": RTP on a, RTCP on b; a single port leaves RTCP on the next one.
            const size_t dash = strValue.find_first_not_of("0123456789", at);
            const int32_t iEnd =
                dash != std::string::npos && strValue[dash] == '-' ? NumberAt(strValue, dash + 1) : -1;
            // "5000-5003" gives 5003, while "5000" and "5000-5000" both give 5001. With RTP on
            // 65535 and no usable second number, the default stays.
            if (iEnd >= 1 && iEnd <= 65535 && iEnd != iPort) {
                pTransport->iReportPort = iEnd;
            } else if (iPort < 65535) {
                pTransport->iReportPort = iPort + 1;
            }
        }
    }
    if (strValue.size() > 10 && strValue.compare(0, 11, "RTP/AVP/TCP") == 0) {
        pTransport->bInterleaved = true;
        at = FindParameter(strValue, "interleaved=");
        if (at != std::string::npos) {
            const int32_t iChannel = NumberAt(strValue, at);
            if (iChannel >= 0 && iChannel <= 255) pTransport->iInterleave = iChannel;
        }
    }
    return true;
}

int32_t TrackOfSetupURL(const std::string& strURL) {
    const size_t at = strURL.find("trackID=");
    if (at != std::string::npos) {
        // The offset 8 is the length of "trackID="; when no digit follows, the words below decide.
        const int32_t iTrack = NumberAt(strURL, at + 8);
        if (iTrack >= 0) return iTrack;
    }
    // Audio is tested first, so a URL containing both words yields track 1.
    if (strURL.find("audio") != std::string::npos) return 1;
    if (strURL.find("video") != std::string::npos) return 2;
    return 0;
}

std::string URLWithoutQuery(const std::string& strURL) {
    return strURL.substr(0, strURL.find('?'));
}

bool StreamNameOfDescribeURL(const std::string& strURL, std::string* pName) {
    std::string url = Lower(URLWithoutQuery(strURL));
    if (url.compare(0, 7, "rtsp://") == 0) {
        const size_t slash = url.find('/', 7);
        url = slash == std::string::npos ? std::string() : url.substr(slash);
    }
    static constexpr char kPrefix[] = "/stream/";
    if (url.compare(0, sizeof(kPrefix) - 1, kPrefix) != 0) return false;
    const size_t begin = sizeof(kPrefix) - 1;
    const size_t end = url.find_first_of("/.", begin);
    if (end == std::string::npos || end == begin) return false;
    // The rest from the first slash or dot must be exactly ".sdp", so "a/b.sdp" and "a.b.sdp" are
    // both refused.
    if (url.compare(end, std::string::npos, ".sdp") != 0) return false;
    if (pName) *pName = url.substr(begin, end - begin);
    return true;
}

}  // namespace rtsp
