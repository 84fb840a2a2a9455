#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "connection/WebServerExtResponse.h"
#include "connection/WebServerExtension.h"

// A web extension as a device registers it: records each call and answers as the test sets. A GET of
// "/stream" starts a streaming reply: the extension keeps the context, registers an agent that writes
// one block per continuation ("block 1", "block 2", ...) and detaches after `streamBlocks` blocks.
// Owned by the test; one thread.
class CDeviceWebExtension : public IWebServerExtension, public IWebClientAgent {
  public:
    struct SCall {
        std::string operation;  // "get", "post", "continue"
        std::string target;
        std::string body;
        int32_t length = 0;
        bool sendBody = false;
        int64_t rangeFirst = -1;
        int64_t rangeLength = -1;
        bool rangeResult = false;
    };

    bool HandleGet(IWebServerExtContext* pContext, const char* szTarget, bool bSendBody) override {
        SCall call{"get", szTarget, "", 0, bSendBody};
        call.rangeResult = pContext->GetRequestRange(&call.rangeFirst, &call.rangeLength);
        calls.push_back(call);
        if (std::string(szTarget) == "/stream") {
            EndStream();  // one stream at a time: a new one ends the one before
            m_streaming = pContext;
            m_streaming->AddRef();
            m_blocksWritten = 0;
            pContext->SetWebClientAgent(this);
            return true;
        }
        if (!accept) return false;
        const std::string page = "<p>" + std::string(szTarget) + "</p>";
        SendHttpResponse(200, "OK", "text/html", true, reinterpret_cast<const uint8_t*>(page.data()),
                         static_cast<int>(page.size()), pContext);
        return true;
    }
    bool HandlePost(IWebServerExtContext* pContext, const char* szTarget, const uint8_t* pBody,
                    int32_t iLength) override {
        calls.push_back(
            SCall{"post", szTarget, std::string(reinterpret_cast<const char*>(pBody), iLength), iLength});
        if (accept) pContext->WriteData("ok", 2);
        return accept;
    }
    bool AcceptsLargeContent(IWebServerExtContext*, const char*, int32_t) override { return true; }
    void FreeReplyBuffer(void*) override {}
    void ContinueWithReadBlock(IWebServerExtContext* pContext) override {
        calls.push_back(SCall{"continue", "", "", 0});
        continueContexts.push_back(pContext);
    }

    // IWebClientAgent: the next block of the streamed reply.
    void ContinueWithReadBlock() override {
        if (m_streaming == nullptr) return;
        const std::string block = "block " + std::to_string(++m_blocksWritten);
        m_streaming->WriteData(block.data(), static_cast<int32_t>(block.size()));
        if (m_blocksWritten >= streamBlocks) EndStream();
    }

    ~CDeviceWebExtension() { EndStream(); }

    void EndStream() {
        if (m_streaming == nullptr) return;
        IWebServerExtContext* context = m_streaming;
        m_streaming = nullptr;
        context->SetWebClientAgent(nullptr);
        context->Release();
    }

    bool accept = true;
    int32_t streamBlocks = 2;
    std::vector<SCall> calls;
    std::vector<IWebServerExtContext*> continueContexts;  // not counted: only compared

  private:
    IWebServerExtContext* m_streaming = nullptr;
    int32_t m_blocksWritten = 0;
};
