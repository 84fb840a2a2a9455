// Stream source names ("device_12_camera_1_tcp") and the RTSP requests with which the server pushes a
// stream to an RTSP server for recording.
#include "server/packets/StreamSource.h"

#include <string_view>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "server/MessagingProtocolManagement.h"

namespace {

// Turns a stream name into the fields of an SStreamSource, and builds the RTSP SETUP and RECORD
// requests for a stream that is pushed to a server. The parser walks the name with one offset that
// the two reading helpers move past an item and its separator, so each round of its loop starts at
// the next item. The two request builders check their arguments first, then take the sequence
// number and session from the connection context and send through it. A SETUP for each track has
// to come before the RECORD, as RTSP demands.
constexpr size_t kMaxDeviceDigits = 10;
// Nine digits reach at most 999999999, which fits an int32_t, so channel numbers need no range
// check after reading; ten-digit device numbers do.
constexpr size_t kMaxChannelDigits = 9;
constexpr uint32_t kRecordClientPortA = 12655;  // the ports a UDP record setup offers
constexpr uint32_t kRecordClientPortB = 12656;

// The number of an item: the digits from `*pOffset` up to the next "_" or the end, 1 to `iMaxDigits`
// of them. Advances past the number and one separator. False (offset unchanged) for another form.
bool ReadItemNumber(std::string_view text, size_t* pOffset, size_t iMaxDigits, uint64_t* pValue) {
    const size_t start = *pOffset;
    // The search also works when the offset is at the end of the text: nothing is found, the count
    // of digits is 0, and a name such as "device_" fails.
    size_t end = text.find('_', start);
    if (end == std::string_view::npos) end = text.size();
    const size_t digits = end - start;
    if (digits < 1 || digits > iMaxDigits) return false;
    uint64_t value = 0;
    for (size_t i = start; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        // Ten digits at most keep this far below the limit of 64 bits, so the sum can't wrap
        // before the caller compares it with UINT32_MAX.
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    *pValue = value;
    *pOffset = end < text.size() ? end + 1 : end;
    return true;
}

// Whether `word` stands at `offset` followed by the end or "_"; advances past both.
bool ReadWord(std::string_view text, size_t* pOffset, std::string_view word) {
    // The offset must not exceed the size, or substr throws. Both helpers keep to this by stepping
    // over a separator only when there is one.
    if (text.substr(*pOffset, word.size()) != word) return false;
    const size_t end = *pOffset + word.size();
    // The word must end here, so "tcp_mic_1" matches "tcp" but "tcpx" doesn't.
    if (end < text.size() && text[end] != '_') return false;
    *pOffset = end < text.size() ? end + 1 : end;
    return true;
}

// Request lines carry the stream URL as it is: one with a blank or a control byte would break the
// request apart, so it is not sent.
bool IsSafeRequestURL(const std::string& strURL) {
    if (strURL.empty()) return false;
    for (const char c : strURL) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
        // refused as if they were control bytes.
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

// Items may come in any order, and a repeated one overwrites the earlier value. For
// "device_12_camera_1_tcp" the offset goes 0, 10, 19, 22 and gives device 12, video index 0 and
// TCP. An empty name succeeds and changes nothing. On false, the items read before the bad one
// have already been stored, so the fields count only after true.
bool CMessagingProtocolManagement::ParseStreamSourceIdentifier(const char* szIdentifier, int32_t iLength,
                                                               SStreamSource* pSource) {
    TRACE_FRAME("MPM::PSSI");
    if (szIdentifier == nullptr || pSource == nullptr || iLength < 0) return false;
    const std::string_view text(szIdentifier, static_cast<size_t>(iLength));
    size_t offset = 0;
    TRACE_VARIABLE("iOffset", &offset, tvtInt64);
    while (offset < text.size()) {
        const std::string_view rest = text.substr(offset);
        uint64_t value = 0;
        if (rest.substr(0, 7) == "device_") {
            offset += 7;
            // Ten digits can exceed 32 bits: 4294967295 is accepted, 4294967296 is refused here
            // rather than cut down by the cast below.
            if (!ReadItemNumber(text, &offset, kMaxDeviceDigits, &value) || value > UINT32_MAX) return false;
            pSource->dwDeviceId = static_cast<uint32_t>(value);
        } else if (rest.substr(0, 7) == "camera_") {
            offset += 7;
            if (!ReadItemNumber(text, &offset, kMaxChannelDigits, &value)) return false;
            pSource->iVideoChannelIndex = static_cast<int32_t>(value) - 1;
        } else if (rest.substr(0, 4) == "mic_") {
            offset += 4;
            if (!ReadItemNumber(text, &offset, kMaxChannelDigits, &value)) return false;
            pSource->iAudioChannelIndex = static_cast<int32_t>(value) - 1;
        } else if (rest.substr(0, 3) == "no_") {
            offset += 3;
            // "no_" is valid only in front of "multicast"; any other word after it fails the whole
            // name.
            if (!ReadWord(text, &offset, "multicast")) return false;
            pSource->dwMulticast = 0;
        } else if (ReadWord(text, &offset, "tcp")) {
            pSource->dwTransport = SStreamSource::kTransportTCP;
        } else if (ReadWord(text, &offset, "udp")) {
            pSource->dwTransport = SStreamSource::kTransportUDP;
        } else {
            return false;
        }
    }
    return true;
}

bool CMessagingProtocolManagement::SendRTSPRecordSetup(CMessagingConnectionContext* pContext,
                                                       const std::string& strStreamURL, int32_t iTransport,
                                                       int32_t iTrackId) {
    TRACE_FRAME("MPM::SRRS");
    // The upper bound on the track also keeps 2 * iTrackId + 1 well inside an int32_t.
    if (pContext == nullptr || !IsSafeRequestURL(strStreamURL) || iTrackId < 0 || iTrackId > 0xFFFF)
        return false;
    std::string strTransport;
    if (iTransport == static_cast<int32_t>(SStreamSource::kTransportTCP)) {
        // Each track gets its own pair of interleaved channels, the even one for RTP and the odd
        // one for RTCP: track 0 has 0-1, track 1 has 2-3. The text ends with the blank line that
        // closes the request, so it must stay the last header.
        strTransport = "Transport: RTP/AVP/TCP;interleaved=" + std::to_string(2 * iTrackId) + "-" +
                       std::to_string(2 * iTrackId + 1) + ";mode=record\r\n\r\n";
    } else if (iTransport == static_cast<int32_t>(SStreamSource::kTransportUDP)) {
        strTransport = "Transport: RTP/AVP/UDP;client_port=" + std::to_string(kRecordClientPortA) + "-" +
                       std::to_string(kRecordClientPortB) + ";mode=record\r\n\r\n";
    } else {
        return false;  // no other transport can carry a recorded stream
    }
    // Drawn after the checks, so a refused call doesn't use up a sequence number.
    const int32_t iSequence = pContext->NextRTSPSequence();
    const std::string strRequest = "SETUP " + strStreamURL + "/trackID=" + std::to_string(iTrackId) +
                                   " RTSP/1.0\r\nCSeq: " + std::to_string(iSequence) +
                                   "\r\nSession: " + std::to_string(pContext->GetRTSPSession()) + "\r\n" +
                                   strTransport;
    return pContext->SendMessage(strRequest.data(), static_cast<int32_t>(strRequest.size()), nullptr);
}

bool CMessagingProtocolManagement::SendRTSPRecord(CMessagingConnectionContext* pContext,
                                                  const std::string& strStreamURL) {
    TRACE_FRAME("MPM::SRR");
    if (pContext == nullptr || !IsSafeRequestURL(strStreamURL)) return false;
    const int32_t iSequence = pContext->NextRTSPSequence();
    // Names the whole stream without a track, since RECORD starts the tracks set up before under
    // the same session.
    const std::string strRequest = "RECORD " + strStreamURL +
                                   " RTSP/1.0\r\nCSeq: " + std::to_string(iSequence) +
                                   "\r\nSession: " + std::to_string(pContext->GetRTSPSession()) + "\r\n\r\n";
    return pContext->SendMessage(strRequest.data(), static_cast<int32_t>(strRequest.size()), nullptr);
}
