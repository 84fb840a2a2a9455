// fuzz-links: qvx_connection
// The HTTP/RTSP request reader of a connection context on hostile bytes from a peer, in chunks of any
// size (so lines and bodies split anywhere), with the manager's router answering. Properties: no
// crash; the line being assembled never exceeds the line limit; a kept body never exceeds its
// Content-Length nor, unless an extension accepted it, 4096 bytes; every routed POST body has the
// announced length; the header line parser alone agrees on the same bounds, takes only a message's
// first line as its request line and accepts no text with a NUL; a byte range read from the stream
// resolves, for any length, to the whole, nothing, or a part that lies inside it.
//
// Input: byte 0 picks the chunk size (1 to 64, or the whole rest when 0); byte 1 the switches: bit 0
// the router accepts large bodies, bit 1 start as an outgoing HTTP conversation that sent a HEAD
// request, bit 2 start as a "Web Req 1" conversation. The rest is the peer's stream.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "connection/HTTPRequestFields.h"
#include "connection/MessagingConnectionContext.h"
#include "platform/Wait.h"
#include "tests/connection/doubles/FakeHTTPManager.h"
#include "tests/connection/doubles/FakeInternetConnection.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t chunk = data[0] % 65;
    const uint8_t switches = data[1];
    const std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);

    FakeHTTPManager manager;
    manager.acceptLarge = (switches & 1) != 0;
    FakeInternetConnection connection;
    {
        CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>();
        context->SetSleepFunction([](uint32_t) {});
        const bool outgoing = (switches & 6) != 0;
        context->SetTimeouts(60, !outgoing);
        context->StartTCPClientConnection(&manager, &connection, !outgoing, "127.0.0.9", "127.0.0.9", 5555, false,
                                          nullptr, nullptr, (switches & 4) ? cfWebRequest1 : outgoing ? cfHTTP : cfUnknown,
                                          false);
        if (outgoing) {
            context->SetTargetHostName("relay.example");
            context->SendHTTPHeadRequest();
        }
        const size_t step = chunk == 0 ? (stream.empty() ? 1 : stream.size()) : chunk;
        for (size_t at = 0; at < stream.size(); at += step) {
            connection.AddInput(stream.substr(at, step));
            context->Lock(INFINITE);
            context->Converse();
            context->Unlock();
            const SHTTPRequestFields* request = context->GetHTTPRequest();
            if (request == nullptr) continue;
            Check(request->strLine.size() <= SHTTPRequestFields::kMaxLineLength);
            Check(request->vecBody.size() <= static_cast<size_t>(request->iContentLength));
            Check(manager.acceptLarge ||
                  request->vecBody.size() <= static_cast<size_t>(SHTTPRequestFields::kMaxBodyWithoutAsking));
            Check(request->iHeaderLines <= SHTTPRequestFields::kMaxHeaderLines + 1);
            Check(request->iContentLength >= 0 && request->iBodyBytesRead <= request->iContentLength);
        }
        context->Disconnect();
    }
    for (const FakeHTTPManager::SRoute& route : manager.Routes()) {
        if (route.kind == "POST") Check(route.body.empty() || route.body.size() == static_cast<size_t>(route.iValue));
    }
    Check(connection.refs == 0);

    // The line parser alone, one line per "\n".
    SHTTPRequestFields fields;
    size_t start = 0;
    while (start < stream.size()) {
        size_t end = stream.find('\n', start);
        if (end == std::string::npos) end = stream.size();
        SHTTPContextUpdates updates;
        const int32_t kind = fields.eRequestKind;
        const int32_t method = fields.eRTSPMethod;
        const bool first = fields.iHeaderLines == 0;
        const int32_t result = ParseHTTPHeaderLine(fields, stream.substr(start, end - start), updates);
        Check(result >= hlrAccepted && result <= hlrNulCharacter);
        Check(fields.iContentLength >= 0);
        // Only a message's first line sets what the message is; no accepted text carries a NUL.
        Check(first || (fields.eRequestKind == kind && fields.eRTSPMethod == method));
        Check(fields.strURL.find('\0') == std::string::npos && fields.strHost.find('\0') == std::string::npos);
        if (result != hlrAccepted) fields.Reset();
        start = end + 1;
    }
    int64_t first = 0, length = 0;
    ParseRequestRange(stream, &first, &length);
    Check(first >= 0 && length >= 0);
    // The range reader alone: for any length, what it answers lies inside the representation.
    const SHTTPByteRange range = ParseByteRangeField(stream);
    for (const int64_t size : {int64_t{0}, int64_t{1}, int64_t{1000}, INT64_MAX}) {
        int64_t rangeFirst = -1, rangeLength = -1;
        const int32_t answer = ResolveByteRange(range, size, &rangeFirst, &rangeLength);
        Check(answer == braWhole || answer == braRange || answer == braNotSatisfiable);
        if (answer == braRange) {
            Check(rangeFirst >= 0 && rangeLength >= 1 && rangeLength <= size - rangeFirst);
        } else {
            Check(rangeFirst == 0 && rangeLength == 0);
        }
    }
    return 0;
}
