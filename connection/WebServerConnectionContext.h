#pragma once
#include <cstdint>

#include "foundation/Sticky.h"

class IWebClientAgent;

// What the web-server extension dispatch needs of a connection's protocol context: its raw send, the
// request it is handling and the per-extension words it keeps. The connection context implements it.
// Counted; every operation may be called on the connection's thread while its conversation lock is
// held. Texts are those of the request being handled, valid until that request is finished; null when
// no request is being handled.
class IWebServerConnectionContext : public virtual ISticky {
public:
    // Sends the bytes on the connection without framing. True when the connection took them all.
    virtual bool SendRawData(const void* pData, int32_t iLength) = 0;
    // The address of the word kept under `pKey` (an extension), created as 0 when missing and
    // `bCreate` is set; null otherwise. Valid while the context lives.
    virtual uintptr_t* GetConnectionData(const void* pKey, bool bCreate) = 0;
    virtual const char* GetRequestHost() = 0;
    virtual const char* GetRequestAuthorization() = 0;
    virtual const char* GetRequestCookie() = 0;
    // The multipart boundary of the request's Content-Type.
    virtual const char* GetRequestContentType() = 0;
    // The context's id in the relay manager's set of contexts (stable for its life).
    virtual uint32_t GetContextId() = 0;
    // The request's "bytes=" range (first position, length; 0: to the end); false, both 0, without one.
    virtual bool GetRequestRange(int64_t* pllFirst, int64_t* pllLength) = 0;
    // Stores the agent told when the connection can take more output (not counted); null detaches.
    virtual void SetWebClientAgent(IWebClientAgent* pAgent) = 0;
    // Free room of the connection's write queue, read under the context's connection lock; 0 without
    // a connection.
    virtual uint32_t GetAvailableWriteQueueLength() = 0;
};
