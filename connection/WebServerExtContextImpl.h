#pragma once
#include <atomic>
#include <cstdint>

#include "connection/WebServerConnectionContext.h"
#include "connection/WebServerExtension.h"
#include "foundation/Sticky.h"

// The IWebServerExtContext of a request that arrived on one of the relay server's own connections:
// every operation forwards to the connection's context. Made only by CWebServerExtensions, as
// AutoDeleteThreadObjectImpl<CWebServerExtContextImpl> (MakeSticky), one per connection, and reused
// for every request of that connection.
//
// The connection is set once, right after construction, before the object is shared. The current
// extension is written by the dispatcher before each extension call and read during it; the relay
// manager's conversation lock keeps the requests of one connection apart, and the field is atomic so
// that a stray reader on another thread sees a whole pointer.
class CWebServerExtContextImpl : public IWebServerExtContext {
public:
    CWebServerExtContextImpl() = default;
    // Releases the reference on the connection's context.
    ~CWebServerExtContextImpl() override = default;
    CWebServerExtContextImpl(const CWebServerExtContextImpl&) = delete;
    CWebServerExtContextImpl& operator=(const CWebServerExtContextImpl&) = delete;

    // Holds a counted reference to `pConnection` (the new one gains its reference before the old one
    // loses its own); the same connection again changes nothing.
    void SetConnection(IWebServerConnectionContext* pConnection);
    IWebServerConnectionContext* GetConnection() const { return m_pConnection.Get(); }

    // The extension being asked, or that took the last request of this connection; null when none.
    IWebServerExtension* GetCurrentExtension() const { return m_pCurrentExtension.load(std::memory_order_acquire); }
    void SetCurrentExtension(IWebServerExtension* pExtension) {
        m_pCurrentExtension.store(pExtension, std::memory_order_release);
    }

    bool WriteData(const void* pData, int32_t iLength) override;
    uintptr_t* GetConnectionData() override;
    const char* GetRequestContentType() override;
    uint32_t GetContextId() override;
    const char* GetRequestHost() override;
    const char* GetRequestAuthorization() override;
    bool GetRequestRange(int64_t* pllFirst, int64_t* pllLength) override;
    const char* GetRequestCookie() override;
    void SetWebClientAgent(IWebClientAgent* pAgent) override;
    uint32_t GetAvailableWriteQueueLength() override;

private:
    CStickyPtr<IWebServerConnectionContext> m_pConnection;
    std::atomic<IWebServerExtension*> m_pCurrentExtension{nullptr};
};
