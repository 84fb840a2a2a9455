/*
 * Builds an HTTP/1.1 response and hands it to a sink, the header first and then the body. The
 * functions are layered: the 200 form calls the general one, which calls the header sender and
 * goes on to the body only after a positive result.
 */
#include "foundation/HttpResponse.h"

#include <cstring>

#include "foundation/TextFormat.h"

namespace {

bool IsHeaderSafe(const char* text) { return text && std::strpbrk(text, "\r\n") == nullptr; }

}  // namespace

int SendHttpResponseHeader(int code, const char* reason, const char* contentType, bool allowCaching,
                           int contentLength, IHttpResponseSink* connection) {
    // Zero is a valid content length, and an empty reason or type passes.
    if (!connection || contentLength < 0 || !IsHeaderSafe(reason) || !IsHeaderSafe(contentType)) return -1;
    char header[kHttpResponseHeaderCapacity];
    const char* cacheLines =
        allowCaching ? "" : "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\nPragma: no-cache\r\n";
    // The cache text is empty or ends in its own CRLF, so the last CRLF forms the blank line
    // either way.
    const int n = FormatText(header, sizeof header, "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n%s\r\n",
                             code, reason, contentType, contentLength, cacheLines);
    if (n < 0) return -1;
    return connection->Send(reinterpret_cast<const uint8_t*>(header), n);
}

bool SendHttpResponse(int code, const char* reason, const char* contentType, bool allowCaching, const uint8_t* body,
                      int bodyLength, IHttpResponseSink* connection) {
    if (bodyLength < 0) return false;
    const int headerResult = SendHttpResponseHeader(code, reason, contentType, allowCaching, bodyLength, connection);
    // 0 means the sink refused, -1 that no header was made; a body must not follow either.
    if (headerResult <= 0) return false;
    if (body && bodyLength != 0) return connection->Send(body, bodyLength) == bodyLength;
    return true;
}

bool SendHttpOKResponse(const char* contentType, bool allowCaching, const uint8_t* body, int bodyLength,
                        IHttpResponseSink* connection) {
    return SendHttpResponse(200, "OK", contentType, allowCaching, body, bodyLength, connection);
}
