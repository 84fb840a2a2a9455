#pragma once
#include <cstdint>

#include "connection/WebServerExtension.h"
#include "foundation/HttpResponse.h"

// The foundation's HTTP responses written through an extension's context, for extension pages.

// An IHttpResponseSink over an IWebServerExtContext: Send writes with WriteData and answers `length`
// when the context took the bytes, 0 otherwise. Holds no reference: lives on the caller's stack for
// the duration of one extension call.
class CWebServerExtResponseSink final : public IHttpResponseSink {
public:
    explicit CWebServerExtResponseSink(IWebServerExtContext* pContext) : m_pContext(pContext) {}
    int Send(const uint8_t* data, int length) override;

private:
    IWebServerExtContext* m_pContext;
};

// SendHttpResponse (foundation/HttpResponse.h) through the context: the header, then the body when
// both it and its length are non-zero. False when the header cannot be made or a write fails.
bool SendHttpResponse(int code, const char* reason, const char* contentType, bool allowCaching, const uint8_t* body,
                      int bodyLength, IWebServerExtContext* pContext);
