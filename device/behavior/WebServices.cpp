#include <cstring>
#include <string>

#include "connection/WebServerExtResponse.h"
#include "connection/WebServerExtension.h"
#include "device/CaptureDeviceBehaviorBase.h"
#include "device/DeviceCommandWebServerExtContext.h"
#include "foundation/Utf8.h"

// Relayed web requests: "Web Service Get" (75), "Post" (76) and "Continue" (77) reach one of the
// device's registered web extensions, through a context whose writes go up as "Web Content" messages.

namespace {

constexpr char kBadServiceIndexPage[] =
    "<html><head><title>Error</title></head><body><p style='text-align:center;color:red;'>"
    "<h1>Bad service index</h1></p></body></html>";
constexpr char kPageNotFoundPage[] =
    "<html><head><title>Error</title></head><body><p style='text-align:center;color:red;'>"
    "<h1>Page not found</h1></p></body></html>";

// The 404 reply, as two writes (so two messages): the header, then the page.
void WriteErrorPage(IWebServerExtContext* context, const char* page) {
    const int length = static_cast<int>(std::strlen(page));
    SendHttpResponse(404, "Not Found", "text/html", true, reinterpret_cast<const uint8_t*>(page), length,
                     context);
}

}  // namespace

IWebServerExtension* CCaptureDeviceBehaviorBase::FindWebExtension(int32_t index) const {
    CMutualExclusionLock lock(m_lock);
    if (index < 0 || index >= static_cast<int32_t>(m_webServices.size())) return nullptr;
    return m_webServices[static_cast<size_t>(index)].Extension;
}

void CCaptureDeviceBehaviorBase::HandleWebServiceCommand(const SCaptureDeviceCommand& command) {
    if (command.Type == kCommandWebServiceContinue) {
        // A request whose reply an agent streams goes to that agent; the link keeps it reachable until
        // the agent detaches, even if that happens on another thread meanwhile.
        if (CStickyPtr<CWebClientAgentLink> link = m_pWebClientAgents->FindAgent(command)) {
            link->Continue();
            return;
        }
    }
    // The case's own reference; the context lives on only if the extension keeps one.
    CStickyPtr<CDeviceCommandWebServerExtContext> context =
        MakeSticky<CDeviceCommandWebServerExtContext>(m_pManager.Get(), m_pWebClientAgents.Get(), command);
    IWebServerExtension* extension = FindWebExtension(command.Index);
    switch (command.Type) {
        case kCommandWebServiceGet: {
            if (extension == nullptr) {
                WriteErrorPage(context.Get(), kBadServiceIndexPage);
                break;
            }
            const std::string target = WideToUTF8(command.Name);
            if (!extension->HandleGet(context.Get(), target.c_str(), command.SendData))
                WriteErrorPage(context.Get(), kPageNotFoundPage);
            break;
        }
        case kCommandWebServicePost: {
            if (extension == nullptr) {
                WriteErrorPage(context.Get(), kBadServiceIndexPage);
                break;
            }
            const std::string target = WideToUTF8(command.Name);
            const std::string body = WideToUTF8(command.Text);
            if (!extension->HandlePost(context.Get(), target.c_str(),
                                       reinterpret_cast<const uint8_t*>(body.data()),
                                       static_cast<int32_t>(body.size())))
                WriteErrorPage(context.Get(), kPageNotFoundPage);
            break;
        }
        default:
            // Continue without an agent: the extension itself; an unknown index gets no error page.
            if (extension != nullptr) extension->ContinueWithReadBlock(context.Get());
            break;
    }
}
