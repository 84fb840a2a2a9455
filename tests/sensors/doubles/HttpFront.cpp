/*
 * Turns connection events into HTTP requests. ceConnected creates a client record with its
 * context, ceDataToRead drains the connection into that client's pending bytes and lets Serve cut
 * whole requests from them, and ceDisconnected drops the record and tells the extensions. m_mutex
 * guards m_clients and is held only while records are looked up or changed, not while receiving or
 * dispatching, so a slow extension does not block other connections. Extensions see a
 * CFrontConnection, while CConnectionSink carries just the 404 answer.
 */
#include "tests/sensors/doubles/HttpFront.h"

#include <cstdlib>
#include <vector>

#include "foundation/HttpResponse.h"

namespace {

constexpr size_t kMaxRequest = 64 * 1024;

// One connection as the dispatch sees it.
class CFrontConnection : public IWebServerConnectionContext {
  public:
    explicit CFrontConnection(IInternetConnection* pConnection) : m_pConnection(pConnection) {}
    bool SendRawData(const void* pData, int32_t iLength) override {
        // A partly accepted send counts as failure; the bytes already taken are not sent again
        // here.
        return m_pConnection->Send(pData, iLength, nullptr) == iLength;
    }
    uintptr_t* GetConnectionData(const void* pKey, bool bCreate) override {
        auto found = m_words.find(pKey);
        if (found == m_words.end()) {
            if (!bCreate) return nullptr;
            found = m_words.emplace(pKey, 0).first;
        }
        // The address stays valid while this context lives, because std::map does not move its
        // elements on later inserts and no word is erased. A newly created word starts at 0.
        return &found->second;
    }
    const char* GetRequestHost() override { return nullptr; }
    const char* GetRequestAuthorization() override { return nullptr; }
    const char* GetRequestCookie() override { return nullptr; }
    const char* GetRequestContentType() override { return nullptr; }
    uint32_t GetContextId() override { return 1; }
    bool GetRequestRange(int64_t* pllFirst, int64_t* pllLength) override {
        *pllFirst = 0;
        *pllLength = 0;
        return false;
    }
    void SetWebClientAgent(IWebClientAgent*) override {}
    uint32_t GetAvailableWriteQueueLength() override {
        return static_cast<uint32_t>(m_pConnection->GetAvailableWriteQueueLength());
    }

  private:
    CStickyPtr<IInternetConnection> m_pConnection;
    std::map<const void*, uintptr_t> m_words;
};

class CConnectionSink final : public IHttpResponseSink {
  public:
    explicit CConnectionSink(IInternetConnection* pConnection) : m_pConnection(pConnection) {}
    int Send(const uint8_t* data, int length) override { return m_pConnection->Send(data, length, nullptr); }

  private:
    IInternetConnection* m_pConnection;
};

}  // namespace

HttpFront::~HttpFront() {
    std::map<IInternetConnection*, SClient> clients;
    {
        // The records are moved out under the lock, so RemoveConnection below runs without it. The
        // local map keeps the contexts alive until those calls are done.
        std::lock_guard<std::mutex> guard(m_mutex);
        clients.swap(m_clients);
    }
    for (auto& [connection, client] : clients) m_extensions.RemoveConnection(client.Context.Get());
}

int32_t HttpFront::ManageConnectionProtocol(bool, const char*, const char*, uint32_t, const char*, uint32_t,
                                            IInternetConnection* pConnection, int32_t iEvent,
                                            INetworkConnectionsProvider*) {
    if (iEvent == ceConnected) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_clients[pConnection] = {MakeSticky<CFrontConnection>(pConnection), std::string()};
    } else if (iEvent == ceDisconnected) {
        SClient gone;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            auto found = m_clients.find(pConnection);
            if (found == m_clients.end()) return 0;
            // Moving the record out keeps its context alive after the erase, until
            // RemoveConnection has returned.
            gone = std::move(found->second);
            m_clients.erase(found);
        }
        m_extensions.RemoveConnection(gone.Context.Get());
    } else if (iEvent == ceDataToRead) {
        std::string pending;
        CStickyPtr<IWebServerConnectionContext> context;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            auto found = m_clients.find(pConnection);
            if (found == m_clients.end()) return 0;
            // Takes the unfinished bytes out of the record and a counted reference to the context,
            // so both stay usable without the lock even if the record is erased meanwhile.
            pending.swap(found->second.Pending);
            context = found->second.Context;
        }
        std::vector<char> buffer(4096);
        // Bounds the work of one event to 64 reads of 4096 bytes, 256 KiB in all. The size limit
        // is checked only after this loop.
        for (int i = 0; i < 64; ++i) {
            const int32_t n = pConnection->Receive(buffer.data(), static_cast<int32_t>(buffer.size()));
            if (n <= 0) break;
            pending.append(buffer.data(), static_cast<size_t>(n));
        }
        if (pending.size() > kMaxRequest) {
            pConnection->Disconnect();
            return 0;
        }
        Serve(pConnection, context.Get(), pending);
        std::lock_guard<std::mutex> guard(m_mutex);
        auto found = m_clients.find(pConnection);
        // Puts the unserved rest back for the next event. The record is looked up again because it
        // may have gone during the dispatch.
        if (found != m_clients.end()) found->second.Pending.swap(pending);
    }
    return 0;
}

void HttpFront::Serve(IInternetConnection* pConnection, IWebServerConnectionContext* pContext,
                      std::string& pending) {
    // Loops because one read may bring several requests; an incomplete one stays in pending until
    // more bytes arrive.
    for (;;) {
        const size_t headerEnd = pending.find("\r\n\r\n");
        if (headerEnd == std::string::npos) return;
        const std::string head = pending.substr(0, headerEnd);
        size_t contentLength = 0;
        const size_t at = head.find("\r\nContent-Length: ");
        // 18 is the length of the searched text, line break included. For "POST /a HTTP/1.1" with
        // a Content-Length of 3 as its only header, headerEnd is 35, so the request is whole at 35
        // + 4 + 3 = 42 bytes. Without the header the body is empty.
        if (at != std::string::npos) contentLength = std::strtoul(head.c_str() + at + 18, nullptr, 10);
        if (pending.size() < headerEnd + 4 + contentLength) return;
        const std::string body = pending.substr(headerEnd + 4, contentLength);
        pending.erase(0, headerEnd + 4 + contentLength);

        const std::string line = head.substr(0, head.find("\r\n"));
        const size_t space1 = line.find(' ');
        const size_t space2 = line.find(' ', space1 + 1);
        const std::string method = line.substr(0, space1);
        // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
        // position 4.
        const std::string target = line.substr(space1 + 1, space2 - space1 - 1);
        bool bHandled = false;
        if (method == "GET" || method == "HEAD") {
            bHandled = m_extensions.DispatchGet(pContext, target.c_str(), method == "GET");
        } else if (method == "POST") {
            bHandled = m_extensions.DispatchPost(pContext, target.c_str(),
                                                 reinterpret_cast<const uint8_t*>(body.data()),
                                                 static_cast<int32_t>(body.size()));
        }
        // Methods other than GET, HEAD and POST also end here, as they are not offered to the
        // extensions.
        if (!bHandled) {
            static const char kNotFound[] = "Page not found";
            CConnectionSink sink(pConnection);
            SendHttpResponse(404, "Not Found", "text/plain", false,
                             reinterpret_cast<const uint8_t*>(kNotFound), sizeof(kNotFound) - 1, &sink);
        }
    }
}
