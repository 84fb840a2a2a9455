/*
 * Keeps one context per connection and walks a request past the registered extensions until one
 * takes it. The dispatch calls share OfferRequest, which leaves the taker in the context as
 * current extension; the next request starts with it, and ContinueWithReadBlock goes to it. A
 * context holds a counted reference on its connection, so a mapped connection stays alive until
 * RemoveConnection or the destructor drops the entry.
 */
#include "connection/WebServerExtensions.h"

#include <algorithm>
#include <functional>

#include "foundation/TraceFrame.h"

CWebServerExtensions::~CWebServerExtensions() {
    // Emptied by swap because releasing a context may drop the last reference on its connection,
    // and that destruction should not run under the map's lock.
    std::map<IWebServerConnectionContext*, CStickyPtr<CWebServerExtContextImpl>> contexts;
    {
        CMutualExclusionLock lock(m_contextsMutex);
        contexts.swap(m_mapContexts);
    }
    // `contexts` releases the map's references here, outside the lock.
}

void CWebServerExtensions::RegisterExtension(IWebServerExtension* pExtension) {
    TRACE_FRAME("WSE::RE");
    if (pExtension == nullptr) return;
    CMutualExclusionLock lock(m_extensionsMutex);
    // std::less orders unrelated pointers consistently, which the built-in < does not promise.
    const std::less<IWebServerExtension*> before;
    // The change is made on a copy, so a dispatch already walking the old list is undisturbed.
    ExtensionList list = m_pExtensions ? *m_pExtensions : ExtensionList{};
    // One search finds both a duplicate and the insertion place: with 0x10 and 0x30 registered,
    // 0x20 goes in at index 1, while 0x30 again returns with the list unchanged.
    const auto it = std::lower_bound(list.begin(), list.end(), pExtension, before);
    if (it != list.end() && *it == pExtension) return;
    list.insert(it, pExtension);
    m_pExtensions = std::make_shared<const ExtensionList>(std::move(list));
}

std::shared_ptr<const CWebServerExtensions::ExtensionList> CWebServerExtensions::GetExtensions() const {
    CMutualExclusionLock lock(m_extensionsMutex);
    // Null until the first registration, so callers test it before use.
    return m_pExtensions;
}

size_t CWebServerExtensions::GetExtensionCount() const {
    const auto list = GetExtensions();
    return list ? list->size() : 0;
}

CStickyPtr<CWebServerExtContextImpl> CWebServerExtensions::GetContext(IWebServerConnectionContext* pConnection) {
    TRACE_FRAME("WSE::GC");
    if (pConnection == nullptr) return {};
    CMutualExclusionLock lock(m_contextsMutex);
    // Adds an empty slot for a new connection and fills it under the same lock, so two threads
    // cannot make two contexts for one connection. The context's reference also keeps the key's
    // address from being reused while the entry exists.
    auto& slot = m_mapContexts[pConnection];
    if (!slot) {
        CStickyPtr<CWebServerExtContextImpl> context = MakeSticky<CWebServerExtContextImpl>();
        context->SetConnection(pConnection);
        slot = std::move(context);
    }
    return slot;
}

CStickyPtr<CWebServerExtContextImpl> CWebServerExtensions::FindContext(IWebServerConnectionContext* pConnection) const {
    CMutualExclusionLock lock(m_contextsMutex);
    const auto it = m_mapContexts.find(pConnection);
    return it == m_mapContexts.end() ? CStickyPtr<CWebServerExtContextImpl>{} : it->second;
}

size_t CWebServerExtensions::GetContextCount() const {
    CMutualExclusionLock lock(m_contextsMutex);
    return m_mapContexts.size();
}

template <class Offer>
bool CWebServerExtensions::OfferRequest(IWebServerConnectionContext* pConnection, Offer offer) {
    // The dispatcher's own reference keeps the context alive through the extension calls even if the
    // connection is removed meanwhile.
    const CStickyPtr<CWebServerExtContextImpl> context = GetContext(pConnection);
    if (!context) return false;

    // A cached extension that refuses is asked again in its turn: with A, B and C registered and B
    // cached, the order is B, A, B, C. A refusal must therefore leave the request fit to be
    // offered again.
    if (IWebServerExtension* cached = context->GetCurrentExtension()) {
        if (offer(cached, context.Get())) return true;
    }
    if (const auto extensions = GetExtensions()) {
        for (IWebServerExtension* extension : *extensions) {
            // Written before the call, so that GetConnectionData answers with this extension's word.
            context->SetCurrentExtension(extension);
            if (offer(extension, context.Get())) return true;
        }
    }
    // Otherwise the last extension that refused would stay current and receive
    // ContinueWithReadBlock.
    context->SetCurrentExtension(nullptr);
    return false;
}

bool CWebServerExtensions::DispatchGet(IWebServerConnectionContext* pConnection, const char* szTarget,
                                       bool bSendBody) {
    TRACE_FRAME("WSE::DG");
    return OfferRequest(pConnection, [&](IWebServerExtension* extension, IWebServerExtContext* context) {
        return extension->HandleGet(context, szTarget, bSendBody);
    });
}

bool CWebServerExtensions::DispatchPost(IWebServerConnectionContext* pConnection, const char* szTarget,
                                        const uint8_t* pBody, int32_t iLength) {
    TRACE_FRAME("WSE::DP");
    return OfferRequest(pConnection, [&](IWebServerExtension* extension, IWebServerExtContext* context) {
        return extension->HandlePost(context, szTarget, pBody, iLength);
    });
}

bool CWebServerExtensions::AcceptsLargeContent(IWebServerConnectionContext* pConnection, const char* szTarget,
                                               int32_t iLength) {
    TRACE_FRAME("WSE::ALC");
    // The question moves the cache too: an extension that says yes is asked first for the next
    // request.
    return OfferRequest(pConnection, [&](IWebServerExtension* extension, IWebServerExtContext* context) {
        return extension->AcceptsLargeContent(context, szTarget, iLength);
    });
}

bool CWebServerExtensions::AcceptsBody(IWebServerConnectionContext* pConnection, const char* szTarget,
                                       int32_t iLength) {
    // 4096 bytes pass unasked and leave the cache alone; 4097 bytes go to the extensions.
    if (iLength <= kMaxBodyWithoutAsking) return true;
    return AcceptsLargeContent(pConnection, szTarget, iLength);
}

void CWebServerExtensions::ContinueWithReadBlock(IWebServerConnectionContext* pConnection) {
    TRACE_FRAME("WSE::CWRB");
    // Only a request makes a context: a connection that never had one has nothing to continue, and
    // an idle connection, which meets this event once when it is accepted, holds no context for it.
    const CStickyPtr<CWebServerExtContextImpl> context = FindContext(pConnection);
    if (!context) return;
    if (IWebServerExtension* extension = context->GetCurrentExtension()) extension->ContinueWithReadBlock(context.Get());
}

std::vector<IWebServerConnectionContext*> CWebServerExtensions::GetConnections() const {
    CMutualExclusionLock lock(m_contextsMutex);
    std::vector<IWebServerConnectionContext*> connections;
    connections.reserve(m_mapContexts.size());
    // These pointers carry no reference, so one may dangle once its entry is removed.
    for (const auto& entry : m_mapContexts) connections.push_back(entry.first);
    return connections;
}

void CWebServerExtensions::RemoveConnection(IWebServerConnectionContext* pConnection) {
    TRACE_FRAME("WSE::RC");
    // A request dispatched after the removal would map a fresh context, so this belongs after the
    // connection's last request.
    CStickyPtr<CWebServerExtContextImpl> released;
    {
        CMutualExclusionLock lock(m_contextsMutex);
        const auto it = m_mapContexts.find(pConnection);
        if (it == m_mapContexts.end()) return;
        released = std::move(it->second);
        m_mapContexts.erase(it);
    }
    // `released` lets go of the map's reference here, outside the lock.
}
