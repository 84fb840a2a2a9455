#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "connection/WebServerExtensions.h"
#include "network/ConnectionInterfaces.h"

// A minimal HTTP front for tests, standing in for the connection context's HTTP reading: it reads one
// request at a time from each accepted connection (request line, headers, Content-Length body; at most
// 64 KiB) and offers GET, HEAD and POST to the web-server extensions through the real dispatch
// (CWebServerExtensions); it answers 404 when no extension takes the request. Connections stay open
// after the answer (the client closes them). Not for the product.
class HttpFront final : public IConnectionProtocolManagement {
  public:
    ~HttpFront() override;
    void RegisterExtension(IWebServerExtension* pExtension) { m_extensions.RegisterExtension(pExtension); }

    int32_t ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost, const char* szRemoteAddress,
                                     uint32_t dwRemotePort, const char* szLocalAddress, uint32_t dwLocalPort,
                                     IInternetConnection* pConnection, int32_t iEvent,
                                     INetworkConnectionsProvider* pProvider) override;

  private:
    struct SClient {
        CStickyPtr<IWebServerConnectionContext> Context;
        std::string Pending;
    };
    void Serve(IInternetConnection* pConnection, IWebServerConnectionContext* pContext, std::string& pending);

    CWebServerExtensions m_extensions;
    std::mutex m_mutex;
    std::map<IInternetConnection*, SClient> m_clients;
};
