/*
 * Lets the foundation's response writer send through an extension's context, by way of a stack
 * sink.
 */
#include "connection/WebServerExtResponse.h"

int CWebServerExtResponseSink::Send(const uint8_t* data, int length) {
    if (m_pContext == nullptr) return 0;
    return m_pContext->WriteData(data, length) ? length : 0;
}

bool SendHttpResponse(int code, const char* reason, const char* contentType, bool allowCaching, const uint8_t* body,
                      int bodyLength, IWebServerExtContext* pContext) {
    CWebServerExtResponseSink sink(pContext);
    // The sink pointer selects the foundation's overload, so this is not recursion.
    return SendHttpResponse(code, reason, contentType, allowCaching, body, bodyLength, &sink);
}
