#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "connection/WebServerExtension.h"

// A web-server extension that records every call in a shared journal (so that the order across
// several extensions shows) and answers as the test sets.
class FakeWebExtension : public IWebServerExtension {
public:
    struct SCall {
        const FakeWebExtension* pExtension;
        std::string strOperation;  // "get", "post", "large", "continue"
        std::string strTarget;
        bool bSendBody = false;
        std::string strBody;
        int32_t iLength = 0;
        IWebServerExtContext* pContext = nullptr;
    };

    explicit FakeWebExtension(std::vector<SCall>* pJournal) : m_pJournal(pJournal) {}
    virtual ~FakeWebExtension() = default;

    bool HandleGet(IWebServerExtContext* pContext, const char* szTarget, bool bSendBody) override;
    bool HandlePost(IWebServerExtContext* pContext, const char* szTarget, const uint8_t* pBody,
                    int32_t iLength) override;
    bool AcceptsLargeContent(IWebServerExtContext* pContext, const char* szTarget, int32_t iLength) override;
    void FreeReplyBuffer(void* /*pBuffer*/) override {}
    void ContinueWithReadBlock(IWebServerExtContext* pContext) override;

    bool m_bAccept = false;
    // Run inside every request call, before answering (writes, connection data, ...).
    std::function<void(IWebServerExtContext*)> m_fnDuringCall;

private:
    bool Record(SCall call);
    std::vector<SCall>* m_pJournal;
};
