/*
 * Builds the GET request that announces a broadcast and reads the address out of the XML reply.
 * BuildRequest checks the host first, then joins the encoded pairs into a query and wraps it in
 * the headers. ParseReply checks the reply step by step and names the first step that failed.
 * Neither keeps state between calls, and results go out through the reference parameters.
 */
#include "server/messages/SocialNetwork1.h"

#include <cstdio>

#include "foundation/Encodings.h"
#include "foundation/Utf8.h"
#include "foundation/XMLElement.h"
#include "records/BinaryPacketInfo.h"

namespace social_network {

namespace {

constexpr uint32_t kValidPositionFlag = 0x8;

// The first `units` 16-bit units of `text` as UTF-8; a surrogate pair is never split.
std::string CutToUTF8(const std::u16string& text, size_t units) {
    std::u16string cut = text.substr(0, units);
    // A high surrogate in the last place has lost its partner to the cut. With a limit of 100 and
    // a pair in units 100 and 101, the result keeps 99 units.
    if (cut.size() == units && !cut.empty() && cut.back() >= 0xD800 && cut.back() <= 0xDBFF) cut.pop_back();
    return WideToUTF8(cut);
}

bool IsHeaderSafe(const std::string& text) {
    for (const char ch : text) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there
        // and be refused as a control character.
        if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7F) return false;
    }
    return !text.empty();
}

bool IsTrimmed(char16_t ch) {
    return ch == u' ' || ch == u'\t' || ch == u'\r' || ch == u'\n';
}

}  // namespace

bool BuildRequest(const SSocialNetwork1Parameters& parameters, const SDeviceLocation* pLocation,
                  std::string& strRequest) {
    const std::string strHost = WideToUTF8(parameters.wstrHost);
    if (!IsHeaderSafe(strHost)) return false;
    // The pairs go out in this order, so they are joined here rather than through the sorted map.
    std::string strQuery;
    auto add = [&strQuery](const char* szName, std::string strValue) {
        // Values are encoded before they are joined, so an '&' or '=' inside a name cannot start a
        // new pair.
        UrlEncodeInPlace(strValue);
        if (!strQuery.empty()) strQuery += '&';
        strQuery += szName;
        strQuery += '=';
        strQuery += strValue;
    };
    add("channelID", WideToUTF8(parameters.wstrChannelId));
    add("toRecord", parameters.bRecord ? "1" : "0");
    // A location without the valid flag counts as none and falls back to the default text; without
    // that text, the pair is left out.
    if (pLocation != nullptr && (pLocation->m_dwFlags & kValidPositionFlag) != 0) {
        char szPosition[96];
        // Six decimals are always written: 52.5 and 13.25 become "52.500000,13.250000".
        std::snprintf(szPosition, sizeof(szPosition), "%.6f,%.6f", pLocation->m_dLatitude,
                      pLocation->m_dLongitude);
        add("currentGPSLocation", szPosition);
    } else if (!parameters.wstrDefaultLocation.empty()) {
        add("currentGPSLocation", WideToUTF8(parameters.wstrDefaultLocation));
    }
    if (!parameters.wstrBroadcastName.empty())
        add("broadcastName", CutToUTF8(parameters.wstrBroadcastName, 100));
    if (!parameters.wstrDescription.empty())
        add("broadcastDescription", CutToUTF8(parameters.wstrDescription, 300));
    if (!parameters.wstrCategory.empty()) add("broadcastCategory", CutToUTF8(parameters.wstrCategory, 100));
    if (!parameters.wstrUchgId.empty()) add("uchgId", CutToUTF8(parameters.wstrUchgId, 30));
    strRequest = "GET /commonapi/StartBroadcastFromVeltrano?" + strQuery + " HTTP/1.1\r\nHost: " + strHost +
                 "\r\nAccept: text/xml\r\n\r\n";
    return true;
}

EReplyResult ParseReply(const uint8_t* pData, int32_t iLength, std::u16string& wstrBroadcastURL,
                        std::u16string& wstrRootName) {
    if (pData == nullptr || iLength < 1) return EReplyResult::Empty;
    CXMLElement document;
    const CXMLElementRef root =
        document.LoadFromText(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
    if (!root.IsValid()) return EReplyResult::NotXML;
    // The name is stored before it is compared, so the caller can log it when the root is wrong.
    root.GetName(wstrRootName);
    if (wstrRootName != u"response") return EReplyResult::WrongRoot;
    const CXMLElementRef url = root.FindChild(u"broadcastURL");
    std::u16string wstrText;
    if (!url.IsValid() || !url.GetText(wstrText)) return EReplyResult::NoBroadcastURL;
    size_t begin = 0;
    while (begin < wstrText.size() && IsTrimmed(wstrText[begin])) ++begin;
    size_t end = wstrText.size();
    while (end > begin && IsTrimmed(wstrText[end - 1])) --end;
    // The address is assigned only here, so every failed result leaves the caller's string as it
    // was.
    wstrBroadcastURL = wstrText.substr(begin, end - begin);
    return EReplyResult::Ok;
}

}  // namespace social_network
