#include "tests/sensors/doubles/HttpFront.h"

#include <cstdlib>
#include <vector>

namespace {

constexpr size_t kMaxRequest = 64 * 1024;

class ConnectionSink final : public IHttpResponseSink {
  public:
    explicit ConnectionSink(IInternetConnection* pConnection) : m_pConnection(pConnection) {}
    int Send(const uint8_t* data, int length) override {
        return length == 0 ? 0 : m_pConnection->Send(data, length, nullptr);
    }

  private:
    IInternetConnection* m_pConnection;
};

}  // namespace

int32_t HttpFront::ManageConnectionProtocol(bool, const char*, const char*, uint32_t, const char*, uint32_t,
                                            IInternetConnection* pConnection, int32_t iEvent,
                                            INetworkConnectionsProvider*) {
    if (iEvent == ceConnected) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_connections[pConnection] = {CStickyPtr<IInternetConnection>(pConnection), std::string()};
    } else if (iEvent == ceDisconnected) {
        CStickyPtr<IInternetConnection> released;
        std::lock_guard<std::mutex> guard(m_mutex);
        auto found = m_connections.find(pConnection);
        if (found != m_connections.end()) {
            released = found->second.first;
            m_connections.erase(found);
        }
    } else if (iEvent == ceDataToRead) {
        std::string pending;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            auto found = m_connections.find(pConnection);
            if (found == m_connections.end()) return 0;
            pending.swap(found->second.second);
        }
        std::vector<char> buffer(4096);
        for (int i = 0; i < 64; ++i) {
            const int32_t n = pConnection->Receive(buffer.data(), static_cast<int32_t>(buffer.size()));
            if (n <= 0) break;
            pending.append(buffer.data(), static_cast<size_t>(n));
        }
        if (pending.size() > kMaxRequest) {
            pConnection->Disconnect();
            return 0;
        }
        Serve(pConnection, pending);
        std::lock_guard<std::mutex> guard(m_mutex);
        auto found = m_connections.find(pConnection);
        if (found != m_connections.end()) found->second.second.swap(pending);
    }
    return 0;
}

void HttpFront::Serve(IInternetConnection* pConnection, std::string& pending) {
    for (;;) {
        const size_t headerEnd = pending.find("\r\n\r\n");
        if (headerEnd == std::string::npos) return;
        const std::string head = pending.substr(0, headerEnd);
        size_t contentLength = 0;
        const size_t at = head.find("\r\nContent-Length: ");
        if (at != std::string::npos) contentLength = std::strtoul(head.c_str() + at + 18, nullptr, 10);
        if (pending.size() < headerEnd + 4 + contentLength) return;
        const std::string body = pending.substr(headerEnd + 4, contentLength);
        pending.erase(0, headerEnd + 4 + contentLength);

        const std::string line = head.substr(0, head.find("\r\n"));
        const size_t space1 = line.find(' ');
        const size_t space2 = line.find(' ', space1 + 1);
        const std::string method = line.substr(0, space1);
        const std::string target = line.substr(space1 + 1, space2 - space1 - 1);
        ConnectionSink sink(pConnection);
        bool bHandled = false;
        if (method == "GET") {
            bHandled = m_pPages->HandlePageGet(target.c_str(), &sink);
        } else if (method == "POST") {
            bHandled = m_pPages->HandlePagePost(target.c_str(), reinterpret_cast<const uint8_t*>(body.data()),
                                                static_cast<int32_t>(body.size()), &sink);
        }
        if (!bHandled) {
            static const char kNotFound[] = "Page not found";
            SendHttpResponse(404, "Not Found", "text/plain", false, reinterpret_cast<const uint8_t*>(kNotFound),
                             sizeof(kNotFound) - 1, &sink);
        }
    }
}
