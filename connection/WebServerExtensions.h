#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "connection/WebServerConnectionContext.h"
#include "connection/WebServerExtContextImpl.h"
#include "connection/WebServerExtension.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"

// The registry of web-server extensions and the dispatch of HTTP requests to them. One belongs to the
// relay manager. Each connection that has had a request has one CWebServerExtContextImpl here, made by
// its first request and kept until the manager removes the connection; the extension that took the
// connection's last request is asked first next time.
//
// A request is offered to the cached extension, then to every registered extension in ascending
// pointer order (the cached one included when its turn comes); the first that accepts becomes the
// cached one; when none accepts the cache is cleared.
//
// Thread-safety: any thread. The contexts map has its own lock, held only while the map is searched or
// changed; no lock of this class is held while an extension is called. Registration may happen at any
// time (a dispatch sees the extensions registered when it began). The requests and events of one
// connection must come one at a time (the relay manager holds the connection's conversation lock).
class CWebServerExtensions {
public:
    // Bodies up to this length are taken without asking the extensions.
    static constexpr int32_t kMaxBodyWithoutAsking = 4096;

    CWebServerExtensions() = default;
    // Releases every connection's context (the map's references), then forgets the extensions.
    ~CWebServerExtensions();
    CWebServerExtensions(const CWebServerExtensions&) = delete;
    CWebServerExtensions& operator=(const CWebServerExtensions&) = delete;

    // Adds the extension (not counted: it must outlive this object); registering it again, or null,
    // changes nothing. There is no removal.
    void RegisterExtension(IWebServerExtension* pExtension);

    // Offers a GET (`bSendBody` true) or HEAD (false) request. True when an extension took it. Trace
    // frame "WSE::DG".
    bool DispatchGet(IWebServerConnectionContext* pConnection, const char* szTarget, bool bSendBody);
    // Offers a POST request with its body (null when empty). True when an extension took it.
    bool DispatchPost(IWebServerConnectionContext* pConnection, const char* szTarget, const uint8_t* pBody,
                      int32_t iLength);
    // Asks whether an extension takes a body of `iLength` bytes for the target. True when one does.
    bool AcceptsLargeContent(IWebServerConnectionContext* pConnection, const char* szTarget, int32_t iLength);
    // Whether the HTTP reader keeps a body of `iLength` bytes: always up to kMaxBodyWithoutAsking
    // bytes, above that when AcceptsLargeContent says so.
    bool AcceptsBody(IWebServerConnectionContext* pConnection, const char* szTarget, int32_t iLength);

    // The connection can take more output: calls ContinueWithReadBlock of the connection's cached
    // extension, if any. Makes no context: nothing happens for a connection that never had a request.
    void ContinueWithReadBlock(IWebServerConnectionContext* pConnection);

    // Forgets the connection's context (the relay manager drops the connection); nothing when it has
    // none. The context is released after the map's lock is let go.
    void RemoveConnection(IWebServerConnectionContext* pConnection);
    // The connections that have a context now (for a caller that forgets those that ended; the map's
    // lock is not held while it looks at them).
    std::vector<IWebServerConnectionContext*> GetConnections() const;

    // The connection's context, or null when it has none (does not create one).
    CStickyPtr<CWebServerExtContextImpl> FindContext(IWebServerConnectionContext* pConnection) const;
    // Connections that have a context now.
    size_t GetContextCount() const;
    // Registered extensions.
    size_t GetExtensionCount() const;

private:
    using ExtensionList = std::vector<IWebServerExtension*>;  // ascending pointer order, each once

    // The connection's context, made and mapped when missing (null for a null connection).
    CStickyPtr<CWebServerExtContextImpl> GetContext(IWebServerConnectionContext* pConnection);
    // The extensions registered now; the list itself never changes once published.
    std::shared_ptr<const ExtensionList> GetExtensions() const;
    // Steps 2 to 4 of an offer, with `offer` calling one extension operation.
    template <class Offer>
    bool OfferRequest(IWebServerConnectionContext* pConnection, Offer offer);

    mutable CMutualExclusion m_extensionsMutex;
    std::shared_ptr<const ExtensionList> m_pExtensions;  // guarded by m_extensionsMutex (copy on write)

    mutable CMutualExclusion m_contextsMutex;
    std::map<IWebServerConnectionContext*, CStickyPtr<CWebServerExtContextImpl>> m_mapContexts;
};
