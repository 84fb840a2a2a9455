// fuzz-links: qvx_server
// The posted login form from a browser: the HTTP request read by a real connection context, the POST
// router's "/userlogin" row with its form parser, and the delayed answer (success page with the
// session cookie, or failure page) of a real relay manager. Properties: no crash or sanitizer report;
// every page sent refreshes only to an empty address or a path on this server ('/' not followed by
// '/' or '\\'), and no page carries markup from the form.
//
// Input: byte 0 bit 0 makes the browser a loopback peer (its unknown user is then accepted) instead of
// a remote one (refused); the rest is the form body.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "foundation/URLParametersMap.h"
#include "platform/Wait.h"
#include "server/MessagingProtocolManagement.h"
#include "server/messages/LoginForms.h"
#include "tests/connection/doubles/FakeInternetConnection.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

CMessagingProtocolManagement& Manager() {
    static CStickyPtr<CMessagingProtocolManagement> manager = [] {
        CStickyPtr<CMessagingProtocolManagement> made = MakeSticky<CMessagingProtocolManagement>();
        made->Initialize();
        made->SetNetworkTimeEnabled(false);
        return made;
    }();
    return *manager;
}

// Every "url=" of a refresh in `sent` is empty or a path on this server, and no form markup got in.
void CheckPages(const std::string& sent) {
    Check(sent.find("<script") == std::string::npos);
    size_t at = 0;
    while ((at = sent.find("content='1;url=", at)) != std::string::npos) {
        at += 15;
        const size_t end = sent.find('\'', at);
        Check(end != std::string::npos);
        const std::string target = sent.substr(at, end - at);
        if (target.empty()) continue;
        Check(target[0] == '/');
        Check(target.size() == 1 || (target[1] != '/' && target[1] != '\\'));
        Check(target.find_first_of("<>\" \\") == std::string::npos);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool bLoopback = (data[0] & 1) != 0;
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    CMessagingProtocolManagement& manager = Manager();

    FakeInternetConnection connection;
    {
        CStickyPtr<CMessagingConnectionContext> context = MakeSticky<CMessagingConnectionContext>();
        context->SetSleepFunction([](uint32_t) {});
        context->SetTimeouts(60, true);
        const char* szPeer = bLoopback ? "127.0.0.1" : "203.0.113.7";
        context->StartTCPClientConnection(&manager, &connection, true, szPeer, szPeer, 5555, false, nullptr,
                                          nullptr, cfUnknown, false);
        manager.InsertConnectionContext(context.Get());
        connection.AddInput(
            "POST /userlogin HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
            "application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
        context->Lock(INFINITE);
        context->Converse();
        context->Unlock();

        // The answer the delayed task gives, without waiting for its half second.
        CURLParametersMap parameters;
        parameters.FromBuffer(body.data(), body.size());
        login_pages::SLoginForm form;
        if (login_pages::ReadLoginForm(parameters, form)) {
            manager.AnswerPostedLogin(context.Get(), form.strUserName, form.strPassword, form.strRedirect);
        }
        CheckPages(connection.Sent());
        manager.HandleConnectionTermination(context.Get());
        context->Disconnect();
    }
    // The queued login answers hold their contexts: drop them with this input.
    if (IScheduler* pScheduler = manager.GetScheduler()) {
        pScheduler->AbortAll();
    }
    return 0;
}
