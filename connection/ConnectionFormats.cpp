/*
 * Maps the numeric format and transport of a conversation to readable text by searching two
 * constant tables, then combines the results into the 8-bit name used in logs.
 */
#include "connection/ConnectionFormats.h"

#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"

namespace {

struct SNamedValue {
    int32_t iValue;
    const char16_t* wszName;
};

constexpr SNamedValue kFormatNames[] = {
    {cfUnknown, u"Unknown"},
    {cfXML, u"QVX XML"},
    {cfBinary, u"QVX Bin"},
    {cfRTMP, u"RTMP"},
    {cfHTTP, u"HTTP"},
    {cfRTSP, u"RTSP"},
    {cfWebRequest1, u"Web Req 1"},
    {cfGPHERO4, u"GPHERO4"},
    {cfTrackerUDP, u"Tracker UDP"},
    {cfTrackerTCP, u"Tracker TCP"},
    {cfMOHOC, u"MOHOC"},
    {cfWebSocket, u"WebSocket"},
    {cfFCM, u"FCM"},
    {cfExternalMessaging, u"External Messaging"},
    {cfONVIF, u"ONVIF"},
};

constexpr SNamedValue kTransportNames[] = {{etAny, u"Any"}, {etTCP, u"TCP"}, {etUDP, u"UDP"}};

// N is deduced from the table, so a new row needs no other change; rows are matched by value, not
// position, so their order is free.
template <size_t N>
const char16_t* FindName(const SNamedValue (&table)[N], int32_t iValue) {
    for (const SNamedValue& row : table) {
        if (row.iValue == iValue) return row.wszName;
    }
    return nullptr;
}

}  // namespace

const char16_t* GetConnectionFormatDisplayName(int32_t iFormat) {
    return FindName(kFormatNames, iFormat);
}

const char16_t* GetTransportDisplayName(int32_t iTransport) {
    return FindName(kTransportNames, iTransport);
}

std::string BuildConnectionFormatName(int32_t iFormat, int32_t iTransport, bool bPacketStream) {
    TRACE_FRAME("MCC::GCFN");
    // XML and binary share one prefix, so the name does not tell them apart: cfBinary with etTCP
    // and a packet stream gives "QVX TCP Packet Stream".
    if (iFormat == cfXML || iFormat == cfBinary) {
        std::string name = "QVX";
        if (const char16_t* wszTransport = GetTransportDisplayName(iTransport)) {
            name += ' ';
            name += WideToUTF8(std::u16string(wszTransport));
        }
        if (bPacketStream) name += " Packet Stream";
        return name;
    }
    const char16_t* wszName = GetConnectionFormatDisplayName(iFormat);
    // The null check must come first, as a u16string cannot be built from a null pointer.
    return wszName ? WideToUTF8(std::u16string(wszName)) : std::string();
}
