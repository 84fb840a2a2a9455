#pragma once
#include <cstdint>

#include "foundation/Sticky.h"

// The embedded web server's extension points. An extension serves a part of the URL space (the
// device-interface tunnel, the sensor pages); the relay manager offers it every HTTP request of its
// connections before it looks at its own pages (CWebServerExtensions). The extension reads the
// request and writes its answer through an IWebServerExtContext.

class IWebServerExtContext;

// A long answer in progress on a connection (a file being served): told when the connection can take
// more output. Not counted: the agent detaches itself (SetWebClientAgent(nullptr)) before it goes.
class IWebClientAgent {
public:
    // The connection can take more output: write the next block. Called on the connection's thread
    // under its conversation lock.
    virtual void ContinueWithReadBlock() = 0;

protected:
    ~IWebClientAgent() = default;
};

// An HTTP request handler. Registered for the life of the program; not counted. Each request
// operation returns true when the extension takes the request and has answered it or will answer it.
// Called on the connection's thread, one request of a connection at a time, with no lock of the
// dispatcher held. `szTarget` is the request target as it stood in the request line (path and query);
// it and the context's request texts are valid only during the call.
class IWebServerExtension {
public:
    // GET (`bSendBody` true) or HEAD (false).
    virtual bool HandleGet(IWebServerExtContext* pContext, const char* szTarget, bool bSendBody) = 0;
    // POST with its body (`pBody` may be null when `iLength` is 0).
    virtual bool HandlePost(IWebServerExtContext* pContext, const char* szTarget, const uint8_t* pBody,
                            int32_t iLength) = 0;
    // Whether the extension takes a body of `iLength` bytes (more than 4096) for this target.
    virtual bool AcceptsLargeContent(IWebServerExtContext* pContext, const char* szTarget, int32_t iLength) = 0;
    // Frees a reply buffer the extension handed out earlier. The dispatcher never calls it.
    virtual void FreeReplyBuffer(void* pBuffer) = 0;
    // The connection can take more output: write the next block of a long answer.
    virtual void ContinueWithReadBlock(IWebServerExtContext* pContext) = 0;

protected:
    ~IWebServerExtension() = default;
};

// What an extension sees of the request and the connection. Counted: an extension that keeps the
// context beyond its call takes its own reference. The texts returned are valid only during the
// extension's call and are null when no request is being handled.
class IWebServerExtContext : public ISticky {
public:
    // Writes the bytes on the connection as they are (no framing). True when they went to the connection.
    virtual bool WriteData(const void* pData, int32_t iLength) = 0;
    // The address of a pointer-sized word that the connection keeps for the extension now being asked
    // (created as 0 on first use). Valid while the connection lives; the word belongs to the extension.
    // Null when the connection can keep none.
    virtual uintptr_t* GetConnectionData() = 0;
    // The multipart boundary of the request's Content-Type ("boundary=..."), or null.
    virtual const char* GetRequestContentType() = 0;
    // The id of the connection's context, given by the relay manager's set of contexts.
    virtual uint32_t GetContextId() = 0;
    virtual const char* GetRequestHost() = 0;
    virtual const char* GetRequestAuthorization() = 0;
    // The request's "bytes=" range: the first position and the length (0: to the end). False, both 0,
    // when none was given.
    virtual bool GetRequestRange(int64_t* pllFirst, int64_t* pllLength) = 0;
    virtual const char* GetRequestCookie() = 0;
    // Makes `pAgent` the handler told when the connection can take more output; null detaches.
    virtual void SetWebClientAgent(IWebClientAgent* pAgent) = 0;
    // Free room of the connection's write queue in bytes; 0 without a connection.
    virtual uint32_t GetAvailableWriteQueueLength() = 0;
};
