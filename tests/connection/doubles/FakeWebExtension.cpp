/*
 * Request calls share one helper that journals them, runs the test's hook and returns the preset
 * answer; a continuation is only journaled, without hook or answer.
 */
#include "tests/connection/doubles/FakeWebExtension.h"

bool FakeWebExtension::Record(SCall call) {
    call.pExtension = this;
    IWebServerExtContext* context = call.pContext;
    // Journaled before the hook runs, so calls the hook itself sets off appear after this one.
    m_pJournal->push_back(std::move(call));
    if (m_fnDuringCall) m_fnDuringCall(context);
    return m_bAccept;
}

bool FakeWebExtension::HandleGet(IWebServerExtContext* pContext, const char* szTarget, bool bSendBody) {
    return Record({this, "get", szTarget, bSendBody, {}, 0, pContext});
}

bool FakeWebExtension::HandlePost(IWebServerExtContext* pContext, const char* szTarget, const uint8_t* pBody,
                                  int32_t iLength) {
    // A null body is recorded as empty text, while the journal still keeps iLength as passed.
    std::string body = pBody != nullptr ? std::string(reinterpret_cast<const char*>(pBody), iLength) : std::string();
    return Record({this, "post", szTarget, false, std::move(body), iLength, pContext});
}

bool FakeWebExtension::AcceptsLargeContent(IWebServerExtContext* pContext, const char* szTarget, int32_t iLength) {
    return Record({this, "large", szTarget, false, {}, iLength, pContext});
}

void FakeWebExtension::ContinueWithReadBlock(IWebServerExtContext* pContext) {
    m_pJournal->push_back({this, "continue", {}, false, {}, 0, pContext});
}
