#pragma once
#include <cstdint>

// The HTTP response the built-in web pages answer with. The bytes go to a connection through the
// narrow sink below; the network connections implement it.

// Where a response is sent: a connection's output queue.
class IHttpResponseSink {
public:
    // Queues `length` bytes (copied). Returns `length` when accepted, 0 when refused (not connected,
    // no room).
    virtual int Send(const uint8_t* data, int length) = 0;

protected:
    ~IHttpResponseSink() = default;
};

// Largest header, in bytes, that SendHttpResponseHeader sends.
constexpr int kHttpResponseHeaderCapacity = 200;

// Formats "HTTP/1.1 <code> <reason>\r\nContent-Type: <contentType>\r\nContent-Length: <length>\r\n",
// then, unless `allowCaching`, "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
// "Pragma: no-cache\r\n", then "\r\n", and sends exactly those bytes. Returns the send result; -1 and
// nothing sent when the header would exceed kHttpResponseHeaderCapacity bytes, when a text holds a CR
// or LF (which would split the header), when a pointer is null or the length is negative.
int SendHttpResponseHeader(int code, const char* reason, const char* contentType, bool allowCaching,
                           int contentLength, IHttpResponseSink* connection);

// The header with `bodyLength` as content length, then the body when both it and its length are
// non-zero. False when the header cannot be made or a send is not accepted whole.
bool SendHttpResponse(int code, const char* reason, const char* contentType, bool allowCaching, const uint8_t* body,
                      int bodyLength, IHttpResponseSink* connection);

// SendHttpResponse with 200 "OK".
bool SendHttpOKResponse(const char* contentType, bool allowCaching, const uint8_t* body, int bodyLength,
                        IHttpResponseSink* connection);
