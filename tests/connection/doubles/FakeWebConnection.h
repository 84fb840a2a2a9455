#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "connection/WebServerConnectionContext.h"
#include "foundation/Sticky.h"

// A connection's protocol context as the web-server extension dispatch sees it: records what is sent
// and keeps the request texts and per-extension words a test gives it. Made with MakeSticky. One
// thread at a time.
class FakeWebConnection : public IWebServerConnectionContext {
public:
    bool SendRawData(const void* pData, int32_t iLength) override;
    uintptr_t* GetConnectionData(const void* pKey, bool bCreate) override;
    const char* GetRequestHost() override { return Text(m_strHost); }
    const char* GetRequestAuthorization() override { return Text(m_strAuthorization); }
    const char* GetRequestCookie() override { return Text(m_strCookie); }
    const char* GetRequestContentType() override { return Text(m_strBoundary); }
    uint32_t GetContextId() override { return m_dwContextId; }
    bool GetRequestRange(int64_t* pllFirst, int64_t* pllLength) override;
    void SetWebClientAgent(IWebClientAgent* pAgent) override { m_pAgent = pAgent; }
    uint32_t GetAvailableWriteQueueLength() override { return m_dwWriteRoom; }

    // What the test sets.
    bool m_bHasRequest = true;  // false: every request text is null
    std::string m_strHost, m_strAuthorization, m_strCookie, m_strBoundary;
    uint32_t m_dwContextId = 0;
    bool m_bHasRange = false;
    int64_t m_llRangeFirst = 0, m_llRangeLength = 0;
    uint32_t m_dwWriteRoom = 0;
    bool m_bRefuseSends = false;

    // What the dispatch did.
    std::string m_strSent;
    IWebClientAgent* m_pAgent = nullptr;
    std::map<const void*, uintptr_t> m_mapWords;

private:
    const char* Text(const std::string& text) const { return m_bHasRequest ? text.c_str() : nullptr; }
};
