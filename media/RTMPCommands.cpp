/*
 * Builds RTMP message bodies and cuts finished messages into chunks. Command and data builders
 * gather AMF values in a list, in wire order, and hand it to EncodeBody with a capacity, so a body
 * that is too long gives false and an empty vector instead of a cut one. The control bodies have a
 * fixed size and are written byte by byte, so they have no failure result. A caller builds a body
 * first, puts its final size into a chunk header, and then passes both to AppendRTMPMessage. No
 * state is kept between calls.
 */
#include "media/RTMPCommands.h"

#include <algorithm>

#include "foundation/ByteOrder.h"
#include "foundation/TraceFrame.h"
#include "media/AMFValue.h"

namespace {

// Encodes `values` into a body of at most `iCapacity` bytes.
bool EncodeBody(const SAMFValueList& values, int32_t iCapacity, RTMPBytes* pBody) {
    // The encoder writes into raw memory up to a limit, so the vector must have its full size
    // beforehand. Whatever the caller had in it is replaced.
    pBody->assign(static_cast<size_t>(iCapacity), 0);
    const int32_t n = values.Encode(pBody->data(), 0, iCapacity);
    // A negative count means the values were not encoded. Clearing drops the zeros and any partly
    // written bytes, so a failed builder never leaves something that looks like a body.
    if (n < 0) {
        pBody->clear();
        return false;
    }
    // Cuts the unused tail, so that the vector's size is the message length the chunk header has
    // to carry.
    pBody->resize(static_cast<size_t>(n));
    return true;
}

SAMFValue Str(std::string_view text) {
    return SAMFValue::FromString(text);
}

}  // namespace

// Both headers are encoded into local buffers before `out` is touched, which is what keeps `out`
// unchanged on every false return. The bytes go after what `out` already holds, so several
// messages can be gathered in one buffer.
bool AppendRTMPMessage(RTMPBytes& out, const SRTMPChunkHeader& header, const uint8_t* pBody, uint32_t iLength,
                       int32_t iChunkSize) {
    TRACE_FRAME("RTMPC::AM");
    // A null body is accepted only together with length 0. The length check matters because the
    // receiver finds the end of the message by the length in the header, not by the chunk count.
    if (iChunkSize < 1 || header.m_dwMessageLength != iLength || (iLength > 0 && pBody == nullptr))
        return false;
    uint8_t first[kRTMPMaximumHeaderLength];
    uint8_t next[kRTMPMaximumHeaderLength];
    const int32_t firstLength = header.Write(first);
    const int32_t nextLength = header.WriteContinuation(next);
    if (firstLength <= 0 || nextLength <= 0) return false;
    // Rounds up: 300 body bytes in chunks of 128 give (300 + 127) / 128 = 3 chunks, so two
    // continuation headers. An empty body counts as one chunk, otherwise `chunks - 1` below would
    // wrap around.
    const size_t chunks = iLength == 0 ? 1 : (iLength + static_cast<uint32_t>(iChunkSize) - 1) / iChunkSize;
    out.reserve(out.size() + firstLength + iLength + (chunks - 1) * nextLength);
    out.insert(out.end(), first, first + firstLength);
    // With 300 bytes and chunk size 128 the offsets are 0, 128 and 256, and the pieces 128, 128
    // and 44 bytes. With length 0 the loop does not run and the message is its first header alone.
    for (uint32_t offset = 0; offset < iLength; offset += static_cast<uint32_t>(iChunkSize)) {
        // The first piece already follows the full header, so only later pieces get the
        // continuation header.
        if (offset > 0) out.insert(out.end(), next, next + nextLength);
        const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(iChunkSize), iLength - offset);
        out.insert(out.end(), pBody + offset, pBody + offset + n);
    }
    return true;
}

RTMPBytes BuildRTMPUInt32Body(uint32_t dwValue) {
    RTMPBytes body(4);
    WriteUInt32BE(body.data(), dwValue);
    return body;
}

RTMPBytes BuildRTMPSetPeerBandwidthBody() {
    RTMPBytes body(5);
    WriteUInt32BE(body.data(), kRTMPWindowAcknowledgementSize);
    // The limit type follows the four bytes of the window size, which makes the body five bytes
    // long.
    body[4] = 2;
    return body;
}

RTMPBytes BuildRTMPUserControlBody(uint16_t wEvent, uint32_t dwStreamID) {
    RTMPBytes body(6);
    // The event takes two bytes and its stream id the four after them, both big-endian, hence the
    // offset 2 below.
    WriteUInt16BE(body.data(), wEvent);
    WriteUInt32BE(body.data() + 2, dwStreamID);
    return body;
}

bool BuildRTMPConnectResult(RTMPBytes* pBody) {
    SAMFValueList values;
    values.Add(Str("_result"));
    // The transaction id is fixed at 1, the number a connect command carries, so this builder
    // takes none from the caller.
    values.Add(SAMFValue::FromInt(1));
    SAMFObject properties;
    properties.AddProperty("fmsVer", Str("FMS/3,5,7,7009"));
    properties.AddProperty("capabilities", SAMFValue::FromInt(31));
    properties.AddProperty("mode", SAMFValue::FromInt(1));
    values.Add(SAMFValue::FromObject(std::move(properties)));
    SAMFObject data;
    data.AddProperty("version", Str("3,5,7,7009"));
    SAMFObject information;
    information.AddProperty("level", Str("status"));
    information.AddProperty("code", Str("NetConnection.Connect.Success"));
    information.AddProperty("description", Str("Connection succeeded"));
    // Encoding 0 tells the peer that the connection speaks AMF0, which is what the builders here
    // produce.
    information.AddProperty("objectEncoding", SAMFValue::FromInt(0));
    // The version travels in an ECMA array nested in the information object. Its value list is
    // empty and only the named property is filled.
    information.AddProperty("data", SAMFValue::FromECMAArrayParts(SAMFValueList(), std::move(data)));
    values.Add(SAMFValue::FromObject(std::move(information)));
    return EncodeBody(values, kRTMPConnectResultBodyCapacity, pBody);
}

bool BuildRTMPResultNull(double dTransactionID, RTMPBytes* pBody) {
    SAMFValueList values;
    values.Add(Str("_result"));
    // The id must be the one from the request being answered, since the peer matches the reply to
    // its call by it.
    values.Add(SAMFValue::FromDouble(dTransactionID));
    values.Add(SAMFValue(amftNull));
    values.Add(SAMFValue(amftNull));
    return EncodeBody(values, kRTMPResultBodyCapacity, pBody);
}

bool BuildRTMPCreateStreamResult(double dTransactionID, double dStreamID, RTMPBytes* pBody) {
    SAMFValueList values;
    values.Add(Str("_result"));
    values.Add(SAMFValue::FromDouble(dTransactionID));
    values.Add(SAMFValue(amftNull));
    // The new stream id is the last value, after the null that stands where a command object would
    // be.
    values.Add(SAMFValue::FromDouble(dStreamID));
    return EncodeBody(values, kRTMPResultBodyCapacity, pBody);
}

bool BuildRTMPOnBWDone(RTMPBytes* pBody) {
    SAMFValueList values;
    values.Add(Str("onBWDone"));
    // Transaction id 0 marks a command that expects no reply. The status messages below use it
    // too.
    values.Add(SAMFValue::FromInt(0));
    values.Add(SAMFValue(amftNull));
    return EncodeBody(values, kRTMPOnBWDoneBodyCapacity, pBody);
}

bool BuildRTMPPublish(std::string_view name, std::string_view type, RTMPBytes* pBody) {
    SAMFValueList values;
    values.Add(Str("publish"));
    values.Add(SAMFValue::FromInt(0));
    values.Add(SAMFValue(amftNull));
    // Both strings go in uncut, so a long name can exceed the capacity and make the result false.
    values.Add(Str(name));
    values.Add(Str(type));
    return EncodeBody(values, kRTMPStatusBodyCapacity, pBody);
}

bool BuildRTMPOnFCSubscribe(std::string_view description, RTMPBytes* pBody) {
    SAMFValueList values;
    values.Add(Str("onFCSubscribe"));
    values.Add(SAMFValue::FromInt(0));
    values.Add(SAMFValue(amftNull));
    SAMFObject information;
    information.AddProperty("code", Str("NetStream.Play.Start"));
    // The property is sent with the undefined type rather than left out, so the peer still sees
    // its name.
    information.AddProperty("context", SAMFValue(amftUndefined));
    information.AddProperty("description", Str(description));
    values.Add(SAMFValue::FromObject(std::move(information)));
    return EncodeBody(values, kRTMPStatusBodyCapacity, pBody);
}

namespace {

// "onStatus" 0 null {level, code, description, details, clientid}.
bool BuildOnStatusBody(std::string_view level, std::string_view details, std::string_view code,
                       std::string_view description, uint32_t dwClientID, RTMPBytes* pBody) {
    // Shared by the status and error builders, which differ only in the level. All the strings
    // count against one capacity, so the caller has to bound the long ones.
    SAMFValueList values;
    values.Add(Str("onStatus"));
    values.Add(SAMFValue::FromInt(0));
    values.Add(SAMFValue(amftNull));
    SAMFObject information;
    information.AddProperty("level", Str(level));
    information.AddProperty("code", Str(code));
    information.AddProperty("description", Str(description));
    information.AddProperty("details", Str(details));
    information.AddProperty("clientid", SAMFValue::FromInt(dwClientID));
    values.Add(SAMFValue::FromObject(std::move(information)));
    return EncodeBody(values, kRTMPStatusBodyCapacity, pBody);
}

}  // namespace

bool BuildRTMPOnStatus(std::string_view details, std::string_view code, std::string_view description,
                       uint32_t dwClientID, RTMPBytes* pBody) {
    // `details` is passed on whole, unlike in BuildRTMPPlayError, so the result must be checked
    // when it holds a long name.
    return BuildOnStatusBody("status", details, code, description, dwClientID, pBody);
}

bool BuildRTMPPlayError(std::string_view details, std::string_view code, std::string_view description,
                        uint32_t dwClientID, RTMPBytes* pBody) {
    constexpr size_t kMaxDetails = 200;
    // A refusal has to reach the player even for an overlong name: 300 bytes become 200, which
    // leaves room within the 500-byte capacity for the other properties. A shorter name passes
    // unchanged.
    return BuildOnStatusBody("error", details.substr(0, kMaxDetails), code, description, dwClientID, pBody);
}

bool BuildRTMPPlayReset(std::string_view details, uint32_t dwClientID, RTMPBytes* pBody) {
    return BuildRTMPOnStatus(details, "NetStream.Play.Reset", "Playing and resetting.", dwClientID, pBody);
}

// Builds its own object instead of using BuildOnStatusBody, because it has no `details` and adds
// two properties of its own.
bool BuildRTMPPlayStart(uint32_t dwClientID, uint64_t qwTimecodeOffset, RTMPBytes* pBody) {
    SAMFValueList values;
    values.Add(Str("onStatus"));
    values.Add(SAMFValue::FromInt(0));
    values.Add(SAMFValue(amftNull));
    SAMFObject information;
    information.AddProperty("level", Str("status"));
    information.AddProperty("code", Str("NetStream.Play.Start"));
    information.AddProperty("description", Str("Starting to stream"));
    information.AddProperty("clientid", SAMFValue::FromInt(dwClientID));
    information.AddProperty("isFastPlay", SAMFValue::FromBool(false));
    // AMF0 numbers are doubles, so offsets up to 2^53 are carried exactly and larger ones may be
    // rounded.
    information.AddProperty("timecodeOffset", SAMFValue::FromDouble(static_cast<double>(qwTimecodeOffset)));
    values.Add(SAMFValue::FromObject(std::move(information)));
    return EncodeBody(values, kRTMPStatusBodyCapacity, pBody);
}

bool BuildRTMPSampleAccess(RTMPBytes* pBody) {
    SAMFValueList values;
    values.Add(Str("|RtmpSampleAccess"));
    values.Add(SAMFValue::FromInt(0));
    values.Add(SAMFValue(amftNull));
    // The two flags stand for audio and video sample access, both denied.
    values.Add(SAMFValue::FromBool(false));
    values.Add(SAMFValue::FromBool(false));
    return EncodeBody(values, kRTMPStatusBodyCapacity, pBody);
}

bool BuildRTMPDataStart(RTMPBytes* pBody) {
    SAMFValueList values;
    values.Add(Str("onStatus"));
    values.Add(SAMFValue::FromInt(0));
    values.Add(SAMFValue(amftNull));
    SAMFObject information;
    information.AddProperty("level", Str("status"));
    information.AddProperty("code", Str("NetStream.Data.Start"));
    values.Add(SAMFValue::FromObject(std::move(information)));
    return EncodeBody(values, kRTMPStatusBodyCapacity, pBody);
}

bool BuildRTMPClientConnect(std::string_view app, std::string_view tcUrl, RTMPBytes* pBody) {
    SAMFValueList values;
    values.Add(Str("connect"));
    // connect is the first command of a connection and uses transaction id 1, the same id
    // BuildRTMPConnectResult answers with.
    values.Add(SAMFValue::FromInt(1));
    SAMFObject properties;
    properties.AddProperty("app", Str(app));
    properties.AddProperty("type", Str("nonprivate"));
    properties.AddProperty("flashVer", Str("FMLE/3.0 (compatible; QVX)"));
    // `app` and `tcUrl` share the capacity with the fixed properties; if they are too long
    // together, no body is built.
    properties.AddProperty("tcUrl", Str(tcUrl));
    values.Add(SAMFValue::FromObject(std::move(properties)));
    return EncodeBody(values, kRTMPClientConnectBodyCapacity, pBody);
}

bool BuildRTMPNameCommand(std::string_view command, double dTransactionID, std::string_view name,
                          RTMPBytes* pBody) {
    SAMFValueList values;
    // The command name comes from the caller and is not checked against a list, so any command of
    // the form transaction, null, name can be built here.
    values.Add(Str(command));
    values.Add(SAMFValue::FromDouble(dTransactionID));
    values.Add(SAMFValue(amftNull));
    values.Add(Str(name));
    return EncodeBody(values, kRTMPStatusBodyCapacity, pBody);
}

// Unlike BuildRTMPNameCommand this has no trailing name, and the new stream's id comes back in the
// reply with the same transaction id.
bool BuildRTMPCreateStream(double dTransactionID, RTMPBytes* pBody) {
    SAMFValueList values;
    values.Add(Str("createStream"));
    values.Add(SAMFValue::FromDouble(dTransactionID));
    values.Add(SAMFValue(amftNull));
    return EncodeBody(values, kRTMPResultBodyCapacity, pBody);
}
