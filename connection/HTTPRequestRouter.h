#pragma once
#include <cstdint>
#include <string>
#include <vector>

class CMessagingConnectionContext;

// What the HTTP/RTSP reader of a connection context hands complete messages to: the relay manager's
// GET and POST routers (which offer requests to the web-server extensions and own every page), its
// web-reply handler and its RTSP handlers. A manager that serves HTTP implements it next to
// IMessagingProtocolManager; the context finds it by a cast of its manager. Every call comes on the
// thread that reads the conversation, with its conversation lock held; texts and bodies are valid
// during the call, even when the router drops the context's request record (they are not the record's).
class IHTTPRequestRouter {
  public:
    // A GET (`bSendBody` true) or HEAD (false) request for `szTarget`.
    virtual void RouteGetRequest(CMessagingConnectionContext* pContext, const char* szTarget, bool bSendBody) = 0;
    // A POST request with its body (null when empty) of `iLength` bytes.
    virtual void RoutePostRequest(CMessagingConnectionContext* pContext, const char* szTarget,
                                  const uint8_t* pBody, int32_t iLength) = 0;
    // Whether a body of `iLength` bytes (over 4096) for `szTarget` is kept (the extensions decide).
    virtual bool AcceptsLargeContent(CMessagingConnectionContext* pContext, const char* szTarget,
                                     int32_t iLength) = 0;
    // A web-request conversation (format 6) this side opened is connected: writes the request it was
    // opened for (`requestContext` is the one the manager gave it, SetWebRequestContext). False when
    // nothing was sent. The scheduler thread.
    virtual bool SendWebRequest(CMessagingConnectionContext* pContext, uintptr_t requestContext) {
        (void)pContext;
        (void)requestContext;
        return false;
    }
    // The 200 reply to the web request the manager started with `requestContext`.
    virtual void HandleWebReply(CMessagingConnectionContext* pContext, uintptr_t requestContext,
                                const uint8_t* pBody, int32_t iLength) = 0;
    // An RTSP request; `eMethod` is an SHTTPRequestFields::ERTSPMethod from rmOptions to rmSetParameter,
    // or rmOther (a request the router does not serve, which it answers all the same), `szTransport`
    // the Transport text (used by SETUP).
    virtual void HandleRTSPRequest(CMessagingConnectionContext* pContext, int32_t eMethod, const char* szURL,
                                   const char* szTransport) = 0;
    // An RTSP reply while this side is the client.
    virtual void HandleRTSPReply(CMessagingConnectionContext* pContext, int32_t iReplyCode,
                                 const char* szTransport) = 0;
    // The same reply with its "Session" value (empty when it had none; parameters after ";" removed).
    // The default forgets the session and hands the reply to HandleRTSPReply.
    virtual void HandleRTSPClientReply(CMessagingConnectionContext* pContext, int32_t iReplyCode,
                                       const char* szTransport, const char* szSession) {
        (void)szSession;
        HandleRTSPReply(pContext, iReplyCode, szTransport);
    }

    // An interleaved frame of at most kMaxKeptInterleavedFrame bytes that the RTSP peer sent on the
    // connection between messages (its RTCP reports), whole. The default ignores it.
    static constexpr int32_t kMaxKeptInterleavedFrame = 1500;
    virtual void HandleRTSPInterleavedFrame(CMessagingConnectionContext* pContext, int32_t iChannel,
                                            const uint8_t* pData, int32_t iLength) {
        (void)pContext;
        (void)iChannel;
        (void)pData;
        (void)iLength;
    }

    // The server's name and its clock in whole seconds since it started (the status page shows them).
    virtual std::u16string GetServerName() = 0;
    virtual int64_t GetClockSeconds() = 0;
    // Lines the status page shows `pContext`'s client under its table: parts of the server that do not
    // work, and why (with this machine's paths only for a client allowed to see them).
    virtual std::vector<std::u16string> GetStatusNotices(CMessagingConnectionContext* pContext) {
        (void)pContext;
        return {};
    }

  protected:
    virtual ~IHTTPRequestRouter() = default;
};
