#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "network/ConnectionInterfaces.h"
#include "sensors/WSControlWebExtension.h"

// A minimal HTTP front for tests, standing in for the connection context's HTTP reading: it reads one
// request at a time from each accepted connection (request line, headers, Content-Length body; at most
// 64 KiB), hands GET and POST to the sensor pages and answers 404 when no page takes the request.
// Connections stay open after the answer (the client closes them). Not for the product.
class HttpFront final : public IConnectionProtocolManagement {
  public:
    explicit HttpFront(CWSControlWebExtension* pPages) : m_pPages(pPages) {}

    int32_t ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost, const char* szRemoteAddress,
                                     uint32_t dwRemotePort, const char* szLocalAddress, uint32_t dwLocalPort,
                                     IInternetConnection* pConnection, int32_t iEvent,
                                     INetworkConnectionsProvider* pProvider) override;

  private:
    void Serve(IInternetConnection* pConnection, std::string& pending);

    CWSControlWebExtension* m_pPages;
    std::mutex m_mutex;
    std::map<IInternetConnection*, std::pair<CStickyPtr<IInternetConnection>, std::string>> m_connections;
};
