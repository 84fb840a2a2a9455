#pragma once
#include <cstdint>
#include <string>

struct SDeviceLocation;

// The broadcast announcement to the outside social-network broadcast service ("Social Network 1"):
// the request the server sends and the reading of the service's XML reply. Pure functions: reentrant.

// What the conversation with the service carries for one announcement. All texts are converted to
// UTF-8 before use; the service's host goes into the Host header.
struct SSocialNetwork1Parameters {
    std::u16string wstrHost;  // the service's host name
    bool bRecord = false;     // the service records the broadcast
    std::u16string wstrChannelId;
    std::u16string wstrDefaultLocation;  // sent when no device position is known
    std::u16string wstrBroadcastName;    // cut to 100 characters
    std::u16string wstrDescription;      // cut to 300 characters
    std::u16string wstrCategory;         // cut to 100 characters
    std::u16string wstrUchgId;           // cut to 30 characters
};

namespace social_network {

// The request: "GET /commonapi/StartBroadcastFromVeltrano?<query> HTTP/1.1", Host and "Accept: text/xml".
// `pLocation` is the local device's last position when it is valid (flag 0x8), else null. False, with
// `strRequest` untouched, when the host holds a byte that would break the header (a control character
// or a blank).
bool BuildRequest(const SSocialNetwork1Parameters& parameters, const SDeviceLocation* pLocation,
                  std::string& strRequest);

// Why a reply was not usable; each is logged with its text at level 2.
enum class EReplyResult {
    Ok,
    Empty,          // "Empty social network 1 reply for web request"
    NotXML,         // "XML parsing of social network 1 web response failed"
    WrongRoot,      // "Unexpected social network 1 web reply root"
    NoBroadcastURL  // "No broadcast URL found in social network 1 web reply"
};

// Reads the reply: root "response", its child "broadcastURL", the text trimmed of blanks, tabs, CR and
// LF at both ends. `wstrRootName` gets the root's name for a WrongRoot result.
EReplyResult ParseReply(const uint8_t* pData, int32_t iLength, std::u16string& wstrBroadcastURL,
                        std::u16string& wstrRootName);

}  // namespace social_network
