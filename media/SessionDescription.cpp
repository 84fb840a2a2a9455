/*
 * Builds SDP text from fixed templates: a session part returned as a new string, and media
 * sections appended to a string the caller owns. The session part has to come first, because SDP
 * applies what precedes the first m= line to the whole session. Each append function finishes its
 * checks before it touches the output, so a false return leaves the text as it was. No state is
 * kept between calls.
 */
#include "media/SessionDescription.h"

#include "foundation/Encodings.h"
#include "foundation/TextFormat.h"

namespace sdp {
namespace {

// The buffer is one character longer than the encoded length; the resize then cuts the text to the
// count that Base64Encode returns.
std::string Base64Of(const uint8_t* p, uint32_t n) {
    std::string text(Base64EncodedLength(n) + 1, '\0');
    text.resize(Base64Encode(p, n, text.data(), text.size()));
    return text;
}

uint32_t Read16(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 8) | p[1];
}

}  // namespace

std::string BuildSessionPart(const std::string& strAddress) {
    const std::string address = strAddress.empty() ? "0.0.0.0" : strAddress;
    return FormatString(
        "v=0\r\no=- 0 0 IN IP4 %s\r\ns=QVX\r\nc=IN IP4 %s\r\nt=0 "
        "0\r\na=range:npt=now-\r\na=isma-compliance\r\n"
        "a=control:*\r\n",
        address.c_str(), address.c_str());
}

bool AppendH264Section(const SSDPVideoSection& section, const uint8_t* pRecord, uint32_t dwLength,
                       std::string* pSDP) {
    if (pSDP == nullptr || pRecord == nullptr || dwLength < 8) return false;
    const uint32_t dwSPSLength = Read16(pRecord + 6);
    // After the 8 leading bytes and the SPS come the PPS count and its 16-bit length, 3 bytes that
    // must lie inside the record before they are read. An SPS of 10 bytes needs a record of at
    // least 21; a PPS of 4 raises that to 25. The 16-bit lengths cannot overflow these sums.
    if (dwSPSLength == 0 || 8 + dwSPSLength + 3 > dwLength) return false;
    const uint8_t* pSPS = pRecord + 8;
    const uint8_t* pCount = pSPS + dwSPSLength;
    if (*pCount == 0) return false;
    const uint32_t dwPPSLength = Read16(pCount + 1);
    if (dwPPSLength == 0 || 8 + dwSPSLength + 3 + dwPPSLength > dwLength) return false;
    const uint8_t* pPPS = pCount + 3;
    const std::string profile = FormatString("%02X%02X%02X", pRecord[1], pRecord[2], pRecord[3]);
    const int32_t pt = section.iPayloadType;
    // The temporary strings behind the c_str() pointers live until this whole statement ends. For
    // 640x480, cliprect gets 0,0,480,640 and framesize 640-480.
    pSDP->append(FormatString(
        "m=video %d RTP/AVP %d\r\nc=IN IP4 %s\r\nb=AS:%d\r\na=framerate:%d\r\na=rtpmap:%d H264/%d\r\n"
        "a=fmtp:%d packetization-mode=1;profile-level-id=%s;sprop-parameter-sets=%s,%s\r\n"
        "a=mpeg4-esid:201\r\na=cliprect:0,0,%d,%d\r\na=framesize:%d %d-%d\r\na=control:trackID=%d\r\n",
        section.iServerPort, pt, section.strAddress.c_str(), section.iBitRateKbps, section.iFrameRate, pt,
        section.iClockRate, pt, profile.c_str(), Base64Of(pSPS, dwSPSLength).c_str(),
        Base64Of(pPPS, dwPPSLength).c_str(), section.iHeight, section.iWidth, pt, section.iWidth,
        section.iHeight, section.iTrack));
    return true;
}

bool AppendAACSection(const SSDPAudioSection& section, const uint8_t* pConfig, uint32_t dwLength,
                      std::string* pSDP) {
    if (pSDP == nullptr || pConfig == nullptr || dwLength < 2 || section.iSampleRate <= 0) return false;
    const int32_t pt = section.iPayloadType;
    // The first two configuration bytes are written in hex, so 0x12 0x10 gives config=1210.
    pSDP->append(FormatString(
        "m=audio %d RTP/AVP %d\r\nc=IN IP4 %s\r\nb=AS:%d\r\na=rtpmap:%d mpeg4-generic/%d/%d\r\n"
        "a=fmtp:%d profile-level-id=15;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;"
        "config=%02X%02X\r\na=mpeg4-esid:101\r\na=control:trackID=%d\r\n",
        section.iServerPort, pt, section.strAddress.c_str(), section.iBitRateKbps, pt, section.iSampleRate,
        section.iChannels, pt, pConfig[0], pConfig[1], section.iTrack));
    return true;
}

bool AppendPlainAudioSection(const SSDPAudioSection& section, std::string* pSDP) {
    if (pSDP == nullptr || section.iSampleRate <= 0) return false;
    const char* szName = nullptr;
    // The type selects the encoding name before anything is appended, so an unlisted type leaves
    // the text unchanged.
    switch (section.iPayloadType) {
        case 0:
            szName = "PCMU";
            break;
        case 8:
            szName = "PCMA";
            break;
        case 10:
            szName = "L16";
            break;
        default:
            return false;
    }
    pSDP->append(FormatString(
        "m=audio %d RTP/AVP %d\r\nc=IN IP4 %s\r\nb=AS:%d\r\na=rtpmap:%d %s/%d/%d\r\n"
        "a=control:trackID=%d\r\n",
        section.iServerPort, section.iPayloadType, section.strAddress.c_str(), section.iBitRateKbps,
        section.iPayloadType, szName, section.iSampleRate, section.iChannels, section.iTrack));
    return true;
}

}  // namespace sdp
