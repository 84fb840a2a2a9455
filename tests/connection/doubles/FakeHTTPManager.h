#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "connection/HTTPRequestRouter.h"
#include "connection/MessagingConnectionContext.h"
#include "tests/connection/doubles/FakeMessagingManager.h"

// A manager that also routes HTTP/RTSP messages: records every hand-off and answers GET/HEAD with
// "page <target>" and POST with the body it received (as the manager's routers would answer with a
// page). Calls may come on a polling thread; the readers return copies.
class FakeHTTPManager : public FakeMessagingManager, public IHTTPRequestRouter {
  public:
    struct SRoute {
        std::string kind;  // "GET", "HEAD", "POST", "WEB", "WEBREQUEST", "RTSP", "RTSPREPLY"
        std::string target;
        std::string body;
        int32_t iValue = 0;  // POST length, RTSP method or reply code
        std::string transport;
        std::string host;
    };

    void RouteGetRequest(CMessagingConnectionContext* pContext, const char* szTarget, bool bSendBody) override {
        Drop(pContext);
        Record({bSendBody ? "GET" : "HEAD", szTarget, "", 0, "", Host(pContext)});
        const std::string page = std::string("page ") + szTarget;
        pContext->SendHTTPContent("text/plain", true, page.data(), static_cast<int64_t>(page.size()), bSendBody);
    }
    void RoutePostRequest(CMessagingConnectionContext* pContext, const char* szTarget, const uint8_t* pBody,
                          int32_t iLength) override {
        Drop(pContext);
        std::string body = pBody ? std::string(reinterpret_cast<const char*>(pBody), static_cast<size_t>(iLength)) : "";
        Record({"POST", szTarget, body, iLength, "", Host(pContext)});
        const std::string reply = "got " + std::to_string(body.size());
        pContext->SendHTTPContent("text/plain", false, reply.data(), static_cast<int64_t>(reply.size()), true);
    }
    bool AcceptsLargeContent(CMessagingConnectionContext*, const char*, int32_t) override { return acceptLarge; }
    bool SendWebRequest(CMessagingConnectionContext* pContext, uintptr_t context) override {
        Record({"WEBREQUEST", "", "", static_cast<int32_t>(context), "", ""});
        const std::string request = "GET /announce HTTP/1.1\r\nHost: svc\r\n\r\n";
        return pContext->SendMessage(request.data(), static_cast<int32_t>(request.size()), nullptr);
    }
    void HandleWebReply(CMessagingConnectionContext* pContext, uintptr_t context, const uint8_t* pBody,
                        int32_t iLength) override {
        Drop(pContext);
        Record({"WEB", "", pBody ? std::string(reinterpret_cast<const char*>(pBody), static_cast<size_t>(iLength)) : "",
                static_cast<int32_t>(context), "", ""});
    }
    void HandleRTSPRequest(CMessagingConnectionContext* pContext, int32_t eMethod, const char* szURL,
                           const char* szTransport) override {
        Drop(pContext);
        Record({"RTSP", szURL, "", eMethod, szTransport, ""});
    }
    void HandleRTSPReply(CMessagingConnectionContext* pContext, int32_t iReplyCode, const char* szTransport) override {
        Drop(pContext);
        Record({"RTSPREPLY", "", "", iReplyCode, szTransport, ""});
    }

    std::u16string GetServerName() override { return serverName; }
    int64_t GetClockSeconds() override { return clockSeconds; }

    std::vector<SRoute> Routes() {
        std::lock_guard<std::mutex> lock(m_routesMutex);
        return m_routes;
    }
    size_t RouteCount() {
        std::lock_guard<std::mutex> lock(m_routesMutex);
        return m_routes.size();
    }

    bool acceptLarge = false;
    // Every hand-off first drops the context's request record (as the WebSocket upgrade does) and only
    // then reads what it was handed.
    bool dropRecord = false;
    std::u16string serverName = u"Relay";
    int64_t clockSeconds = 0;

  private:
    void Drop(CMessagingConnectionContext* pContext) {
        if (dropRecord) pContext->DropHTTPRequest();
    }
    static std::string Host(CMessagingConnectionContext* pContext) {
        const char* szHost = pContext->GetRequestHost();
        return szHost ? szHost : "";
    }
    void Record(SRoute route) {
        std::lock_guard<std::mutex> lock(m_routesMutex);
        m_routes.push_back(std::move(route));
    }
    std::mutex m_routesMutex;
    std::vector<SRoute> m_routes;
};
